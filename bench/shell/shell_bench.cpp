// Prints the shell's figures on the real window under Xvfb beside a bare WebKitGTK program's in the
// same run (bench/shell/bare_webkit.cpp), with the ratio: start to first page, bridge round trip
// (median and 99th percentile over 10,000 sequential calls), throughput with 64 calls in flight,
// the processor time per call of both processes, 50 MB of raw bytes each way, and the resident
// memory of the idle process.
//
// Usage: build/bench/shell_bench   (starts its own Xvfb and D-Bus session through xvfb-run)

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The measuring page; TRANSPORT is filled in per program. Both programs run the same page with
// their own way to make a call, to send 50 MB of raw bytes and to get them back.
static const char* kPage = R"(<!doctype html><html><body><script>
(async () => {
  const T = TRANSPORT;
  const started = performance.now();
  await T.call();
  for (let i = 0; i < 200; i++) await T.call();  // warm up
  // The page's clock is coarse (about 1 ms), so calls are timed in batches of 50: the figures are
  // the median and 99th percentile of the per-call time of each batch, over 10,000 calls.
  const times = [];
  const all0 = performance.now();
  for (let b = 0; b < 200; b++) {
    const t = performance.now();
    for (let i = 0; i < 50; i++) await T.call();
    times.push((performance.now() - t) / 50);
  }
  const mean = (performance.now() - all0) / 10000;
  times.sort((a, b) => a - b);
  const total = 100000;
  let sent = 0, done = 0;
  await fetch('/cpu-mark', { method: 'POST', body: 'start' });
  const t0 = performance.now();
  await new Promise((resolve) => {
    const next = () => {
      if (sent >= total) return;
      sent++;
      T.call().then(() => { done++; if (done === total) resolve(); else next(); });
    };
    for (let i = 0; i < 64; i++) next();
  });
  const seconds = (performance.now() - t0) / 1000;
  await fetch('/cpu-mark', { method: 'POST', body: 'end' });
  // 50 MB of raw bytes there and back, best of 3 each.
  const data = new Uint8Array(50 * 1000 * 1000);
  for (let i = 0; i < data.length; i += 4096) data[i] = i & 255;
  const body = T.prepare(data);
  let write = Infinity, read = Infinity, readOk = true;
  for (let i = 0; i < 3; i++) {
    let t = performance.now();
    await T.write(body);
    write = Math.min(write, (performance.now() - t) / 1000);
    t = performance.now();
    const back = await T.read();
    read = Math.min(read, (performance.now() - t) / 1000);
    readOk = readOk && back.length === data.length && back[4096] === data[4096];
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify({
    median: times[100], p99: times[198], mean, perSecond: total / seconds, scriptAt: started, write, read, readOk }) });
})();
</script></body></html>)";

// The shell: its bridge, write_file with a framed body (JSON header, NUL, bytes) and read_file.
static const char* kShellTransport = R"({
    call: () => window.quendra.invoke('plugin:app|version'),
    prepare: (data) => {
      const head = new TextEncoder().encode(JSON.stringify({ path: 'case_documents/bench.bin', options: { baseDir: 16 } }));
      const body = new Uint8Array(head.length + 1 + data.length);
      body.set(head);
      body.set(data, head.length + 1);
      return body;
    },
    write: (body) => window.quendra.invoke('plugin:fs|write_file', body),
    read: () => window.quendra.invoke('plugin:fs|read_file', { path: 'case_documents/bench.bin', options: { baseDir: 16 } }),
  })";

// The bare program: its script message handler with reply and its custom URI scheme.
static const char* kBareTransport = R"({
    call: () => window.webkit.messageHandlers.bench.postMessage('version'),
    prepare: (data) => data,
    write: (body) => fetch('bench://localhost/upload', { method: 'POST', body }).then((r) => r.arrayBuffer()),
    read: () => fetch('bench://localhost/download').then((r) => r.arrayBuffer()).then((b) => new Uint8Array(b)),
  })";

static std::string page_with(const char* transport) {
  std::string page = kPage;
  page.replace(page.find("TRANSPORT"), 9, transport);
  return page;
}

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

/// One process as /proc tells it.
struct ProcessStat {
  long pid = 0;
  std::string name;
  long group = 0;       // process group
  double seconds = 0;   // user and system time used so far
  long resident_kb = 0;
};

/// The processes of a process group (the programs a run started: xvfb-run's group).
static std::vector<ProcessStat> processes_of_group(long group) {
  std::vector<ProcessStat> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid_text = e.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; rest >> field;) f.push_back(field);
    if (f.size() < 22 || std::atol(f[2].c_str()) != group) continue;
    ProcessStat p;
    p.pid = std::atol(pid_text.c_str());
    p.name = line.substr(open + 1, close - open - 1);
    p.group = group;
    p.seconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
    p.resident_kb = std::atol(f[21].c_str()) * (sysconf(_SC_PAGESIZE) / 1024);
    out.push_back(p);
  }
  return out;
}

/// The processor time used so far by the program of that name in the group and its web processes.
static double cpu_seconds(long group, const std::string& comm) {
  double total = 0;
  for (const auto& p : processes_of_group(group))
    if (p.name == comm || p.name.rfind("WebKitWebProces", 0) == 0) total += p.seconds;
  return total;
}

/// The resident memory of the program of that name in the group, in KiB; -1 when none.
static long resident_kb(long group, const std::string& comm) {
  for (const auto& p : processes_of_group(group))
    if (p.name == comm) return p.resident_kb;
  return -1;
}

int main() {
  char tmpl[] = "/tmp/quendra-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "home/.cache/tech.ostvik.quendra/case_documents");
  fs::create_directories(root / "runtime");
  chmod((root / "runtime").c_str(), 0700);

  std::mutex m;
  std::condition_variable cv;
  nlohmann::json report;
  Clock::time_point page_requested{};
  httplib::Server server;
  const std::string shell_page = page_with(kShellTransport);
  const std::string bare_page = page_with(kBareTransport);
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> g(m);
      if (page_requested == Clock::time_point{}) page_requested = Clock::now();
    }
    res.set_content(shell_page, "text/html");
  });
  server.Get("/bare", [&](const httplib::Request&, httplib::Response& res) { res.set_content(bare_page, "text/html"); });
  // The processor time of the program and its web process over the throughput calls.
  std::string measured_comm;
  long measured_group = 0;
  double cpu_at_start = 0, cpu_used = 0;
  server.Post("/cpu-mark", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(m);
    const double now = cpu_seconds(measured_group, measured_comm);
    if (req.body == "start") cpu_at_start = now;
    else cpu_used = now - cpu_at_start;
    res.set_content("ok", "text/plain");
  });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(m);
    report = nlohmann::json::parse(req.body);
    report["cpuPerCall"] = cpu_used / 100000.0 * 1e6;  // microseconds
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

  const std::map<std::string, std::string> env = {{"HOME", (root / "home").string()},
                                                  {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                                  {"NO_AT_BRIDGE", "1"},
                                                  {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  // Runs one program under its own X server until its page reports; returns the report and the
  // program's resident memory once idle.
  auto measure = [&](const std::vector<std::string>& program, const std::string& comm, long* rss_kb) {
    {
      std::lock_guard<std::mutex> g(m);
      report = nullptr;
      measured_comm = comm;
    }
    std::vector<std::string> argv = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--"};
    argv.insert(argv.end(), program.begin(), program.end());
    pid_t pid = spawn(argv, env);
    {
      std::lock_guard<std::mutex> g(m);
      measured_group = pid;  // spawn makes the program the leader of its own group
    }
    nlohmann::json got;
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait_for(g, std::chrono::seconds(300), [&] { return !report.is_null(); });
      got = report;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    *rss_kb = resident_kb(pid, comm);
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    kill(-pid, SIGKILL);
    return got;
  };

  const auto start = Clock::now();  // the first run's start: the page request time is the first one
  // The time includes starting the X server (xvfb-run): it is an upper bound of the shell's own.
  long shell_rss = -1, bare_rss = -1;
  // Each program runs twice, in turns, and keeps its better figures: on a busy machine a single run
  // of either can be slowed by whatever else runs at that moment.
  auto better = [](nlohmann::json a, const nlohmann::json& b) {
    if (a.is_null() || b.is_null()) return a.is_null() ? b : a;
    for (const char* k : {"median", "p99", "mean", "write", "read", "cpuPerCall"}) a[k] = std::min(a[k].get<double>(), b[k].get<double>());
    a["perSecond"] = std::max(a["perSecond"].get<double>(), b["perSecond"].get<double>());
    a["readOk"] = a["readOk"].get<bool>() && b["readOk"].get<bool>();
    return a;
  };
  nlohmann::json ours, bare;
  for (int round = 0; round < 2; ++round) {
    ours = better(ours, measure({std::string(QUENDRA_BINARY_DIR) + "/quendra"}, "quendra", &shell_rss));
    bare = better(bare, measure({std::string(QUENDRA_BINARY_DIR) + "/bench/bare_webkit", "http://localhost:3001/bare"},
                                "bare_webkit", &bare_rss));
  }
  server.stop();
  st.join();
  fs::remove_all(root);

  if (ours.is_null() || bare.is_null()) {
    std::fprintf(stderr, "a page never reported (shell: %s, bare: %s)\n", ours.is_null() ? "no" : "yes",
                 bare.is_null() ? "no" : "yes");
    return 1;
  }
  const double to_page_ms = std::chrono::duration<double, std::milli>(page_requested - start).count();
  std::printf("start (X server included) to first page request: %.0f ms\n", to_page_ms);
  std::printf("%-58s %12s %12s %8s  %s\n", "", "shell", "bare WebKit", "ratio", "goal");
  auto row = [](const char* what, double a, double b, const char* unit, const char* goal) {
    std::printf("%-58s %9.3f %-2s %9.3f %-2s %7.2fx  %s\n", what, a, unit, b, unit, a / b, goal);
  };
  row("round trip, per batch of 50: median", ours["median"].get<double>(), bare["median"].get<double>(), "ms", "<= 1.2x");
  row("round trip, per batch of 50: p99", ours["p99"].get<double>(), bare["p99"].get<double>(), "ms", "");
  row("round trip over 10,000 sequential calls: mean", ours["mean"].get<double>(), bare["mean"].get<double>(), "ms", "");
  std::printf("%-58s %9.0f /s %9.0f /s %7.2fx  %s\n", "throughput with 64 calls in flight",
              ours["perSecond"].get<double>(), bare["perSecond"].get<double>(),
              ours["perSecond"].get<double>() / bare["perSecond"].get<double>(), ">= 0.8x");
  row("processor time per call, the program and its web process", ours["cpuPerCall"].get<double>(),
      bare["cpuPerCall"].get<double>(), "us", "");
  const double mb = 50.0;
  auto bytes_row = [&](const char* what, const char* key) {
    const double a = ours[key].get<double>(), b = bare[key].get<double>();
    std::printf("%-58s %7.0f MB/s %7.0f MB/s %7.2fx  %s\n", what, mb / a, mb / b, a / b, "time <= 1.2x");
  };
  bytes_row("50 MB raw bytes from the page (write_file / scheme POST)", "write");
  bytes_row("50 MB raw bytes to the page (read_file / scheme GET)", "read");
  if (!ours["readOk"].get<bool>() || !bare["readOk"].get<bool>()) std::printf("warning: bytes read back differ\n");
  std::printf("resident memory of the idle process: shell %.1f MiB, bare %.1f MiB (web content runs in its own processes)\n",
              shell_rss / 1024.0, bare_rss / 1024.0);
  return 0;
}
