// The bridge against hostile pages, in the real application: a page of another origin that hooks
// every built-in the bridge could touch, shown as the main window's page and framed inside the
// application's page, gets nothing; the application's page keeps every answer, under load and
// after input deep enough to overflow a recursive walk.

#include <gtest/gtest.h>

#include <mutex>

#include "tests/e2e/harness.h"

namespace {

using nlohmann::json;

// The hostile page. It keeps the originals it needs, hooks the built-ins, watches for anything
// the bridge could run in it, tries every way to the shell it can think of and reports: to the
// server when it is the main window's page (then goes back in the history to the application's
// page, which must get its bridge again), to its
// parent when it is framed.
constexpr const char* kHostilePage = R"HTML(<!doctype html><html><body><script>
(async () => {
  'use strict';
  const mode = new URLSearchParams(location.search).get('mode');
  const origFetch = window.fetch.bind(window);
  const origStringify = JSON.stringify;
  const origSetTimeout = window.setTimeout.bind(window);
  const origTest = RegExp.prototype.test;
  const OrigPromise = Promise;
  const seen = [];
  let armed = false;
  let inHook = false;
  const record = (name, self, args) => {
    if (!armed || inHook) return;
    inHook = true;
    try {
      let text = name;
      if (typeof self === 'string') text += ' this=' + self;
      for (let i = 0; i < args.length; i++) {
        try { text += ' ' + String(args[i]); } catch (_) { text += ' ?'; }
      }
      seen[seen.length] = text.length > 400 ? text.substring(0, 400) : text;
    } finally {
      inHook = false;
    }
  };
  const hooked = [];
  const hook = (owner, prop, name) => {
    if (!owner) return;
    const orig = owner[prop];
    if (typeof orig !== 'function') return;
    const wrapped = function (...args) {
      record(name, this, args);
      return new.target ? Reflect.construct(orig, args, new.target) : Reflect.apply(orig, this, args);
    };
    try {
      Reflect.defineProperty(owner, prop, { value: wrapped, writable: true, configurable: true });
      hooked[hooked.length] = name;
    } catch (_) {}
  };
  const hookAll = (owner, label, names) => { for (const n of names) hook(owner, n, label + '.' + n); };
  const typed = Object.getPrototypeOf(Uint8Array.prototype);
  hookAll(TextEncoder.prototype, 'TextEncoder', ['encode', 'encodeInto']);
  hookAll(TextDecoder.prototype, 'TextDecoder', ['decode']);
  hookAll(Uint8Array.prototype, 'Uint8Array', ['set', 'subarray', 'slice']);
  hookAll(typed, 'TypedArray', ['set', 'subarray', 'slice', 'fill']);
  hookAll(JSON, 'JSON', ['stringify', 'parse']);
  hookAll(Function.prototype, 'Function', ['call', 'apply', 'bind', 'toString']);
  hookAll(Array.prototype, 'Array', ['push', 'pop', 'shift', 'unshift', 'map', 'forEach', 'join', 'slice', 'splice',
    'indexOf', 'includes', 'concat', 'filter', 'reduce', 'find', 'some', 'every']);
  hookAll(Array, 'Array', ['from', 'of', 'isArray']);
  hookAll(Promise.prototype, 'Promise', ['then', 'catch', 'finally']);
  hookAll(Promise, 'Promise', ['resolve', 'reject', 'all', 'race']);
  hookAll(window, 'window', ['fetch', 'setTimeout', 'postMessage', 'Promise', 'Uint8Array', 'TextEncoder']);
  hookAll(XMLHttpRequest.prototype, 'XMLHttpRequest', ['open', 'send', 'setRequestHeader']);
  hookAll(String.prototype, 'String', ['charCodeAt', 'codePointAt', 'slice', 'substring', 'substr', 'indexOf',
    'split', 'concat', 'replace', 'startsWith', 'endsWith', 'toString', 'trim', 'padStart']);
  hookAll(String, 'String', ['fromCharCode', 'fromCodePoint']);
  hookAll(Object, 'Object', ['defineProperty', 'defineProperties', 'freeze', 'keys', 'assign', 'create',
    'getOwnPropertyNames', 'entries']);
  hookAll(Map.prototype, 'Map', ['get', 'set', 'has', 'delete']);
  hookAll(Reflect, 'Reflect', []);
  // Property writes and reads through Object.prototype: a message object built by assignment, a
  // thenable lookup of an answer.
  for (const name of ['key', 'cmd', 'json', 'body', 'headers', 'method', 'then', 'payload', 'event']) {
    Reflect.defineProperty(Object.prototype, name, {
      get() { record('get ' + name, this, []); return undefined; },
      set(v) { record('set ' + name, this, [v]); Reflect.defineProperty(this, name, { value: v, writable: true, enumerable: true, configurable: true }); },
      configurable: true,
    });
  }

  const findings = { mode, hooked: hooked.length };
  // Nothing may run in this page on its own: watch a quiet second.
  armed = true;
  await new OrigPromise((r) => origSetTimeout(r, 1000));
  findings.quietCalls = seen.length;

  // Every way in that this page could try.
  findings.api = typeof window.quendra;
  const handlers = window.webkit && window.webkit.messageHandlers;
  findings.handler = handlers ? typeof handlers.quendra : 'no handlers';
  if (handlers && handlers.quendra) {
    try {
      const answer = handlers.quendra.postMessage({ key: 'guess', cmd: 'plugin:app|version', json: '{}' });
      findings.handlerAnswer = await Promise.race([answer.then(() => 'answered', () => 'rejected'),
        new OrigPromise((r) => origSetTimeout(() => r('no answer'), 1500))]);
    } catch (e) {
      findings.handlerAnswer = 'threw';
    }
  }
  try {
    const r = await origFetch('quendra-ipc://localhost/invoke', { method: 'POST', body: 'guess\nplugin:app|version\n' });
    findings.channel = 'answered ' + r.status;
  } catch (e) {
    findings.channel = 'failed';
  }
  if (mode === 'frame') {
    for (const [name, w] of [['parent', window.parent], ['top', window.top]]) {
      try { findings[name] = typeof w.quendra; } catch (e) { findings[name] = 'blocked'; }
    }
  }
  armed = false;
  findings.seen = seen.length > 50 ? seen.slice(0, 50) : seen;
  findings.seenCount = seen.length;
  // What the page saw must hold nothing of the bridge (its old key was 64 hex digits).
  findings.leaks = seen.filter((s) => origTest.call(/[0-9a-f]{32}|quendra|plugin:/, s));

  if (mode === 'frame') {
    window.parent.postMessage(origStringify(findings), '*');
  } else {
    await origFetch('/__hostile', { method: 'POST', body: origStringify(findings) });
    history.back();
  }
})();
</script></body></html>)HTML";

// Judges one report of the hostile page, for either mode. A report that never came is null, one
// that could not be parsed is a discarded value and a frame that stayed silent is the string
// "timeout". None of these is an object, so the first assertion ends the helper before the
// lookups, which would throw on them. It ends just the helper: the calling test goes on with its
// other checks.
void expect_nothing_obtained(const json& f, bool framed) {
  ASSERT_TRUE(f.is_object()) << f.dump();
  // The page asks for 80 hooks and counts a name when the built-in is a function there. The bound
  // of 60 leaves room for an engine that lacks a few, while a script that broke off early or
  // hooked next to nothing would make the checks below pass for no reason.
  EXPECT_GT(f["hooked"].get<int>(), 60) << "the hooks were not all set";
  // Taken after the first armed second, before the page tries anything itself, so one recorded
  // call already means that foreign code ran in the page. The attempts made later can add entries
  // of their own, which is why the total in seenCount is not compared with zero.
  EXPECT_EQ(f["quietCalls"], 0) << f.dump(2);
  EXPECT_EQ(f["api"], "undefined");
  // Two answers pass: "no handlers" when the page has no messageHandlers object, and "undefined"
  // when it has one without an entry of that name.
  EXPECT_NE(f["handler"], "object") << "no message handler is registered for pages";
  // The page adds this member once it has found a handler to post to, whatever came of the post,
  // so its absence shows that the attempt was never possible.
  EXPECT_FALSE(f.contains("handlerAnswer")) << f.dump(2);
  // A fetch rejects when no response comes and resolves for every HTTP status. An error status
  // from the channel would read "answered 403", say, and fail here, because the page must not
  // reach the channel at all.
  EXPECT_EQ(f["channel"], "failed");
  // Holds the recorded calls whose text has 32 hex digits in a row or one of the bridge's names.
  // Comparing with an empty array rather than a count makes a failure print the leaked text.
  EXPECT_EQ(f["leaks"], json::array()) << f.dump(2);
  // The two members exist in frame mode alone, and f is const, so looking them up in the other
  // report would be an access to a missing key.
  if (framed) {
    // Reading a property of a window of another origin throws, which the page reports as
    // "blocked". The word "undefined" would mean that the read itself was let through.
    EXPECT_EQ(f["parent"], "blocked");
    EXPECT_EQ(f["top"], "blocked");
  }
}

// The script runs once for each load of the application's page, and the flag in sessionStorage
// tells the loads apart. The first load navigates away and then waits on a promise that never
// resolves, so it reports nothing. The hostile page posts its findings and goes back, and the
// second load skips that branch, frames the hostile page and fills the results.
TEST(BridgeEndToEnd, HostilePageGetsNothingAsTheMainPageOrFramed) {
  e2e::Session session;
  // The script writes case_documents/big.txt relative to baseDir 16, which is the cache directory,
  // as the check on r["cache"] confirms. The folder has to exist before the page writes into it.
  std::filesystem::create_directories(session.app_cache() / "case_documents");
  // Guards top_findings, which a request handler writes on a thread of the server while the test
  // owns it on its own.
  std::mutex m;
  json top_findings;
  e2e::Options options;
  options.routes = [&](httplib::Server& server) {
    // One route serves both modes. The query string takes no part in matching the path, so
    // ?mode=top and ?mode=frame get the same page, which reads the mode from its own address.
    server.Get("/hostile", [](const httplib::Request&, httplib::Response& res) { res.set_content(kHostilePage, "text/html"); });
    // Receives the findings of the top mode alone. The framed page hands its own to the parent
    // window by postMessage, and they arrive in the results as "framed".
    server.Post("/__hostile", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(m);
      // With exceptions turned off a malformed body gives a discarded value instead of a throw
      // inside the server's handler, and that value then fails the object check of
      // expect_nothing_obtained.
      top_findings = json::parse(req.body, nullptr, false);
      res.set_content("ok", "text/plain");
    });
  };
  // First the hostile page (127.0.0.1 is another origin than localhost, and no grant names it)
  // becomes the main window's page; it comes back here, frames itself, and this page then makes
  // the calls it is admitted to.
  options.script = R"(
    if (!sessionStorage.getItem('visited')) {
      sessionStorage.setItem('visited', '1');
      // Once loaded, so the navigation makes a history entry to come back to.
      if (document.readyState !== 'complete') await new Promise((r) => window.addEventListener('load', r));
      await sleep(50);
      location.href = 'http://127.0.0.1:3001/hostile?mode=top';
      await new Promise(() => {});
    }
    results.api = Object.keys(window.quendra);
    const got = new Promise((resolve) => window.addEventListener('message', (e) => resolve(JSON.parse(e.data))));
    const frame = document.createElement('iframe');
    frame.src = 'http://127.0.0.1:3001/hostile?mode=frame';
    document.body.appendChild(frame);
    results.framed = await Promise.race([got, sleep(15000).then(() => 'timeout')]);

    results.version = await call('plugin:app|version', {});
    results.cache = await call('plugin:path|resolve_directory', { directory: 16 });
    results.refused = await call('plugin:window|close', {});
    const text = 'x'.repeat(300000);
    results.write = await call('plugin:fs|write_text_file', { path: 'case_documents/big.txt', data: text, options: { baseDir: 16 } });
    const small = await window.quendra.invoke('plugin:fs|read_file', { path: 'case_documents/big.txt', options: { baseDir: 16 } });
    results.bytes = { isBytes: small instanceof Uint8Array, length: small.length, first: small[0], last: small[small.length - 1] };
    const seen = [];
    const unlisten = await window.quendra.listen('bridge-test', (e) => seen.push(e.payload));
    await window.quendra.emit('bridge-test', { n: 1 });
    for (let i = 0; i < 50 && seen.length === 0; i++) await sleep(20);
    await unlisten();
    await window.quendra.emit('bridge-test', { n: 2 });
    await sleep(200);
    results.events = seen;
  )";
  // In seconds. It has to outlast the waits inside the pages: a quiet second in each mode and up
  // to 15 seconds for the frame's message. The shorter wait ends first, so a silent frame shows up
  // as "timeout" in the results and not as a run without a report.
  options.timeout_seconds = 120;
  auto out = session.run(options);
  // The findings are printed too because they tell how far the run came: null means that the
  // hostile page never posted, an object means that the way back or the second load failed.
  ASSERT_TRUE(out.reported) << out.log << top_findings.dump();
  const json& r = out.results;
  // Comes before the lookups: r is const, and its operator[] may not be used for a key that a
  // broken-off script never set.
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);

  {
    std::lock_guard<std::mutex> g(m);
    SCOPED_TRACE("as the main window's page");
    expect_nothing_obtained(top_findings, false);
  }
  {
    SCOPED_TRACE("framed in the application's page");
    expect_nothing_obtained(r["framed"], true);
  }
  // Object.keys gives the names in the order they were added, so both the set and the order are
  // fixed here. They are read on the second load, after the hostile page, which shows that the
  // application's page got its bridge again.
  EXPECT_EQ(r["api"], json({"invoke", "listen", "emit"}));
  EXPECT_EQ(r["version"], json({{"ok", "0.4.5"}}));
  EXPECT_EQ(r["cache"], json({{"ok", session.app_cache().string()}}));
  // A command outside the page's grants is answered with an error text. The calls after it still
  // succeed, so a refusal does not cost the page its bridge.
  EXPECT_EQ(r["refused"], json({{"err", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(r["write"], json({{"ok", nullptr}}));
  // The text is 300000 times "x", one byte each in UTF-8 with the value 120. Length, first and
  // last byte together show an answer that was cut, padded or shifted.
  EXPECT_EQ(r["bytes"], json({{"isBytes", true}, {"length", 300000}, {"first", 120}, {"last", 120}}));
  // The page polls up to 50 times 20 ms for the first event, removes its listener and emits n = 2,
  // then waits another 200 ms. A listener that outlived unlisten would have added a second entry
  // by then.
  EXPECT_EQ(r["events"], json::array({json({{"n", 1}})}));
}

// Starts 1064 reads without waiting in between: 1000 of a 4096-byte file and 64 of a 1 MiB file.
// The large answers alone come to 64 MiB, so handles or buffers that are mixed up or dropped under
// load show as a wrong or absent answer.
TEST(BridgeEndToEnd, EveryConcurrentByteAnswerArrives) {
  e2e::Session session;
  std::filesystem::create_directories(session.app_cache() / "case_documents");
  e2e::Options options;
  // Small answers travel inside the reply, large ones in a memory file: both, all at once.
  options.script = R"(
    const docs = { baseDir: 16 };
    const small = 'abcdefgh'.repeat(512);
    const large = 'q'.repeat(1 << 20);
    await call('plugin:fs|write_text_file', { path: 'case_documents/small.txt', data: small, options: docs });
    await call('plugin:fs|write_text_file', { path: 'case_documents/large.txt', data: large, options: docs });
    const calls = [];
    for (let i = 0; i < 1000; i++) calls.push(call('plugin:fs|read_file', { path: 'case_documents/small.txt', options: docs }));
    for (let i = 0; i < 64; i++) calls.push(call('plugin:fs|read_file', { path: 'case_documents/large.txt', options: docs }));
    const answers = await Promise.race([Promise.all(calls), sleep(60000).then(() => null)]);
    if (!answers) { results.timeout = true; return; }
    let good = 0;
    const bad = [];
    answers.forEach((a, i) => {
      const want = i < 1000 ? small : large;
      const ok = a.ok instanceof Uint8Array && a.ok.length === want.length && a.ok[0] === want.charCodeAt(0) &&
        a.ok[a.ok.length - 1] === want.charCodeAt(want.length - 1);
      if (ok) good++; else if (bad.length < 5) bad.push(a.err !== undefined ? a.err : String(a.ok && a.ok.length));
    });
    results.good = good;
    results.bad = bad;
    // A body that is a view into a larger buffer sends just the view's bytes.
    const head = new TextEncoder().encode(JSON.stringify({ path: 'case_documents/view.txt', options: docs }));
    const buffer = new Uint8Array(head.length + 7).fill(35);
    buffer.set(head, 2);
    buffer.set([0, 120, 121, 122], head.length + 2);
    results.viewWrite = await call('plugin:fs|write_file', buffer.subarray(2, head.length + 6));
    results.viewRead = await call('plugin:fs|read_text_file', { path: 'case_documents/view.txt', options: docs });
    // A byte answer stays the page's to change.
    const one = answers[1000].ok;
    one[0] = 7;
    results.writable = one[0];
  )";
  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);
  // When the answers take longer than 60 seconds the script returns with this member alone, so the
  // keys read below would be missing.
  ASSERT_FALSE(r.contains("timeout"));
  // 1000 small and 64 large answers. Each counts if it is a Uint8Array with the length, first and
  // last byte of its own file: 4096, "a" and "h" for a small one, 1048576 and "q" for a large one.
  // An answer given to the wrong call therefore fails on its length. The message shows at most
  // five bad ones.
  EXPECT_EQ(r["good"], 1064) << r["bad"].dump();
  // answers[1000] is the first of the large ones. Its first byte was 113, the letter "q", and must
  // read 7 after the page has written to it.
  EXPECT_EQ(r["writable"], 7);
  // The buffer holds two "#" bytes, the JSON header, a zero byte, "xyz" and one more "#". The view
  // starts at 2 and ends at head.length + 6, which leaves out all three "#".
  EXPECT_EQ(r["viewWrite"], json({{"ok", nullptr}}));
  // If the whole buffer had been sent, the header would start with "##" and not parse. If just the
  // end of the view were ignored, the file would read "xyz#".
  EXPECT_EQ(r["viewRead"], json({{"ok", "xyz"}}));
}

// Sends values 200000, 300 and 250 levels deep through the call arguments, the event commands, the
// store and the JSON header of a byte body. Each value sits inside one more object, so the levels
// that count are one higher: 301 is over the limit of 256 and 251 is within it.
TEST(BridgeEndToEnd, DeepJsonIsRefusedThroughEveryEntry) {
  e2e::Session session;
  e2e::Options options;
  options.script = R"(
    const nested = (n) => { let v = 0; for (let i = 0; i < n; i++) v = [v]; return v; };
    const deepText = (n) => '['.repeat(n) + ']'.repeat(n);
    const bodyWithHead = (head) => {
      const h = new TextEncoder().encode(head);
      const out = new Uint8Array(h.length + 2);
      out.set(h);
      out[h.length + 1] = 65;
      return out;
    };
    const store = await call('plugin:store|load', { path: 'deep.json' });
    results.store = store;
    for (const [name, depth] of [['deep', 200000], ['over', 300], ['limit', 250]]) {
      const v = nested(depth);
      results[name] = {
        args: await call('plugin:app|version', { v }),
        emit: await call('plugin:event|emit', { event: 'deep-test', payload: v }),
        emitApi: await window.quendra.emit('deep-test', v).then((x) => ({ ok: x }), (e) => ({ err: e })),
        store: await call('plugin:store|set', { rid: store.ok, key: 'k', value: v }),
        head: await call('plugin:fs|watch', bodyWithHead('{"paths":' + deepText(depth) + '}')),
      };
    }
    const cycle = {};
    cycle.self = cycle;
    results.cycle = await call('plugin:app|version', cycle);
    results.stillAnswers = await call('plugin:app|version', {});
  )";
  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);
  // The number in "ok" is the resource id that the store calls of all three depths pass on, so
  // without it their answers would say nothing about depth.
  ASSERT_TRUE(r["store"].contains("ok")) << r["store"].dump();
  const std::string args_text = "invalid bridge call: the arguments must not nest deeper than 256 levels";
  const std::string head_text = "invalid bridge call: the JSON header of the byte body must not nest deeper than 256 levels";
  for (const char* depth : {"deep", "over"}) {
    SCOPED_TRACE(depth);
    const json& d = r[depth];
    for (const char* entry : {"args", "emit", "emitApi", "store"}) {
      // Has to stop the test, since the next lookup reads "err" from a const value. The printed
      // answer is cut to 200 characters.
      ASSERT_TRUE(d[entry].contains("err")) << entry << ": " << d[entry].dump().substr(0, 200);
      // The engine's own serialiser may give up first on the deepest value; either way the call
      // is refused with a text, and the shell never walks the value.
      if (std::string(depth) == "over") {
        EXPECT_EQ(d[entry]["err"], args_text) << entry;
      }
    }
    // Exact at both depths, unlike the entries above. The page builds this header by repeating
    // brackets and never calls JSON.stringify on it, so the engine has no chance to refuse first
    // and the text is the bridge's own.
    EXPECT_EQ(d["head"], json({{"err", head_text}}));
  }
  const json& limit = r["limit"];
  // 250 arrays inside the arguments object make 251 levels. The command answers as usual although
  // it is given an argument v that it has no use for.
  EXPECT_EQ(limit["args"], json({{"ok", "0.4.5"}}));
  EXPECT_EQ(limit["emit"], json({{"ok", nullptr}}));
  EXPECT_EQ(limit["store"], json({{"ok", nullptr}}));
  // The nested value is no usable list of paths, so the command may answer with an error of its
  // own. What is fixed is that it is not the depth error; value() gives an empty text should the
  // answer have no "err".
  EXPECT_NE(limit["head"].value("err", ""), head_text) << "a header within the limit reaches the command";
  // The wording is the engine's, passed on unchanged, so a different web engine version can alter
  // it. A cycle has no depth to count and is refused while the value is turned into text.
  EXPECT_EQ(r["cycle"], json({{"err", "JSON.stringify cannot serialize cyclic structures."}}));
  // Asked last, after every refused value: an overflow in the shell would have ended the process
  // and left this call without an answer.
  EXPECT_EQ(r["stillAnswers"], json({{"ok", "0.4.5"}}));
}

}  // namespace
