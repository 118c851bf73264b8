#include "src/email/imap.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/ascii.h"
#include "base/compiler_bugs.h"
#include "src/email/rules.h"

namespace email::imap {
namespace {

constexpr std::uint16_t kDefaultPort = 993;

/// An optional "+" then decimal digits worth at most 65535; none otherwise.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}


bool has_attribute(const std::vector<std::string>& attributes, std::string_view wanted) {
  for (const std::string& a : attributes) {
    if (base::equals_ascii_ci(a, wanted)) return true;
  }
  return false;
}

/// A listed folder as a choice: INBOX in its canonical case, the name decoded for display and for
/// the default-selection rule, the id exactly as the server sent it.
FolderChoice to_choice(const ListEntry& entry) {
  FolderChoice choice;
  choice.id = base::equals_ascii_ci(entry.name, "INBOX") ? std::string("INBOX") : entry.name;
  choice.name = decode_modified_utf7(choice.id).value_or(choice.id);
  const bool junk = has_attribute(entry.attributes, "\\Junk") || has_attribute(entry.attributes, "\\spam");
  const bool trash = has_attribute(entry.attributes, "\\Trash");
  choice.checked = rules::folder_checked_by_default(choice.name, junk, trash);
  return choice;
}

}  // namespace

// ---- the session ----

std::string Session::next_tag() {
  char tag[8];
  std::snprintf(tag, sizeof tag, "A%04u", counter_ % 10000);
  ++counter_;
  return tag;
}

base::Result<std::string> Session::send(std::string_view text, const std::vector<Argument>& arguments) {
  const std::string tag = next_tag();
  std::string line = tag + " " + std::string(text);
  for (const Argument& argument : arguments) {
    line += ' ';
    if (!argument.literal) {
      line += argument.text;
      continue;
    }
    // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
    QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
    line += "{" + std::to_string(argument.text.size()) + "}\r\n";
    QUENDRA_GCC12_STRING_RESTRICT_BUG_END
    if (auto sent = conn_.write_all(line); !sent.ok()) {
      usable_ = false;
      return base::err("io: " + sent.error());
    }
    // The server must invite the literal's bytes; a completion instead ends the command.
    for (;;) {
      auto response = read();
      if (!response.ok()) return base::err(response.error());
      if (response->kind == ResponseKind::Continuation) break;
      if (response->kind == ResponseKind::Tagged && response->tag == tag) {
        return base::err(failure_text(completion_of(*response)));
      }
    }
    line = argument.text;
  }
  line += "\r\n";
  if (auto sent = conn_.write_all(line); !sent.ok()) {
    usable_ = false;
    return base::err("io: " + sent.error());
  }
  return tag;
}

base::Result<Response> Session::read() {
  for (;;) {
    auto next = assembler_.next();
    if (!next.ok()) {
      usable_ = false;  // the rest of the stream can no longer be read apart
      return base::err("io: " + next.error());
    }
    if (next->has_value()) return std::move(**next);
    auto bytes = conn_.read_some();
    if (!bytes.ok() || bytes->empty()) {
      usable_ = false;
      return base::err(bytes.ok() ? std::string(kConnectionLost) : "io: " + bytes.error());
    }
    assembler_.feed(*bytes);
  }
}

base::Result<Completion> Session::complete(const std::string& tag,
                                                const std::function<void(const Response&)>& on_untagged) {
  for (;;) {
    auto response = read();
    if (!response.ok()) return base::err(response.error());
    if (response->kind == ResponseKind::Tagged && response->tag == tag) return completion_of(*response);
    if (on_untagged) on_untagged(*response);
  }
}

void Session::set_capabilities(std::string_view listed) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < listed.size()) {
    std::size_t end = listed.find(' ', start);
    if (end == std::string_view::npos) end = listed.size();
    if (end > start) names.push_back(base::ascii_lowercase(listed.substr(start, end - start)));
    start = end + 1;
  }
  capabilities_ = std::move(names);
}

// ---- the operations ----

HostPort split_host(std::string_view text) {
  const HostPort whole{std::string(text), kDefaultPort};
  if (!text.empty() && text.front() == '[') {
    // "[address]" or "[address]:port": the brackets only delimit the address.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return whole;
    const std::string inner(text.substr(1, close - 1));
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return {inner, kDefaultPort};
    if (after.front() != ':') return whole;
    if (auto port = read_port(after.substr(1))) return {inner, *port};
    return whole;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return whole;
  // More than one colon is a bare IPv6 address (or nothing a resolver knows): never a port.
  if (text.find(':') != colon) return whole;
  if (auto port = read_port(text.substr(colon + 1))) return {std::string(text.substr(0, colon)), *port};
  return whole;
}

base::Result<Session> login(Session session, const std::string& username, const std::string& password) {
  const std::string prefix = "IMAP login failed: ";
  auto user = string_argument(username);
  if (!user.ok()) return base::err(prefix + user.error());
  auto pass = string_argument(password);
  if (!pass.ok()) return base::err(prefix + pass.error());

  // Sent straight after the handshake: the greeting is read (and passed over) with the answer.
  auto tag = session.send("LOGIN", {*user, *pass});
  if (!tag.ok()) {
    session.close();
    return base::err(prefix + tag.error());
  }
  auto done = session.complete(*tag);
  if (!done.ok()) {
    session.close();
    return base::err(prefix + done.error());
  }
  if (done->status != "OK") {
    session.close();
    return base::err(prefix + failure_text(*done));
  }
  // "OK [CAPABILITY ...]": what the server offers now that the user is logged in.
  if (done->code && done->code->size() > 11 && base::equals_ascii_ci(done->code->substr(0, 11), "CAPABILITY ")) {
    session.set_capabilities(std::string_view(*done->code).substr(11));
  }
  return session;
}

base::Result<Session> connect(const std::string& host_text, const std::string& username,
                                   const std::string& password, const Options& options) {
  const HostPort target = split_host(host_text);
  auto conn = TlsConnection::open(target.host, target.port, options);
  if (!conn.ok()) return base::err(conn.error());
  return login(Session(std::move(*conn), options), username, password);
}

namespace {

/// Sends one LIST and gathers its folders; the tagged completion's status with them.
base::Result<std::pair<std::string, std::vector<FolderChoice>>> list_once(Session& session, const std::string& command) {
  auto tag = session.send(command);
  if (!tag.ok()) return base::err(tag.error());
  std::vector<FolderChoice> out;
  for (;;) {
    auto response = session.read();
    if (!response.ok()) {
      if (response.error() == kConnectionLost) return base::err(kClosedDuringList);
      return base::err(response.error());
    }
    // Any completion of our tag, OK, NO or BAD, ends the list.
    if (response->kind == ResponseKind::Tagged && response->tag == *tag) {
      return std::make_pair(completion_of(*response).status, std::move(out));
    }
    if (response->dropped_literal) continue;  // a name beyond the size bound names no folder we could open
    // An extended listing marks a parent that does not exist \NonExistent, which implies \Noselect.
    auto entry = parse_list(*response);
    if (!entry || has_attribute(entry->attributes, "\\Noselect") || has_attribute(entry->attributes, "\\NonExistent")) {
      continue;
    }
    out.push_back(to_choice(*entry));
  }
}

bool has_capability(const Session& session, std::string_view name) {
  if (!session.capabilities()) return false;
  const auto& names = *session.capabilities();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

base::Result<std::vector<FolderChoice>> list_folders(Session& session) {
  if (!session.capabilities()) {
    auto tag = session.send("CAPABILITY");
    if (!tag.ok()) return base::err(tag.error());
    std::optional<std::string> listed;
    auto done = session.complete(*tag, [&](const Response& r) {
      if (r.kind != ResponseKind::Untagged || r.bytes.size() < 13) return;
      if (base::equals_ascii_ci(std::string_view(r.bytes).substr(0, 13), "* CAPABILITY ")) listed = r.bytes.substr(13);
    });
    if (!done.ok()) return base::err(done.error());
    session.set_capabilities(listed.value_or(""));
  }
  if (has_capability(session, "list-extended") && has_capability(session, "special-use")) {
    auto special = list_once(session, "LIST \"\" * RETURN (SPECIAL-USE)");
    if (!special.ok()) return base::err(special.error());
    if (special->first != "BAD") return std::move(special->second);
  }
  auto plain = list_once(session, "LIST \"\" *");
  if (!plain.ok()) return base::err(plain.error());
  return std::move(plain->second);
}

base::Result<std::vector<FolderChoice>> list_folder_choices(const std::string& host_text,
                                                                 const std::string& username,
                                                                 const std::string& password, const Options& options) {
  auto session = connect(host_text, username, password, options);
  if (!session.ok()) return base::err(session.error());
  auto folders = list_folders(*session);
  if (!folders.ok()) {
    session->close();
    return base::err(folders.error());
  }
  // The logout's outcome does not matter: the list is already complete.
  if (auto tag = session->send("LOGOUT"); tag.ok()) (void)session->complete(*tag);
  session->close();
  return folders;
}

}  // namespace email::imap
