#pragma once
// The IMAP client: a logged-in session over implicit TLS, and the server's folders as choices.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "src/email/imap_transport.h"
#include "src/email/imap_wire.h"

namespace email::imap {

/// The failure text of a server that closed the connection before a command's completion.
inline constexpr const char* kConnectionLost = "connection lost";

/// The failure of a listing whose connection ended before LIST's tagged completion: the folders
/// received until then may be any part of the whole.
inline constexpr const char* kClosedDuringList = "IMAP connection closed during LIST";

/// A host text read apart: the host to resolve and verify, and the port.
struct HostPort {
  std::string host;
  std::uint16_t port = 993;
  bool operator==(const HostPort&) const = default;
};

/// One folder offered to the user.
struct FolderChoice {
  std::string id;    ///< the mailbox name as the server lists it (what later commands send)
  std::string name;  ///< the display name, decoded from modified UTF-7
  bool checked = false;  ///< selected for synchronisation by default
  bool operator==(const FolderChoice&) const = default;
};

/// A logged-in IMAP session; its owner uses it from one task at a time. Dropping it closes the
/// connection without further IMAP traffic.
class Session {
 public:
  /// Takes a freshly secured connection; the tag counter starts at 1.
  Session(TlsConnection connection, const Options& options)
      : conn_(std::move(connection)), assembler_(options.max_response_bytes, true) {}

  /// Sends one command with its next tag ("A0001 …" CRLF); the tag, or the IMAP failure text.
  /// Each argument follows the text after a blank; a literal waits for the server's "+".
  base::Result<std::string> send(std::string_view text, const std::vector<Argument>& arguments = {});
  /// Reads the next complete response; "connection lost" at a clean close, "io: …" otherwise.
  base::Result<Response> read();
  /// Reads up to the completion tagged `tag`, handing every other response to `on_untagged`.
  base::Result<Completion> complete(const std::string& tag,
                                         const std::function<void(const Response&)>& on_untagged = {});
  /// Closes the connection.
  void close() {
    conn_.close();
    usable_ = false;
  }
  /// False once the connection was closed, lost or failed to send or read.
  bool usable() const { return usable_; }

  /// The capabilities the server named after login (lower-cased), when it named them.
  const std::optional<std::vector<std::string>>& capabilities() const { return capabilities_; }
  /// Keeps the capabilities of a CAPABILITY code or response ("IMAP4rev1 LIST-EXTENDED ...").
  void set_capabilities(std::string_view listed);

 private:
  std::string next_tag();

  TlsConnection conn_;
  ResponseAssembler assembler_;
  unsigned counter_ = 1;
  bool usable_ = true;
  std::optional<std::vector<std::string>> capabilities_;
};

/// Reads "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address; 993 when no port reads.
HostPort split_host(std::string_view host_text);

/// Logs in over a secured connection; "IMAP login failed: …" on any failure.
base::Result<Session> login(Session session, const std::string& username, const std::string& password);

/// Resolves, connects, secures and logs in.
base::Result<Session> connect(const std::string& host_text, const std::string& username,
                                   const std::string& password, const Options& options);

/// The selectable folders of a logged-in session in the server's order ("LIST "" *"); complete
/// only with the command's tagged completion (OK, NO or BAD alike). A server that names both
/// LIST-EXTENDED and SPECIAL-USE after login (asked with CAPABILITY when the LOGIN answer did not
/// name them) is asked `LIST "" * RETURN (SPECIAL-USE)`, so that Junk and Trash known only by
/// special use are told; a BAD to that is followed by the plain LIST.
base::Result<std::vector<FolderChoice>> list_folders(Session& session);

/// Connects, lists the folders and logs out; no connection stays open.
base::Result<std::vector<FolderChoice>> list_folder_choices(const std::string& host_text,
                                                                 const std::string& username,
                                                                 const std::string& password, const Options& options);

}  // namespace email::imap
