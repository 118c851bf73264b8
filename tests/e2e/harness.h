#pragma once
// Runs the real application (a development build) under Xvfb and a private D-Bus session with a
// temporary HOME and XDG folders, serving a test page on http://localhost:3001/ whose script calls
// window.quendra and posts its findings back.

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace e2e {

/// What one run of the application should do.
struct Options {
  /// The body of an async function run in the page once it has loaded. It fills the object
  /// `results`; `call(cmd, args)` answers {ok: value} or {err: text}; `sleep(ms)` waits.
  std::string script;
  /// Extra environment variables for the application.
  std::map<std::string, std::string> env;
  /// Extra routes on the page server (besides "/" and "/__report").
  std::function<void(httplib::Server&)> routes;
  /// The bound on the whole run.
  int timeout_seconds = 90;
  /// Wait for the application to end by itself after the report (e.g. an exit command).
  bool wait_for_exit = false;
};

/// What came back.
struct Outcome {
  nlohmann::json results;    // what the page reported (null when it never did); members sorted
  std::string raw_results;   // the report as the page wrote it (member order kept: parse it as ordered_json)
  bool reported = false;
  bool exited = false;       // the application ended before it was stopped
  int exit_status = -1;      // its exit status when it ended by itself
  std::string log;           // the application's standard error (and Xvfb's)
};

/// A temporary home for one or more runs; removed on destruction.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  /// $XDG_CACHE_HOME/tech.ostvik.quendra and $XDG_DATA_HOME/tech.ostvik.quendra.
  std::filesystem::path app_cache() const;
  std::filesystem::path app_data() const;

  /// Starts the page server and the application, waits for the report, then stops both.
  Outcome run(const Options& options);

 private:
  std::filesystem::path root_, home_;
};

/// The page served at "/" for a script body.
std::string test_page(const std::string& script);
/// The application binary of this build.
std::filesystem::path app_binary();

}  // namespace e2e
