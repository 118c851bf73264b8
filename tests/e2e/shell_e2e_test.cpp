// The shell end to end: the real development build under Xvfb, called from a page on
// http://localhost:3001/.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace {

using nlohmann::json;

TEST(ShellEndToEnd, CommandsFromThePage) {
  e2e::Session session;
  // set_file_readonly is expected to accept paths under this folder, so it is created with a file
  // in it before the application starts.
  const auto versions = session.app_cache() / "document_versions";
  std::filesystem::create_directories(versions);
  const auto doc = versions / "v1.pdf";
  // The temporary stream closes at the end of the statement, so the content is written before the
  // mode is set. Fixing the mode at 0644 whatever the umask makes the 0444 at the end proof of a
  // change.
  std::ofstream(doc) << "%PDF-1.4";
  ::chmod(doc.c_str(), 0644);
  const auto outside = session.root() / "outside.pdf";
  std::ofstream(outside) << "x";

  e2e::Options options;
  // DOC and OUTSIDE are placeholders filled in below. The loop gives the first event up to 50
  // times 20 ms, about a second, to arrive. The second event is sent after unlisten, and the 200
  // ms sleep gives it time to show up wrongly.
  options.script = R"(
    results.keys = Object.keys(window.quendra);
    results.frozen = Object.isFrozen(window.quendra);
    results.version = await call('plugin:app|version', {});
    results.name = await call('plugin:app|name');
    results.identifier = await call('plugin:app|identifier', {});
    results.tray = await call('plugin:tray|new', {});
    results.windowClose = await call('plugin:window|close', {});
    results.misspelt = await call('zavuzu_syn', {});
    results.readonlyString = await call('set_file_readonly', { path: DOC, readonly: 'true' });
    results.readonly = await call('set_file_readonly', { path: DOC, readonly: true });
    results.outside = await call('set_file_readonly', { path: OUTSIDE, readonly: true });
    results.bytesBody = await call('set_file_readonly', new Uint8Array([1, 2, 3]));
    results.resolveCache = await call('plugin:path|resolve_directory', { directory: 16 });
    results.join = await call('plugin:path|join', { paths: ['a', 'b/../c', 'd'] });

    const seen = [];
    const unlisten = await window.quendra.listen('shell-test', (e) => seen.push(e.payload));
    await window.quendra.emit('shell-test', { n: 1 });
    for (let i = 0; i < 50 && seen.length === 0; i++) await sleep(20);
    await unlisten();
    await window.quendra.emit('shell-test', { n: 2 });
    await sleep(200);
    results.events = seen;
    results.badEvent = await call('plugin:event|emit', { event: 'bad name!', payload: 1 });
  )";
  // The search resumes after the inserted text, so a replacement that contains the placeholder
  // cannot loop for ever. It replaces plain text, so the placeholder words must not occur
  // elsewhere in the script.
  auto replace = [](std::string& s, const std::string& from, const std::string& to) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  };
  // dump() yields a quoted and escaped string, which is also a valid JavaScript literal.
  replace(options.script, "DOC", json(doc.string()).dump());
  replace(options.script, "OUTSIDE", json(outside.string()).dump());

  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  // A script that threw leaves its later members unset, so this must hold before they are read.
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);

  EXPECT_EQ(r["keys"], json({"invoke", "listen", "emit"}));
  EXPECT_EQ(r["frozen"], true);
  // A braced pair that starts with a string becomes an object member, so this is {"ok":"0.4.5"};
  // the three plain strings for "keys" make an array, whose order counts.
  EXPECT_EQ(r["version"], json({{"ok", "0.4.5"}}));
  EXPECT_EQ(r["name"], json({{"ok", "Quendra"}}));
  EXPECT_EQ(r["identifier"], json({{"ok", "tech.ostvik.quendra"}}));
  // An unknown plugin has its own message, while the refused window command and the misspelt name
  // below both get the ACL one.
  EXPECT_EQ(r["tray"], json({{"err", "plugin tray not found"}}));
  EXPECT_EQ(r["windowClose"], json({{"err", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(r["misspelt"], json({{"err", "Command zavuzu_syn not allowed by ACL"}}));
  // The string "true" must not be converted to a boolean.
  EXPECT_EQ(r["readonlyString"],
            json({{"err", "invalid args `readonly` for command `set_file_readonly`: invalid type: string \"true\", expected a boolean"}}));
  EXPECT_EQ(r["readonly"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["outside"], json({{"err", "Path is outside the document versions folder"}}));
  EXPECT_EQ(r["bytesBody"],
            json({{"err", "invalid args `path` for command `set_file_readonly`: command set_file_readonly expected a value "
                          "for key path but the IPC call used a bytes payload"}}));
  EXPECT_EQ(r["resolveCache"], json({{"ok", session.app_cache().string()}}));
  // Joining gives a/b/../c/d, and the ".." cancels "b".
  EXPECT_EQ(r["join"], json({{"ok", "a/c/d"}}));
  // Only the event sent while the listener was registered may appear.
  EXPECT_EQ(r["events"], json::array({json({{"n", 1}})}));
  ASSERT_TRUE(r["badEvent"].contains("err"));

  // 0644 with its write bit cleared is 0444. The mask 07777 also covers the setuid, setgid and
  // sticky bits.
  struct stat st {};
  ASSERT_EQ(::stat(doc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // This file was created under the process umask, so only the owner's write bit is checked and
  // not a full mode.
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u) << "a refused path keeps its mode";
}

TEST(ShellEndToEnd, FramesGetNoBridge) {
  e2e::Session session;
  e2e::Options options;
  // 127.0.0.1 is another origin than localhost: the frame is cross-origin and not the top frame.
  options.routes = [](httplib::Server& server) {
    // The frame reports what it can see by postMessage to its parent. If a channel exists it also
    // tries a made-up key, and waits 1.5 seconds at most so that silence still produces a report.
    server.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><script>
        (async () => {
          const report = { hasApi: typeof window.quendra !== 'undefined' };
          const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quendra;
          report.hasChannel = !!channel;
          if (channel) {
            const answer = channel.postMessage({ key: 'guess', cmd: 'plugin:app|version', json: '{}' })
              .then(() => 'answered', () => 'rejected');
            report.wrongKey = await Promise.race([answer, new Promise((r) => setTimeout(() => r('no answer'), 1500))]);
          }
          parent.postMessage(report, '*');
        })();
      </script>)", "text/html");
    });
  };
  // The message listener is in place before the frame is added, so the report cannot be lost.
  // Eight seconds leave room for the frame's own 1.5 second wait. The last call shows that the top
  // page keeps its bridge.
  options.script = R"(
    const got = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));
    const frame = document.createElement('iframe');
    frame.src = 'http://127.0.0.1:3001/frame';
    document.body.appendChild(frame);
    results.frame = await Promise.race([got, sleep(8000).then(() => 'timeout')]);
    results.stillWorks = await call('plugin:app|version', {});
  )";
  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  // On a timeout this is the string 'timeout' and not an object, and the lookups below would not
  // apply.
  ASSERT_TRUE(r["frame"].is_object()) << r.dump(2) << out.log;
  EXPECT_EQ(r["frame"]["hasApi"], false);
  EXPECT_EQ(r["frame"]["hasChannel"], false) << "no message handler is registered for pages";
  EXPECT_EQ(r["stillWorks"], json({{"ok", "0.4.5"}}));
}

}  // namespace
