/*
 * Tests how a command call is admitted or refused from permission tables. A table maps a command
 * key to grants, and a grant holds window or webview label patterns, an origin and an optional
 * scope number. `check_permission` gives back the grants that admit the call, in list order, or
 * nothing when the call is refused. The helpers build grants and origins in one line, and
 * `fixture` makes fresh tables for each caller, which a test may then change, for example by
 * denying a key.
 */
#include "framework/permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using framework::CallOrigin;
using framework::CommandGrant;
using framework::LabelPattern;
using framework::PermissionTables;
using framework::UrlPattern;

// Takes only patterns that compile, since the result is dereferenced directly.
LabelPattern label(const char* text) { return *LabelPattern::compile(text); }

CommandGrant local_grant(std::vector<const char*> windows, std::optional<std::uint64_t> scope = std::nullopt) {
  CommandGrant g;
  for (const char* w : windows) g.windows.push_back(label(w));
  g.origin.local = true;
  g.scope = scope;
  return g;
}

// Starts from a local grant to share the window and scope set-up, then clears the local flag so
// that the grant is for the URL pattern alone. The URL pattern has to compile, as with `label`.
CommandGrant remote_grant(const char* url, std::vector<const char*> windows,
                          std::optional<std::uint64_t> scope = std::nullopt) {
  CommandGrant g = local_grant(std::move(windows), scope);
  g.origin.local = false;
  g.origin.remote = *UrlPattern::compile(url);
  return g;
}

// This URL also fits a remote grant for `read_file` in `fixture`. The refusal of that command for
// local content therefore rests on the local flag, not on the URL.
CallOrigin local() { return CallOrigin{true, "https://app.example.pt/cases"}; }
CallOrigin remote(const char* url) { return CallOrigin{false, url}; }

TEST(LabelPattern, GlobsWithStarAndQuestionMark) {
  struct Case {
    const char* pattern;
    const char* label;
    bool expected;
  };
  // Matching covers the whole label and is case-sensitive. `*` may stand for no characters at all,
  // while `?` takes exactly one, so "m?in" fits "main" but not "min". For "a*b*c" the label
  // "aXcYb" fails because no `c` follows the `b`. Brackets are plain characters, not a set.
  const Case cases[] = {
      {"main", "main", true},     {"main", "Main", false},      {"main", "main2", false},
      {"main", "mai", false},     {"main", "", false},          {"", "", true},
      {"*", "", true},            {"*", "anything", true},      {"main-*", "main-1", true},
      {"main-*", "main", false},  {"m?in", "main", true},       {"m?in", "min", false},
      {"*-view-*", "a-view-b", true}, {"*-view-*", "a-vie-b", false}, {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXcYb", false},  {"[main]", "[main]", true},   {"[main]", "m", false},
  };
  for (const Case& c : cases) {
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text(), c.pattern);
    EXPECT_EQ(p->matches(c.label), c.expected) << c.pattern << " vs " << c.label;
  }
}

/// One command with a local grant, a remote grant with scope 2, and a grant for another window.
PermissionTables fixture() {
  PermissionTables t;
  t.allowed["cmd"] = {local_grant({"main"}), remote_grant("http://localhost:3001/*", {"main"}, 2),
                      local_grant({"other"}, 9)};
  // Two grants fit the same page, one without a scope and one with scope 4, so that a test can see
  // both come back in this order.
  t.allowed["plugin:fs|read_file"] = {remote_grant("https://app.example.pt", {"main"}),
                                      remote_grant("https://app.example.pt/*", {"main"}, 4)};
  return t;
}

TEST(CheckPermission, KeepsExactlyTheAdmittingGrantsInListOrder) {
  const PermissionTables t = fixture();
  struct Case {
    const char* key;
    const char* window;
    CallOrigin origin;
    std::vector<std::optional<std::uint64_t>> scopes;  // of the admitting grants; empty: refused
  };
  // For `read_file` from the page `/x` both grants apply, because the pattern without a path fits
  // that page too. The expected scopes are therefore none, then 4.
  const std::vector<Case> cases = {
      {"cmd", "main", local(), {std::nullopt}},
      {"cmd", "other", local(), {9}},
      {"cmd", "main", remote("http://localhost:3001/page?x#y"), {2}},
      {"cmd", "main", remote("http://localhost:3002/page"), {}},
      {"cmd", "other", remote("http://localhost:3001/page"), {}},   // the remote grant is for "main" only
      {"cmd", "Main", local(), {}},
      {"cmd", "main2", local(), {}},
      {"cmd", "", local(), {}},
      {"CMD", "main", local(), {}},                                  // keys are case-sensitive
      {"cmd ", "main", local(), {}},
      {"plugin:fs|read_file", "main", remote("https://app.example.pt/x"), {std::nullopt, 4}},
      {"plugin:fs|read_file", "main", local(), {}},                  // remote grants never admit local content
      {"plugin:fs|read_file", "main", remote("http://app.example.pt/x"), {}},
      {"plugin:fs|write_file", "main", local(), {}},                 // no entry
      {"missing", "main", local(), {}},
  };
  for (const Case& c : cases) {
    // The webview label is a dummy: the grants in `fixture` name windows only.
    const auto grants = framework::check_permission(t, c.key, c.window, "ignored", c.origin);
    SCOPED_TRACE(std::string(c.key) + " from " + c.window + " at " + (c.origin.local ? "local" : c.origin.url));
    if (c.scopes.empty()) {
      EXPECT_FALSE(grants);
      continue;
    }
    ASSERT_TRUE(grants);
    ASSERT_EQ(grants->size(), c.scopes.size());
    // The scope numbers identify the grants, since no two grants under one key in `fixture` share
    // one. The sizes were compared first, so the index stays in range.
    for (std::size_t i = 0; i < c.scopes.size(); ++i) EXPECT_EQ((*grants)[i].scope, c.scopes[i]);
  }
}

TEST(CheckPermission, WebviewPatternsAdmitByTheWebviewLabel) {
  PermissionTables t;
  // No window pattern is set, so the webview label has to admit the call by itself. The second
  // check puts the fitting label on the window instead and is refused.
  CommandGrant g;
  g.webviews.push_back(label("panel-*"));
  g.origin.local = true;
  t.allowed["cmd"] = {g};
  EXPECT_TRUE(framework::check_permission(t, "cmd", "anything", "panel-1", local()));
  EXPECT_FALSE(framework::check_permission(t, "cmd", "panel-1", "main", local()));
}

TEST(CheckPermission, DeniedKeysAreRefusedWhateverTheirAllowGrants) {
  PermissionTables t = fixture();
  // The denied grant names a window that takes no part in the call, yet the key is refused for
  // `main`: the presence of the key decides, not its window patterns.
  t.denied["cmd"] = {local_grant({"nobody"})};
  EXPECT_FALSE(framework::check_permission(t, "cmd", "main", "main", local()));
  EXPECT_TRUE(framework::check_permission(t, "plugin:fs|read_file", "main", "main", remote("https://app.example.pt/")));
}

TEST(CheckPermission, WithoutAnAppManifestOnlyApplicationCommandsPassUngranted) {
  PermissionTables t = fixture();
  t.app_manifest_present = false;
  const auto app = framework::check_permission(t, "unlisted_command", "main", "main", local());
  ASSERT_TRUE(app);
  // An empty list is still an admission. The call passes without grants, which callers have to
  // tell apart from the missing result of a refusal.
  EXPECT_TRUE(app->empty());
  // This key has no entry either, but a plug-in command gets no such pass.
  EXPECT_FALSE(framework::check_permission(t, "plugin:fs|write_file", "main", "main", local()));
  // A listed command is still checked against its grants.
  EXPECT_FALSE(framework::check_permission(t, "cmd", "main", "main", remote("http://evil.test/")));
  // With a manifest the same unlisted command is refused.
  t.app_manifest_present = true;
  EXPECT_FALSE(framework::check_permission(t, "unlisted_command", "main", "main", local()));
}

TEST(CheckPermission, RefusalText) {
  EXPECT_EQ(framework::not_allowed_text("zavuzu_sync"), "Command zavuzu_sync not allowed by ACL");
  EXPECT_EQ(framework::not_allowed_text("plugin:dialog|message"), "Command plugin:dialog|message not allowed by ACL");
}

}  // namespace
