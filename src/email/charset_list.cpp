#include "src/email/charset_list.h"

#include <string>
#include <unordered_map>

#include "base/ascii.h"

namespace email::parse {
namespace {

using enum CharsetReading;

// Each spelling is one the MIME library's own table names as the same converter (or names as
// nothing the converter knows, which it then leaves alone); "ks_c_5601-1987" is read as EUC-KR,
// as the library reads it, although its senders mostly mean Windows' superset of it. GB2312 is
// read as GBK, its superset, which senders labelling GB2312 often write.
constexpr ListedCharset kListed[] = {
    {"utf-8", "", utf8},
    {"utf8", "", utf8},
    {"us-ascii", "", undeclared},
    {"ascii", "", undeclared},
    {"us", "", undeclared},
    {"ansi_x3.4-1968", "", undeclared},
    {"iso646-us", "", undeclared},
    {"iso-8859-1", "ISO-8859-1", converted},
    {"iso8859-1", "ISO-8859-1", converted},
    {"iso_8859-1", "ISO-8859-1", converted},
    {"latin1", "ISO-8859-1", converted},
    {"iso-8859-2", "ISO-8859-2", converted},
    {"latin2", "ISO-8859-2", converted},
    {"iso-8859-3", "ISO-8859-3", converted},
    {"iso-8859-4", "ISO-8859-4", converted},
    {"iso-8859-5", "ISO-8859-5", converted},
    {"iso-8859-6", "ISO-8859-6", converted},
    {"iso-8859-7", "ISO-8859-7", converted},
    {"iso-8859-8", "ISO-8859-8", converted},
    {"iso-8859-8-i", "ISO-8859-8", converted},
    {"iso-8859-9", "ISO-8859-9", converted},
    {"iso-8859-10", "ISO-8859-10", converted},
    {"iso-8859-11", "ISO-8859-11", converted},
    {"iso-8859-13", "ISO-8859-13", converted},
    {"iso-8859-14", "ISO-8859-14", converted},
    {"iso-8859-15", "ISO-8859-15", converted},
    {"iso8859-15", "ISO-8859-15", converted},
    {"iso_8859-15", "ISO-8859-15", converted},
    {"latin9", "ISO-8859-15", converted},
    {"iso-8859-16", "ISO-8859-16", converted},
    {"windows-1250", "CP1250", converted},
    {"windows-1251", "CP1251", converted},
    {"windows-1252", "CP1252", converted},
    {"windows-1253", "CP1253", converted},
    {"windows-1254", "CP1254", converted},
    {"windows-1255", "CP1255", converted},
    {"windows-1256", "CP1256", converted},
    {"windows-1257", "CP1257", converted},
    {"windows-1258", "CP1258", converted},
    {"cp1250", "CP1250", converted},
    {"cp1251", "CP1251", converted},
    {"cp1252", "CP1252", converted},
    {"cp1253", "CP1253", converted},
    {"cp1254", "CP1254", converted},
    {"cp1255", "CP1255", converted},
    {"cp1256", "CP1256", converted},
    {"cp1257", "CP1257", converted},
    {"cp1258", "CP1258", converted},
    {"koi8-r", "KOI8-R", converted},
    {"koi8-u", "KOI8-U", converted},
    {"gb2312", "GBK", converted},
    {"gbk", "GBK", converted},
    {"gb18030", "GB18030", converted},
    {"big5", "BIG5", converted},
    {"big5-hkscs", "BIG5-HKSCS", converted},
    {"shift_jis", "SHIFT_JIS", converted},
    {"shift-jis", "SHIFT_JIS", converted},
    {"sjis", "SHIFT_JIS", converted},
    {"x-sjis", "SHIFT_JIS", converted},
    {"euc-jp", "EUC-JP", converted},
    {"iso-2022-jp", "ISO-2022-JP", converted},
    {"euc-kr", "EUC-KR", converted},
    {"ks_c_5601-1987", "EUC-KR", converted},
    {"utf-16", "UTF-16", converted},
    {"utf-16le", "UTF-16LE", converted},
    {"utf-16be", "UTF-16BE", converted},
    {"utf-7", "UTF-7", converted},
};

// No spelling is longer; a longer label is not looked up at all.
constexpr std::size_t kLongestLabel = 32;

/// The label reduced to its lowered letters and digits; none when it holds a byte that is no
/// printable ASCII or is longer than any listed spelling.
std::optional<std::string> loose_key(std::string_view label) {
  if (label.size() > kLongestLabel) return std::nullopt;
  std::string key;
  for (char c : label) {
    if (c < ' ' || c > '~') return std::nullopt;
    if ((c >= '0' && c <= '9') || base::is_ascii_letter(c)) key += base::ascii_lower(c);
  }
  return key;
}

template <class Key>
std::unordered_map<std::string, const ListedCharset*> index_by(Key key) {
  std::unordered_map<std::string, const ListedCharset*> out;
  for (const ListedCharset& c : kListed) out.emplace(key(c.label), &c);
  return out;
}

}  // namespace

std::span<const ListedCharset> listed_charsets() { return kListed; }

std::optional<ListedCharset> listed_charset(std::string_view label) {
  static const auto by_key = index_by([](std::string_view l) { return *loose_key(l); });
  const auto key = loose_key(label);
  if (!key) return std::nullopt;
  const auto found = by_key.find(*key);
  if (found == by_key.end()) return std::nullopt;
  return *found->second;
}

bool spelled_as_listed(std::string_view label) {
  static const auto by_spelling = index_by([](std::string_view l) { return std::string(l); });
  if (label.size() > kLongestLabel) return false;
  return by_spelling.contains(base::ascii_lowercase(label));
}

}  // namespace email::parse
