// Uploads, downloads, the dialog page script and the signed self-update from the page of the real
// development build under Xvfb; every transfer goes to the page server on localhost:3001.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/framework/plugins/transfer_fixture.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The fixed seed makes the bytes the same on every run, so a failure can be repeated. Zero bytes
// and bytes above 0x7f occur too, which shows up code that treats the data as text.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Looks for names containing ".part-", directly in this folder and not below it. A folder that
// cannot be opened sets ec and gives an empty loop, so the answer is then false.
bool has_part_files(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().find(".part-") != std::string::npos) return true;
  return false;
}

TEST(TransferEndToEnd, UploadDownloadCancelAndDialogScriptFromThePage) {
  e2e::Session session;
  // Created up front, while its "sub" folder is deliberately absent: the refused download must not
  // create it.
  const fs::path docs = session.app_cache() / "case_documents";
  fs::create_directories(docs);
  // 4 << 20 is 4194304 bytes, the size that the download, the upload reply and the last progress
  // events must all show.
  const std::string document = random_bytes(4 << 20);
  // Guards the two strings below, which the upload handler writes on a server thread.
  std::mutex m;
  std::string uploaded, upload_header;
  std::atomic<bool> stop_slow{false};

  e2e::Options options;
  // The handlers capture locals of this test by reference. That holds because run() joins the
  // server thread before it returns.
  options.routes = [&](httplib::Server& server) {
    server.Get("/files/doc.pdf", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(document, "application/pdf");
    });
    server.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(m);
      uploaded = req.body;
      upload_header = req.get_header_value("X-Case");
      res.set_content("received " + std::to_string(req.body.size()), "text/plain");
    });
    server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      // 400 chunks of 65536 bytes with 50 ms after each take at least 20 seconds, so the cancel
      // has plenty of time to land before the transfer could finish.
      res.set_content_provider(400 * 65536, "application/octet-stream", [&](std::size_t, std::size_t, httplib::DataSink& sink) {
        if (stop_slow) return false;
        std::string chunk(65536, 'z');
        sink.write(chunk.data(), chunk.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
      });
    });
  };
  // The order matters: the upload sends the file that the first download has just written, named
  // relative to base directory 16. For the slow transfer, the first progress event supplies the
  // rid, and closing that resource is what cancels the download. `closed` keeps the promise of
  // that one call, so later events do not close it again. The sleep lets the last progress events
  // arrive before the lists are reported.
  options.script = R"(
    const cache = (await call('plugin:path|resolve_directory', { directory: 16 })).ok;
    const collect = async (name) => {
      const seen = [];
      await window.quendra.listen(name, (e) => seen.push(e.payload));
      return seen;
    };
    const down = await collect('e2e-download');
    const up = await collect('e2e-upload');
    results.download = await call('plugin:upload|download', {
      url: 'http://localhost:3001/files/doc.pdf', path: cache + '/case_documents/doc.pdf', progressEvent: 'e2e-download' });
    results.upload = await call('plugin:upload|upload', {
      url: 'http://localhost:3001/upload', path: 'case_documents/doc.pdf', options: { baseDir: 16 },
      headers: { 'X-Case': '2024/123' }, progressEvent: 'e2e-upload' });
    results.subfolder = await call('plugin:upload|download', {
      url: 'http://localhost:3001/files/doc.pdf', path: cache + '/case_documents/sub/doc.pdf' });

    let closed = null;
    await window.quendra.listen('e2e-slow', (e) => {
      if (closed === null) closed = call('plugin:resources|close', { rid: e.payload.rid });
    });
    results.cancelled = await call('plugin:upload|download', {
      url: 'http://localhost:3001/slow', path: cache + '/case_documents/slow.bin', progressEvent: 'e2e-slow' });
    results.closed = await closed;

    await sleep(300);
    results.down = down;
    results.up = up;

    results.confirm = window.confirm('Apagar o documento?');
    results.alert = window.alert('Guardado') === undefined;
    results.message = await call('plugin:dialog|message', { message: 'x' });
    results.confirmCall = await call('plugin:dialog|confirm', { message: 'x' });
    results.open = await call('plugin:dialog|open', {});
  )";
  auto out = session.run(options);
  stop_slow = true;
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);

  EXPECT_EQ(r["download"], json({{"ok", {{"status", 200}, {"size", document.size()}}}})) << r["download"];
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing four megabytes of binary data.
  EXPECT_TRUE(transfer_test::slurp(docs / "doc.pdf") == document);
  EXPECT_EQ(r["upload"], json({{"ok", {{"status", 200}, {"body", "received " + std::to_string(document.size())}}}}));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(uploaded == document);
    EXPECT_EQ(upload_header, "2024/123");
  }
  for (const char* name : {"down", "up"}) {
    SCOPED_TRACE(name);
    const json& events = r[name];
    // front() and back() need a non-empty array, and at least two events are required so that the
    // start and the end are separate reports.
    ASSERT_TRUE(events.is_array() && events.size() >= 2) << events;
    EXPECT_EQ(events.front()["transferred"], 0);
    EXPECT_EQ(events.back()["transferred"], document.size());
    EXPECT_EQ(events.back()["total"], document.size());
  }
  // The parent folder is an accepted target, as the first download shows, but a path one level
  // deeper is refused.
  EXPECT_EQ(r["subfolder"], json({{"err", "forbidden path: " + (docs / "sub" / "doc.pdf").string()}}));
  EXPECT_FALSE(fs::exists(docs / "sub"));

  EXPECT_EQ(r["closed"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["cancelled"], json({{"err", "download cancelled"}}));
  // A cancelled download must leave neither the target file nor a partial one behind.
  EXPECT_FALSE(fs::exists(docs / "slow.bin"));
  EXPECT_FALSE(has_part_files(docs));

  // confirm() has to answer false, so a page that asks this way is told no. The script compares
  // the result of alert() with undefined, hence true here.
  EXPECT_EQ(r["confirm"], false);
  EXPECT_EQ(r["alert"], true);
  EXPECT_EQ(r["message"], json({{"err", "Command plugin:dialog|message not allowed by ACL"}}));
  EXPECT_EQ(r["confirmCall"], json({{"err", "Command plugin:dialog|confirm not allowed by ACL"}}));
  EXPECT_EQ(r["open"], json({{"err", "Command plugin:dialog|open not allowed by ACL"}}));
}

TEST(TransferEndToEnd, UpdateCheckAndInstallSignedAndTampered) {
  e2e::Session session;
  transfer_test::MinisignKey key(session.root() / "keys", "release");
  // The literal is split after \x7f because E is a hexadecimal digit and would otherwise be read
  // as part of the escape.
  const std::string old_program = std::string("\x7f" "ELF the installed program", 25);
  const std::string new_program = std::string("\x7f" "ELF version 0.9.0 ", 18) + random_bytes(1 << 20);
  std::string tampered = new_program;
  // Flips a single bit in the middle. The length stays the same, so the size cannot give the
  // change away.
  tampered[tampered.size() / 2] ^= 0x40;
  // Made over the intact package and put in both manifests, so the tampered download comes with a
  // signature that does not fit its bytes.
  const std::string signature = transfer_test::base64(key.sign(new_program));
  // A stand-alone file takes the place of the installed program. The environment below names it as
  // the executable to update, so the build's own binary is not overwritten.
  const fs::path program = session.root() / "bin" / "quendra";
  fs::create_directories(program.parent_path());
  transfer_test::spit(program, old_program);

  std::atomic<int> manifests{0};
  e2e::Options options;
  options.env = {{"QUENDRA_DEV_UPDATER_ENDPOINT", "http://localhost:3001/releases/latest.json"},
                 {"QUENDRA_DEV_UPDATER_PUBKEY", key.config_pubkey()},
                 {"QUENDRA_DEV_UPDATER_EXECUTABLE", program.string()}};
  options.routes = [&](httplib::Server& server) {
    // The first manifest points at a tampered package, every later one at the signed one.
    server.Get("/releases/latest.json", [&](const httplib::Request&, httplib::Response& res) {
      // The post-increment yields 0 for the first request only. The script's first check therefore
      // gets "tampered" and its second "signed"; an extra request for the manifest would shift
      // that order.
      const bool first = manifests++ == 0;
      // Both architectures get the same entry, so the test does not depend on the machine it runs
      // on.
      json manifest = {{"version", "0.9.0"},
                       {"notes", "Melhorias"},
                       {"pub_date", "2026-12-21T09:00:00Z"},
                       {"platforms",
                        {{"linux-x86_64",
                          {{"url", std::string("http://localhost:3001/") + (first ? "tampered" : "signed")},
                           {"signature", signature}}},
                         {"linux-aarch64",
                          {{"url", std::string("http://localhost:3001/") + (first ? "tampered" : "signed")},
                           {"signature", signature}}}}}};
      res.set_content(manifest.dump(), "application/json");
    });
    server.Get("/signed", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(new_program, "application/octet-stream");
    });
    server.Get("/tampered", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(tampered, "application/octet-stream");
    });
  };
  // The `ok && ok.rid` form passes undefined after a failed check instead of throwing, so the
  // report still shows what went wrong. The second check runs after the failed install and must
  // offer the update again.
  options.script = R"(
    const progress = [];
    await window.quendra.listen('updater://progress', (e) => progress.push(e.payload));
    const first = await call('plugin:updater|check', {});
    results.first = first;
    results.tampered = await call('plugin:updater|download_and_install', { rid: first.ok && first.ok.rid });
    const second = await call('plugin:updater|check', {});
    results.second = second;
    results.installed = await call('plugin:updater|download_and_install', { rid: second.ok && second.ok.rid });
    await sleep(300);
    results.progress = progress;
  )";
  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);

  ASSERT_TRUE(r["first"].contains("ok")) << r["first"];
  EXPECT_EQ(r["first"]["ok"]["version"], "0.9.0");
  EXPECT_EQ(r["first"]["ok"]["currentVersion"], "0.4.5");
  EXPECT_EQ(r["first"]["ok"]["body"], "Melhorias");
  // The whole message is compared, so a download that failed for another reason does not pass as a
  // rejected signature.
  EXPECT_EQ(r["tampered"],
            json({{"err", "the update package failed its signature check: the signature does not match the data"}}));
  EXPECT_EQ(r["installed"], json({{"ok", nullptr}})) << r.dump(2);
  // The file must hold the whole new package, which also shows that the earlier failure did not
  // prevent a later install.
  EXPECT_TRUE(transfer_test::slurp(program) == new_program);
  const json& progress = r["progress"];
  ASSERT_TRUE(progress.is_array() && !progress.empty());
  // The list holds the events of both downloads, and the two packages are the same size. The byte
  // count alone could not tell which one came last, so the rid is compared as well.
  EXPECT_EQ(progress.back()["transferred"], new_program.size());
  EXPECT_EQ(progress.back()["rid"], r["second"]["ok"]["rid"]);
}

}  // namespace
