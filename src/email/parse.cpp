#include "src/email/parse.h"

#include "src/email/base64_decode.h"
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

/// A copy of the text as valid UTF-8 (invalid sequences become U+FFFD).
std::string valid_utf8(const char* text, gssize length = -1) {
  if (!text) return {};
  gchar* valid = g_utf8_make_valid(text, length);
  std::string out(valid);
  g_free(valid);
  return out;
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

/// The parts that can serve as text bodies, as HTML bodies, and the attachment parts, in order.
struct Collected {
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> html;
  std::vector<GMimeObject*> attachments;
};

void collect(GMimeObject* object, Collected& out, int depth);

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
void collect_alternative(GMimeMultipart* multipart, Collected& out, int depth) {
  Collected inner;
  int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i) collect(g_mime_multipart_get_part(multipart, i), inner, depth + 1);
  push_preferred(inner.text, "plain", out.text);
  push_preferred(inner.html, "html", out.html);
  out.attachments.insert(out.attachments.end(), inner.attachments.begin(), inner.attachments.end());
}

void collect(GMimeObject* object, Collected& out, int depth) {
  if (!object || depth > kMaxDepth) return;
  if (GMIME_IS_MESSAGE_PART(object)) {
    out.attachments.push_back(object);
    return;
  }
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type && g_mime_content_type_is_type(type, "multipart", "alternative")) {
      collect_alternative(multipart, out, depth);
      return;
    }
    const bool related = type && g_mime_content_type_is_type(type, "multipart", "related");
    int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, i);
      // Beside the root of a related group stand its resources (inline images and the like).
      if (related && i > 0 && GMIME_IS_PART(child)) {
        out.attachments.push_back(child);
      } else {
        collect(child, out, depth + 1);
      }
    }
    return;
  }
  if (GMIME_IS_PART(object)) {
    const bool inline_text = !is_attachment_disposition(object) && GMIME_IS_TEXT_PART(object) &&
                             (is_text(object, "plain") || is_text(object, "html"));
    if (inline_text) {
      out.text.push_back(object);
      out.html.push_back(object);
    } else {
      out.attachments.push_back(object);
    }
  }
}

/// True when the part declares UTF-8 as its charset.
bool declares_utf8(GMimeObject* object) {
  const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
  return charset && (g_ascii_strcasecmp(charset, "utf-8") == 0 || g_ascii_strcasecmp(charset, "utf8") == 0);
}

/// The text of a text part as UTF-8. GMime converts known charsets; what is still not UTF-8 after
/// that came in an unknown or missing charset and is read as Latin-1, and a part that claims
/// UTF-8 but breaks it has its bad sequences replaced.
std::string part_text(GMimeObject* object) {
  if (!GMIME_IS_TEXT_PART(object)) return {};
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
  if (!text) return {};
  std::string out;
  if (g_utf8_validate(text, -1, nullptr)) {
    out = text;
  } else if (!declares_utf8(object)) {
    gchar* converted = g_convert(text, -1, "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
    out = converted ? std::string(converted) : valid_utf8(text);
    g_free(converted);
  } else {
    out = valid_utf8(text);
  }
  g_free(text);
  return out;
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
  return rules::unicode_lower(out);
}

/// The still-encoded contents of a part where GMime keeps them in memory (the parser's buffer).
std::optional<std::string_view> content_in_memory(GMimeDataWrapper* content) {
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (!stream || !GMIME_IS_STREAM_MEM(stream)) return std::nullopt;
  GByteArray* buffer = GMIME_STREAM_MEM(stream)->buffer;
  if (!buffer) return std::nullopt;
  const gint64 length = static_cast<gint64>(buffer->len);
  const gint64 start = std::clamp<gint64>(stream->bound_start, 0, length);
  const gint64 end = stream->bound_end < 0 ? length : std::clamp<gint64>(stream->bound_end, start, length);
  return std::string_view(reinterpret_cast<const char*>(buffer->data) + start, static_cast<std::size_t>(end - start));
}

/// Decodes base64 contents and computes their SHA-256 (hex, into `digest`) in the same pass.
std::string decode_and_hash(std::string_view encoded, std::string& digest) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string out(Base64Decoder::max_decoded(encoded.size()), '\0');
  auto* base = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  Base64Decoder decoder;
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

/// The decoded contents of an attachment part: text converted to UTF-8 for textual parts, the
/// transfer-decoded bytes for others, the raw bytes of an attached message.
std::string attachment_bytes(GMimeObject* object, std::string& digest) {
  Ref<GMimeStream> stream(g_mime_stream_mem_new());
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (!inner) return {};
    g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.get());
    return stream_bytes(stream.get());
  }
  if (GMIME_IS_TEXT_PART(object)) {
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
    std::string out = text ? std::string(text) : std::string();
    g_free(text);
    return out;
  }
  if (!GMIME_IS_PART(object)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  if (!content) return {};
  if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
    // Most attachment bytes are base64: decode them straight from the parsed buffer, hashing
    // each piece while it is still in the cache.
    if (auto encoded = content_in_memory(content)) return decode_and_hash(*encoded, digest);
  }
  g_mime_data_wrapper_write_to_stream(content, stream.get());
  return stream_bytes(stream.get());
}

/// The attachment record of a part, or nothing when its contents are empty.
std::optional<ParsedAttachment> attachment(GMimeObject* object) {
  ParsedAttachment a;
  std::string digest;
  a.bytes = attachment_bytes(object, digest);
  if (a.bytes.empty()) return std::nullopt;

  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  if (disposition) a.disposition = disposition_dump(disposition);

  const char* filename = disposition ? g_mime_content_disposition_get_parameter(disposition, "filename") : nullptr;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!filename && type) filename = g_mime_content_type_get_parameter(type, "name");
  a.filename = filename ? valid_utf8(filename) : std::string("attachment");

  // GMime gives every part a type (text/plain by default); only a written header counts here.
  if (type && g_mime_object_get_header(object, "Content-Type")) {
    const char* media = g_mime_content_type_get_media_type(type);
    const char* subtype = g_mime_content_type_get_media_subtype(type);
    a.mime_type = valid_utf8(media ? media : "");
    if (subtype && *subtype) a.mime_type += "/" + valid_utf8(subtype);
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

framework::Result<ParsedMessage> parse_message(std::string_view raw) {
  ensure_gmime();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message.get()) return framework::err(kUnreadable);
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

  m.subject = valid_utf8(g_mime_message_get_subject(message.get()));

  auto message_ids = header_ids(object, "Message-ID");
  if (!message_ids.empty()) m.message_id = message_ids.back();
  auto reply_ids = header_ids(object, "In-Reply-To");
  if (!reply_ids.empty()) m.in_reply_to = reply_ids.back();
  auto reference_ids = header_ids(object, "References");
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
  collect(g_mime_message_get_mime_part(message.get()), parts, 0);
  if (!parts.text.empty()) {
    GMimeObject* first = parts.text.front();
    if (is_text(first, "html")) {
      m.body_text = html_to_text(part_text(first));
    } else if (is_text(first, "plain")) {
      m.body_text = part_text(first);
    }
  }
  if (!parts.html.empty()) {
    GMimeObject* first = parts.html.front();
    if (is_text(first, "html")) {
      m.body_html = part_text(first);
    } else if (is_text(first, "plain")) {
      m.body_html = text_to_html(part_text(first));
    }
  }
  for (GMimeObject* part : parts.attachments) {
    if (auto a = attachment(part)) m.attachments.push_back(std::move(*a));
  }
  return m;
}

}  // namespace email::parse
