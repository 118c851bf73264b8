#pragma once
// Shared pieces of the upload, updater and signature tests: a loopback HTTP server on an ephemeral
// port, minisign key pairs and signatures made by Debian's minisign tool, and base64.

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/compiler_bugs.h"
#include "tests/support/loopback_server.h"

namespace transfer_test {

namespace fs = std::filesystem;

/// Standard base64 with padding.
inline std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

/// A cpp-httplib server on 127.0.0.1; add routes through server(), then start().
using LoopbackServer = test_support::LoopbackServer<>;

/// A URL on a loopback port where nothing listens (a port bound briefly, then released).
inline std::string unreachable_url(const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("could not find a free loopback port");
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + path;
}

/// A minisign key pair made by the minisign tool in `dir`.
class MinisignKey {
 public:
  MinisignKey(const fs::path& dir, const std::string& name) : dir_(dir), name_(name) {
    fs::create_directories(dir_);
    run("minisign -G -W -f -p " + q(pub()) + " -s " + q(sec()));
  }

  /// The text of the public-key file.
  std::string public_file() const { return slurp(pub()); }
  /// The public key as the updater's configuration gives it: the file's text in base64.
  std::string config_pubkey() const { return base64(public_file()); }

  /// The text of the signature file that minisign makes for `data` (legacy "Ed" when asked).
  std::string sign(std::string_view data, bool legacy = false, const std::string& trusted = "test release") const {
    const fs::path msg = dir_ / (name_ + ".msg");
    const fs::path sig = dir_ / (name_ + ".minisig");
    spit(msg, data);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q(sec()) + " -m " + q(msg) + " -x " + q(sig) +
        " -t " + q(trusted));
    return slurp(sig);
  }

 private:
  fs::path pub() const { return dir_ / (name_ + ".pub"); }
  fs::path sec() const { return dir_ / (name_ + ".key"); }
  // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
  QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
  static std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
  QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  static void run(const std::string& cmd) {
    if (std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  fs::path dir_;
  std::string name_;
};

}  // namespace transfer_test
