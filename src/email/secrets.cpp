/*
 * Turns a mailbox secret into compact JSON and moves it in and out of the platform secret store,
 * with one entry per account id under a shared service name. Saving serialises first and then
 * writes; loading reads the text and hands it to from_stored_text for parsing. Both overwrite
 * their own copy of the text once it has been used, and errors from the store come back with a
 * prefix naming the step that failed.
 */
#include "src/email/secrets.h"

#include <cstdio>

#include "platform/secret_store/secret_store.h"

namespace email::secrets {
namespace {

/// Appends a JSON string with only the escapes the stored form uses.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `< 0x20` test
    // below; as unsigned it is 195 and is copied through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

/// Overwrites a text that held a secret before its memory is released.
void wipe(std::string& text) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as stores
  // nobody reads.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace

std::string to_stored_text(const EmailSecret& secret) {
  std::string out;
  out.reserve(128);
  if (const auto* imap = std::get_if<ImapSecret>(&secret)) {
    out += "{\"kind\":\"imap\",\"username\":";
    append_string(out, imap->username);
    out += ",\"password\":";
    append_string(out, imap->password);
    out += ",\"host\":";
    append_string(out, imap->host);
    out += '}';
  } else {
    const auto& graph = std::get<GraphSecret>(secret);
    out += "{\"kind\":\"graph\",\"refresh_token\":";
    append_string(out, graph.refresh_token);
    out += ",\"access_token\":";
    append_string(out, graph.access_token);
    out += ",\"expires_at\":";
    out += std::to_string(graph.expires_at);
    out += '}';
  }
  return out;
}

base::Result<Entry> entry(const std::string& account_id) { return Entry{kService, account_id}; }

base::Result<std::optional<EmailSecret>> load(const std::string& account_id) {
  auto opened = entry(account_id);
  if (!opened.ok()) return base::err(opened.error());
  auto stored = platform::secret_store::get(opened->service, opened->user);
  if (!stored.ok()) return base::err("failed to read mailbox secret: " + stored.error());
  // A missing entry is a success holding an empty optional, so callers can tell it from a failed
  // read.
  if (!stored->has_value()) return std::optional<EmailSecret>();
  auto secret = from_stored_text(**stored);
  // The parsed secret owns its strings, so the text can go now; wiping before the check covers a
  // failed parse as well.
  wipe(**stored);
  if (!secret.ok()) return base::err(secret.error());
  return std::optional<EmailSecret>(std::move(*secret));
}

base::Result<void> save(const std::string& account_id, const EmailSecret& secret) {
  std::string text = to_stored_text(secret);
  auto opened = entry(account_id);
  if (!opened.ok()) {
    wipe(text);
    return base::err(opened.error());
  }
  auto saved = platform::secret_store::set(opened->service, opened->user, text);
  wipe(text);
  if (!saved.ok()) return base::err("failed to save mailbox secret: " + saved.error());
  return {};
}

base::Result<void> remove(const std::string& account_id) {
  auto opened = entry(account_id);
  if (!opened.ok()) return base::err(opened.error());
  auto removed = platform::secret_store::remove(opened->service, opened->user);
  if (!removed.ok()) return base::err("failed to delete mailbox secret: " + removed.error());
  return {};
}

}  // namespace email::secrets
