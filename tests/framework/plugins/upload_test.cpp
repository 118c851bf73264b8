// The upload plug-in against a cpp-httplib server on 127.0.0.1: bodies, progress events, cancel,
// failures that leave files as they were, and local paths checked against the file scopes.

#include "framework/plugins/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include "framework/resource_table.h"
#include "framework/scope.h"
#include "tests/framework/plugins/files_fixture.h"
#include "tests/framework/plugins/transfer_fixture.h"

namespace {

using files_test::Json;
using transfer_test::LoopbackServer;
namespace fs = std::filesystem;

// The fixed seed makes the same bytes on each run, so a failure can be repeated. The bytes span
// the full 0 to 255 range, including NUL and sequences that are not UTF-8, so a transfer that
// treated the body as text would show up as a mismatch.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Runs the plug-in against a real local server. Each test registers its handlers, starts the
// server, then issues commands through the base fixture's `call`; the progress events are read
// back from the base's `events_`, and `requests_` tells whether a command reached the network at
// all.
class UploadTest : public files_test::FilesFixture {
 protected:
  // The base goes first because `init` needs its `app_`. A fatal failure here makes GoogleTest
  // skip the test body, so no test runs with a plug-in that did not initialise.
  void SetUp() override {
    FilesFixture::SetUp();
    plugin_ = framework::plugins::make_upload_plugin();
    ASSERT_TRUE(plugin_->init(app_, nullptr));
    // httplib calls the logger for the requests it answers, whichever handler served them, so a
    // test can check for zero traffic without counting in its own handlers.
    server_.server().set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
  }
  // The server stops while `requests_`, which its logger increments, and the base fixture's state
  // still exist. `requests_` is declared after `server_` and would otherwise be destroyed before
  // it.
  void TearDown() override {
    server_.stop();
    FilesFixture::TearDown();
  }

  /// Every payload of the event `name` so far, in order.
  std::vector<Json> events_named(const std::string& name) {
    // Events can arrive from another thread while a test reads them. The matches are copied out
    // under the lock, so the caller can walk the result without holding it.
    std::lock_guard<std::mutex> g(events_lock_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

  /// Names in `dir` that look like a transfer's temporary file.
  static std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    // Looks only at direct entries, not subfolders, and throws if `dir` does not exist. Callers
    // pass the target's own parent folder.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".part-") != std::string::npos) out.push_back(e.path().filename());
    return out;
  }

  /// Checks a finished transfer's events: starts at 0, never goes back, ends at `size`.
  static void expect_progress(const std::vector<Json>& events, std::int64_t size) {
    // Guards `front()` and `back()`, which are undefined on an empty vector. Two is the least that
    // can hold both a start at 0 and an end at `size`. The assert leaves only this helper; the
    // calling test goes on.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["transferred"], 0);
    EXPECT_EQ(events.back()["transferred"], size);
    EXPECT_EQ(events.back()["total"], size);
    std::int64_t last = 0;
    for (const auto& e : events) {
      // All events must carry one resource id, so the list passed in has to come from a single
      // transfer. Two transfers that share an event name would fail here.
      EXPECT_EQ(e["rid"], events.front()["rid"]);
      // Equal neighbours are allowed: 0, 65536, 65536 passes, while 65536 followed by 0 fails.
      EXPECT_GE(e["transferred"].get<std::int64_t>(), last);
      last = e["transferred"].get<std::int64_t>();
    }
  }

  std::unique_ptr<framework::Plugin> plugin_;
  LoopbackServer server_;
  // Atomic because the server's threads increment it while the test thread reads it.
  std::atomic<int> requests_{0};
};

TEST_F(UploadTest, UploadSendsTheFileAsTheBodyWithHeadersAndProgress) {
  const std::string content = random_bytes(3 << 20, 1);
  const fs::path file = cache_ / "case_documents" / "peticao.pdf";
  write(file, content);
  struct Seen {
    std::string method, body, header;
  };
  // The handler runs on the server's threads, so `seen` is filled under this lock. The checks
  // after the loop read it without the lock, once both calls have returned.
  std::mutex m;
  std::vector<Seen> seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back({req.method, req.body, req.get_header_value("X-Case")});
    // The byte 0xFF never occurs in valid UTF-8. The result is expected to hold U+FFFD (EF BF BD)
    // in its place, so a reply that is not clean text still comes back as a JSON string.
    res.set_content("stored \xff", "text/plain");
  };
  server_.server().Post("/up", record);
  server_.server().Put("/up", record);
  server_.start();

  for (const char* method : {"", "PUT"}) {
    SCOPED_TRACE(method);
    // Each pass gets its own event name because `events_` keeps growing, and `expect_progress`
    // needs one id and a first count of 0.
    const std::string event = std::string("up-") + (*method ? method : "default");
    Json args = {{"url", server_.url("/up")}, {"path", file.string()}, {"headers", {{"X-Case", "42"}}},
                 {"progressEvent", event}};
    // With an empty string the key is left out altogether, which exercises the plug-in's default
    // rather than an empty method.
    if (*method) args["method"] = method;
    auto a = call(*plugin_, "upload", args);
    ASSERT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(a.value, Json({{"status", 200}, {"body", "stored \xEF\xBF\xBD"}}));
    expect_progress(events_named(event), static_cast<std::int64_t>(content.size()));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[1].method, "PUT");
  for (const auto& s : seen) {
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of binary
    // data.
    EXPECT_TRUE(s.body == content) << "body of " << s.body.size() << " bytes";
    EXPECT_EQ(s.header, "42");
  }
  EXPECT_EQ(framework::resources(app_).size(), 0u) << "finished transfers leave the resource table";
}

TEST_F(UploadTest, UploadFailuresAreErrors) {
  const fs::path file = cache_ / "case_documents" / "a.txt";
  write(file, "abc");
  server_.server().Post("/fail", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server_.start();
  auto refused = call(*plugin_, "upload", {{"url", server_.url("/fail")}, {"path", file.string()}});
  EXPECT_EQ(refused.error, "upload failed: the server answered 500");
  auto unreachable = call(*plugin_, "upload", {{"url", transfer_test::unreachable_url("/x")}, {"path", file.string()}});
  // `rfind` with position 0 can match only at the very start, so a result of 0 means "begins
  // with". Only the prefix is fixed here, as the rest of the message depends on how the connection
  // failed.
  EXPECT_EQ(unreachable.error.rfind("upload failed: ", 0), 0u) << unreachable.error;
  // The name lies in a folder the scopes admit, so the call gets past the path check and fails at
  // opening the file.
  auto missing = call(*plugin_, "upload", {{"url", server_.url("/fail")}, {"path", (cache_ / "case_documents/none").string()}});
  EXPECT_EQ(missing.error.rfind("failed to open ", 0), 0u) << missing.error;
}

TEST_F(UploadTest, DownloadReplacesTheFileWholeAndReportsProgress) {
  const std::string content = random_bytes(2 << 20, 2);
  server_.server().Get("/doc", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(content, "application/pdf");
  });
  server_.start();
  const fs::path target = cache_ / "case_documents" / "sentenca.pdf";
  // An existing file makes this a replacement; the read below would show any of the old text left
  // over.
  write(target, "old version");

  auto a = call(*plugin_, "download", {{"url", server_.url("/doc")}, {"path", target.string()}});
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(a.value, Json({{"status", 200}, {"size", content.size()}}));
  EXPECT_TRUE(read(target) == content);
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
  // No `progressEvent` was passed, so the events arrive under the default name. This is checked
  // before the next download, which uses the same default and would add a second id to the list.
  expect_progress(events_named("download://progress"), static_cast<std::int64_t>(content.size()));

  // A relative path under a base folder (16: the application cache).
  auto based = call(*plugin_, "download", {{"url", server_.url("/doc")}, {"path", "case_documents/b.pdf"},
                                           {"options", {{"baseDir", 16}}}});
  ASSERT_TRUE(based.ok()) << based.error;
  EXPECT_TRUE(read(cache_ / "case_documents" / "b.pdf") == content);
}

TEST_F(UploadTest, FailedDownloadsLeaveTheOldFileAndNoPartialFile) {
  server_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    // The error page has a body of its own, which must not end up in the target file.
    res.set_content("not here", "text/plain");
  });
  server_.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1,000,000 bytes and sends 100,000 per call. The calls at offsets 0, 100,000 and
    // 200,000 write; the one at 300,000 returns false and the connection ends. The client has then
    // seen a good status and 300,000 bytes before the failure.
    res.set_content_provider(1000000, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset >= 300000) return false;  // the server gives up half-way
      std::string chunk(100000, 'x');
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });
  server_.start();
  const fs::path target = cache_ / "case_documents" / "kept.pdf";
  struct Case {
    std::string url, error_prefix;
  };
  const Case cases[] = {
      {server_.url("/missing"), "download failed: the server answered 404"},
      {server_.url("/cut"), "download failed: "},
      {transfer_test::unreachable_url("/doc"), "download failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Written anew for each case, so one case that damages the file does not make the following
    // ones fail too.
    write(target, "the version we keep");
    auto a = call(*plugin_, "download", {{"url", c.url}, {"path", target.string()}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error.rfind(c.error_prefix, 0), 0u) << a.error;
    EXPECT_EQ(read(target), "the version we keep");
    EXPECT_TRUE(leftovers(target.parent_path()).empty());
  }
  // A download that fails where no file was leaves nothing behind.
  const fs::path fresh = cache_ / "case_documents" / "fresh.pdf";
  EXPECT_FALSE(call(*plugin_, "download", {{"url", server_.url("/missing")}, {"path", fresh.string()}}).ok());
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(UploadTest, ClosingTheTransferCancelsTheDownload) {
  std::atomic<bool> stop{false};
  server_.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // 100 chunks with a 50 ms pause after each take about five seconds, which leaves the canceller
    // ample time to act in mid-transfer.
    res.set_content_provider(100 * 65536, "application/octet-stream", [&](std::size_t, std::size_t, httplib::DataSink& sink) {
      if (stop) return false;
      std::string chunk(65536, 'y');
      sink.write(chunk.data(), chunk.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    });
  });
  server_.start();
  const fs::path target = cache_ / "case_documents" / "big.bin";
  // Cancelling needs a second thread because `call` below returns only when the download has
  // ended. Waiting for a count above 0, not just for the first event, means data was already
  // flowing when the transfer is closed.
  std::thread canceller([&] {
    auto started = wait_event("slow-download", [](const Json& p) { return p["transferred"].get<std::int64_t>() > 0; });
    // A failed assert returns from this lambda only, so `started` is not dereferenced when the
    // wait gave nothing.
    ASSERT_TRUE(started);
    // The `rid` in a progress event is the transfer's key in the resource table; closing that
    // entry is what cancels it.
    auto closed = framework::resources(app_).close((*started)["rid"].get<framework::ResourceId>());
    EXPECT_TRUE(closed) << closed.error();
  });
  auto a = call(*plugin_, "download",
                {{"url", server_.url("/slow")}, {"path", target.string()}, {"progressEvent", "slow-download"}});
  canceller.join();
  // Makes the provider give up at its next call, in case the server is still sending.
  stop = true;
  EXPECT_EQ(a.error, "download cancelled");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

TEST_F(UploadTest, PathsOutsideTheScopesAreRefusedBeforeAnyTraffic) {
  server_.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server_.server().Post("/up", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server_.start();
  // This file and `deep.pdf` below really exist, so their refusal cannot be mistaken for a missing
  // file.
  write(home_ / "secret.txt", "private");
  fs::create_directory_symlink(home_, cache_ / "case_documents" / "home-link");
  fs::create_directories(cache_ / "zavuzu" / "sub");
  write(cache_ / "zavuzu" / "sub" / "deep.pdf", "deep");

  const std::string docs = (cache_ / "case_documents").string();
  // The NUL entry passes its length, 8, explicitly: built from the bare literal, the string would
  // stop at the NUL and become the ordinary name "/a".
  const std::string paths[] = {
      (home_ / "secret.txt").string(),                      // outside every scope
      docs + "/../../../secret.txt",                        // ".." out of the cache
      docs + "/home-link/secret.txt",                       // a link that leads out
      (cache_ / "zavuzu" / "sub" / "deep.pdf").string(),    // a subfolder of a direct-entries scope
      docs + "/.hidden",                                    // a dot-component
      docs + std::string("/a\0b.pdf", 8),                  // a NUL byte
      "case_documents/relative.pdf",                        // relative without a base folder
  };
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    auto down = call(*plugin_, "download", {{"url", server_.url("/doc")}, {"path", p}});
    EXPECT_EQ(down.error.rfind("forbidden path: ", 0), 0u) << down.error;
    auto up = call(*plugin_, "upload", {{"url", server_.url("/up")}, {"path", p}});
    EXPECT_EQ(up.error.rfind("forbidden path: ", 0), 0u) << up.error;
  }
  // Naming a base folder does not get an absolute path outside the scopes admitted.
  auto based = call(*plugin_, "download", {{"url", server_.url("/doc")}, {"path", (home_ / "x").string()},
                                           {"options", {{"baseDir", 16}}}});
  EXPECT_EQ(based.error.rfind("forbidden path: ", 0), 0u) << based.error;
  // The URLs above were valid and had handlers, so a zero count shows that the path check comes
  // before the connection.
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_EQ(read(home_ / "secret.txt"), "private");
  EXPECT_FALSE(fs::exists(cache_ / "case_documents" / "relative.pdf"));

  // A place the user picked in the save dialog is admitted for the rest of the process.
  const fs::path picked = home_ / "Documents" / "picked.pdf";
  // Done last because the admission outlives this call: the refusals above must run before
  // anything under `home_` is admitted.
  framework::scope::admit_user_picked(picked);
  auto a = call(*plugin_, "download", {{"url", server_.url("/doc")}, {"path", picked.string()}});
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(read(picked), "x");
}

TEST_F(UploadTest, BadArgumentsAndReadOnlyTargetsAreRefused) {
  server_.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) { res.set_content("new", "text/plain"); });
  server_.start();
  const std::string target = (cache_ / "case_documents" / "t.pdf").string();
  struct Case {
    Json args;
    std::string error;
  };
  // Each row breaks one argument and keeps the others valid, so the exact message shows which
  // check answered. CR LF in a header value is refused because that pair ends a header line in
  // HTTP.
  const Case cases[] = {
      {{{"path", target}}, "invalid args `url` for command `download`: command download missing required key url"},
      {{{"url", 5}, {"path", target}}, "invalid args `url` for command `download`: invalid type: integer `5`, expected a string"},
      {{{"url", server_.url("/doc")}, {"path", target}, {"headers", {{"X-A", 1}}}},
       "invalid args `headers` for command `download`: header X-A: invalid type: integer `1`, expected a string"},
      {{{"url", "file:///etc/passwd"}, {"path", target}},
       "invalid args `url` for command `download`: only http and https URLs are supported"},
      {{{"url", server_.url("/doc")}, {"path", target}, {"headers", {{"X-A", "1\r\nX-Injected: 1"}}}},
       "invalid args `headers` for command `download`: invalid header X-A"},
      {{{"url", server_.url("/doc")}, {"path", target}, {"headers", {{"Bad Name", "1"}}}},
       "invalid args `headers` for command `download`: invalid header Bad Name"},
      {{{"url", server_.url("/doc")}, {"path", target}, {"progressEvent", "bad event!"}},
       "invalid args `progressEvent` for command `download`: invalid event name bad event!"},
      {{{"url", server_.url("/doc")}, {"path", target}, {"options", {{"baseDir", 99}}}},
       "invalid args `options` for command `download`: unknown base directory 99"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(*plugin_, "download", c.args).error, c.error) << c.args.dump();
  // A space separates the parts of an HTTP request line, so it cannot be part of a method.
  auto method = call(*plugin_, "upload", {{"url", server_.url("/doc")}, {"path", target}, {"method", "GE T"}});
  EXPECT_EQ(method.error, "invalid args `method` for command `upload`: invalid method GE T");
  // Sends a raw byte payload in place of JSON arguments. There are no keys to look up, and the
  // error names `url`.
  auto bytes = call(*plugin_, "upload", nullptr, {files_test::grant()}, std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(bytes.error, "invalid args `url` for command `upload`: command upload expected a value for key url but "
                         "the IPC call used a bytes payload");
  EXPECT_EQ(requests_.load(), 0);

  // A file made read-only stays as it is.
  write(target, "frozen");
  ::chmod(target.c_str(), 0444);
  auto ro = call(*plugin_, "download", {{"url", server_.url("/doc")}, {"path", target}});
  EXPECT_EQ(ro.error, "failed to write " + target + ": the file is read-only");
  EXPECT_EQ(read(target), "frozen");
}

TEST_F(UploadTest, ReadOnlyTargetsStayAsTheyWere) {
  std::atomic<bool> locked{false};
  server_.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) { res.set_content("new", "text/plain"); });
  // Sends a first chunk, then waits until the test has locked the target before it ends.
  server_.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The call at offset 0 sends 65,536 bytes at once. The call at 65,536 waits for `locked`, at
    // most 200 times 10 ms, then sends the rest anyway, so a locker that failed cannot hang the
    // test.
    res.set_content_provider(2 * 65536, "application/octet-stream", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset > 0)
        for (int i = 0; i < 200 && !locked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string chunk(65536, 'n');
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });
  server_.start();
  const fs::path target = cache_ / "document_versions" / "v2.pdf";
  // The mask drops the file type bits, so a regular file's 0100444 reads as 0444. `st` starts
  // zeroed, so a failed `stat` gives 0, which matches none of the expected modes.
  const auto mode_of = [&] {
    struct stat st {};
    ::stat(target.c_str(), &st);
    return st.st_mode & 07777;
  };
  // Refused before any traffic, whatever the mode holds besides no write bit.
  for (mode_t mode : {0444, 0400, 0550}) {
    write(target, "signed");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    auto a = call(*plugin_, "download", {{"url", server_.url("/doc")}, {"path", target.string()}});
    EXPECT_EQ(a.error, "failed to write " + target.string() + ": the file is read-only");
    EXPECT_EQ(read(target), "signed");
    EXPECT_EQ(mode_of(), mode);
    // Gives the write bit back so that the next round, and the download after the loop, start from
    // a writable file.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  }
  EXPECT_EQ(requests_.load(), 0);

  // Locked while the answer arrives: the old file stays, locked.
  std::thread locker([&] {
    // Bytes have arrived by now, so the download has passed its check at the start, and the lock
    // falls in the middle of the transfer.
    ASSERT_TRUE(wait_event("locking", [](const Json& p) { return p["transferred"].get<std::int64_t>() > 0; }));
    ::chmod(target.c_str(), 0444);
    // Set only after the chmod, so the server does not release the last chunk while the file is
    // still writable.
    locked = true;
  });
  auto mid = call(*plugin_, "download",
                  {{"url", server_.url("/slow")}, {"path", target.string()}, {"progressEvent", "locking"}});
  locker.join();
  EXPECT_EQ(mid.error, "failed to write " + target.string() + ": the file is read-only");
  EXPECT_TRUE(read(target) == "signed");
  EXPECT_EQ(mode_of(), 0444u);
  EXPECT_TRUE(leftovers(target.parent_path()).empty());

  // Unlocked again, the download replaces it and it keeps the mode it has.
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  auto a = call(*plugin_, "download", {{"url", server_.url("/doc")}, {"path", target.string()}});
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(read(target), "new");
  // 0666 tells a kept mode from a fresh one: under the common umask 022, a newly created file
  // would get at most 0644.
  EXPECT_EQ(mode_of(), 0666u);
}

}  // namespace
