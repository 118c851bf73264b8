#pragma once
// Reduces a raw MIME message to what the cache keeps: addresses, subject, bodies, ids, sent date
// and the attachments with their SHA-256 digests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace email::parse {

/// The sender of a message whose From header gives no address; no real mailbox has it.
inline constexpr const char* kPlaceholderSender = "unknown-sender@sender.invalid";

/// The only failure of parse_message.
inline constexpr const char* kUnreadable = "unreadable message";

/// One attachment part with non-empty contents. Byte strings are held in std::string.
struct ParsedAttachment {
  std::string filename;
  std::string mime_type;
  std::optional<std::string> disposition;
  std::optional<std::string> content_id;
  std::string sha256;  // 64 lowercase hexadecimal digits of SHA-256(bytes)
  std::string bytes;
};

/// A raw message reduced to the fields the cache stores; every text is UTF-8.
struct ParsedMessage {
  std::string sender;
  std::string recipients;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> message_id;
  std::optional<std::string> sent_at;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::vector<ParsedAttachment> attachments;
};

/// Parses one raw message; "unreadable message" when the bytes hold neither a header nor a part.
base::Result<ParsedMessage> parse_message(std::string_view raw);

/// The plain-text rendering of an HTML text, built by the HTML5 rules (every entity, every
/// error recovery): markup dropped, blanks collapsed, a line break per "br" and per paragraph or
/// block end, the cells of a table row apart (a tab between them), script, style and head unseen.
std::string html_to_text(std::string_view html);

/// The HTML rendering of a plain text: line feeds as "<br/>", carriage returns dropped, "<" escaped.
std::string text_to_html(std::string_view text);

/// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace email::parse
