#include "tests/email/dovecot_fixture.h"

#include "tests/support/fixture_file.h"
#include "tests/support/test_ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace fs = std::filesystem;

namespace {

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

using test_support::read_file;

void make_maildir(const fs::path& dir) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / sub);
}

}  // namespace

// The port is left at 0, so the kernel picks a free one and getsockname reads it back. It is
// released before the return, so another process may take it first; that is one reason why the
// constructor launches more than once.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Dovecot::Dovecot(const std::vector<MailUser>& users) {
  char tmpl[] = "/tmp/quendra-dovecot-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
  root_ = tmpl;
  // Mail processes run as nobody and must reach the homes below.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(root_ / "run");
  fs::create_directories(root_ / "state");
  write_config(users);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (launch()) return;
  }
  // The logs are read before the folder that holds them goes. The removal has to be done here, as
  // the destructor does not run when a constructor throws.
  const std::string log = read_file(root_ / "dovecot.log") + read_file(root_ / "stderr.log");
  fs::remove_all(root_);
  throw std::runtime_error("dovecot did not start: " + log);
}

Dovecot::~Dovecot() {
  stop();
  // With an error code, remove_all reports a failure instead of throwing, which in a destructor
  // would end the test program.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path Dovecot::folder_dir(const std::string& user, const std::string& folder) const {
  const fs::path maildir = root_ / "home" / user / "Maildir";
  // Maildir++ keeps subfolders flat beside the inbox's own cur, new and tmp, each with a leading
  // dot: "Archive.2024" becomes Maildir/.Archive.2024.
  return folder.empty() || folder == "INBOX" ? maildir : maildir / ("." + folder);
}

void Dovecot::deliver(const std::string& user, const std::string& folder, const std::string& raw, long received) {
  const passwd* nobody = ::getpwnam("nobody");
  const fs::path dir = folder_dir(user, folder);
  // The process id and the counter keep names apart within one second, as in
  // 1715677200.Q42_1.test. A received time of 0 stands for now.
  const std::string name = std::to_string(received ? received : ::time(nullptr)) + ".Q" + std::to_string(::getpid()) +
                           "_" + std::to_string(++delivered_) + ".test";
  const fs::path tmp = dir / "tmp" / name;
  {
    // The inner block closes the file before its time is set; a later flush would move the
    // modification time, which the server reports as the internal date, to the present.
    std::ofstream out(tmp, std::ios::binary);
    out << raw;
  }
  if (received) {
    const timespec times[2] = {{received, 0}, {received, 0}};
    ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
  }
  ::chown(tmp.c_str(), nobody ? nobody->pw_uid : 65534, nobody ? nobody->pw_gid : 65534);
  // The rename comes last and is atomic within one file system, so the server finds the message in
  // new only when it is complete and dated.
  fs::rename(tmp, dir / "new" / name);
}

void Dovecot::renumber(const std::string& user, const std::string& folder, unsigned uid_validity) {
  const passwd* nobody = ::getpwnam("nobody");
  const fs::path dir = folder_dir(user, folder);
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The old UID list and the indexes have names starting with dovecot; one left behind could
    // bring the old numbers back.
    if (name.rfind("dovecot", 0) == 0 && entry.is_regular_file()) fs::remove(entry.path());
  }
  const fs::path list = dir / "dovecot-uidlist";
  {
    std::ofstream out(list);
    // The header alone: format version 3, the UIDVALIDITY and the next UID. With 7 it reads "3 V7
    // N1", and as no message is listed, numbering starts again at 1.
    out << "3 V" << uid_validity << " N1\n";
  }
  ::chown(list.c_str(), nobody ? nobody->pw_uid : 65534, nobody ? nobody->pw_gid : 65534);
}

namespace {

/// The Maildir files of a folder whose bytes hold `containing`.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& containing) {
  std::vector<fs::path> out;
  for (const char* sub : {"new", "cur"}) {
    for (const auto& entry : fs::directory_iterator(dir / sub)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(containing) != std::string::npos) out.push_back(entry.path());
    }
  }
  return out;
}

}  // namespace

void Dovecot::make_unreadable(const std::string& user, const std::string& folder, const std::string& containing) {
  for (const fs::path& file : files_holding(folder_dir(user, folder), containing)) {
    (void)::chown(file.c_str(), 0, 0);  // not the server's mail user's any more (when we may)
    ::chmod(file.c_str(), 0);
  }
}

void Dovecot::expunge(const std::string& user, const std::string& folder, const std::string& containing) {
  for (const fs::path& file : files_holding(folder_dir(user, folder), containing)) fs::remove(file);
}

void Dovecot::move(const std::string& user, const std::string& from, const std::string& to,
                   const std::string& containing) {
  for (const fs::path& file : files_holding(folder_dir(user, from), containing)) {
    fs::rename(file, folder_dir(user, to) / file.parent_path().filename() / file.filename());
  }
}

std::vector<std::string> Dovecot::message_files(const std::string& user, const std::string& folder) const {
  std::vector<std::string> names;
  // The server moves mail from new to cur when it opens the folder, so both are read. The names
  // come in directory order, not in UID order.
  for (const char* sub : {"new", "cur"}) {
    for (const auto& entry : fs::directory_iterator(folder_dir(user, folder) / sub)) {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

void Dovecot::write_config(const std::vector<MailUser>& users) {
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  std::ofstream passwd(root_ / "passwd");
  for (const MailUser& user : users) {
    passwd << user.name << ":{PLAIN}" << user.password << "::::::\n";
    const fs::path maildir = root_ / "home" / user.name / "Maildir";
    make_maildir(maildir);
    for (const std::string& folder : user.folders) make_maildir(maildir / ("." + folder));
  }
  passwd.close();
  // The iterator does not visit home itself, so that is changed separately. At least one user is
  // needed, or home does not exist and the iterator throws.
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "home")) {
    ::chown(entry.path().c_str(), uid, gid);
  }
  ::chown((root_ / "home").c_str(), uid, gid);
}

bool Dovecot::launch() {
  port_ = unused_port();
  const std::string r = root_.string();
  std::ofstream conf(root_ / "dovecot.conf");
  conf << "base_dir = " << r << "/run\n"
       << "state_dir = " << r << "/state\n"
       << "log_path = " << r << "/dovecot.log\n"
       << "protocols = imap\n"
       << "listen = 127.0.0.1, ::1\n"
       << "ssl = required\n"
       << "ssl_cert = <" << test_server_cert() << "\n"
       << "ssl_key = <" << test_server_key() << "\n"
       << "ssl_min_protocol = TLSv1.2\n"
       << "disable_plaintext_auth = no\n"
       << "auth_failure_delay = 0\n"
       << "auth_mechanisms = plain\n"
       << "default_internal_user = dovecot\n"
       << "default_login_user = dovenull\n"
       << "first_valid_uid = 1\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << r << "/passwd\n}\n"
       << "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" << r << "/home/%u\n}\n"
       << "mail_location = maildir:~/Maildir\n"
       << "namespace inbox {\n  inbox = yes\n  separator = .\n"
       << "  mailbox Junk {\n    special_use = \\Junk\n  }\n"
       << "  mailbox Caixote {\n    special_use = \\Trash\n  }\n}\n"
       << "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
       << "  inet_listener imaps {\n    port = " << port_ << "\n    ssl = yes\n  }\n}\n"
       // No growing delay after failed logins from the same address: tests fail logins on purpose.
       << "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
  conf.close();

  const fs::path err = root_ / "stderr.log";
  // Parent and child both set the group, so it exists whichever runs first and stop can signal it
  // by the negative id.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);  // its own group, so the teardown reaches every process it starts
    const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // With -F the server stays in the foreground, so pid_ remains the master and waitpid notices
    // its end. If exec fails, _exit leaves without running the exit handlers copied from the
    // parent or flushing its buffers.
    const std::string config = (root_ / "dovecot.conf").string();
    ::execlp("dovecot", "dovecot", "-F", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended: the port was taken, or the config is bad
      // The process is already reaped; without this, stop could signal a group whose id has been
      // given out again.
      pid_ = -1;
      return false;
    }
    if (accepts_connections(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

void Dovecot::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // The master gets five seconds to end in order; waitpid returns 0 while it still runs. After
  // that the group is killed and the wait blocks, so the master is reaped either way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Anything of the group that outlived its master.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

SilentListener::SilentListener() {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes handshakes by itself and queues them, so clients connect although accept
  // is not called. A failed socket call needs no check of its own, as bind then fails on the
  // descriptor.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 8) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

}  // namespace test_support
