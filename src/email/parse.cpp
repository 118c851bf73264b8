#include "src/email/parse.h"

#include "base/base64.h"
#include "base/compiler_bugs.h"
#include "src/email/charset.h"
#include "src/email/header_text.h"
#include "src/email/parse_input.h"
#include "src/email/rules.h"

#include <gmime/gmime.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace email::parse {
namespace {

// Deeper MIME structures are not walked: a message nested beyond this is ill-formed or hostile,
// and walking it could exhaust the stack. GMime's own parser bounds its nesting too.
constexpr int kMaxDepth = 64;

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

/// Owns one reference of a GObject.
template <class T>
class Ref {
 public:
  explicit Ref(T* object) : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }

 private:
  T* object_;
};

/// How the texts of the message being parsed are turned back into the raw ones (parsing runs on
/// one thread).
thread_local CopyMarks t_marks;

/// The text as it stands in the raw message, the copy's marks turned back.
std::string unmarked(std::string text) { return unmark(std::move(text), t_marks); }

/// A copy of the text as valid UTF-8 (invalid sequences become U+FFFD).
std::string valid_utf8(const char* text, gssize length = -1) {
  if (!text) return {};
  gchar* valid = g_utf8_make_valid(text, length);
  std::string out(valid);
  g_free(valid);
  return unmarked(std::move(out));
}

/// Lowercase hexadecimal digits of the bytes.
std::string hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

/// The bytes written into a memory stream.
std::string stream_bytes(GMimeStream* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (!array || array->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

/// True when the part carries a Content-Disposition of type "attachment".
bool is_attachment_disposition(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  if (!disposition) return false;
  const char* type = g_mime_content_disposition_get_disposition(disposition);
  return type && g_ascii_strcasecmp(type, "attachment") == 0;
}

/// True when the object's content type is text/{subtype}.
bool is_text(GMimeObject* object, const char* subtype) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  return type && g_mime_content_type_is_type(type, "text", subtype);
}
/// A part that may end up among the attachments, in the message's order.
struct Listed {
  GMimeObject* part = nullptr;
  bool named_body_candidate = false;    ///< a named text part: an attachment unless chosen as a body
  std::optional<std::string> raw;  ///< an attached message's bytes as they stand in the message
};

/// The parts that can serve as text bodies, as HTML bodies, and the attachment parts, in order.
struct Collected {
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> html;
  std::vector<Listed> attachments;
};

/// What the walk over the parts knows of where it stands in the raw message.
struct Walk {
  std::string_view raw;
  std::vector<std::string_view> boundaries;  ///< of the enclosing multiparts, outermost first
};

void collect(GMimeObject* object, Collected& out, Walk& walk, int depth);

/// The first entry of `candidates` whose type is text/{preferred}, followed by the others.
void push_preferred(const std::vector<GMimeObject*>& candidates, const char* preferred, std::vector<GMimeObject*>& out) {
  std::size_t chosen = candidates.size();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (is_text(candidates[i], preferred)) {
      chosen = i;
      break;
    }
  }
  if (chosen == candidates.size()) chosen = 0;
  if (candidates.empty()) return;
  out.push_back(candidates[chosen]);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != chosen) out.push_back(candidates[i]);
  }
}

/// multipart/alternative: the plain alternative leads the text bodies, the HTML one the HTML bodies.
void collect_alternative(GMimeMultipart* multipart, Collected& out, Walk& walk, int depth) {
  Collected inner;
  int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i) collect(g_mime_multipart_get_part(multipart, i), inner, walk, depth + 1);
  push_preferred(inner.text, "plain", out.text);
  push_preferred(inner.html, "html", out.html);
  out.attachments.insert(out.attachments.end(), inner.attachments.begin(), inner.attachments.end());
}

/// The index of the root of a multipart/related: the part its "start" parameter names by
/// Content-ID, the first part when it names none that is there.
int related_root(GMimeMultipart* multipart) {
  const char* start = g_mime_object_get_content_type_parameter(GMIME_OBJECT(multipart), "start");
  if (!start) return 0;
  char* wanted = g_mime_utils_decode_message_id(start);
  int root = 0;
  if (wanted) {
    int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      const char* id = g_mime_object_get_content_id(g_mime_multipart_get_part(multipart, i));
      if (id && std::strcmp(id, wanted) == 0) {
        root = i;
        break;
      }
    }
  }
  g_free(wanted);
  return root;
}

/// True when the line starting at `raw[at]` is a delimiter of one of the boundaries: "--", the
/// boundary, an optional "--", then only blanks, as the MIME parser recognises them.
bool is_delimiter_line(std::string_view raw, std::size_t at, const std::vector<std::string_view>& boundaries) {
  if (raw.compare(at, 2, "--") != 0) return false;
  for (std::string_view boundary : boundaries) {
    if (raw.compare(at + 2, boundary.size(), boundary) != 0) continue;
    std::size_t i = at + 2 + boundary.size();
    if (raw.compare(i, 2, "--") == 0) i += 2;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\r')) ++i;
    if (i >= raw.size() || raw[i] == '\n') return true;
  }
  return false;
}

/// The bytes under a transfer encoding, decoded by GMime's decoder of that encoding.
std::string transfer_decoded(std::string_view encoded, GMimeContentEncoding encoding) {
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::string out(g_mime_encoding_outlen(&state, encoded.size()) + 16, '\0');
  out.resize(g_mime_encoding_flush(&state, encoded.data(), encoded.size(), out.data()));
  return out;
}

/// Where the body of a part begins in the raw message: past the blank line that ends its
/// header block (GMime records where each header starts). None when GMime knows no position.
std::optional<std::size_t> body_start(GMimeObject* part, std::string_view raw) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(part);
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  if (count == 0) return std::nullopt;
  const gint64 last = g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, count - 1));
  if (last < 0 || static_cast<std::size_t>(last) >= raw.size()) return std::nullopt;
  for (std::size_t end = raw.find('\n', static_cast<std::size_t>(last)); end != std::string_view::npos;
       end = raw.find('\n', end + 1)) {
    if (raw.compare(end + 1, 1, "\n") == 0) return end + 2;
    if (raw.compare(end + 1, 2, "\r\n") == 0) return end + 3;
  }
  return raw.size();
}

/// Where the part whose body begins at `start` ends: at the line break before the next delimiter
/// of an enclosing multipart, or at the end of the raw message.
std::size_t part_end(std::string_view raw, std::size_t start, const std::vector<std::string_view>& boundaries) {
  for (std::size_t line = start; line < raw.size();) {
    if (is_delimiter_line(raw, line, boundaries)) {
      std::size_t end = line;
      if (end > start && raw[end - 1] == '\n') --end;
      if (end > start && raw[end - 1] == '\r') --end;
      return end;
    }
    const std::size_t next = raw.find('\n', line);
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
  return raw.size();
}

/// The bytes of an attached message exactly as they stand in the raw message (transfer decoded
/// when a sender encoded them, which MIME forbids and some clients do anyway).
std::optional<std::string> attached_message_bytes(GMimeObject* part, const Walk& walk) {
  const auto start = body_start(part, walk.raw);
  if (!start) return std::nullopt;
  const std::string_view body = walk.raw.substr(*start, part_end(walk.raw, *start, walk.boundaries) - *start);
  const char* written = g_mime_object_get_header(part, "Content-Transfer-Encoding");
  const GMimeContentEncoding encoding = written ? g_mime_content_encoding_from_string(written)
                                                : GMIME_CONTENT_ENCODING_DEFAULT;
  if (encoding != GMIME_CONTENT_ENCODING_BASE64 && encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE &&
      encoding != GMIME_CONTENT_ENCODING_UUENCODE) {
    return std::string(body);
  }
  return transfer_decoded(body, encoding);
}

/// True when the part carries a file name: "filename" in its Content-Disposition or "name" in its Content-Type.
bool is_named(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  if (disposition && g_mime_content_disposition_get_parameter(disposition, "filename")) return true;
  return g_mime_object_get_content_type_parameter(object, "name") != nullptr;
}

void collect(GMimeObject* object, Collected& out, Walk& walk, int depth) {
  if (!object || depth > kMaxDepth) return;
  if (GMIME_IS_MESSAGE_PART(object)) {
    out.attachments.push_back({object, false, attached_message_bytes(object, walk)});
    return;
  }
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    // The written boundary only: GMime's getter makes one up for a multipart without one, and
    // rewriting the Content-Type with it takes memory without bound on some parameter lists.
    const char* boundary = g_mime_object_get_content_type_parameter(object, "boundary");
    if (boundary) walk.boundaries.emplace_back(boundary);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type && g_mime_content_type_is_type(type, "multipart", "alternative")) {
      collect_alternative(multipart, out, walk, depth);
    } else {
      const bool related = type && g_mime_content_type_is_type(type, "multipart", "related");
      const int root = related ? related_root(multipart) : -1;
      int count = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < count; ++i) {
        GMimeObject* child = g_mime_multipart_get_part(multipart, i);
        // Beside the root of a related group stand its resources (inline images and the like).
        if (related && i != root && GMIME_IS_PART(child)) {
          out.attachments.push_back({child, false, std::nullopt});
        } else {
          collect(child, out, walk, depth + 1);
        }
      }
    }
    if (boundary) walk.boundaries.pop_back();
    return;
  }
  if (GMIME_IS_PART(object)) {
    const bool inline_text = !is_attachment_disposition(object) && GMIME_IS_TEXT_PART(object) &&
                             (is_text(object, "plain") || is_text(object, "html"));
    if (inline_text) {
      out.text.push_back(object);
      out.html.push_back(object);
      if (is_named(object)) out.attachments.push_back({object, true, std::nullopt});
    } else {
      out.attachments.push_back({object, false, std::nullopt});
    }
  }
}

/// The still-encoded contents of a part, taken from the raw message at the place GMime's parse
/// found them (GMime's buffer is a copy of the raw message, perhaps with marks).
std::optional<std::string_view> content_in_memory(GMimeDataWrapper* content, std::string_view raw) {
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (!stream || !GMIME_IS_STREAM_MEM(stream)) return std::nullopt;
  GByteArray* buffer = GMIME_STREAM_MEM(stream)->buffer;
  if (!buffer || buffer->len != raw.size()) return std::nullopt;
  const gint64 length = static_cast<gint64>(buffer->len);
  const gint64 start = std::clamp<gint64>(stream->bound_start, 0, length);
  const gint64 end = stream->bound_end < 0 ? length : std::clamp<gint64>(stream->bound_end, start, length);
  return raw.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

/// Decodes base64 contents and computes their SHA-256 (hex, into `digest`) in the same pass.
std::string decode_and_hash(std::string_view encoded, std::string& digest) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string out(base::Base64TransferDecoder::max_decoded(encoded.size()), '\0');
  auto* base = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  base::Base64TransferDecoder decoder;
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  for (std::size_t at = 0; at < encoded.size(); at += kPiece) {
    std::size_t n = decoder.decode(encoded.substr(at, kPiece), base + written);
    EVP_DigestUpdate(sha, base + written, n);
    written += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_length = 0;
  EVP_DigestFinal_ex(sha, md, &md_length);
  EVP_MD_CTX_free(sha);
  out.resize(written);
  digest = hex(md, md_length);
  return out;
}

/// A part's contents after transfer decoding, copied by length. When `digest` is given, base64
/// contents are hashed while they are decoded (the digest stays empty otherwise).
std::string decoded_contents(GMimeObject* object, std::string_view raw, std::string* digest) {
  if (!GMIME_IS_PART(object)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  if (!content) return {};
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (auto encoded = content_in_memory(content, raw)) {
    // The bytes come straight from the raw message: base64 decoded there, identity copied.
    if (encoding == GMIME_CONTENT_ENCODING_BASE64) {
      return digest ? decode_and_hash(*encoded, *digest) : base::decode_base64_transfer(*encoded);
    }
    if (encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT ||
        encoding == GMIME_CONTENT_ENCODING_8BIT || encoding == GMIME_CONTENT_ENCODING_BINARY) {
      return std::string(*encoded);
    }
    return transfer_decoded(*encoded, encoding);
  }
  Ref<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, stream.get());
  return stream_bytes(stream.get());
}

/// The text of a text part as UTF-8 under its declared charset (no byte dropped, NULs kept).
std::string part_text(GMimeObject* object, std::string_view raw) {
  const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
  return to_utf8(decoded_contents(object, raw, nullptr), charset ? charset : "");
}

/// The raw value of the last header of that name; none when the object has no such header.
std::optional<std::string> last_header_raw(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int count = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = count - 1; i >= 0; --i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) != 0) continue;
    const char* raw = g_mime_header_get_raw_value(header);
    if (!raw) raw = g_mime_header_get_value(header);
    return unmarked(raw ? raw : "");
  }
  return std::nullopt;
}

/// Every id written in angle brackets, in order, without the brackets or blanks inside them;
/// anything between bracketed ids is skipped.
std::vector<std::string> bracketed_ids(std::string_view value) {
  std::vector<std::string> ids;
  std::size_t i = 0;
  while ((i = value.find('<', i)) != std::string_view::npos) {
    std::size_t j = i + 1;
    while (j < value.size() && value[j] != '>' && value[j] != '<') ++j;
    if (j >= value.size()) break;
    if (value[j] == '<') {
      i = j;
      continue;
    }
    std::string id;
    for (std::size_t k = i + 1; k < j; ++k) {
      const char c = value[k];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') id += c;
    }
    if (!id.empty()) ids.push_back(valid_utf8(id.data(), static_cast<gssize>(id.size())));
    i = j + 1;
  }
  return ids;
}

/// A file-name parameter: GMime's reading, except that an RFC 2231 value is read here (GMime drops
/// the bytes that are not UTF-8 of a value without a charset, which is how a value under an
/// unlisted charset reaches it) and a plain value holding encoded words is decoded word by word.
std::string file_name(GMimeObject* object, const char* header, const char* parameter, const char* parsed) {
  if (auto raw_header = last_header_raw(object, header)) {
    if (auto extended = extended_parameter(*raw_header, parameter)) return std::move(*extended);
    auto raw = raw_parameter(*raw_header, parameter);
    if (raw && raw->find("=?") != std::string::npos) return decode_header_text(*raw);
  }
  return valid_utf8(parsed);
}

/// The first mailbox of an address list; the first member of the first group with members.
InternetAddressMailbox* first_mailbox(InternetAddressList* list, int depth = 0) {
  if (!list || depth > 4) return nullptr;
  int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) return INTERNET_ADDRESS_MAILBOX(address);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      if (auto* found = first_mailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), depth + 1)) {
        return found;
      }
    }
  }
  return nullptr;
}

/// The mailbox's address; none for a display name alone, which GMime reads as a bare local part
/// (an address always holds an "@").
std::optional<std::string> mailbox_address(InternetAddressMailbox* mailbox) {
  const char* addr = mailbox ? internet_address_mailbox_get_addr(mailbox) : nullptr;
  if (!addr || !std::strchr(addr, '@')) return std::nullopt;
  return valid_utf8(addr);
}

/// Every mailbox's address in order, group members in their place; mailboxes without one skipped.
void collect_addresses(InternetAddressList* list, std::vector<std::string>& out, int depth = 0) {
  if (!list || depth > 4) return;
  int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      if (auto addr = mailbox_address(INTERNET_ADDRESS_MAILBOX(address))) out.push_back(std::move(*addr));
    } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, depth + 1);
    }
  }
}

/// The ids of a header holding message ids, without angle brackets, in header order.
std::vector<std::string> header_ids(GMimeObject* object, const char* name) {
  std::vector<std::string> ids;
  const char* value = g_mime_object_get_header(object, name);
  if (!value) return ids;
  GMimeReferences* refs = g_mime_references_parse(nullptr, value);
  if (refs) {
    int count = g_mime_references_length(refs);
    for (int i = 0; i < count; ++i) {
      const char* id = g_mime_references_get_message_id(refs, i);
      if (id && *id) ids.push_back(valid_utf8(id));
    }
    g_mime_references_free(refs);
  }
  if (ids.empty()) {
    // An id written without angle brackets: GMime's lenient single-id reading still finds it.
    char* id = g_mime_utils_decode_message_id(value);
    if (id && *id) ids.push_back(valid_utf8(id));
    g_free(id);
  }
  return ids;
}

/// The Date header as RFC 3339 in the offset written in the header.
std::optional<std::string> sent_at(GMimeMessage* message) {
  GDateTime* date = g_mime_message_get_date(message);
  if (!date) return std::nullopt;
  GTimeSpan offset = g_date_time_get_utc_offset(date);
  long long offset_minutes = static_cast<long long>(offset / G_TIME_SPAN_MINUTE);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", g_date_time_get_year(date),
                        g_date_time_get_month(date), g_date_time_get_day_of_month(date), g_date_time_get_hour(date),
                        g_date_time_get_minute(date), g_date_time_get_second(date));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    const char sign = offset_minutes < 0 ? '-' : '+';
    long long magnitude = std::llabs(offset_minutes);
    std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", sign, magnitude / 60, magnitude % 60);
    out += buffer;
  }
  return out;
}

/// A lower-cased dump of a parsed Content-Disposition: its type, an empty subtype and every parameter.
std::string disposition_dump(GMimeContentDisposition* disposition) {
  std::string out = "{type: \"";
  const char* type = g_mime_content_disposition_get_disposition(disposition);
  out += type ? type : "";
  out += "\", subtype: \"\", parameters: [";
  GMimeParamList* params = g_mime_content_disposition_get_parameters(disposition);
  int count = params ? g_mime_param_list_length(params) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeParam* param = g_mime_param_list_get_parameter_at(params, i);
    if (i > 0) out += ", ";
    out += "(\"";
    out += g_mime_param_get_name(param) ? g_mime_param_get_name(param) : "";
    out += "\", \"";
    out += g_mime_param_get_value(param) ? g_mime_param_get_value(param) : "";
    out += "\")";
  }
  out += "]}";
  return rules::unicode_lower(unmarked(std::move(out)));
}

/// The contents of an attachment: an attached message's raw bytes, a textual part's text as
/// UTF-8, the transfer-decoded bytes of any other part (hashed into `digest` where that is free).
std::string attachment_bytes(const Listed& listed, std::string_view raw, std::string& digest) {
  GMimeObject* object = listed.part;
  if (GMIME_IS_MESSAGE_PART(object)) {
    if (listed.raw) return *listed.raw;
    // No header to anchor the raw bytes on: the message as GMime writes it.
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (!inner) return {};
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.get());
    return stream_bytes(stream.get());
  }
  if (GMIME_IS_TEXT_PART(object)) return part_text(object, raw);
  return decoded_contents(object, raw, &digest);
}

/// The attachment record of a part, or nothing when its contents are empty.
std::optional<ParsedAttachment> attachment(const Listed& listed, std::string_view raw) {
  GMimeObject* object = listed.part;
  ParsedAttachment a;
  std::string digest;
  a.bytes = attachment_bytes(listed, raw, digest);
  if (a.bytes.empty()) return std::nullopt;

  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  if (disposition) a.disposition = disposition_dump(disposition);

  const char* filename = disposition ? g_mime_content_disposition_get_parameter(disposition, "filename") : nullptr;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (filename) {
    a.filename = file_name(object, "Content-Disposition", "filename", filename);
  } else if (const char* name = type ? g_mime_content_type_get_parameter(type, "name") : nullptr) {
    a.filename = file_name(object, "Content-Type", "name", name);
  } else {
    a.filename = "attachment";
  }

  // GMime gives every part a type (text/plain by default); only a written header counts here.
  if (type && g_mime_object_get_header(object, "Content-Type")) {
    const char* media = g_mime_content_type_get_media_type(type);
    const char* subtype = g_mime_content_type_get_media_subtype(type);
    a.mime_type = valid_utf8(media ? media : "");
    // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
    QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
    if (subtype && *subtype) a.mime_type += "/" + valid_utf8(subtype);
    QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  } else {
    a.mime_type = "application/octet-stream";
  }

  const char* content_id = g_mime_object_get_content_id(object);
  if (content_id) a.content_id = valid_utf8(content_id);
  a.sha256 = digest.empty() ? sha256_hex(a.bytes) : std::move(digest);
  return a;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, length);
}

std::string text_to_html(std::string_view text) {
  std::string out = "<html><body>";
  out.reserve(text.size() + 32);
  for (char c : text) {
    if (c == '\n') {
      out += "<br/>";
    } else if (c == '\r') {
      continue;
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  out += "</body></html>";
  return out;
}

base::Result<ParsedMessage> parse_message(std::string_view raw) {
  ensure_gmime();
  GByteArray* copy = g_byte_array_sized_new(static_cast<guint>(raw.size()));
  g_byte_array_append(copy, reinterpret_cast<const guint8*>(raw.data()), static_cast<guint>(raw.size()));
  t_marks = prepare_library_copy(reinterpret_cast<char*>(copy->data), copy->len);
  struct Unmarked {
    ~Unmarked() { t_marks = {}; }
  } unmarked_at_return;
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(copy));  // the stream owns the copy
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message.get()) return base::err(kUnreadable);
  GMimeObject* object = GMIME_OBJECT(message.get());

  ParsedMessage m;
  InternetAddressMailbox* from = first_mailbox(g_mime_message_get_from(message.get()));
  m.sender = mailbox_address(from).value_or(kPlaceholderSender);

  std::vector<std::string> to;
  collect_addresses(g_mime_message_get_to(message.get()), to);
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i > 0) m.recipients += ", ";
    m.recipients += to[i];
  }

  // GMime reads the last Subject; its own decoding of encoded words loses text (see decode_header_text).
  if (auto subject = last_header_raw(object, "Subject")) m.subject = decode_header_text(*subject);

  auto message_ids = header_ids(object, "Message-ID");
  if (!message_ids.empty()) m.message_id = message_ids.back();
  auto reply_ids = header_ids(object, "In-Reply-To");
  if (!reply_ids.empty()) m.in_reply_to = reply_ids.back();
  // Every bracketed id, whatever junk stands between them; GMime stops at the first junk.
  auto reference_ids = bracketed_ids(last_header_raw(object, "References").value_or(""));
  if (reference_ids.empty()) reference_ids = header_ids(object, "References");
  if (!reference_ids.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < reference_ids.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += reference_ids[i];
    }
    m.references = std::move(joined);
  }
  m.sent_at = sent_at(message.get());

  Collected parts;
  Walk walk{raw, {}};
  collect(g_mime_message_get_mime_part(message.get()), parts, walk, 0);
  GMimeObject* text_body = parts.text.empty() ? nullptr : parts.text.front();
  GMimeObject* html_body = parts.html.empty() ? nullptr : parts.html.front();
  // One part often serves as both bodies: its text is read once.
  std::optional<std::string> text_of_text_body;
  if (text_body) {
    text_of_text_body = part_text(text_body, raw);
    if (is_text(text_body, "html")) {
      m.body_text = html_to_text(*text_of_text_body);
    } else if (is_text(text_body, "plain")) {
      m.body_text = *text_of_text_body;
    }
  }
  if (html_body) {
    std::string text = html_body == text_body ? std::move(*text_of_text_body) : part_text(html_body, raw);
    if (is_text(html_body, "html")) {
      m.body_html = std::move(text);
    } else if (is_text(html_body, "plain")) {
      m.body_html = text_to_html(text);
    }
  }
  for (const Listed& listed : parts.attachments) {
    // A named text part is an attachment unless it is the part chosen as a body.
    if (listed.named_body_candidate && (listed.part == text_body || listed.part == html_body)) continue;
    if (auto a = attachment(listed, raw)) m.attachments.push_back(std::move(*a));
  }
  return m;
}

}  // namespace email::parse
