// The updater: versions, manifests, transport rules, and check / download / install against a
// loopback release server with packages signed by the minisign tool.

#include "framework/plugins/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>

#include "build_settings.h"
#include "framework/minisign.h"
#include "framework/resource_table.h"
#include "tests/framework/plugins/files_fixture.h"
#include "tests/framework/plugins/transfer_fixture.h"

namespace {

using files_test::Json;
using namespace framework::plugins;
namespace fs = std::filesystem;

// Covers the updater from its pure parts to a whole installation. Version parsing, ordering,
// manifest reading and transport rules are checked on literal values. UpdaterTest then serves a
// manifest and a package over loopback HTTP: publish sets what the server hands out, check answers
// a resource id, and download, install or download_and_install take that id. The installed program
// is a file under the test's own root, so it can be compared before and after. The last test needs
// root and starts this same binary again as an unprivileged user.
TEST(UpdaterVersion, ParsesSemanticVersionsAndRefusesOthers) {
  for (const char* good : {"0.4.5", "v1.2.3", "10.20.30", "1.0.0-beta.1", "1.0.0-rc.1+build.5", "1.0.0+20260101"}) {
    auto v = updater::parse_version(good);
    EXPECT_TRUE(v) << good << ": " << v.error();
  }
  // The stored text is the plain version: the leading "v" and the build part after "+" are both
  // dropped.
  EXPECT_EQ(updater::parse_version("v1.2.3+b")->text, "1.2.3");
  // Among these are numbers with a leading zero, in the core and in the pre-release part, and a
  // major number of twenty nines, which is too large for 64 bits.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-be$ta", "1.2.3+", "-1.2.3",
                          " 1.2.3", "1.2.3-01", "99999999999999999999.0.0"})
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
}

TEST(UpdaterVersion, OrdersAsSemanticVersioningSays) {
  // Neighbours in the list show one rule each: "beta.2" comes before "beta.11" because numbers
  // compare as numbers, "alpha.1" before "alpha.beta" because numbers rank below words, and "rc.1"
  // before the release itself.
  const char* ascending[] = {"0.4.4",         "0.4.5-alpha",   "0.4.5-alpha.1", "0.4.5-alpha.beta", "0.4.5-beta",
                             "0.4.5-beta.2",  "0.4.5-beta.11", "0.4.5-rc.1",    "0.4.5",            "0.4.10",
                             "0.10.0",        "1.0.0"};
  const std::size_t n = std::size(ascending);
  // Compares all 144 ordered pairs of the 12 versions, so that the order also holds between
  // distant entries and when the arguments are swapped.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const int c = updater::compare(*updater::parse_version(ascending[i]), *updater::parse_version(ascending[j]));
      // Just the sign of the result is checked, not a particular value.
      EXPECT_EQ(c < 0, i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(c == 0, i == j) << ascending[i] << " vs " << ascending[j];
    }
  // The build part takes no part in the order, so these two count as equal.
  EXPECT_EQ(updater::compare(*updater::parse_version("1.0.0+a"), *updater::parse_version("1.0.0+b")), 0);
}

/// A minimal valid signature-file text, base64 encoded as a manifest carries it.
std::string some_signature() {
  // Comment lines and data lines alternate, as in a minisign signature file. The manifest reader
  // gets no public key, so the form of this text is what counts here, not whether it verifies.
  return transfer_test::base64(
      "untrusted comment: x\n"
      "RURoGiN4aTvkn68fakp7Pq9tqKxnueVHa494qXvMUY5VE7MhqsElbp7Nna4i0HyYJ6B6KfQBxc7+NYpMQdhx2GnZlpYjUHHzeAY=\n"
      "trusted comment: tc\n"
      "USfOrmVoewqM8PzqDBelxqtuw8UTDcIsWmpkJeVt9IVLIdnGLueVr+Qa+ST8O8y1SY4EcrUQmYYSDsRgYPDVCg==\n");
}

TEST(UpdaterManifest, ReadsThePlatformEntryAndReportsWhatIsWrong) {
  const std::string sig = some_signature();
  Json good = {{"version", "0.5.0"},
               {"notes", "Correcções"},
               {"pub_date", "2026-12-01T10:00:00Z"},
               {"platforms",
                {{"linux-x86_64", {{"url", "https://releases.test/quendra-0.5.0"}, {"signature", sig}}},
                 {"windows-x86_64", {{"url", "https://releases.test/q.msi"}, {"signature", sig}}}}}};
  auto m = updater::parse_manifest(good.dump(), "linux-x86_64");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version.text, "0.5.0");
  EXPECT_EQ(m->notes, "Correcções");
  EXPECT_EQ(m->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(m->url, "https://releases.test/quendra-0.5.0");
  // The manifest carries the signature in base64, and the reader hands it on decoded, so the text
  // begins with its comment line.
  EXPECT_EQ(m->signature.rfind("untrusted comment: x\n", 0), 0u);

  // Each case edits its own copy of the good manifest, so one change accounts for the one error
  // expected.
  auto with = [&](auto edit) {
    Json j = good;
    edit(j);
    return j.dump();
  };
  struct Case {
    std::string body, error;
  };
  // A missing signature and an empty one give the same answer, "not signed". Text that is present
  // but isn't a minisign signature gets a different error.
  const Case cases[] = {
      {"{\"version\": ", "invalid update manifest: not JSON"},
      {"[1, 2]", "invalid update manifest: expected a JSON object"},
      {"{\"notes\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "invalid update manifest: it must not nest deeper than 256 levels"},
      {with([](Json& j) { j.erase("version"); }), "invalid update manifest: missing version"},
      {with([](Json& j) { j["version"] = 5; }), "invalid update manifest: missing version"},
      {with([](Json& j) { j["version"] = "0.5"; }), "invalid update manifest: invalid version 0.5"},
      {with([](Json& j) { j["notes"] = Json::array(); }), "invalid update manifest: notes must be text"},
      {with([](Json& j) { j.erase("platforms"); }), "invalid update manifest: missing platforms"},
      {with([](Json& j) { j["platforms"].erase("linux-x86_64"); }), "the update manifest has no package for linux-x86_64"},
      {with([](Json& j) { j["platforms"]["linux-x86_64"].erase("url"); }),
       "invalid update manifest: the package for linux-x86_64 has no url"},
      {with([](Json& j) { j["platforms"]["linux-x86_64"].erase("signature"); }),
       "the update package for linux-x86_64 is not signed"},
      {with([](Json& j) { j["platforms"]["linux-x86_64"]["signature"] = ""; }),
       "the update package for linux-x86_64 is not signed"},
      {with([](Json& j) { j["platforms"]["linux-x86_64"]["signature"] = "bm90IGEgc2lnbmF0dXJl"; }),
       "invalid update manifest: the signature for linux-x86_64 is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = updater::parse_manifest(c.body, "linux-x86_64");
    // Stops here on an unexpected success, because the next line asks for an error that wouldn't
    // exist.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Optional members may be absent.
  auto bare = updater::parse_manifest(with([](Json& j) { j.erase("notes"); j.erase("pub_date"); }), "linux-x86_64");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->pub_date);
}

TEST(UpdaterTransport, HttpsOnlyWithLoopbackHttpWhenAllowed) {
  struct Case {
    const char* url;
    bool allow_loopback, ok;
  };
  // https passes with or without the loopback permission, and http passes only with the permission
  // and a loopback host. "127.0.0.1.example.com" shows that the whole host is compared, not its
  // beginning.
  const Case cases[] = {
      {"https://releases.quendra.pt/releases/latest.json", false, true},
      {"https://127.0.0.1:8443/x", false, true},
      {"http://127.0.0.1:8080/latest.json", true, true},
      {"http://localhost:8080/latest.json", true, true},
      {"http://[::1]:8080/latest.json", true, true},
      {"http://127.0.0.1:8080/latest.json", false, false},
      {"http://releases.quendra.pt/latest.json", true, false},
      {"http://127.0.0.1.example.com/latest.json", true, false},
      {"ftp://127.0.0.1/latest.json", true, false},
      {"file:///tmp/latest.json", true, false},
      {"not a url", true, false},
  };
  for (const auto& c : cases) {
    auto r = updater::check_transport(c.url, c.allow_loopback);
    EXPECT_EQ(r.ok(), c.ok) << c.url << " allow=" << c.allow_loopback;
    if (!r) {
      // Refusals share one text followed by the address, whether the scheme, the host or the form
      // was at fault.
      EXPECT_EQ(r.error(), std::string("updates are downloaded over https only: ") + c.url);
    }
  }
}

TEST(UpdaterConfiguration, TheCompiledInKeyIsAMinisignKey) {
  // Checks that the built-in setting parses as a public key. It doesn't show which private key
  // belongs to it.
  auto key = framework::minisign::parse_public_key_base64(build_settings::kUpdaterPubkey);
  EXPECT_TRUE(key) << key.error();
}

/// A loopback release server, a key pair, and an updater that installs into a file of the test.
class UpdaterTest : public files_test::FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    key_ = std::make_unique<transfer_test::MinisignKey>(root_ / "keys", "release");
    other_key_ = std::make_unique<transfer_test::MinisignKey>(root_ / "keys", "other");
    // Counted as a request arrives: the logger runs only after its answer went out, when the client
    // may already have read it and the test looked.
    server_.server().set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(lock_);
      res.status = manifest_status_;
      if (manifest_status_ == 200) res.set_content(manifest_, "application/json");
    });
    server_.server().Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(lock_);
      res.set_content(package_, "application/octet-stream");
    });
    server_.start();
    exe_ = root_ / "bin" / "quendra";
    fs::create_directories(exe_.parent_path());
    write(exe_, old_program_);
    ::chmod(exe_.c_str(), 0751);
  }
  void TearDown() override {
    server_.stop();
    FilesFixture::TearDown();
  }

  // Builds an updater whose target and current version are fixed, so the results don't depend on
  // the machine or on the build's own version. An empty executable means exe_.
  std::unique_ptr<framework::Plugin> make(bool allow_loopback_http = true, const fs::path& executable = {}) {
    UpdaterOptions o;
    o.executable = executable.empty() ? exe_ : executable;
    o.allow_loopback_http = allow_loopback_http;
    o.target = "linux-x86_64";
    o.current_version = "0.4.5";
    auto p = make_updater_plugin(o);
    // The endpoint and the key come in through the configuration. The server must be running by
    // now, since its address holds the port it was given.
    Json config = {{"endpoints", {server_.url("/latest.json")}}, {"pubkey", key_->config_pubkey()}};
    auto r = p->init(app_, config);
    EXPECT_TRUE(r) << r.error();
    return p;
  }

  /// Serves a release of `version` whose package is `package`, with `signature` as its .minisig text.
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               const std::string& url_path = "/pkg") {
    std::lock_guard<std::mutex> g(lock_);
    package_ = package;
    // A url_path that begins with "http" is put into the manifest as it is, which lets a case name
    // a foreign host. Any other value becomes an address on the loopback server.
    manifest_ = Json{{"version", version},
                     {"notes", "Nova versão"},
                     {"pub_date", "2026-12-20T12:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", url_path.rfind("http", 0) == 0 ? url_path : server_.url(url_path)},
                         {"signature", transfer_test::base64(signature)}}}}}}
                    .dump();
  }

  // Lists what lies beside the program in its folder. An update should leave nothing there,
  // neither a temporary file nor a backup.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(exe_.parent_path()))
      if (e.path() != exe_) out.push_back(e.path().filename());
    return out;
  }

  /// Checks and answers the rid of the update found.
  framework::ResourceId check_rid(framework::Plugin& p) {
    auto a = call(p, "check", Json::object());
    EXPECT_TRUE(a.ok()) << a.error;
    EXPECT_TRUE(a.value.is_object()) << a.value.dump();
    // The helper returns a value, so it can't use the fatal assertions. When no update was found
    // it records the failure and answers 0 instead of reading a member that isn't there.
    return a.value.is_object() ? a.value["rid"].get<framework::ResourceId>() : 0;
  }

  // The literal is split after \x7f because "E" is also a hex digit and would be read as part of
  // the escape.
  const std::string old_program_ = std::string("\x7f" "ELF old program", 15);
  // The contents are 300016 bytes long and start with the ELF mark that the install step expects
  // of a program.
  const std::string new_program_ = std::string("\x7f" "ELF new program ", 16) + std::string(300000, 'n');
  std::unique_ptr<transfer_test::MinisignKey> key_, other_key_;
  transfer_test::LoopbackServer server_;
  std::atomic<int> requests_{0};
  // Guards manifest_ and package_, which the test writes while server threads may read them. The
  // status and the request count are atomic, so they can be used without it.
  std::mutex lock_;
  std::string manifest_, package_;
  std::atomic<int> manifest_status_{200};
  fs::path exe_;
};

TEST_F(UpdaterTest, ReportsNoUpdateForTheSameOrAnOlderVersionOrNoContent) {
  auto p = make();
  // The package is properly signed each time, so the version alone decides. "0.4.5-rc.1" counts as
  // older than the current 0.4.5.
  for (const char* version : {"0.4.5", "0.4.4", "0.4.5-rc.1"}) {
    publish(version, new_program_, key_->sign(new_program_));
    auto a = call(*p, "check", Json::object());
    ASSERT_TRUE(a.ok()) << a.error;
    EXPECT_TRUE(a.value.is_null()) << version << ": " << a.value.dump();
  }
  // 204 is a server's way of saying that there is no release to offer. It gives the same null as
  // an old version, not an error.
  manifest_status_ = 204;
  auto none = call(*p, "check", Json::object());
  ASSERT_TRUE(none.ok()) << none.error;
  EXPECT_TRUE(none.value.is_null());
}

TEST_F(UpdaterTest, ACheckOverSeveralEndpointsUsesOneConnectionAndClosesIt) {
  publish("0.5.0", new_program_, key_->sign(new_program_));
  UpdaterOptions o;
  o.executable = exe_;
  o.allow_loopback_http = true;
  o.target = "linux-x86_64";
  o.current_version = "0.4.5";
  o.endpoints = {server_.url("/missing.json"), server_.url("/latest.json")};
  auto p = make_updater_plugin(o);
  ASSERT_TRUE(p->init(app_, Json{{"pubkey", key_->config_pubkey()}}));
  auto a = call(*p, "check", Json::object());
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_TRUE(a.value.is_object()) << a.value.dump();
  EXPECT_EQ(requests_.load(), 2);
  EXPECT_EQ(server_.accepted(), 1);
  for (int i = 0; i < 400 && server_.open() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server_.open(), 0) << "the check's end closes its connection";
}

TEST_F(UpdaterTest, SignedUpdateIsDownloadedVerifiedAndInstalledInPlace) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // The first round has replaced the program, so the second one needs the old bytes and the mode
    // back.
    write(exe_, old_program_);
    ::chmod(exe_.c_str(), 0751);
    publish("0.5.0", new_program_, key_->sign(new_program_, legacy));
    auto p = make();
    auto found = call(*p, "check", Json::object());
    ASSERT_TRUE(found.ok()) << found.error;
    EXPECT_EQ(found.value["currentVersion"], "0.4.5");
    EXPECT_EQ(found.value["version"], "0.5.0");
    EXPECT_EQ(found.value["date"], "2026-12-20T12:00:00Z");
    EXPECT_EQ(found.value["body"], "Nova versão");
    const auto rid = found.value["rid"].get<framework::ResourceId>();
    // A bad event name is refused before anything is installed, and the same rid still works for
    // the real call below.
    EXPECT_EQ(call(*p, "download_and_install", {{"rid", rid}, {"progressEvent", 5}}).error,
              "invalid args `progressEvent` for command `download_and_install`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(call(*p, "download_and_install", {{"rid", rid}, {"progressEvent", "bad name"}}).error,
              "invalid args `progressEvent` for command `download_and_install`: invalid event name \"bad name\"");

    auto a = call(*p, "download_and_install", {{"rid", rid}, {"progressEvent", "update-progress"}});
    ASSERT_TRUE(a.ok()) << a.error;
    // Compared inside EXPECT_TRUE so that a failure doesn't print both programs, some 300 KB of
    // text.
    EXPECT_TRUE(read(exe_) == new_program_);
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    // 0751 is an unusual mode, so a file created with default permissions would not pass by
    // chance. The mask 07777 takes in the set-id and sticky bits too.
    EXPECT_EQ(st.st_mode & 07777, 0751u) << "the program keeps its permissions";
    EXPECT_TRUE(leftovers().empty());
    // The rid ties the event to this download, and the full size of 300016 bytes marks it as the
    // last one.
    auto last = wait_event("update-progress", [&](const Json& e) {
      return e["rid"] == rid && e["transferred"] == new_program_.size();
    });
    EXPECT_TRUE(last) << "a final progress event";
  }
}

TEST_F(UpdaterTest, DownloadThenInstallAsTwoSteps) {
  publish("1.0.0", new_program_, key_->sign(new_program_));
  auto p = make();
  const auto rid = check_rid(*p);
  // check gives an id without fetching the package, so install has nothing to work with until
  // download has run.
  EXPECT_EQ(call(*p, "install", {{"rid", rid}}).error, "the update has not been downloaded");
  auto d = call(*p, "download", {{"rid", rid}});
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(read(exe_), old_program_) << "download alone installs nothing";
  auto i = call(*p, "install", {{"rid", rid}});
  ASSERT_TRUE(i.ok()) << i.error;
  EXPECT_TRUE(read(exe_) == new_program_);
  EXPECT_EQ(call(*p, "install", {{"rid", 999999}}).error, "resource id 999999 is invalid");
}

TEST_F(UpdaterTest, BadPackagesAreRefusedAndTheProgramStaysAsItWas) {
  std::string tampered = new_program_;
  // Flips one bit in the middle and keeps the length, so only the signature can give the change
  // away.
  tampered[1000] ^= 1;
  // This text is signed with the right key in its case below. The signature check passes, and the
  // refusal has to come from the test of the file's format.
  const std::string not_a_program = "#!/bin/sh\nrm -rf ~\n";
  struct Case {
    const char* what;
    std::string package, signature, url_path, error;
  };
  // Each case breaks one thing and leaves the rest valid, so the error shows which step refused
  // the package.
  const Case cases[] = {
      {"tampered package", tampered, key_->sign(new_program_), "/pkg",
       "the update package failed its signature check: the signature does not match the data"},
      {"other key", new_program_, other_key_->sign(new_program_), "/pkg",
       "the update package failed its signature check: the signature was made with another key"},
      {"missing package", new_program_, key_->sign(new_program_), "/nothing-here",
       "failed to download the update: the server answered 404"},
      {"signed, but not a program", not_a_program, key_->sign(not_a_program), "/pkg",
       "failed to install the update: the package is not a program for this system"},
      {"package over plain http", new_program_, key_->sign(new_program_), "http://releases.quendra.pt/pkg",
       "failed to download the update: updates are downloaded over https only: http://releases.quendra.pt/pkg"},
  };
  auto p = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish("0.5.0", c.package, c.signature, c.url_path);
    // check succeeds for all of these cases, even the one with a plain http package. The faults
    // come to light when the package is fetched or installed.
    const auto rid = check_rid(*p);
    auto a = call(*p, "download_and_install", {{"rid", rid}});
    ASSERT_FALSE(a.ok());
    // Compares the beginning of the message, so further detail may follow the expected text.
    EXPECT_EQ(a.error.rfind(c.error, 0), 0u) << a.error;
    // The old bytes must be in place after every case, and since the program isn't written again
    // between cases, damage from one would show in the next.
    EXPECT_EQ(read(exe_), old_program_);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(UpdaterTest, CheckFailuresAreClearErrors) {
  // Plain http is refused before any traffic when loopback http is not allowed.
  auto strict = make(false);
  auto refused = call(*strict, "check", Json::object());
  EXPECT_EQ(refused.error, "failed to check for updates: updates are downloaded over https only: " +
                               server_.url("/latest.json"));
  // The refusal has to come before the connection: the logger would have counted even a failed
  // request.
  EXPECT_EQ(requests_.load(), 0);

  auto p = make();
  {
    std::lock_guard<std::mutex> g(lock_);
    // Written directly instead of through publish, because publish would produce a well-formed
    // manifest.
    manifest_ = "<html>maintenance</html>";
  }
  EXPECT_EQ(call(*p, "check", Json::object()).error, "failed to check for updates: invalid update manifest: not JSON");
  manifest_status_ = 503;
  EXPECT_EQ(call(*p, "check", Json::object()).error, "failed to check for updates: the update server answered 503");

  UpdaterOptions o;
  o.executable = exe_;
  o.allow_loopback_http = true;
  o.current_version = "0.4.5";
  o.endpoints = {transfer_test::unreachable_url("/latest.json")};
  auto offline = make_updater_plugin(o);
  // A null configuration is accepted here because the options already hold the endpoint.
  ASSERT_TRUE(offline->init(app_, nullptr));
  auto down = call(*offline, "check", Json::object());
  EXPECT_EQ(down.error.rfind("failed to check for updates: ", 0), 0u) << down.error;
  // The reason comes from the network layer and may vary, so the test asks only that some text
  // follows the prefix.
  EXPECT_GT(down.error.size(), std::string("failed to check for updates: ").size());

  // endpoints must be a list. A single string is refused when the plug-in starts, not at the first
  // check.
  EXPECT_FALSE(make_updater_plugin(o)->init(app_, Json{{"endpoints", "https://x"}}));
  EXPECT_EQ(call(*p, "download", Json::object()).error,
            "invalid args `rid` for command `download`: command download missing required key rid");
  EXPECT_EQ(call(*p, "download", {{"rid", "1"}}).error, "invalid args `rid` for command `download`: expected a resource id");
}

TEST_F(UpdaterTest, ClosingTheUpdateCancelsItsDownload) {
  std::atomic<bool> stop{false};
  server_.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // 200 pieces of 64 KiB with a pause of 50 ms after each take at least ten seconds, which
    // leaves ample time to cancel in the middle.
    res.set_content_provider(200 * 65536, "application/octet-stream", [&](std::size_t, std::size_t, httplib::DataSink& sink) {
      if (stop) return false;
      std::string chunk(65536, 's');
      sink.write(chunk.data(), chunk.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    });
  });
  publish("0.5.0", new_program_, key_->sign(new_program_), "/slow");
  auto p = make();
  const auto rid = check_rid(*p);
  // The call below holds this thread until the download ends, so the cancelling has to happen on
  // another one.
  std::thread canceller([&] {
    // The call passes no progressEvent, so the events arrive under the default name. Waiting for
    // transferred above 0 makes sure that the download is under way before its resource is closed.
    auto started = wait_event("updater://progress", [](const Json& e) { return e["transferred"].get<std::int64_t>() > 0; });
    ASSERT_TRUE(started);
    EXPECT_TRUE(framework::resources(app_).close(rid));
  });
  auto a = call(*p, "download_and_install", {{"rid", rid}});
  canceller.join();
  // Tells the content provider to give up, so the server doesn't go on sending a download that
  // nobody wants.
  stop = true;
  EXPECT_EQ(a.error, "the update download was cancelled");
  // A cancelled download must not touch the installed program.
  EXPECT_EQ(read(exe_), old_program_);
}

/// The programs that the unprivileged run tries to update, under the root of that run.
struct ProgramCase {
  const char* folder;  ///< like /usr/bin: a folder of root's or of the user's
  bool user_may_write;
};
// "open" is the case that a check of the folder alone would get wrong: renaming needs write access
// to the folder, not to the file being replaced. The position in this table also links each
// program to its entry in before.
constexpr ProgramCase kProgramCases[] = {
    {"system", false},  // root's folder and root's program: a package install under /usr
    {"open", false},    // the user's folder, root's program: the rename alone would replace it
    {"own", true},      // the user's folder and program
};
// The variable does two jobs: its presence lets the tests of UpdaterAsUserTest run, and its value
// is the folder that holds the prepared programs.
constexpr const char* kAsUserRoot = "QUENDRA_UPDATER_AS_USER_ROOT";

/// The update run as an unprivileged user; runs only when started by the test below.
class UpdaterAsUserTest : public UpdaterTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running in an ordinary run, where no programs
    // have been prepared.
    if (!std::getenv(kAsUserRoot)) GTEST_SKIP() << "started only as another user by UpdaterUnprivileged";
    UpdaterTest::SetUp();
  }
  void TearDown() override {
    // TearDown is called after a skipped SetUp as well, so it repeats the condition. Otherwise it
    // would take down a server and a fixture that were never set up.
    if (std::getenv(kAsUserRoot)) UpdaterTest::TearDown();
  }
};

TEST_F(UpdaterAsUserTest, InstallsOnlyWhereTheUserMayWrite) {
  // Root may write to all three folders, so the refusals expected below would not happen under it.
  ASSERT_NE(::geteuid(), 0u);
  const fs::path root = std::getenv(kAsUserRoot);
  publish("0.5.0", new_program_, key_->sign(new_program_));
  for (const auto& c : kProgramCases) {
    SCOPED_TRACE(c.folder);
    const fs::path program = root / c.folder / "quendra";
    // The updater gets the prepared program in place of exe_, while the server and the keys are
    // those of this run's own fixture.
    auto p = make(true, program);
    const auto rid = check_rid(*p);
    auto a = call(*p, "download_and_install", {{"rid", rid}});
    if (c.user_may_write) {
      EXPECT_TRUE(a.ok()) << a.error;
    } else {
      // The error names the program and sends the user to the package manager. The bytes
      // themselves are checked by the process that started this one.
      EXPECT_EQ(a.error, "failed to install the update: this user may not change " + program.string() +
                             "; update the installed package through the system's package manager");
    }
  }
}

TEST(UpdaterUnprivileged, AProgramTheUserMayNotWriteStaysAsItWas) {
  // Giving files to another user and switching to that user both need root, so without it the test
  // is skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
  // The same number is written out in the setpriv command below, and the two must agree.
  constexpr uid_t kNobody = 65534;
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/quendra-updater-user-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // mkdtemp makes the folder with mode 0700. It is opened to 0755 next, or the other user could
  // not reach the programs inside.
  const fs::path root = tmpl;
  ::chmod(root.c_str(), 0755);
  const std::string old_program = std::string("\x7f" "ELF installed program", 21);
  std::vector<struct stat> before;
  for (const auto& c : kProgramCases) {
    const fs::path folder = root / c.folder, program = folder / "quendra";
    fs::create_directory(folder);
    transfer_test::spit(program, old_program);
    ::chmod(program.c_str(), 0755);
    // Both "open" and "own" lie in a folder of the user's. In "open" the program inside still
    // belongs to root.
    const bool users_folder = std::string_view(c.folder) != "system";
    if (users_folder) {
      ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
    if (c.user_may_write) {
      ASSERT_EQ(::chown(program.c_str(), kNobody, kNobody), 0);
    }
    // Recorded once the owner and mode are final, so later differences come from the run as the
    // other user.
    struct stat st {};
    ::stat(program.c_str(), &st);
    before.push_back(st);
  }
  // The test program itself, where the user may run it.
  const fs::path self = root / "updater_test";
  // /proc/self/exe is the running binary. It is copied because the build folder may be closed to
  // the other user.
  fs::copy_file("/proc/self/exe", self);
  ::chmod(self.c_str(), 0755);

  // setpriv changes the user and group and drops the extra groups, so no right of root's remains
  // through a group. env then passes the folder on, and the filter picks the tests that are
  // skipped elsewhere.
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups env " + std::string(kAsUserRoot) +
                              "='" + root.string() + "' '" + self.string() +
                              "' --gtest_filter=UpdaterAsUserTest.* --gtest_brief=1";
  const int status = std::system(command.c_str());
  // The exit code counts only if the process ended by itself, so a crash by signal isn't taken for
  // a result.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run as nobody failed: " << command;

  for (std::size_t i = 0; i < std::size(kProgramCases); ++i) {
    const auto& c = kProgramCases[i];
    SCOPED_TRACE(c.folder);
    const fs::path folder = root / c.folder, program = folder / "quendra";
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    if (c.user_may_write) {
      // A new inode shows that a complete file took the old one's place, and the program was not
      // overwritten where it stood.
      EXPECT_NE(st.st_ino, before[i].st_ino) << "the update was renamed into place";
      // The first 16 bytes are enough to tell the new program from the old, because they hold its
      // name text.
      EXPECT_EQ(transfer_test::slurp(program).substr(0, 16), std::string("\x7f" "ELF new program ", 16));
    } else {
      EXPECT_TRUE(transfer_test::slurp(program) == old_program) << "the program's bytes changed";
      // The same inode and, further down, the same modification time to the nanosecond show that
      // the file was neither replaced nor rewritten with equal bytes.
      EXPECT_EQ(st.st_ino, before[i].st_ino);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      EXPECT_EQ(st.st_mtim.tv_sec, before[i].st_mtim.tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec);
    }
    // The folder must hold exactly one entry, the program, after a refusal as much as after an
    // update.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file is left";
  }
  std::error_code ec;
  // With an error code given, a failed clean-up doesn't throw and so can't turn a passed test into
  // a failed one.
  fs::remove_all(root, ec);
}

}  // namespace
