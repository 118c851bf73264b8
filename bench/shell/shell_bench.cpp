// Prints the shell's figures on the real window under Xvfb: start to first page, bridge round trip
// (median and 99th percentile over 10,000 sequential calls), throughput with 64 calls in flight, and
// the resident memory of the idle process.
//
// Usage: build/bench/shell_bench   (starts its own Xvfb and D-Bus session through xvfb-run)

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static const char* kPage = R"(<!doctype html><html><body><script>
(async () => {
  const q = window.quendra;
  const started = performance.now();
  await q.invoke('plugin:app|version');
  for (let i = 0; i < 200; i++) await q.invoke('plugin:app|version');  // warm up
  // The page's clock is coarse (about 1 ms), so calls are timed in batches of 50: the figures are
  // the median and 99th percentile of the per-call time of each batch, over 10,000 calls.
  const times = [];
  const all0 = performance.now();
  for (let b = 0; b < 200; b++) {
    const t = performance.now();
    for (let i = 0; i < 50; i++) await q.invoke('plugin:app|version');
    times.push((performance.now() - t) / 50);
  }
  const mean = (performance.now() - all0) / 10000;
  times.sort((a, b) => a - b);
  const total = 20000;
  let sent = 0, done = 0;
  const t0 = performance.now();
  await new Promise((resolve) => {
    const next = () => {
      if (sent >= total) return;
      sent++;
      q.invoke('plugin:app|version').then(() => { done++; if (done === total) resolve(); else next(); });
    };
    for (let i = 0; i < 64; i++) next();
  });
  const seconds = (performance.now() - t0) / 1000;
  await fetch('/report', { method: 'POST', body: JSON.stringify({
    median: times[100], p99: times[198], mean, perSecond: total / seconds, scriptAt: started }) });
})();
</script></body></html>)";

static pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int main() {
  char tmpl[] = "/tmp/quendra-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "home");
  fs::create_directories(root / "runtime");
  chmod((root / "runtime").c_str(), 0700);


  std::mutex m;
  std::condition_variable cv;
  nlohmann::json report;
  Clock::time_point page_requested{};
  httplib::Server server;
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> g(m);
      if (page_requested == Clock::time_point{}) page_requested = Clock::now();
    }
    res.set_content(kPage, "text/html");
  });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(m);
    report = nlohmann::json::parse(req.body);
    cv.notify_all();
    res.set_content("ok", "text/plain");
  });
  bool bound = false;
  for (int i = 0; i < 900 && !bound; ++i) {
    bound = server.bind_to_port("127.0.0.1", 3001);
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!bound) {
    std::fprintf(stderr, "port 3001 stayed in use\n");
    return 1;
  }
  std::thread st([&] { server.listen_after_bind(); });

  const auto start = Clock::now();
  // The time includes starting the X server (xvfb-run): it is an upper bound of the shell's own.
  pid_t app = spawn({"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--", std::string(QUENDRA_BINARY_DIR) + "/quendra"},
                    {{"HOME", (root / "home").string()}, {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                     {"NO_AT_BRIDGE", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(180), [&] { return !report.is_null(); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The resident memory of the shell process itself (dbus-run-session's child).
  long rss_kb = -1;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string comm_line;
    std::getline(stat, comm_line);
    if (comm_line.find("(quendra)") == std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::atol(line.c_str() + 6);
    }
  }
  kill(-app, SIGTERM);
  waitpid(app, nullptr, 0);
  kill(-app, SIGKILL);
  server.stop();
  st.join();
  fs::remove_all(root);

  if (report.is_null()) {
    std::fprintf(stderr, "the page never reported\n");
    return 1;
  }
  const double to_page_ms = std::chrono::duration<double, std::milli>(page_requested - start).count();
  std::printf("start (X server included) to first page request: %.0f ms\n", to_page_ms);
  std::printf("round trip plugin:app|version over 10000 sequential calls: mean %.3f ms; per batch of 50: median %.3f ms, p99 %.3f ms\n",
              report["mean"].get<double>(), report["median"].get<double>(), report["p99"].get<double>());
  std::printf("throughput with 64 calls in flight: %.0f calls/s\n", report["perSecond"].get<double>());
  std::printf("resident memory of the idle shell process: %.1f MiB (web content runs in its own processes)\n", rss_kb / 1024.0);
  return 0;
}
