/*
 * Settles the login details for an IMAP mailbox, tries them against the server and answers its
 * folders as JSON. The installed command passes its arguments to probe_imap, which lets
 * imap_login_parts fill the blanks and then hands the result to imap::list_folder_choices. The
 * server is contacted only once the parts are complete, and the first failure is returned with its
 * own text.
 */
#include "src/email/imap_probe.h"

#include <build_settings.h>

#include <utility>
#include <variant>

#include "base/ascii.h"
#include "base/white_space.h"
#include "src/email/rules.h"
#include "src/email/secrets.h"

namespace email::commands {
namespace {

/// True when two host texts name the same host (ASCII case ignored) and port.
bool same_server(const std::string& a, const std::string& b) {
  // Both sides go through split_host so that a left-out port counts as 993: "Mail.example.com" and
  // "mail.example.com:993" are the same server.
  const imap::HostPort x = imap::split_host(a);
  const imap::HostPort y = imap::split_host(b);
  return x.port == y.port && base::equals_ascii_ci(x.host, y.host);
}

}  // namespace

base::Result<LoginParts> imap_login_parts(const std::string& address, const std::string& host,
                                               const std::string& username, const std::string& password,
                                               const std::optional<std::string>& account_id) {
  LoginParts parts;
  parts.username = std::string(base::trim_white_space(username));
  // Not trimmed, unlike the user name and host, because blanks can be part of a password.
  parts.password = password;
  std::string typed_host(base::trim_white_space(host));

  // An empty password while editing reuses the stored one, but only for the stored server: a
  // password is never sent to a host its owner did not give it to.
  std::optional<std::string> stored_host;
  if (parts.password.empty()) {
    if (!account_id || account_id->empty()) return base::err("password is required");
    auto loaded = secrets::load(*account_id);
    if (!loaded.ok()) return base::err(loaded.error());
    if (!loaded->has_value()) return base::err("mailbox secret is missing");
    const auto* stored = std::get_if<secrets::ImapSecret>(&**loaded);
    if (!stored) return base::err("mailbox is not an IMAP account");
    parts.password = stored->password;
    // Typed values win; the stored ones only fill fields left blank.
    if (parts.username.empty()) parts.username = stored->username;
    if (typed_host.empty()) typed_host = std::string(base::trim_white_space(stored->host));
    stored_host = stored->host;
  }
  if (parts.username.empty() || parts.password.empty()) {
    return base::err("address, username, and password are required");
  }

  if (!typed_host.empty()) {
    parts.host = std::move(typed_host);
  } else {
    const std::size_t at = address.find('@');
    // The domain runs from the first '@' to a second one, if any: "a@b@c" gives at 1, end 3 and so
    // "b". With a single '@' end is npos, the length comes out huge, and substr cuts it to the
    // rest of the text.
    const std::size_t end = at == std::string::npos ? at : address.find('@', at + 1);
    const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1, end - at - 1);
    if (domain.empty()) return base::err("mailbox address has no domain");
    parts.host = "imap." + domain;
  }
  // Checked last, on the host that will be used, so a changed port also asks for the password
  // again: a stored "mail.example.com" means 993 and does not match "mail.example.com:1993".
  if (stored_host && !same_server(parts.host, std::string(base::trim_white_space(*stored_host)))) {
    return base::err("password is required");
  }
  return parts;
}

base::Result<framework::Json> probe_imap(const std::string& address, const std::string& host,
                                              const std::string& username, const std::string& password,
                                              const std::optional<std::string>& account_id,
                                              const imap::Options& options) {
  auto parts = imap_login_parts(address, host, username, password, account_id);
  if (!parts.ok()) return base::err(parts.error());
  auto folders = imap::list_folder_choices(parts->host, parts->username, parts->password, options);
  if (!folders.ok()) return base::err(folders.error());
  framework::Json out = framework::Json::array();
  for (const imap::FolderChoice& folder : *folders) {
    framework::Json choice = framework::Json::object();
    choice["id"] = folder.id;
    choice["name"] = folder.name;
    choice["checked"] = folder.checked;
    out.push_back(std::move(choice));
  }
  return out;
}

imap::Options compiled_imap_options() {
  imap::Options options;
  // An empty path adds nothing, since TlsConnection::open loads the file only when a path is
  // given.
  options.extra_ca_file = build_settings::kExtraCaFile;
  return options;
}

void install_imap_probe(app::CommandHandlers& handlers, imap::Options options) {
  handlers.set("email_probe_imap", [options = std::move(options)](const framework::AppHandle&, const app::Args& args) {
    // The argument order is the command's contract: address, host, user name, password, then the
    // optional account id.
    return probe_imap(args.text(0), args.text(1), args.text(2), args.text(3), args.opt_text(4), options);
  });
}

}  // namespace email::commands
