#pragma once
// An in-process HTTP server on 127.0.0.1 with an ephemeral port, for the HTTP layer's tests.

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace test_support {

/// Runs an httplib server on a loopback port for the life of the object.
template <class ServerT = httplib::Server>
class LoopbackServer {
 public:
  template <class... A>
  explicit LoopbackServer(A&&... args) : server_(std::forward<A>(args)...) {}
  ~LoopbackServer() { stop(); }

  /// Binds and starts serving; handlers must be registered before.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  ServerT& server() { return server_; }
  int port() const { return port_; }
  std::string base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  ServerT server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace test_support
