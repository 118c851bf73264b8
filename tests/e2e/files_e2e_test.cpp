// The file, store, os and opener plug-ins end to end: the real development build under Xvfb, called
// from a page on http://localhost:3001/ through the bridge and the permission check.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using nlohmann::json;

// Shared page helpers: a framed byte body (JSON header, NUL, data).
constexpr const char* kHelpers = R"(
  const framed = (header, bytes) => {
    const h = new TextEncoder().encode(JSON.stringify(header));
    const out = new Uint8Array(h.length + 1 + bytes.length);
    out.set(h);
    out.set(bytes, h.length + 1);
    return out;
  };
  const CACHE = 16;
)";

TEST(FilesEndToEnd, FilesFromThePage) {
  e2e::Session session;
  std::filesystem::create_directories(session.app_cache() / "case_documents/sub");

  e2e::Options options;
  options.script = std::string(kHelpers) + R"(
    const docs = { baseDir: CACHE };
    results.writeText = await call('plugin:fs|write_text_file', { path: 'case_documents/note.txt', data: 'olá', options: docs });
    results.readText = await call('plugin:fs|read_text_file', { path: 'case_documents/note.txt', options: docs });

    const bytes = new Uint8Array(300000).map((_, i) => (i * 7) & 255);
    results.writeRaw = await call('plugin:fs|write_file', framed({ path: 'case_documents/blob.bin', options: docs }, bytes));
    const back = await window.quendra.invoke('plugin:fs|read_file', { path: 'case_documents/blob.bin', options: docs });
    results.readRaw = { isBytes: back instanceof Uint8Array, length: back.length, same: back.every((b, i) => b === bytes[i]) };

    results.subfolder = await call('plugin:fs|write_text_file', { path: 'case_documents/sub/x.txt', data: 'no', options: docs });
    results.escape = await call('plugin:fs|write_text_file', { path: 'case_documents/../../../evil.txt', data: 'no', options: docs });
    results.refusedOpen = await call('plugin:fs|open', { path: 'case_documents/note.txt', options: docs });
    results.refusedHostname = await call('plugin:os|hostname', {});
    results.platform = await call('plugin:os|platform', {});
    results.fileUrl = await call('plugin:opener|open_url', { url: 'file:///etc/passwd' });

    // A watch reports a new file as an event, and ends when its id is closed.
    const seen = [];
    const unlisten = await window.quendra.listen('fs-watch', (e) => seen.push(e.payload));
    const rid = await window.quendra.invoke('plugin:fs|watch', { paths: ['case_documents'], options: docs });
    await call('plugin:fs|write_text_file', { path: 'case_documents/watched.txt', data: '1', options: docs });
    const arrived = () => seen.some((p) => p.rid === rid && p.kind === 'modify' && p.paths[0].endsWith('/watched.txt'));
    for (let i = 0; i < 100 && !arrived(); i++) await sleep(20);
    results.watchCreate = arrived() && seen.every((p) => !p.paths[0].includes('.part.'));
    results.watchSeen = seen;
    results.closeWatch = await call('plugin:resources|close', { rid });
    await unlisten();

    const store = await window.quendra.invoke('plugin:store|load', { path: 'e2e.json' });
    results.storeSet = await call('plugin:store|set', { rid: store, key: 'case', value: { id: 7, name: 'Processo' } });
    results.storeSave = await call('plugin:store|save', { rid: store });
  )";
  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);

  const std::string docs = (session.app_cache() / "case_documents").string();
  EXPECT_EQ(r["writeText"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["readText"], json({{"ok", "olá"}}));
  EXPECT_EQ(r["writeRaw"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["readRaw"], json({{"isBytes", true}, {"length", 300000}, {"same", true}}));
  EXPECT_EQ(r["subfolder"], json({{"err", "forbidden path: " + docs + "/sub/x.txt"}}));
  EXPECT_EQ(r["escape"], json({{"err", "forbidden path: " + docs + "/../../../evil.txt"}}));
  EXPECT_EQ(r["refusedOpen"], json({{"err", "Command plugin:fs|open not allowed by ACL"}}));
  EXPECT_EQ(r["refusedHostname"], json({{"err", "Command plugin:os|hostname not allowed by ACL"}}));
  EXPECT_EQ(r["platform"], json({{"ok", "linux"}}));
  EXPECT_EQ(r["fileUrl"], json({{"err", "Not allowed to open url file:///etc/passwd"}}));
  EXPECT_EQ(r["watchCreate"], true) << r["watchSeen"].dump();
  EXPECT_EQ(r["closeWatch"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["storeSave"], json({{"ok", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(session.app_cache() / "case_documents/sub/x.txt"));
  EXPECT_FALSE(std::filesystem::exists(session.home() / "evil.txt"));

  // A second run of the application finds what the first one saved.
  e2e::Options again;
  again.script = R"(
    const store = await window.quendra.invoke('plugin:store|load', { path: 'e2e.json' });
    results.get = await call('plugin:store|get', { rid: store, key: 'case' });
    results.keys = await call('plugin:store|keys', { rid: store });
  )";
  auto second = session.run(again);
  ASSERT_TRUE(second.reported) << "exited " << second.exited << " status " << second.exit_status << "\n" << second.log;
  EXPECT_EQ(second.results["get"], json({{"ok", {{"value", {{"id", 7}, {"name", "Processo"}}}, {"exists", true}}}}));
  EXPECT_EQ(second.results["keys"], json({{"ok", {"case"}}}));
}

TEST(FilesEndToEnd, ProcessExitEndsTheApplication) {
  e2e::Session session;
  e2e::Options options;
  options.wait_for_exit = true;
  options.script = R"(
    results.bad = await call('plugin:process|exit', { code: 'x' });
    setTimeout(() => window.quendra.invoke('plugin:process|exit', { code: 3 }), 1000);
  )";
  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  EXPECT_EQ(out.results["bad"], json({{"err", "invalid args `code` for command `exit`: expected a whole number (32 bits)"}}));
  EXPECT_TRUE(out.exited) << out.log;
  EXPECT_EQ(out.exit_status, 3);
}

TEST(FilesEndToEnd, NewWindowLinksGoToTheDefaultProgram) {
  e2e::Session session;
  // The default program for web links is a recorder, set up in the session's own home.
  const auto bin = session.root() / "bin";
  const auto record = session.root() / "opened.txt";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(session.home() / ".local/share/applications");
  std::filesystem::create_directories(session.home() / ".config");
  std::ofstream(bin / "record-url") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  std::filesystem::permissions(bin / "record-url", std::filesystem::perms::owner_all);
  std::ofstream(session.home() / ".local/share/applications/recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << (bin / "record-url").string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
  std::ofstream(session.home() / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\n";

  e2e::Options options;
  options.script = R"(
    const link = (href, target) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      a.textContent = href;
      document.body.appendChild(a);
      return a;
    };
    link('https://example.pt/decisao?id=1', '_blank').click();
    link('mailto:escritorio@example.pt', '_blank').click();
    // Links the opener must leave alone: whether it took them is seen, then the navigation stopped.
    const untouched = (a) => {
      let taken = null;
      a.addEventListener('click', (e) => { taken = e.defaultPrevented; e.preventDefault(); });
      a.click();
      return taken;
    };
    results.sameWindowTaken = untouched(link('https://example.pt/same-window'));
    results.ftpTaken = untouched(link('ftp://example.pt/x', '_blank'));
    await sleep(1500);
  )";
  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  EXPECT_EQ(out.results["sameWindowTaken"], false);
  EXPECT_EQ(out.results["ftpTaken"], false);
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"https://example.pt/decisao?id=1", "mailto:escritorio@example.pt"})) << out.log;
}

}  // namespace
