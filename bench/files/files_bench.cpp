// Figures of the file plug-in: the cost of one scope check with the cached entry form, and the
// throughput of reading and writing a 50 MB file from a page through the bridge (raw bytes and
// base64), each as a share of `cp` of the same file on this machine.
//
// Run under a display: xvfb-run -a build/bench/files_bench

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "framework/app.h"
#include "framework/app_handle.h"
#include "framework/plugins/fs.h"
#include "framework/scope.h"
#include "platform/url/url.h"

namespace fs = std::filesystem;
using framework::Json;
using Clock = std::chrono::steady_clock;

namespace {

// The size is in decimal megabytes, so dividing by 1e6 in bench_bridge gives exactly 50. The page
// receives the same number through page_for and checks every length it reads back against it.
constexpr std::size_t kFileSize = 50u * 1000u * 1000u;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

/// The file plug-in's scopes as the application carries them (global "fs", write scope 3).
void fill_scopes(framework::PermissionTables& t) {
  // The order of this list matters: the command scope below takes its entries by position, so one
  // inserted near the top changes what the write commands are granted.
  std::vector<Json> entries;
  for (const char* p : {"$APPCACHE/case_documents/*", "$APPCACHE/case_movement_attachments/*", "$APPCACHE/zavuzu/*",
                        "$APPCACHE/document_versions", "$APPCACHE/document_versions/*", "$APPCONFIG", "$APPCONFIG/*",
                        "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*", "$APPCACHE", "$APPCACHE/*",
                        "$APPLOG", "$APPLOG/*"})
    entries.push_back(Json{{"path", p}});
  t.global_scopes["fs"].allow = entries;
  // The first five entries are the three wildcard folders and the document_versions pair. The key
  // 3 has to equal the scope number that both benchmarks put in their grants.
  t.command_scopes[3].allow = std::vector<Json>(entries.begin(), entries.begin() + 5);
}

// Times the whole check first, then one glob match and the link resolution on their own over the
// same file, so the parts can be read against the total.
void bench_scope_check(const fs::path& cache) {
  framework::AppContext ctx;
  ctx.configuration.identifier = "tech.ostvik.quendra";
  ctx.permissions = std::make_shared<framework::PermissionState>();
  fill_scopes(ctx.permissions->tables);
  auto app = framework::make_headless_app(std::move(ctx));
  framework::CommandGrant g;
  g.scope = 3;
  const std::vector<framework::CommandGrant> grants = {g};
  const fs::path target = cache / "case_documents" / "act-2024-0001.pdf";
  // The file has to exist, because fs::canonical below throws on a missing path. The temporary
  // stream closes at the end of the statement, before any timing starts.
  std::ofstream(target) << "x";

  // First call fills the cache; every later call uses the cached form.
  if (!framework::scope::check_fs_path(app, grants, target).ok()) std::printf("unexpected refusal\n");
  // With 200,000 calls, a loop of one second comes to 5 us per call, which is the limit of the
  // goal.
  const int n = 200000;
  auto t = Clock::now();
  int admitted = 0;
  // Summing ok() makes use of each result and counts the admissions, so a refusal shows in the
  // printed figure as a count below n.
  for (int i = 0; i < n; ++i) admitted += framework::scope::check_fs_path(app, grants, target).ok();
  const double full = seconds_since(t) / n * 1e6;

  // The entry is compiled once, outside the timed loop, so only the matching is measured.
  auto glob = framework::scope::compile_path_entry(app, "$APPCACHE/case_documents/*");
  // The links are resolved beforehand to keep that cost out of the match figure.
  const fs::path real = fs::canonical(target);
  const int m = 2000000;
  t = Clock::now();
  int matched = 0;
  for (int i = 0; i < m; ++i) matched += glob->matches(real);
  // Nanoseconds per match: 0.2 s over 2,000,000 matches gives 100 ns.
  const double match = seconds_since(t) / m * 1e9;
  std::printf("scope check, cached form (normalise + resolve links + match 15 global and 5 command entries): %.2f us per call (%d/%d admitted; goal < 5 us)\n",
              full, admitted, n);
  t = Clock::now();
  for (int i = 0; i < n; ++i) matched += framework::scope::resolve_links(real, framework::scope::Follow::All).ok();
  const double links = seconds_since(t) / n * 1e6;
  std::printf("  of which resolving links (one openat2 + close): %.2f us; one glob match: %.0f ns\n", links, match);
  (void)matched;
}

/// Best time of three `cp` runs of the same file.
double bench_cp(const fs::path& src, const fs::path& dst) {
  // Starts far above any real run, so the first run replaces it.
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    // Each run then creates its destination afresh instead of overwriting the previous copy. On
    // the first run there is nothing to remove, which is not an error.
    fs::remove(dst);
    // The single quotes keep each path one shell word, so neither path may contain a quote of its
    // own.
    const std::string cmd = "cp '" + src.string() + "' '" + dst.string() + "'";
    // The measured time includes starting the shell and the cp process, not just the copying.
    auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::printf("cp failed\n");
    best = std::min(best, seconds_since(t));
  }
  return best;
}

/// Wraps the fs plug-in and records, per command, the best time from its call to its answer: the
/// native part of a call, without the bridge's transport between page and process.
class TimedFs final : public framework::Plugin {
 public:
  std::string name() const override { return "fs"; }
  // Puts a timing responder in place of the call's own and then lets the inner plug-in do the
  // work. The closure holds copies of the original responder, the start time and the command, so
  // it stays valid if the answer comes after this method has returned. It also holds this, so the
  // plug-in has to outlive its pending calls.
  bool handle(framework::InvokeCall& call) override {
    auto start = Clock::now();
    // Copied before the replacement below; otherwise the wrapper would forward the answer to
    // itself.
    framework::Responder outer = call.responder;
    std::string command = call.command;
    call.responder = framework::Responder([this, outer, start, command](framework::Reply r) {
      const double s = seconds_since(start);
      {
        // The lock covers only the map and is released before the answer is forwarded.
        std::lock_guard<std::mutex> g(lock_);
        auto& best = best_[command];
        // Zero means nothing recorded yet, since the map creates missing entries as 0. Answers of
        // 0.30, 0.25 and 0.40 s leave 0.25.
        if (best == 0 || s < best) best = s;
      }
      // Each kind goes out through its matching method, so raw bytes reach the page as bytes and
      // errors as rejections.
      switch (r.kind) {
        case framework::Reply::Kind::Value: outer.resolve(std::move(r.value)); break;
        case framework::Reply::Kind::Bytes: outer.resolve_bytes(std::move(r.bytes)); break;
        case framework::Reply::Kind::Error: outer.reject(std::move(r.error)); break;
      }
    });
    return inner_->handle(call);
  }
  // The key is the bare command name, such as write_file. A command that was never answered gives
  // 0.
  double best(const std::string& command) {
    std::lock_guard<std::mutex> g(lock_);
    return best_[command];
  }

 private:
  std::unique_ptr<framework::Plugin> inner_ = framework::plugins::make_fs_plugin();
  std::mutex lock_;
  std::map<std::string, double> best_;
};

// The steps run in order because each read needs the file an earlier write left behind; b64.txt is
// written outside the timing. A framed body is the JSON header, one zero byte left by the fresh
// array, then the data. Base64 conversion happens inside the timed functions, and 50,000,000 bytes
// become 66,666,668 characters. The script fallback encodes 32,768 bytes at a time to keep the
// argument list of apply short. A failure is posted as error, so the native side still gets a
// report.
const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><title>bench</title><script>
(async () => {
  const out = {};
  try {
    const N = __SIZE__, CACHE = 16, docs = { baseDir: CACHE };
    const data = new Uint8Array(N);
    for (let i = 0; i < N; i++) data[i] = (i * 2654435761) >>> 24;
    const framed = (header, bytes) => {
      const h = new TextEncoder().encode(JSON.stringify(header));
      const body = new Uint8Array(h.length + 1 + bytes.length);
      body.set(h); body.set(bytes, h.length + 1);
      return body;
    };
    const toB64 = (bytes) => {
      if (bytes.toBase64) return bytes.toBase64();
      let s = '';
      for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return btoa(s);
    };
    const fromB64 = (text) => {
      if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
      const s = atob(text), b = new Uint8Array(s.length);
      for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i);
      return b;
    };
    const best = async (fn) => { let t = 1e9; for (let i = 0; i < 3; i++) { const s = performance.now(); await fn(); t = Math.min(t, performance.now() - s); } return t / 1000; };
    const inv = window.quendra.invoke;
    out.rawWrite = await best(() => inv('plugin:fs|write_file', framed({ path: 'case_documents/raw.bin', options: docs }, data)));
    out.rawRead = await best(async () => { const b = await inv('plugin:fs|read_file', { path: 'case_documents/raw.bin', options: docs }); if (b.length !== N) throw 'short read'; });
    out.b64Write = await best(() => inv('plugin:fs|write_file', { path: 'case_documents/b64.bin', data: toB64(data), options: docs }));
    await inv('plugin:fs|write_text_file', { path: 'case_documents/b64.txt', data: toB64(data), options: docs });
    out.b64Read = await best(async () => { const t = await inv('plugin:fs|read_text_file', { path: 'case_documents/b64.txt', options: docs }); if (fromB64(t).length !== N) throw 'short read'; });
    out.nativeBase64 = !!data.toBase64;
  } catch (e) { out.error = String(e); }
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script>)HTML";

// Replaces the single placeholder, whose length is the 8 passed here.
std::string page_for(std::size_t size) {
  std::string p = kPage;
  p.replace(p.find("__SIZE__"), 8, std::to_string(size));
  return p;
}

// Serves the page on loopback, opens it in a real application window and waits for the page to
// post its timings. Returns 0 only when the figures were printed.
int bench_bridge(const fs::path& cache) {
  httplib::Server server;
  Json report;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    std::fprintf(stderr, "page requested\n"); res.set_content(page_for(kFileSize), "text/html"); });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    // Storing the report is what ends the watchdog's wait.
    report = Json::parse(req.body, nullptr, false);
    res.set_content("ok", "text/plain");
  });
  // Binding comes before the thread starts, because the port the system picks goes into
  // frontend_url. Listening blocks, so it gets a thread of its own.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { server.listen_after_bind(); });

  framework::AppContext ctx;
  ctx.configuration.identifier = "tech.ostvik.quendra";
  ctx.configuration.windows.push_back(framework::WindowConfig{});
  ctx.configuration.frontend_url = *platform::url::parse("http://127.0.0.1:" + std::to_string(port) + "/", platform::url::Reading::decision);
  ctx.permissions = std::make_shared<framework::PermissionState>();
  fill_scopes(ctx.permissions->tables);
  framework::CommandGrant local;
  local.windows.push_back(*framework::LabelPattern::compile("main"));
  // Copied after the window pattern is added, so both grants cover the window main; only the write
  // commands carry scope 3.
  auto scoped = local;
  scoped.scope = 3;
  auto& allowed = ctx.permissions->tables.allowed;
  for (const char* k : {"plugin:fs|read_file", "plugin:fs|read_text_file"}) allowed[k] = {local};
  for (const char* k : {"plugin:fs|write_file", "plugin:fs|write_text_file"}) allowed[k] = {scoped};

  framework::AppBuilder builder;
  auto timed = std::make_unique<TimedFs>();
  // The pointer is taken before ownership moves to the builder, and is used for the timings while
  // app is still alive.
  TimedFs* timing = timed.get();
  builder.plugin(std::move(timed));
  auto app = builder.build(std::move(ctx));
  if (!app) {
    std::printf("bridge benchmark skipped: %s\n", app.error().c_str());
    // The thread has to be joined on this path too, since destroying a joinable std::thread
    // terminates the process.
    server.stop();
    serve.join();
    return 1;
  }
  auto handle = (*app)->handle();
  // Ends the application once a report is in, or after 240 waits of 500 ms, which is two minutes.
  // Without that exit, run() below would keep waiting.
  std::thread watchdog([&] {
    for (int i = 0; i < 240 && report.is_null(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    handle.exit(0);
  });
  (*app)->run();
  watchdog.join();
  // Stopping the server makes the listening call return, which lets the join finish.
  server.stop();
  serve.join();

  // A null report means the wait ran out; an error entry means the page's script threw.
  if (report.is_null() || report.contains("error")) {
    std::printf("bridge benchmark failed: %s\n", report.dump().c_str());
    return 1;
  }
  // The baseline comes last because raw.bin exists only once the page has written it.
  const double cp = bench_cp(cache / "case_documents/raw.bin", cache / "case_documents/cp.bin");
  const double mb = kFileSize / 1e6;
  // If cp takes 0.05 s and a transfer 0.2 s, the line shows 250 MB/s and 25% of cp.
  auto line = [&](const char* what, double s) {
    std::printf("  %-34s %7.3f s  %8.1f MB/s  %5.1f%% of cp\n", what, s, mb / s, cp / s * 100.0);
  };
  std::printf("50 MB through the bridge (best of 3; goal >= 25%% of cp):\n");
  std::printf("  %-34s %7.3f s  %8.1f MB/s\n", "cp of the same file", cp, mb / cp);
  line("write_file, raw framed Uint8Array", report["rawWrite"].get<double>());
  line("read_file, raw Uint8Array answer", report["rawRead"].get<double>());
  std::printf("  %-34s %7.3f s (write_file), %.3f s (read_file): the rest is the bridge's transport\n",
              "  native part of the raw calls", timing->best("write_file"), timing->best("read_file"));
  line("write_file, base64 in JSON", report["b64Write"].get<double>());
  line("read, base64 text + decode in page", report["b64Read"].get<double>());
  std::printf("  (page base64 %s; the base64 read is read_text_file of base64 text plus decoding in the page)\n",
              report["nativeBase64"].get<bool>() ? "built in" : "in script");
  return 0;
}

}  // namespace

int main() {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/quendra-files-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  // These are set before any application is built, so the $APP... scopes resolve inside the
  // temporary root. The cache path below has to stay XDG_CACHE_HOME plus the identifier used in
  // both benchmarks.
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "home/.cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
  setenv("QUENDRA_DEV_WEB_EXTENSION_DIR", QUENDRA_BINARY_DIR "/web-extension", 1);
  const fs::path cache = root / "home/.cache/tech.ostvik.quendra";
  fs::create_directories(cache / "case_documents");

  bench_scope_check(cache);
  int rc = bench_bridge(cache);
  // With an error code the removal does not throw, so leftovers cannot change the exit status.
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
