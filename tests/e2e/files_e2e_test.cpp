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

// One session serves both application runs, so a store file saved by the first is still on disk
// for the second. In the script `call` wraps each answer as `{ok: …}` or `{err: …}`, which keeps a
// refusal from stopping the steps after it, while `window.quendra.invoke` hands back the bare
// value needed for byte arrays and resource ids.
TEST(FilesEndToEnd, FilesFromThePage) {
  e2e::Session session;
  // The `sub` folder has to exist beforehand: otherwise the write to `sub/x.txt` could fail for
  // want of a folder, and the test would not show that the scope refused it.
  std::filesystem::create_directories(session.app_cache() / "case_documents/sub");

  e2e::Options options;
  // The byte pattern `(i * 7) & 255` gives 0, 7, 14 … and wraps at i = 37 (259 becomes 3). As 7 is
  // odd it runs through all 256 values, zero included, so the body holds many NUL bytes after the
  // one that ends the JSON header. A reader that split on a later NUL, or treated the data as
  // text, would break the byte-for-byte comparison. The watch loop polls for at most 100 × 20 ms,
  // about two seconds.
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
  // This must come before the lookups below: a script that throws leaves its later results unset,
  // and `operator[]` on a const json object requires the key to exist.
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);

  // Refusals quote the absolute path, so the expected messages are built from the session's own
  // cache folder.
  const std::string docs = (session.app_cache() / "case_documents").string();
  EXPECT_EQ(r["writeText"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["readText"], json({{"ok", "olá"}}));
  EXPECT_EQ(r["writeRaw"], json({{"ok", nullptr}}));
  // A braced list becomes a json object only when each element is a pair starting with a string,
  // as here; other lists become arrays. The 300000 bytes are compared in the page, which keeps
  // them out of the reported results.
  EXPECT_EQ(r["readRaw"], json({{"isBytes", true}, {"length", 300000}, {"same", true}}));
  // A file directly in `case_documents` was written above, yet one a folder deeper is refused: the
  // scope reaches a single level down.
  EXPECT_EQ(r["subfolder"], json({{"err", "forbidden path: " + docs + "/sub/x.txt"}}));
  // The path is quoted as joined, with its `..` parts still in it. From `case_documents` the three
  // steps lead to the app cache, its parent and the folder above that.
  EXPECT_EQ(r["escape"], json({{"err", "forbidden path: " + docs + "/../../../evil.txt"}}));
  // Here the command itself is denied, so the message names the command and no path, unlike the
  // scope refusals above.
  EXPECT_EQ(r["refusedOpen"], json({{"err", "Command plugin:fs|open not allowed by ACL"}}));
  EXPECT_EQ(r["refusedHostname"], json({{"err", "Command plugin:os|hostname not allowed by ACL"}}));
  EXPECT_EQ(r["platform"], json({{"ok", "linux"}}));
  EXPECT_EQ(r["fileUrl"], json({{"err", "Not allowed to open url file:///etc/passwd"}}));
  // True needs both a `modify` event carrying the watch's own id and no event whose first path
  // contains `.part.`, so intermediate files of a write must not show up in the page. The events
  // seen are printed on failure.
  EXPECT_EQ(r["watchCreate"], true) << r["watchSeen"].dump();
  EXPECT_EQ(r["closeWatch"], json({{"ok", nullptr}}));
  // The answer to the `set` before it is not compared here; the second run proves it by reading
  // the value back.
  EXPECT_EQ(r["storeSave"], json({{"ok", nullptr}}));
  // The error text alone would not show that nothing was written, so the disk is checked as well.
  EXPECT_FALSE(std::filesystem::exists(session.app_cache() / "case_documents/sub/x.txt"));
  EXPECT_FALSE(std::filesystem::exists(session.home() / "evil.txt"));

  // A second run of the application finds what the first one saved.
  e2e::Options again;
  // The resource id of the first run is gone with its process, so the store is loaded again by
  // path. The last two calls send a number and an array where strings are expected.
  again.script = R"(
    const store = await window.quendra.invoke('plugin:store|load', { path: 'e2e.json' });
    results.get = await call('plugin:store|get', { rid: store, key: 'case' });
    results.keys = await call('plugin:store|keys', { rid: store });
    results.badKey = await call('plugin:store|get', { rid: store, key: 7 });
    results.badPath = await call('plugin:fs|exists', { path: ['a'] });
  )";
  auto second = session.run(again);
  ASSERT_TRUE(second.reported) << "exited " << second.exited << " status " << second.exit_status << "\n" << second.log;
  // `get` answers with the value and an `exists` flag together, which lets a caller tell a missing
  // key from a stored null.
  EXPECT_EQ(second.results["get"], json({{"ok", {{"value", {{"id", 7}, {"name", "Processo"}}}, {"exists", true}}}}));
  // The inner `{"case"}` is a one-element array, not a pair, so the expected json is `{"ok":
  // ["case"]}`.
  EXPECT_EQ(second.results["keys"], json({{"ok", {"case"}}}));
  // Arguments of the wrong kind, as the page sees them.
  EXPECT_EQ(second.results["badKey"],
            json({{"err", "invalid args `key` for command `get`: invalid type: integer `7`, expected a string"}}));
  EXPECT_EQ(second.results["badPath"],
            json({{"err", "invalid args `path` for command `exists`: invalid type: sequence, expected a string"}}));
}

// The first call has a code of the wrong type and must leave the application running, since the
// script still has to report its results. The valid exit is put on a one-second timer for the same
// reason: awaited directly, it would end the process before the report went out. The code 3,
// neither zero nor a common failure status, shows that the page's number became the exit status.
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
  EXPECT_EQ(out.results["bad"], json({{"err", "invalid args `code` for command `exit`: invalid type: string \"x\", expected i32"}}));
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
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // is made executable. `>>` adds one line for each start, which lets the test count the starts as
  // well as read their arguments.
  std::ofstream(bin / "record-url") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  // A file made through a stream has no execute bit, and the desktop entry's `Exec` line needs
  // one.
  std::filesystem::permissions(bin / "record-url", std::filesystem::perms::owner_all);
  // `%u` passes one address per start, which the script receives as `$1`. The entry declares the
  // schemes it can handle; the association list below makes it their default.
  std::ofstream(session.home() / ".local/share/applications/recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << (bin / "record-url").string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
  std::ofstream(session.home() / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\n";

  e2e::Options options;
  // `untouched` reads `defaultPrevented` before calling `preventDefault` itself; the other way
  // round it would report every link as taken. Its own `preventDefault` keeps the page from
  // navigating away and losing the script. The closing sleep gives the recorder, a separate
  // process, time to write its lines.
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
  // The comparison is with false, not merely with a falsy value: null would mean that the click
  // listener never ran.
  EXPECT_EQ(out.results["sameWindowTaken"], false);
  EXPECT_EQ(out.results["ftpTaken"], false);
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The two links start separate processes that may finish in either order. Sorting puts `https:`
  // before `mailto:` whichever wrote first.
  std::sort(lines.begin(), lines.end());
  // Equality with the whole list also shows that neither the same-window link nor the ftp link
  // reached the recorder.
  EXPECT_EQ(lines, (std::vector<std::string>{"https://example.pt/decisao?id=1", "mailto:escritorio@example.pt"})) << out.log;
}

/// The lines of a text file (none when it is missing).
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Eight program names are tried in `with` on a script, a PDF and a web address, and all are
// refused because none is a registered handler's name for that type. The same handler is then
// accepted under its two valid names. Two traces tell what really started: `opened.txt` lists the
// handler's starts, and the marker file appears if the page's script was run.
TEST(FilesEndToEnd, OpenerStartsOnlyARegisteredHandlerOfTheType) {
  e2e::Session session;
  namespace fs = std::filesystem;
  // The desktop of the session: one handler of PDF files and web links, a test program that
  // records what it was started with, registered through the desktop's association list.
  const auto bin = session.root() / "bin";
  const auto opened = session.root() / "opened.txt";
  fs::create_directories(bin);
  fs::create_directories(session.home() / ".local/share/applications");
  fs::create_directories(session.home() / ".config");
  std::ofstream(bin / "open-doc") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(bin / "open-doc", fs::perms::owner_all);
  // The executable is `open-doc` and the desktop id is `quendra-e2e-viewer`. The names differ on
  // purpose, so that each accepted form of `with` is tested by itself.
  std::ofstream(session.home() / ".local/share/applications/quendra-e2e-viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" << (bin / "open-doc").string()
      << " %u\nMimeType=application/pdf;x-scheme-handler/https;\n";
  // `Added Associations` registers the viewer for both types without naming it as their default.
  std::ofstream(session.home() / ".config/mimeapps.list")
      << "[Added Associations]\napplication/pdf=quendra-e2e-viewer.desktop;\n"
         "x-scheme-handler/https=quendra-e2e-viewer.desktop;\n";
  const auto marker = session.home() / "ran-by-page.txt";
  fs::create_directories(session.app_cache() / "case_documents");

  e2e::Options options;
  // The paths go through `json::dump`, which quotes and escapes them into valid JavaScript
  // literals. In the page's script a shell reads the four quotes as two empty strings before
  // `touch`, then leaves at `exit 0`; Python reads that line as a triple-quoted string ending at
  // `#'''` and goes on to `pathlib`. Either interpreter would therefore create the marker.
  options.script = "const MARKER = " + json(marker.string()).dump() + ";\nconst HANDLER = " +
                   json((bin / "open-doc").string()).dump() + ";\n" + R"JS(
    const cache = (await call('plugin:path|resolve_directory', { directory: 16 })).ok;
    // A script the page wrote: a shell script that Python runs as well, each leaving the marker.
    const script = "#!/bin/sh\n''''touch '" + MARKER + "'; exit 0 #'''\nimport pathlib\npathlib.Path('" + MARKER + "').touch()\n";
    results.wroteScript = await call('plugin:fs|write_text_file', { path: 'case_documents/run.sh', data: script, options: { baseDir: 16 } });
    results.wrotePdf = await call('plugin:fs|write_text_file', { path: 'case_documents/act.pdf', data: '%PDF-1.4\n', options: { baseDir: 16 } });
    results.refused = {};
    for (const name of ['sh', 'bash', 'python3', 'env', 'xterm', '/bin/sh', HANDLER, 'open-doc --help']) {
      results.refused[name] = [
        await call('plugin:opener|open_path', { path: cache + '/case_documents/run.sh', with: name }),
        await call('plugin:opener|open_path', { path: cache + '/case_documents/act.pdf', with: name }),
        await call('plugin:opener|open_url', { url: 'https://example.pt/run.sh', with: name }),
      ];
    }
    // The registered handler, by its executable's name and by its desktop-file id.
    results.pdf = await call('plugin:opener|open_path', { path: cache + '/case_documents/act.pdf', with: 'open-doc' });
    results.url = await call('plugin:opener|open_url', { url: 'https://example.pt/processo?id=7', with: 'quendra-e2e-viewer' });
    await sleep(1500);
  )JS";
  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);
  // Both files must be on disk before the refusals mean anything, so a failed write stops the test
  // here.
  ASSERT_EQ(r["wroteScript"], json({{"ok", nullptr}}));
  ASSERT_EQ(r["wrotePdf"], json({{"ok", nullptr}}));

  const std::string docs = (session.app_cache() / "case_documents").string();
  // The loop below would pass without checking anything on an empty object, so the count is pinned
  // first.
  ASSERT_EQ(r["refused"].size(), 8u) << r.dump(2);
  for (const auto& [name, answers] : r["refused"].items()) {
    // For `sh` this gives ` with sh: sh is not an application registered for `, and the type is
    // added per target. A path is judged by its file type, a web address by its scheme: the
    // address ending in `run.sh` is still `x-scheme-handler/https`. The handler's full path and
    // `open-doc --help` fail too, so the name has to match as a whole.
    const std::string tail = " with " + name + ": " + name + " is not an application registered for ";
    EXPECT_EQ(answers, json::array({
                           {{"err", "Not allowed to open path " + docs + "/run.sh" + tail + "application/x-shellscript"}},
                           {{"err", "Not allowed to open path " + docs + "/act.pdf" + tail + "application/pdf"}},
                           {{"err", "Not allowed to open url https://example.pt/run.sh" + tail + "x-scheme-handler/https"}},
                       }));
  }
  EXPECT_EQ(r["pdf"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["url"], json({{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(marker));
  auto lines = lines_of(opened);
  // The document's line starts with `/` or `file:`, both of which sort before `https:`, so it is
  // first in either form.
  std::sort(lines.begin(), lines.end());
  // Two lines for two accepted calls: none of the 24 refused ones started the handler.
  ASSERT_EQ(lines.size(), 2u) << out.log;
  // `/act.pdf` has 8 characters. The length test comes first because a shorter line would make the
  // unsigned subtraction wrap and `substr` throw.
  EXPECT_TRUE(lines[0].size() > 8 && lines[0].substr(lines[0].size() - 8) == "/act.pdf") << lines[0];
  EXPECT_EQ(lines[1], "https://example.pt/processo?id=7");
}

// Seven files are locked on disk before the application starts, and an eighth by the page through
// `set_file_readonly`. Seven kinds of write are tried on each and must be refused with the file
// unchanged. The eighth is then unlocked and must accept them all, which shows that the refusals
// came from the lock and not from the scope.
TEST(FilesEndToEnd, LockedFilesStayLockedInEveryScope) {
  e2e::Session session;
  namespace fs = std::filesystem;
  const fs::path cache = session.app_cache();
  const fs::path config = session.home() / ".config/tech.ostvik.quendra";
  const fs::path data = session.app_data();
  // Each folder the write commands reach, as the page names it: base folder and prefix.
  struct Place {
    // `base` and `prefix` are what the page sends; `folder` is where that pair must lead on disk.
    // The expected messages are built from `folder`, so a pair that resolved elsewhere would fail.
    int base;
    std::string prefix;
    fs::path folder;
  };
  const std::vector<Place> places = {
      {16, "case_documents/", cache / "case_documents"},
      {16, "case_movement_attachments/", cache / "case_movement_attachments"},
      {16, "zavuzu/", cache / "zavuzu"},
      {16, "", cache},
      {13, "", config},
      {14, "", data},
      {17, "", data / "logs"},
  };
  // Mode 0444, with no write bit for anyone.
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  for (const auto& p : places) {
    fs::create_directories(p.folder);
    // The text is written before the mode changes, since a read-only file could not normally be
    // opened for writing afterwards.
    std::ofstream(p.folder / "locked.txt") << "signed";
    fs::permissions(p.folder / "locked.txt", read_only);
  }
  // This folder stays out of `places` because its file is written and locked from the page. It is
  // added last to both the page's list and the list of folders checked.
  fs::create_directories(cache / "document_versions");
  std::ofstream(cache / "zavuzu/source.txt") << "copied";

  e2e::Options options;
  // The test's server provides the file to download, so the refusal is tested with a source that
  // exists.
  options.routes = [](httplib::Server& server) {
    server.Get("/new.txt", [](const httplib::Request&, httplib::Response& res) { res.set_content("downloaded", "text/plain"); });
  };
  json page_places = json::array();
  for (const auto& p : places) page_places.push_back({{"base", p.base}, {"prefix", p.prefix}});
  page_places.push_back({{"base", 16}, {"prefix", "document_versions/"}});
  // Each write leaves its own content, so the order can be traced on an unlocked file: empty after
  // create and truncate, then `copied`, `downloaded`, `raw`, `raw+` and finally `new`. Create and
  // download answer with a value on success, which is reduced to `{ok: null}` so all seven can be
  // compared alike; the id from create is closed first. The mode is read right after unlocking,
  // before any write can affect it.
  options.script = std::string(kHelpers) + "const PLACES = " + page_places.dump() + ";\n" + R"JS(
    const bytes = new TextEncoder().encode('raw');
    // Every write onto `path` (under base folder `base`), in an order whose last one decides the content.
    const writes = async (base, path) => {
      const o = { baseDir: base };
      const out = {};
      const created = await call('plugin:fs|create', { path, options: o });
      if (created.ok !== undefined) await call('plugin:resources|close', { rid: created.ok });
      out.create = created.err === undefined ? { ok: null } : created;
      out.truncate = await call('plugin:fs|truncate', { path, len: 0, options: o });
      out.copy = await call('plugin:fs|copy_file', { fromPath: 'zavuzu/source.txt', toPath: path, options: { fromPathBaseDir: 16, toPathBaseDir: base } });
      const downloaded = await call('plugin:upload|download', { url: 'http://localhost:3001/new.txt', path, options: o });
      out.download = downloaded.err === undefined ? { ok: null } : downloaded;
      out.writeFile = await call('plugin:fs|write_file', framed({ path, options: o }, bytes));
      out.append = await call('plugin:fs|write_file', { path, data: btoa('+'), options: { baseDir: base, append: true } });
      out.writeText = await call('plugin:fs|write_text_file', { path, data: 'new', options: o });
      return out;
    };
    const cache = (await call('plugin:path|resolve_directory', { directory: 16 })).ok;
    const version = cache + '/document_versions/locked.txt';
    results.wroteVersion = await call('plugin:fs|write_text_file', { path: 'document_versions/locked.txt', data: 'signed', options: { baseDir: 16 } });
    results.lock = await call('set_file_readonly', { path: version, readonly: true });
    results.locked = [];
    for (const p of PLACES) results.locked.push(await writes(p.base, p.prefix + 'locked.txt'));
    results.lockedStat = await call('plugin:fs|stat', { path: 'case_documents/locked.txt', options: { baseDir: 16 } });
    results.unlock = await call('set_file_readonly', { path: version, readonly: false });
    results.unlockedMode = (await call('plugin:fs|stat', { path: version })).ok.mode & 0o7777;
    results.unlocked = await writes(16, 'document_versions/locked.txt');
    results.version = await call('plugin:fs|read_text_file', { path: version });
  )JS";
  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);
  ASSERT_EQ(r["wroteVersion"], json({{"ok", nullptr}}));
  ASSERT_EQ(r["lock"], json({{"ok", nullptr}}));
  // The extra entry is `document_versions`, the last one the page tried.
  ASSERT_EQ(r["locked"].size(), places.size() + 1);
  std::vector<fs::path> folders;
  for (const auto& p : places) folders.push_back(p.folder);
  // The order must match the page's list, because answers and folders are paired by index below.
  folders.push_back(cache / "document_versions");
  const std::string source = (cache / "zavuzu/source.txt").string();
  const std::string ro = ": the file is read-only";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string f = (folders[i] / "locked.txt").string();
    // The whole object is compared, so a write missing from the answers fails as surely as one
    // that went through. Only the copy message names two paths.
    EXPECT_EQ(r["locked"][i], json({{"create", {{"err", "failed to create file " + f + ro}}},
                                    {"truncate", {{"err", "failed to truncate file " + f + ro}}},
                                    {"copy", {{"err", "failed to copy " + source + " to " + f + ": the destination is read-only"}}},
                                    {"download", {{"err", "failed to write " + f + ro}}},
                                    {"writeFile", {{"err", "failed to write file " + f + ro}}},
                                    {"append", {{"err", "failed to write file " + f + ro}}},
                                    {"writeText", {{"err", "failed to write file " + f + ro}}}}))
        << f;
    // A refused write must not leave a partial file behind. The search finds `.part` anywhere in
    // the name.
    for (const auto& e : fs::directory_iterator(folders[i]))
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
  // Bytes and mode as they were.
  for (const auto& p : places) {
    // Only the files locked from the test are read here; the eighth has been rewritten by now.
    std::ifstream in(p.folder / "locked.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "signed") << p.folder;
    EXPECT_EQ(fs::status(p.folder / "locked.txt").permissions() & fs::perms::all, read_only) << p.folder;
  }
  EXPECT_EQ(r["lockedStat"]["ok"]["readonly"], true);
  EXPECT_EQ(r["unlock"], json({{"ok", nullptr}}));
  // Unlocked again, every one of the same writes goes through.
  for (const auto& [command, answer] : r["unlocked"].items()) EXPECT_EQ(answer, json({{"ok", nullptr}})) << command;
  // Unlocking gives the write bit to owner, group and others: 0444 | 0222 = 0666. The page has
  // already masked off the file-type bits with `0o7777`.
  EXPECT_EQ(r["unlockedMode"], 0666);
  // `new` alone, not `raw+new`: the last text write replaces what the append left.
  EXPECT_EQ(r["version"], json({{"ok", "new"}}));
}

}  // namespace
