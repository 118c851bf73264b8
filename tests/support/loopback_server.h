#pragma once
// An in-process cpp-httplib server on 127.0.0.1 with an ephemeral port, serving on a thread of its own.
// It counts the TCP connections it accepted and those still open, and closes the kept ones when it
// stops, as a server going down would (cpp-httplib itself would wait for each to idle out).

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

/// Connections a server accepted, and those it has finished with.
struct ConnectionCounts {
  std::atomic<int> accepted{0};
  std::atomic<int> finished{0};
  std::atomic<int> delay_ms{0};  ///< a new connection is served only after this long
};

/// cpp-httplib's worker pool, counting the connections handed to it (one task per connection).
class CountingQueue final : public httplib::TaskQueue {
 public:
  explicit CountingQueue(std::shared_ptr<ConnectionCounts> counts)
      : pool_(CPPHTTPLIB_THREAD_POOL_COUNT), counts_(std::move(counts)) {}
  void enqueue(std::function<void()> fn) override {
    counts_->accepted.fetch_add(1);
    pool_.enqueue([fn = std::move(fn), counts = counts_] {
      if (const int ms = counts->delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      fn();
      counts->finished.fetch_add(1);
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::shared_ptr<ConnectionCounts> counts_;
};

/// Runs an httplib server (plain or TLS) on a loopback port until stop() or destruction.
template <class ServerT = httplib::Server>
class LoopbackServer {
 public:
  template <class... A>
  explicit LoopbackServer(A&&... args) : server_(std::forward<A>(args)...) {
    server_.new_task_queue = [counts = counts_] { return new CountingQueue(counts); };
    // cpp-httplib writes an answer's head and body apart: without this, a kept connection waits
    // for the client's delayed acknowledgement (some 40 ms) before every body.
    server_.set_tcp_nodelay(true);
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  /// Binds an ephemeral port and starts serving; routes must be added through server() before.
  void start() { start_on(0); }
  /// Binds `port` (0: an ephemeral one) and starts serving.
  void start_on(int port) {
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else {
      port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    serving_ = true;
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      serving_ = false;
    });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  /// Stops serving, closes the kept connections and waits for the serving thread; harmless when not started.
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      while (serving_) {
        shut_down_accepted();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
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

  /// TCP connections accepted so far.
  int accepted() const { return counts_->accepted.load(); }
  /// Accepted connections the server has not closed yet.
  int open() const { return counts_->accepted.load() - counts_->finished.load(); }
  /// Every new connection waits this long before it is served (a stand-in for a distant server).
  void set_connection_delay(std::chrono::milliseconds delay) { counts_->delay_ms = static_cast<int>(delay.count()); }

 private:
  /// Shuts down every socket of this process that the server accepted (local port = its port).
  void shut_down_accepted() const {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (fd <= 2 || fd == ::dirfd(dir)) continue;
      sockaddr_in local{}, peer{};
      socklen_t n = sizeof local, m = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) continue;
      if (ntohs(local.sin_port) != port_) continue;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) continue;  // the listener
      ::shutdown(fd, SHUT_RDWR);
    }
    ::closedir(dir);
  }

  std::shared_ptr<ConnectionCounts> counts_ = std::make_shared<ConnectionCounts>();
  ServerT server_;
  int port_ = 0;
  std::atomic<bool> serving_{false};
  std::thread thread_;
};

}  // namespace test_support
