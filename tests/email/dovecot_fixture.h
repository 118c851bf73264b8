#pragma once
// A real dovecot for tests: implicit TLS on an ephemeral loopback port, a certificate of the test
// CA, passwd-file users and seeded Maildirs, all under a temporary folder of its own; never system-wide.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"

namespace test_support {

/// One mail user of the test server.
struct MailUser {
  std::string name;
  std::string password;              ///< no ":" (the passwd-file separator)
  std::vector<std::string> folders;  ///< Maildir++ folder names as on disk, "Archive.2024", "&AMk-quipe"
};

/// A running dovecot; stopped and its folder removed on destruction.
class Dovecot {
 public:
  /// Starts a server for the users (each has an INBOX); special-use "Junk" is \Junk, "Caixote" is \Trash.
  /// Throws std::runtime_error with dovecot's log when it cannot be started.
  explicit Dovecot(const std::vector<MailUser>& users);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  /// The IMAPS port, listening on 127.0.0.1 and ::1.
  int port() const { return port_; }
  /// "127.0.0.1:{port}".
  std::string host_text() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Puts a message into a folder ("" for INBOX) as new, unseen mail received at `received`
  /// (UNIX seconds; the server's internal date). The server gives it the next UID when it looks.
  void deliver(const std::string& user, const std::string& folder, const std::string& raw, long received = 0);

  /// Makes the server forget the folder's UIDs: it numbers its messages afresh under `uid_validity`.
  void renumber(const std::string& user, const std::string& folder, unsigned uid_validity);

  /// Removes the folder's message whose bytes hold `containing`, as an expunge does.
  void expunge(const std::string& user, const std::string& folder, const std::string& containing);
  /// Moves the message whose bytes hold `containing` from one folder to another, where the server
  /// gives it a new UID.
  void move(const std::string& user, const std::string& from, const std::string& to, const std::string& containing);

  /// Makes the server unable to read the folder's message whose bytes hold `containing` (its file
  /// loses every permission), as a damaged or foreign file in a real mailbox would be.
  void make_unreadable(const std::string& user, const std::string& folder, const std::string& containing);

  /// The Maildir file names of a folder's messages (their flags after ":2,").
  std::vector<std::string> message_files(const std::string& user, const std::string& folder) const;

 private:
  std::filesystem::path folder_dir(const std::string& user, const std::string& folder) const;
  void write_config(const std::vector<MailUser>& users);
  bool launch();
  void stop();

  std::filesystem::path root_;
  int port_ = 0;
  unsigned delivered_ = 0;
  pid_t pid_ = -1;
};

/// A loopback TCP listener that completes connections but never reads or answers.
class SilentListener {
 public:
  SilentListener();
  /// "127.0.0.1:{port}".
  std::string host_text() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  base::Fd fd_;
  int port_ = 0;
};

/// A loopback port on which nothing listens (bound, then released).
int unused_port();

}  // namespace test_support
