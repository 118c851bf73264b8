/*
 * Launches the application in a child process, serves it a test page from this process and
 * collects what the page posts back. Session::run takes the port lock, binds the server, forks the
 * child and then polls for a report, an early exit or the deadline. The report handler runs on a
 * server thread and shares the Outcome with the polling loop under a mutex. The child gets its own
 * process group, so the helpers it starts can be signalled together. The server is stopped and
 * joined before run returns, because its handlers refer to locals of run.
 */
#include "tests/e2e/harness.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "tests/support/fixture_file.h"

namespace e2e {
namespace fs = std::filesystem;

namespace {

using test_support::read_file;

/// Ends the process group of the application (xvfb-run, Xvfb, D-Bus, the program) and reaps it.
void stop_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  // Fifty polls 100 ms apart give SIGTERM about five seconds before the group is killed outright.
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

fs::path app_binary() { return fs::path(QUENDRA_BINARY_DIR) / "quendra"; }

// The script is pasted in as the body of an inner async function, so a `return` or a throw there
// still lets the outer one post the results. A throw is kept as results.__exception. The text must
// not contain a closing script tag, which would end the element early.
std::string test_page(const std::string& script) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>test page</title></head><body><script>
(async () => {
  const results = {};
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const call = async (cmd, args) => {
    try { return { ok: await window.quendra.invoke(cmd, args) }; } catch (e) { return { err: e }; }
  };
  try {
    await (async () => {
)" + script + R"(
    })();
  } catch (e) {
    results.__exception = String(e && e.stack ? e.stack : e);
  }
  await fetch('/__report', { method: 'POST', body: JSON.stringify(results) });
})();
</script></body></html>)";
}

Session::Session() {
  // mkdtemp rewrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/quendra-e2e-XXXXXX";
  char* dir = ::mkdtemp(tmpl);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  root_ = dir;
  home_ = root_ / "home";
  for (const char* sub : {"home", "home/.cache", "home/.local/share", "home/.config", "runtime"}) {
    fs::create_directories(root_ / sub);
  }
  ::chmod((root_ / "runtime").c_str(), 0700);
}

Session::~Session() {
  std::error_code ec;
  // Read-only folders left by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ::chmod(it->path().c_str(), 0700);
  }
  // The error_code overload keeps the destructor from throwing when something cannot be removed.
  fs::remove_all(root_, ec);
}

fs::path Session::app_cache() const { return home_ / ".cache" / "tech.ostvik.quendra"; }
fs::path Session::app_data() const { return home_ / ".local/share" / "tech.ostvik.quendra"; }

namespace {

/// Holds the machine-wide lock on the page port for one run, so runs from several build folders
/// never serve each other's applications.
class PortLock {
 public:
  // A flock belongs to the open file, which a forked child shares. O_CLOEXEC keeps the application
  // from holding the lock on after this process has closed it.
  PortLock() : fd_(::open("/tmp/quendra-e2e-port-3001.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_EX);
  }

 private:
  base::Fd fd_;  // closing it releases the lock
};

}  // namespace

Outcome Session::run(const Options& options) {
  PortLock port_lock;
  Outcome outcome;
  std::mutex m;
  std::condition_variable cv;

  httplib::Server server;
  const std::string page = test_page(options.script);
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html; charset=utf-8"); });
  server.Post("/__report", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> g(m);
      // With exceptions off, a malformed body becomes a discarded value instead of a throw inside
      // the handler.
      outcome.results = nlohmann::json::parse(req.body, nullptr, false);
      outcome.raw_results = req.body;
      outcome.reported = true;
    }
    cv.notify_all();
    res.set_content("ok", "text/plain");
  });
  if (options.routes) options.routes(server);
  // No SO_REUSEPORT: a second run on this machine must wait for the port, not share it (the
  // kernel would hand each run's connections to either server).
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The lock only holds back other runs of this harness; another program may still own the port,
  // hence the bounded retry. The throw comes before the thread and the child exist.
  const auto bind_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!server.bind_to_port("127.0.0.1", 3001)) {
    if (std::chrono::steady_clock::now() > bind_deadline) throw std::runtime_error("port 3001 is in use");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::thread server_thread([&] { server.listen_after_bind(); });

  const fs::path log_path = root_ / "app.log";
  const pid_t pid = ::fork();
  // Parent and child both call setpgid, so the group exists before kill(-pid) whichever runs
  // first.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("QUENDRA_TEST_SESSION_KEYRING_ONLY", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Applied last, so a test can override the settings above.
    for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, 0);
    // execlp returns only on failure; the 127 then shows up as Outcome::exit_status.
    const std::string binary = app_binary().string();
    ::execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--", binary.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  // Reaps the child, so once this has returned true a further waitpid cannot find it. Death by
  // signal is reported as 128 plus its number: SIGKILL, 9, gives 137.
  auto app_ended = [&]() {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      outcome.exited = true;
      outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  };
  {
    std::unique_lock<std::mutex> g(m);
    while (!outcome.reported && std::chrono::steady_clock::now() < deadline) {
      // The mutex is released during the check so that the report handler is not held up.
      g.unlock();
      if (app_ended()) {
        g.lock();
        break;
      }
      g.lock();
      cv.wait_for(g, std::chrono::milliseconds(100));
    }
  }
  // This wait shares the deadline of the first one; it does not get a fresh timeout.
  if (!outcome.exited && options.wait_for_exit) {
    while (std::chrono::steady_clock::now() < deadline && !app_ended()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!outcome.exited) stop_group(pid);
  ::kill(-pid, SIGKILL);  // whatever of the group is left (Xvfb, the bus)
  // listen_after_bind returns only once the server is stopped, so the join has to come second.
  server.stop();
  server_thread.join();
  outcome.log = read_file(log_path);
  return outcome;
}

}  // namespace e2e
