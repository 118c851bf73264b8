// Renderings between plain text and HTML for message bodies that come in only one of the two.

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text/utf8.h"
#include "src/email/parse.h"

namespace email::parse {
namespace {

/// Appends a code point as UTF-8 (invalid ones as U+FFFD).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  platform::text::append_utf8(out, cp);
}

struct NamedEntity {
  const char* name;
  std::uint32_t cp;
};

// The markup entities and the Latin-1 letters that Portuguese and other western mail uses.
constexpr NamedEntity kEntities[] = {
    {"amp", '&'},     {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},    {"nbsp", ' '},
    {"copy", 0xA9},   {"reg", 0xAE},     {"euro", 0x20AC},  {"ordf", 0xAA},    {"ordm", 0xBA},    {"laquo", 0xAB},
    {"raquo", 0xBB},  {"ndash", 0x2013}, {"mdash", 0x2014}, {"hellip", 0x2026}, {"lsquo", 0x2018}, {"rsquo", 0x2019},
    {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bull", 0x2022}, {"middot", 0xB7},  {"deg", 0xB0},     {"sect", 0xA7},
    {"Agrave", 0xC0}, {"Aacute", 0xC1},  {"Acirc", 0xC2},   {"Atilde", 0xC3},  {"Auml", 0xC4},    {"Ccedil", 0xC7},
    {"Egrave", 0xC8}, {"Eacute", 0xC9},  {"Ecirc", 0xCA},   {"Iacute", 0xCD},  {"Ntilde", 0xD1},  {"Oacute", 0xD3},
    {"Ocirc", 0xD4},  {"Otilde", 0xD5},  {"Ouml", 0xD6},    {"Uacute", 0xDA},  {"Uuml", 0xDC},    {"agrave", 0xE0},
    {"aacute", 0xE1}, {"acirc", 0xE2},   {"atilde", 0xE3},  {"auml", 0xE4},    {"ccedil", 0xE7},  {"egrave", 0xE8},
    {"eacute", 0xE9}, {"ecirc", 0xEA},   {"iacute", 0xED},  {"ntilde", 0xF1},  {"oacute", 0xF3},  {"ocirc", 0xF4},
    {"otilde", 0xF5}, {"ouml", 0xF6},    {"uacute", 0xFA},  {"uuml", 0xFC},    {"szlig", 0xDF},
};

/// Decodes the entity at `html[i]` ("&...;"); advances `i` past it and returns true when known.
bool decode_entity(std::string_view html, std::size_t& i, std::string& out) {
  std::size_t semi = html.find(';', i + 1);
  if (semi == std::string_view::npos || semi - i > 12) return false;
  std::string_view body = html.substr(i + 1, semi - i - 1);
  if (body.size() >= 2 && body[0] == '#') {
    std::uint32_t cp = 0;
    bool hex = body[1] == 'x' || body[1] == 'X';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    for (char c : digits) {
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return false;
      }
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      if (cp > 0x10FFFF) cp = 0x110000;
    }
    append_utf8(out, cp);
    i = semi + 1;
    return true;
  }
  for (const auto& entity : kEntities) {
    if (body == entity.name) {
      append_utf8(out, entity.cp);
      i = semi + 1;
      return true;
    }
  }
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

/// Elements whose start and end break the line.
bool is_block(std::string_view name) {
  static constexpr const char* kBlocks[] = {"p",  "div", "li", "tr", "h1", "h2", "h3",         "h4",
                                            "h5", "h6",  "ul", "ol", "table", "blockquote", "pre"};
  for (const char* block : kBlocks) {
    if (name == block) return true;
  }
  return false;
}

/// Elements whose contents are not text.
bool is_hidden(std::string_view name) { return name == "script" || name == "style" || name == "head" || name == "title"; }

/// Ends the current line unless the output is at the start of one.
void break_line(std::string& out) {
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && out.back() != '\n') out += '\n';
}

/// The index just past the tag's closing ">", skipping quoted attribute values.
std::size_t tag_end(std::string_view html, std::size_t i) {
  char quote = 0;
  for (; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  std::size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      if (html.compare(i, 4, "<!--") == 0) {
        std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      std::size_t j = i + 1;
      bool closing = j < html.size() && html[j] == '/';
      if (closing) ++j;
      std::string name;
      while (j < html.size() && (std::isalnum(static_cast<unsigned char>(html[j])))) {
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[j])));
        ++j;
      }
      if (name.empty() && !closing && (j >= html.size() || (html[j] != '!' && html[j] != '?'))) {
        out += '<';  // a lone "<" in text
        ++i;
        continue;
      }
      i = tag_end(html, j);
      if (!closing && is_hidden(name)) {
        // Skip to the matching end tag, case-insensitively.
        std::string end_tag = "</" + name;
        std::size_t k = i;
        while (k < html.size()) {
          std::size_t lt = html.find("</", k);
          if (lt == std::string_view::npos) {
            k = html.size();
            break;
          }
          if (lt + end_tag.size() <= html.size() &&
              strncasecmp(html.data() + lt, end_tag.data(), end_tag.size()) == 0) {
            k = tag_end(html, lt + end_tag.size());
            break;
          }
          k = lt + 2;
        }
        i = k;
        continue;
      }
      if (name == "br") {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
      } else if (is_block(name)) {
        break_line(out);
      }
      continue;
    }
    if (c == '&' && decode_entity(html, i, out)) continue;
    if (is_space(c)) {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

}  // namespace email::parse
