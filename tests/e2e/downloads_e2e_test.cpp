// Downloads the web engine would start by itself, in the real development build under Xvfb: only
// the admitted page in the main frame may start one, and then only through the save dialog, which
// the test answers through the build's dialog-answer file. Frames and foreign pages write nothing,
// and no download removes or replaces a file it did not create.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/fixture_file.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test_support::read_file;

/// Every regular file under `root` whose name is `name`.
std::vector<fs::path> find_named(const fs::path& root, const std::string& name) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == name) out.push_back(it->path());
  }
  return out;
}

/// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

/// Replaces every `from` in `s` with `to`.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

/// A session whose download folder is ~/Downloads, with the routes the pages download from and a
/// dialog-answer file.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    downloads_ = session_.home() / "Downloads";
    fs::create_directories(downloads_);
    std::ofstream(session_.home() / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    answers_ = session_.root() / "dialog-answers.txt";
    dialog_log_ = session_.root() / "dialog-log.txt";
    std::ofstream(answers_) << "";
  }

  /// Writes the dialog's answers, one line each: "save PATH", "replace PATH" or "cancel".
  void answer_dialogs(const std::vector<std::string>& lines) {
    std::ofstream out(answers_);
    for (const auto& l : lines) out << l << "\n";
  }

  /// The suggested names of the dialogs shown, in order.
  std::vector<std::string> dialogs_shown() const {
    std::vector<std::string> out;
    std::ifstream in(dialog_log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  e2e::Outcome run(std::string script) {
    replace_all(script, "HOME_DIR", json(session_.home().string()).dump());
    e2e::Options options;
    options.script = std::move(script);
    options.env["QUENDRA_TEST_SAVE_DIALOG_ANSWERS"] = answers_.string();
    options.env["QUENDRA_TEST_SAVE_DIALOG_LOG"] = dialog_log_.string();
    options.timeout_seconds = 120;
    options.routes = [log = dialog_log_](httplib::Server& server) {
      // How many save dialogs were shown so far.
      server.Get("/dialogs", [log](const httplib::Request&, httplib::Response& res) {
        const std::string text = read_file(log);
        res.set_content(std::to_string(std::count(text.begin(), text.end(), '\n')), "text/plain");
      });
      // An attachment: /attach?name=N&body=B.
      server.Get("/attach", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"" + req.get_param_value("name") + "\"");
        res.set_content(req.get_param_value("body"), "application/pdf");
      });
      // Content no web view shows, without a disposition.
      server.Get("/opaque", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_param_value("body"), "application/x-quendra-opaque");
      });
      // A download address that sends the browser on to the attachment, as signed links do.
      server.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect("/attach?name=" + req.get_param_value("name") + "&body=" + req.get_param_value("body"));
      });
      server.Get("/plain", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_param_value("body"), "text/plain");
      });
      // An attachment whose transfer breaks off after a part of its announced length.
      server.Get("/broken", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"" + req.get_param_value("name") + "\"");
        res.set_content_provider(1 << 20, "application/pdf", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset > 0) return false;
          const std::string part(4096, 'p');
          sink.write(part.data(), part.size());
          return true;
        });
      });
      // A frame that downloads with a link of its own: /link?name=N&body=B.
      server.Get("/link", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<!doctype html><a id=a download=\"" + req.get_param_value("name") + "\" href=\"/plain?body=" +
                            req.get_param_value("body") + "\">x</a><script>document.getElementById('a').click();</script>",
                        "text/html");
      });
      // Whether a file exists and what it holds, for the page to wait on: /exists?path=P, /content?path=P.
      server.Get("/exists", [](const httplib::Request& req, httplib::Response& res) {
        std::error_code ec;
        res.set_content(fs::exists(req.get_param_value("path"), ec) ? "yes" : "no", "text/plain");
      });
      server.Get("/content", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(read_file(req.get_param_value("path")), "text/plain");
      });
      // A foreign page in the main frame that tries every way to download, then reports.
      server.Get("/foreign", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"(<!doctype html><body><script>
          (async () => {
            const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
            const frame = document.createElement('iframe');
            frame.src = '/attach?name=foreign-frame.pdf&body=frame';
            document.body.appendChild(frame);
            const a = document.createElement('a');
            a.download = 'foreign-link.txt';
            a.href = '/plain?body=link';
            document.body.appendChild(a);
            a.click();
            const b = document.createElement('a');
            b.download = 'foreign-blob.txt';
            b.href = URL.createObjectURL(new Blob(['blob']));
            document.body.appendChild(b);
            b.click();
            location.href = '/attach?name=foreign-main.pdf&body=main';
            await sleep(3000);
            await fetch('http://127.0.0.1:3001/__report', { method: 'POST', body: JSON.stringify({ foreign: true }) });
          })();
        </script></body>)", "text/html");
      });
    };
    return session_.run(options);
  }

  e2e::Session session_;
  fs::path downloads_, answers_, dialog_log_;
};

// The page's helpers: wait until a file exists (or the bound passes), and start a download with a link.
constexpr const char* kHelpers = R"(
    const home = HOME_DIR;
    const exists = async (path) => (await (await fetch('/exists?path=' + encodeURIComponent(path))).text()) === 'yes';
    const waitFor = async (path, ms) => {
      for (let t = 0; t < ms; t += 100) { if (await exists(path)) return true; await sleep(100); }
      return false;
    };
    const link = (name, href) => {
      const a = document.createElement('a');
      a.download = name;
      a.href = href;
      document.body.appendChild(a);
      a.click();
    };
)";

TEST_F(Downloads, FramesOfTheAdmittedPageWriteNothingAndDeleteNothing) {
  // A file the frames' downloads are named after: the engine's own failure path would delete it.
  std::ofstream(downloads_ / "victim.pdf") << "the user's own file";
  std::ofstream(session_.home() / "victim.pdf") << "the user's own file";
  auto out = run(std::string(kHelpers) + R"(
    const frame = (src) => { const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); };
    // Another origin (127.0.0.1 is not localhost), and the page's own origin: frames either way.
    frame('http://127.0.0.1:3001/attach?name=victim.pdf&body=planted');
    frame('http://127.0.0.1:3001/attach?name=planted-by-frame.txt&body=planted');
    frame('/attach?name=same-origin-frame.txt&body=planted');
    frame('http://127.0.0.1:3001/opaque?body=planted');
    frame('http://127.0.0.1:3001/link?name=frame-link.txt&body=planted');
    // Markup only, as in a message body shown in the page: a frame in a frame.
    const f = document.createElement('iframe');
    f.srcdoc = '<p>Segue em anexo.</p><iframe src="http://127.0.0.1:3001/attach?name=nested-frame.txt&body=planted"></iframe>';
    document.body.appendChild(f);
    await sleep(4000);
    results.done = true;
  )");
  ASSERT_TRUE(out.reported) << out.log;
  ASSERT_FALSE(out.results.contains("__exception")) << out.results.dump(2);
  EXPECT_EQ(read_file(downloads_ / "victim.pdf"), "the user's own file");
  EXPECT_EQ(read_file(session_.home() / "victim.pdf"), "the user's own file");
  for (const char* name : {"planted-by-frame.txt", "same-origin-frame.txt", "frame-link.txt", "nested-frame.txt",
                           "opaque", "plain"}) {
    EXPECT_TRUE(find_named(session_.root(), name).empty()) << name << " was written";
  }
  EXPECT_EQ(names_in(downloads_), std::vector<std::string>{"victim.pdf"});
  EXPECT_TRUE(dialogs_shown().empty()) << "a frame's download reached the save dialog";
}

TEST_F(Downloads, AForeignPageInTheWindowCannotDownload) {
  std::ofstream(downloads_ / "foreign-main.pdf") << "the user's own file";
  auto out = run(R"(
    location.href = 'http://127.0.0.1:3001/foreign';
    await sleep(60000);
  )");
  ASSERT_TRUE(out.reported) << out.log;
  EXPECT_EQ(out.results, json({{"foreign", true}})) << out.results.dump(2);
  EXPECT_EQ(read_file(downloads_ / "foreign-main.pdf"), "the user's own file");
  for (const char* name : {"foreign-frame.pdf", "foreign-link.txt", "foreign-blob.txt"}) {
    EXPECT_TRUE(find_named(session_.root(), name).empty()) << name << " was written";
  }
  EXPECT_TRUE(dialogs_shown().empty()) << "a foreign page's download reached the save dialog";
}

TEST_F(Downloads, TheAdmittedPageDownloadsOnlyWhereTheUserChoseInTheDialog) {
  const fs::path chosen = session_.home() / "chosen";
  fs::create_directories(chosen);
  std::ofstream(chosen / "kept.txt") << "kept";
  std::ofstream(chosen / "replaced.txt") << "old";
  std::ofstream(chosen / "survives-a-break.pdf") << "the user's own file";
  std::ofstream(downloads_ / "parecer.pdf") << "the user's own file";
  answer_dialogs({
      "save " + (chosen / "parecer-final.pdf").string(),
      "save " + (chosen / "redirected.pdf").string(),
      "cancel",
      "save " + (chosen / "kept.txt").string(),  // declines the question whether to replace it
      "replace " + (chosen / "replaced.txt").string(),
      "save " + (chosen / "opaque.bin").string(),
      "replace " + (chosen / "survives-a-break.pdf").string(),
  });
  auto out = run(std::string(kHelpers) + R"(
    const chosen = home + '/chosen';
    // Waits for the n-th dialog to be shown, then gives its answer time to be given; one dialog at a
    // time, so that each takes its own answer.
    const dialog = async (n) => {
      for (let t = 0; t < 300 && Number(await (await fetch('/dialogs')).text()) < n; t++) await sleep(100);
      await sleep(1000);
    };
    // A main-frame navigation being decided stops the page's fetches with it: let it be decided first.
    const navigate = async (href) => { location.href = href; await sleep(1500); };
    // An attachment in the main frame: the page stays, the file lands where the user chose.
    await navigate('/attach?name=parecer.pdf&body=' + encodeURIComponent('%PDF-1.4 parecer'));
    await dialog(1);
    results.attachment = await waitFor(chosen + '/parecer-final.pdf', 15000);
    // Sent on to an attachment by a redirect.
    await navigate('/redirect?name=redirected.pdf&body=redirected');
    await dialog(2);
    results.redirected = await waitFor(chosen + '/redirected.pdf', 15000);
    // The user cancels: nothing is written anywhere.
    link('nota.txt', '/plain?body=nota');
    await dialog(3);
    // The user picks an existing file and declines to replace it.
    link('blob.txt', URL.createObjectURL(new Blob(['from a blob'])));
    await dialog(4);
    // The user confirms replacing an existing file.
    link('data.txt', 'data:text/plain,new%20text');
    await dialog(5);
    for (let t = 0; t < 150; t++) {
      if ((await (await fetch('/content?path=' + encodeURIComponent(chosen + '/replaced.txt'))).text()) === 'new text') break;
      await sleep(100);
    }
    // Content the window cannot show becomes a download too.
    await navigate('/opaque?body=opaque');
    await dialog(6);
    results.opaque = await waitFor(chosen + '/opaque.bin', 15000);
    // A transfer that breaks off leaves the file the user chose to replace as it was.
    await navigate('/broken?name=broken.pdf');
    await dialog(7);
    await sleep(2000);
    results.stillHere = location.pathname;
    // A place picked in this dialog is not admitted to the file commands.
    results.readChosen = await call('plugin:fs|read_text_file', { path: chosen + '/parecer-final.pdf' });
  )");
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);
  EXPECT_EQ(dialogs_shown(), (std::vector<std::string>{"parecer.pdf", "redirected.pdf", "nota.txt", "blob.txt",
                                                       "data.txt", "opaque", "broken.pdf"}))
      << out.log;
  EXPECT_EQ(r["attachment"], true);
  EXPECT_EQ(read_file(chosen / "parecer-final.pdf"), "%PDF-1.4 parecer");
  EXPECT_EQ(read_file(downloads_ / "parecer.pdf"), "the user's own file");
  EXPECT_EQ(r["redirected"], true);
  EXPECT_EQ(read_file(chosen / "redirected.pdf"), "redirected");
  EXPECT_TRUE(find_named(session_.root(), "nota.txt").empty());
  EXPECT_EQ(read_file(chosen / "kept.txt"), "kept");
  EXPECT_TRUE(find_named(session_.root(), "blob.txt").empty());
  EXPECT_EQ(read_file(chosen / "replaced.txt"), "new text");
  EXPECT_EQ(r["opaque"], true);
  EXPECT_EQ(read_file(chosen / "opaque.bin"), "opaque");
  EXPECT_EQ(read_file(chosen / "survives-a-break.pdf"), "the user's own file");
  EXPECT_EQ(r["stillHere"], "/");
  ASSERT_TRUE(r["readChosen"].contains("err")) << r["readChosen"].dump();
  EXPECT_NE(r["readChosen"]["err"].get<std::string>().find("forbidden path"), std::string::npos);
  // Nothing of ours is left beside the files.
  EXPECT_EQ(names_in(chosen), (std::vector<std::string>{"kept.txt", "opaque.bin", "parecer-final.pdf",
                                                        "redirected.pdf", "replaced.txt", "survives-a-break.pdf"}));
  EXPECT_EQ(names_in(downloads_), std::vector<std::string>{"parecer.pdf"});
  if (HasFailure()) std::cerr << out.log;
}

}  // namespace
