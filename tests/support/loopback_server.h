#pragma once
// An in-process cpp-httplib server on 127.0.0.1 with an ephemeral port, serving on a thread of its own.

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

/// Runs an httplib server (plain or TLS) on a loopback port until stop() or destruction.
template <class ServerT = httplib::Server>
class LoopbackServer {
 public:
  template <class... A>
  explicit LoopbackServer(A&&... args) : server_(std::forward<A>(args)...) {}
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  /// Binds an ephemeral port and starts serving; routes must be added through server() before.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  /// Stops serving and waits for the serving thread; harmless when not started.
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  ServerT& server() { return server_; }
  int port() const { return port_; }
  /// "{scheme}://127.0.0.1:{port}".
  std::string base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  /// The plain-HTTP address of `path` on this server.
  std::string url(const std::string& path) const { return base() + path; }

 private:
  ServerT server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace test_support
