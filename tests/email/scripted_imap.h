#pragma once
// A scripted IMAP server for what a real server cannot be made to do: it accepts TLS connections
// on loopback one after another, greets each, and answers each command line from a script.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "tests/support/test_ca.h"

namespace test_support {

/// A TLS server on loopback whose answer to each command line comes from a script (an empty
/// answer closes the connection, as does one ending in kHangUp once it is sent); it records the
/// lines it received. It serves one connection unless told to serve more, each in turn; the tags
/// of a new connection start again at A0001, so a script tells connections apart by their LOGIN.
class ScriptedImap {
 public:
  /// Ends an answer after which the server closes the connection.
  static constexpr char kHangUp = '\x04';

  using Script = std::function<std::string(const std::string& line)>;

  /// Listens on 127.0.0.1 presenting `cert` (the test CA's server certificate unless given), for
  /// at most `connections` connections.
  explicit ScriptedImap(Script script, const std::string& cert = test_server_cert(),
                        const std::string& key = test_server_key(), int connections = 1)
      : script_(std::move(script)), connections_(connections) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  /// Serves up to `connections` connections with the test CA's server certificate.
  ScriptedImap(Script script, int connections)
      : ScriptedImap(std::move(script), test_server_cert(), test_server_key(), connections) {}
  ~ScriptedImap() {
    stop();
    SSL_CTX_free(ctx_);
  }
  ScriptedImap(const ScriptedImap&) = delete;
  ScriptedImap& operator=(const ScriptedImap&) = delete;

  std::string host_text() const { return "127.0.0.1:" + std::to_string(port_); }
  /// The command lines received so far (without CRLF), once the connection being served has
  /// ended; no further connection is accepted after it.
  std::vector<std::string> lines() {
    stop();
    return lines_;
  }
  /// The number of connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void serve() {
    for (int served = 0; served < connections_; ++served) {
      // The first connection is awaited up to 5 s; later ones only until the owner stops.
      int waited_ms = 0;
      bool ready = false;
      while (!ready && waited_ms < 5000) {
        if (served > 0 && stopping_) return;
        pollfd p{listener_.get(), POLLIN, 0};
        ready = ::poll(&p, 1, 5) == 1;
        waited_ms += 5;
      }
      if (!ready) return;
      const int fd = ::accept(listener_.get(), nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      serve_one(fd);
    }
  }

  void serve_one(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each answer goes out at once
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const std::string greeting = "* OK scripted server ready\r\n";
      SSL_write(ssl, greeting.data(), static_cast<int>(greeting.size()));
      std::string buffer;
      for (;;) {
        const std::size_t end = buffer.find("\r\n");
        if (end == std::string::npos) {
          char chunk[4096];
          const int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) break;
          buffer.append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        lines_.push_back(line);
        std::string reply = script_(line);
        const bool hang_up = reply.empty() || reply.back() == kHangUp;
        if (hang_up && !reply.empty()) reply.pop_back();
        if (!reply.empty()) SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        if (hang_up) break;
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  Script script_;
  int connections_ = 1;
  SSL_CTX* ctx_ = nullptr;
  base::Fd listener_;
  int port_ = 0;
  std::vector<std::string> lines_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace test_support
