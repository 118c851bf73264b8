// The scope matcher: path globs, URL globs, and the application's scopes applied to real paths in a
// temporary home (links, "..", NUL bytes, hidden entries, case).

#include "framework/scope.h"

#include <gtest/gtest.h>

#include "tests/framework/plugins/files_fixture.h"

namespace {

using namespace files_test;
using framework::scope::Follow;
using framework::scope::PathGlob;

// Works upwards from plain text to real folders. The first tests feed literal strings to the path
// glob, the URL glob and the lexical normaliser. The later ones run on the fixture's temporary
// home, where grants carrying scope numbers are combined with the application's own entries and
// links are resolved before matching. Most cases sit beside a near twin that differs in one point,
// so a rule that turns too wide or too narrow fails on one of the two.
TEST(PathGlobTest, ComponentsStarsAndDepth) {
  struct Case {
    const char* rest;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/d/*", "/base/d/x", true},
      {"/d/*", "/base/d/x/y", false},       // "*" stays within one component
      {"/d/*", "/base/d", false},
      {"/d", "/base/d", true},              // bare entry: the folder itself
      {"/d", "/base/d/x", false},
      {"", "/base", true},
      {"/**/*", "/base/x", true},           // "**" matching no component
      {"/**/*", "/base/a/b/c/x", true},
      {"/**/*", "/base", false},
      {"/**/*", "/base/a/.git/x", false},   // "**" never crosses a hidden component
      {"/**/*", "/base/a/.x", false},       // nor does "*" match one
      {"/.*", "/base/.x", true},            // a pattern that spells the dot
      {"/a*z", "/base/abcz", true},
      {"/a*z", "/base/abc", false},
      {"/*.pdf", "/base/DOC.PDF", true},    // ASCII case ignored
      {"/d/*", "/BASE/D/x", true},          // also in the folder part
      {"/d/?", "/base/d/x", false},         // only "*" is special
      {"/d/*", "/basement/d/x", false},
  };
  for (const auto& c : cases) {
    // The folder and the rest of the pattern are passed apart, because stars count in the rest but
    // not in the folder.
    PathGlob g("/base", c.rest);
    EXPECT_EQ(g.matches(c.path), c.match) << c.rest << " vs " << c.path;
  }
  // The folder's own characters match literally.
  EXPECT_FALSE(PathGlob("/ba*", "/x").matches("/base/x"));
  // The star in the folder stands for itself, so this path matches while "/base/x" above does not.
  EXPECT_TRUE(PathGlob("/ba*", "/x").matches("/ba*/x"));
  // Many "**" against a deep path that fails at its end: every split of the components tried in
  // turn would take ages; the matcher takes each part once.
  std::string rest, deep = "/base";
  // Each round adds one "**" and one "*a". The 24 "*a" parts take one "aa" component each, and the
  // "**" parts share the other 376 of the 400.
  for (int i = 0; i < 24; ++i) rest += "/**/*a";
  for (int i = 0; i < 400; ++i) deep += "/aa";
  EXPECT_TRUE(PathGlob("/base", rest).matches(deep));
  // The last component is "aa", so the final "z" can't match however the rest is split. This is
  // the costly case, since no early success ends the search.
  EXPECT_FALSE(PathGlob("/base", rest + "/z").matches(deep));
}

TEST(UrlGlobTest, WholeTextCaseRespected) {
  using framework::scope::url_glob_matches;
  // Unlike in a path glob, "*" here runs across "/", "?" and "#".
  EXPECT_TRUE(url_glob_matches("https://*", "https://example.org/a/b?c#d"));
  EXPECT_TRUE(url_glob_matches("https://caselaw.test/*", "https://caselaw.test/decisao/1"));
  // The slash after the host in the pattern is what ends the host name. Without it the longer host
  // "caselaw.test.evil" would match too.
  EXPECT_FALSE(url_glob_matches("https://caselaw.test/*", "https://caselaw.test.evil/x"));
  EXPECT_FALSE(url_glob_matches("https://*", "HTTPS://example.org"));
  EXPECT_FALSE(url_glob_matches("https://*", "http://example.org"));
  // A star also matches no text at all.
  EXPECT_TRUE(url_glob_matches("mailto:*", "mailto:"));
  // The second star has to take "-x-" to reach the final "c". The next case has the same start but
  // ends in "d", so a match on the beginning alone is not enough.
  EXPECT_TRUE(url_glob_matches("a*b*c", "a-b-x-c"));
  EXPECT_FALSE(url_glob_matches("a*b*c", "a-b-x-d"));
}

TEST(NormalizeTest, LexicalFormAndRefusals) {
  using framework::scope::normalize;
  // "." is dropped, ".." takes "b" away with it, and the trailing slash goes, which leaves "/a/c".
  EXPECT_EQ(normalize("/a/./b/../c/")->native(), "/a/c");
  // ".." at the root stays at the root instead of failing.
  EXPECT_EQ(normalize("/../a")->native(), "/a");
  EXPECT_EQ(normalize("/")->native(), "/");
  EXPECT_FALSE(normalize("relative/x").ok());
  EXPECT_FALSE(normalize("").ok());
  // The length 4 is given because a string built from the bare literal would end at the NUL and
  // hold just "/a".
  auto nul = normalize(std::string("/a\0b", 4));
  ASSERT_FALSE(nul.ok());
  // The NUL is written out as a backslash and a zero, so the message shows the whole path and
  // isn't cut short where it is printed.
  EXPECT_EQ(nul.error(), "forbidden path: /a\\0b");
}

class ScopeTest : public FilesFixture {
 protected:
  // Builds one grant for each entry of scopes and keeps just the yes or no of the check. With an
  // empty list no grant is passed, so whatever is still admitted comes from the application's
  // global entries.
  bool fs_ok(const fs::path& p, std::vector<std::optional<std::uint64_t>> scopes) {
    std::vector<CommandGrant> grants;
    for (auto s : scopes) grants.push_back(grant(s));
    return framework::scope::check_fs_path(app_, grants, p).ok();
  }
};

TEST_F(ScopeTest, FileCommandsAdmitExactlyTheGlobalEntries) {
  const fs::path c = cache_, d = data_;
  struct Case {
    fs::path path;
    std::vector<std::optional<std::uint64_t>> scopes;
    bool admitted;
  };
  // Depth is the point of many pairs: "case_documents/sub" is admitted, but
  // "case_documents/sub/deeper" is one component too far for a single "*".
  const std::vector<Case> cases = {
      {c / "zavuzu/act.pdf", {std::nullopt, 4}, true},  // read_file
      {c / "zavuzu/sub/act.pdf", {std::nullopt, 4}, false},
      {c / "zavuzu/sub/act.pdf", {3}, false},
      {c / "case_documents/x.pdf", {3}, true},
      {c / "case_documents/sub", {std::nullopt, 3}, true},  // mkdir directly inside
      {c / "case_documents/sub/deeper", {std::nullopt, 3}, false},
      {c / "document_versions", {std::nullopt, 3}, true},  // mkdir of the folder itself
      {c / "document_versions/v1.docx", {3}, true},
      {c / "CASE_DOCUMENTS/X.PDF", {3}, true},  // ASCII case
      {c / "case_documents/.hidden", {3}, false},
      {c / ".secret", {}, false},
      {c, {}, true},
      {d / "email.sqlite", {}, true},
      {d / "sub/file", {}, false},
      {home_ / "Documents/x.pdf", {}, false},
      {"/etc/passwd", {}, false},
      {c / "case_documents/../../../../x", {3}, false},
      {c / "case_documents/sub/../x.pdf", {3}, true},  // normalised before matching
      {c / "case_documents/x.pdf", {99}, true},         // an unknown scope number adds nothing
      {"case_documents/x.pdf", {3}, false},             // relative
  };
  for (const auto& k : cases) EXPECT_EQ(fs_ok(k.path, k.scopes), k.admitted) << k.path;
}

TEST_F(ScopeTest, RefusalTextNamesThePath) {
  auto r = framework::scope::check_fs_path(app_, {grant(3)}, cache_ / "zavuzu/a/b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "forbidden path: " + (cache_ / "zavuzu/a/b").string());
}

TEST_F(ScopeTest, SymbolicLinksAreResolvedBeforeTheCheck) {
  const fs::path docs = cache_ / "case_documents";
  // This target exists and the one of "dangling" does not, so both an ordinary link and one with
  // nothing behind it are covered.
  write(root_ / "outside.txt", "secret");
  write(cache_ / "zavuzu/act.pdf", "act");
  fs::create_symlink(root_ / "outside.txt", docs / "escape");
  fs::create_symlink(root_ / "missing.txt", docs / "dangling");
  fs::create_symlink(cache_ / "zavuzu/act.pdf", docs / "inside");
  fs::create_symlink(root_, docs / "dirlink");

  // By its own name "escape" would pass as a direct child of case_documents, just as x.pdf does.
  // The refusal therefore comes from where the link leads.
  EXPECT_FALSE(fs_ok(docs / "escape", {3}));
  EXPECT_FALSE(fs_ok(docs / "dangling", {3}));  // a write would create the target outside
  EXPECT_FALSE(fs_ok(docs / "dirlink/outside.txt", {3}));
  auto inside = framework::scope::resolve_fs_path(app_, {grant(3)}, docs / "inside");
  ASSERT_TRUE(inside.ok()) << inside.error();
  // The answer is the target's real path, not the link's name, so a caller that opens it opens the
  // place that was checked.
  EXPECT_EQ(*inside, fs::canonical(cache_ / "zavuzu/act.pdf"));

  // Removing or renaming a link touches the link only: its parent is resolved, not the link.
  auto link_itself = framework::scope::resolve_fs_path(app_, {grant(3)}, docs / "escape", Follow::ExceptLast);
  ASSERT_TRUE(link_itself.ok()) << link_itself.error();
  // The expected path is put together from the canonical parent and the plain name, because
  // canonical on the whole path would follow the link to outside.txt.
  EXPECT_EQ(*link_itself, fs::canonical(docs) / "escape");
}

TEST_F(ScopeTest, ApplicationFolderBehindALinkStillMatches) {
  // A home whose cache folder is a link elsewhere: the entries follow the folder's real place.
  fs::path real_cache = root_ / "real-cache";
  fs::create_directories(real_cache / "tech.ostvik.quendra/case_documents");
  fs::create_symlink(real_cache, root_ / "linked-cache");
  // app_ exists already at this point, so the matches below also show that the cache folder is
  // looked up when a path is checked.
  setenv("XDG_CACHE_HOME", (root_ / "linked-cache").c_str(), 1);
  EXPECT_TRUE(fs_ok(root_ / "linked-cache/tech.ostvik.quendra/case_documents/x.pdf", {3}));
  EXPECT_FALSE(fs_ok(root_ / "linked-cache/tech.ostvik.quendra/case_documents/a/x.pdf", {3}));
}

TEST_F(ScopeTest, UserPickedPathIsAdmittedForTheProcess) {
  fs::path picked = root_ / "picked" / "report.pdf";
  // Just the parent folder is made. The picked file doesn't exist yet, as with a name chosen for a
  // new file.
  fs::create_directories(picked.parent_path());
  EXPECT_FALSE(fs_ok(picked, {}));
  // The call takes no app and no grant. The refusal on the line before shows that nothing else
  // admits this path.
  framework::scope::admit_user_picked(picked);
  EXPECT_TRUE(fs_ok(picked, {}));
  // The admission covers the one file, not its neighbours in the same folder.
  EXPECT_FALSE(fs_ok(root_ / "picked" / "other.pdf", {}));
}

TEST_F(ScopeTest, OpenPathScope) {
  fs::create_directories(home_ / "Documents/sub");
  const fs::path c = cache_;
  struct Case {
    fs::path path;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {home_ / "Documents/sub/file.pdf", true},
      {home_ / "notes.txt", true},
      {home_, false},
      {home_ / ".ssh/id_ed25519", false},
      {home_ / ".hidden/a/b", false},
      {c / "zavuzu/act.pdf", false},  // the cache lies below the hidden ".cache"
      {c / "case_documents/x.pdf", true},
      {c / "case_movement_attachments/a.png", true},
      {c / "document_versions", true},
      {c / "document_versions/a/b", false},
      {"/etc/passwd", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(framework::scope::check_open_path(app_, {grant(2)}, k.path).ok(), k.admitted) << k.path;
  }
  // The optional last argument names the program to open with, and it appears in the refusal.
  auto r = framework::scope::check_open_path(app_, {grant(2)}, "/etc/passwd", std::string("gedit"));
  EXPECT_EQ(r.error(), "Not allowed to open path /etc/passwd with gedit");
  // Without scope number 2 no path entry applies.
  EXPECT_FALSE(framework::scope::check_open_path(app_, {grant()}, home_ / "notes.txt").ok());
}

TEST_F(ScopeTest, OpenUrlSchemes) {
  struct Case {
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://example.org/x", true}, {"http://example.org", true},   {"mailto:a@b.pt", true},
      {"tel:+351210000000", true},     {"file:///etc/passwd", false},  {"javascript:alert(1)", false},
      {"ftp://example.org", false},    {"HTTPS://example.org", false}, {"", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(framework::scope::check_open_url(app_, {grant(), grant(1)}, k.url).ok(), k.admitted) << k.url;
  }
  EXPECT_EQ(framework::scope::check_open_url(app_, {grant()}, "file:///x", std::string("firefox")).error(),
            "Not allowed to open url file:///x with firefox");
}

TEST_F(ScopeTest, DenyEntriesWinAndUnknownVariablesAdmitNothing) {
  framework::AppContext ctx;
  ctx.configuration.identifier = "tech.ostvik.quendra";
  ctx.permissions = std::make_shared<framework::PermissionState>();
  // The tables are filled before ctx is moved into the app, because the app is then built with the
  // finished scopes.
  auto& t = ctx.permissions->tables;
  // Of these four entries the checks below need just the $APPCACHE one to admit a path. The others
  // must neither match nor spoil the list.
  t.global_scopes["fs"].allow = {Json{{"path", "$APPCACHE/*"}}, Json{{"path", "$NOSUCH/*"}},
                                 Json{{"path", "$RUNTIME/*"}}, Json{{"path", "no-variable/*"}}};
  t.global_scopes["fs"].deny = {Json{{"path", "$APPCACHE/blocked"}}};
  auto app = framework::make_headless_app(std::move(ctx));
  EXPECT_TRUE(framework::scope::check_fs_path(app, {}, cache_ / "open").ok());
  // "BLOCKED" is a direct child of the cache folder, so the allow entry covers it. Only the deny
  // entry can refuse it, which shows that deny ignores ASCII case as well.
  EXPECT_FALSE(framework::scope::check_fs_path(app, {}, cache_ / "BLOCKED").ok());
  EXPECT_FALSE(framework::scope::check_fs_path(app, {}, "/run/user/0/x").ok());
}

}  // namespace
