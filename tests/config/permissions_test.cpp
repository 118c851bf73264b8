#include "config/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "framework/origin.h"
#include "platform/url/url.h"

namespace {

using framework::CommandGrant;
using framework::Json;
using framework::PermissionTables;

constexpr const char* kHost = "app.example.pt";
constexpr const char* kCaseLaw = "caselaw.example.pt";

using config::Build;
constexpr Build kBuilds[] = {Build::release, Build::development};

const char* name(Build build) { return build == Build::release ? "release" : "development"; }

/// The state of each build, built once for all tests of this file (it never changes).
const framework::PermissionState& state(Build build = Build::development) {
  static const auto make = [](Build b) {
    auto built = config::build_permission_state(kHost, kCaseLaw, b);
    if (!built) ADD_FAILURE() << built.error();
    return built ? *built : std::make_shared<framework::PermissionState>();
  };
  static const std::shared_ptr<framework::PermissionState> release = make(Build::release);
  static const std::shared_ptr<framework::PermissionState> development = make(Build::development);
  return build == Build::release ? *release : *development;
}
const PermissionTables& tables(Build build = Build::development) { return state(build).tables; }

/// The remote patterns of the `main-window` capability, in order: the development server's origin
/// exists only in a development build.
std::vector<std::string> main_window_remotes(Build build) {
  std::vector<std::string> r = {"https://app.example.pt", "https://app.example.pt/*"};
  if (build == Build::development) {
    r.push_back("http://localhost:3001");
    r.push_back("http://localhost:3001/*");
  }
  return r;
}

// Lets a test write the expected strings as a plain braced list. Vectors compare in order, so each
// list must follow the order of the catalogue or table it is compared with.
std::vector<std::string> paths(std::initializer_list<const char*> values) { return {values.begin(), values.end()}; }

/// The texts of scope values ("path" or "url" members), in order.
std::vector<std::string> texts(const std::vector<Json>& values) {
  std::vector<std::string> out;
  for (const Json& v : values) {
    EXPECT_EQ(v.size(), 1u) << v.dump();
    out.push_back(v.begin().value().get<std::string>());
  }
  return out;
}

// ---------------------------------------------------------------- catalogues

TEST(Catalogues, TwentyByNameEachButTheManifestWithADefaultSet) {
  std::vector<std::string> names;
  for (const auto& [name, catalogue] : state().catalogues) {
    names.push_back(name);
    if (name == config::kAppCatalogue) {
      EXPECT_FALSE(catalogue.default_set);
    } else {
      ASSERT_TRUE(catalogue.default_set) << name;
      EXPECT_EQ(catalogue.default_set->identifier, "default");
    }
  }
  // The names are expected in sorted order, in which the underscore comes before the lower-case
  // letters.
  EXPECT_EQ(names, (std::vector<std::string>{"__app__", "core", "core:app", "core:event", "core:image", "core:menu",
                                             "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                             "dialog", "fs", "log", "opener", "os", "process", "store", "updater",
                                             "upload"}));
}

TEST(Catalogues, AppManifestHasOneAllowAndOneDenyPerCommandAndTwoSets) {
  const framework::Catalogue& m = state().catalogues.at(std::string(config::kAppCatalogue));
  // Thirty commands with an allow and a deny permission each.
  EXPECT_EQ(m.permissions.size(), 60u);
  EXPECT_EQ(m.sets.size(), 2u);
  EXPECT_FALSE(m.global_scope_schema);
  std::set<std::string> allowed_commands;
  for (const auto& [id, p] : m.permissions) {
    // The identifier is stored twice, as the map key and inside the permission, and both must
    // agree.
    EXPECT_EQ(id, p.identifier);
    EXPECT_FALSE(p.scope_allow);
    EXPECT_FALSE(p.scope_deny);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    if (id.rfind("allow-", 0) == 0) {
      ASSERT_EQ(p.commands_allow.size(), 1u) << id;
      EXPECT_TRUE(p.commands_deny.empty()) << id;
      // kebab turns the underscores of a command into hyphens: email_sync belongs to
      // allow-email-sync. Permissions go by the hyphenated name, while grants and calls use the
      // command's own.
      EXPECT_EQ("allow-" + config::kebab(p.commands_allow[0]), id);
      // Dropping the six characters of "allow-" leaves the part shared with the partner:
      // allow-email-sync asks for deny-email-sync.
      EXPECT_TRUE(m.permissions.count("deny-" + id.substr(6))) << id;
      allowed_commands.insert(p.commands_allow[0]);
    } else {
      ASSERT_EQ(id.rfind("deny-", 0), 0u) << id;
      ASSERT_EQ(p.commands_deny.size(), 1u) << id;
      EXPECT_TRUE(p.commands_allow.empty()) << id;
      EXPECT_EQ("deny-" + config::kebab(p.commands_deny[0]), id);
    }
  }
  // Thirty distinct commands, each with its allow and its deny, use up all sixty permissions, so
  // no deny permission is left without a partner.
  EXPECT_EQ(allowed_commands.size(), 30u);
  // Exact lookups: a permission is not a set and the reverse; similar names stay apart.
  EXPECT_TRUE(m.permissions.count("allow-set-file-readonly"));
  EXPECT_FALSE(m.sets.count("allow-set-file-readonly"));
  EXPECT_TRUE(m.sets.count("allow-zavuzu"));
  EXPECT_FALSE(m.permissions.count("allow-zavuzu"));
  EXPECT_EQ(m.permissions.at("allow-email-sync").commands_allow, std::vector<std::string>{"email_sync"});
  EXPECT_EQ(m.permissions.at("allow-email-sync-due").commands_allow, std::vector<std::string>{"email_sync_due"});

  const auto& zavuzu = m.sets.at("allow-zavuzu");
  const auto& email = m.sets.at("allow-email");
  EXPECT_EQ(zavuzu.description, "");
  EXPECT_EQ(email.description, "");
  EXPECT_EQ(zavuzu.members,
            paths({"allow-zavuzu-save-credentials", "allow-zavuzu-clear-credentials", "allow-zavuzu-get-status",
                   "allow-zavuzu-save-preferences", "allow-zavuzu-test-connection", "allow-zavuzu-sync",
                   "allow-zavuzu-import-active-processes"}));
  // With the 7 members above and set_file_readonly, which stands alone, these 22 account for all
  // 30 commands.
  ASSERT_EQ(email.members.size(), 22u);
  EXPECT_EQ(email.members.front(), "allow-email-list-accounts");
  EXPECT_EQ(email.members.back(), "allow-email-test-mailbox");
  // Every allow permission but set_file_readonly's is in exactly one set; no set holds a deny.
  std::multiset<std::string> members(zavuzu.members.begin(), zavuzu.members.end());
  members.insert(email.members.begin(), email.members.end());
  for (const auto& [id, p] : m.permissions) {
    if (id.rfind("deny-", 0) == 0) {
      EXPECT_EQ(members.count(id), 0u) << id;
    } else if (id != "allow-set-file-readonly") {
      EXPECT_EQ(members.count(id), 1u) << id;
    }
  }
  EXPECT_EQ(members.count("allow-set-file-readonly"), 0u);
}

TEST(Catalogues, CoreCataloguesPairEveryCommandAndCoreDefaultNamesTheNineSets) {
  // This catalogue has no permission of its own. Its default set only refers to the default sets
  // of other catalogues, the text before the last colon being the catalogue's name:
  // core:path:default is "default" in core:path.
  const auto& core = state().catalogues.at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_TRUE(core.sets.empty());
  EXPECT_EQ(core.default_set->members,
            paths({"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                   "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                   "core:tray:default"}));
  // Commands per core plug-in: granted by its default set, and refused (in no set).
  const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      {"core:app", {8, 7}},  {"core:event", {4, 0}},     {"core:image", {5, 0}},
      {"core:menu", {22, 0}}, {"core:path", {8, 0}},     {"core:resources", {1, 0}},
      {"core:tray", {12, 0}}, {"core:webview", {4, 14}}, {"core:window", {28, 50}},
  };
  for (const auto& [name, counts] : expected) {
    const auto& c = state().catalogues.at(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(c.default_set->members.size(), counts.first);
    // Granted and refused commands alike have an allow and a deny permission. For core:app that is
    // 2 * (8 + 7) = 30, of which the default set names 8.
    EXPECT_EQ(c.permissions.size(), 2 * (counts.first + counts.second));
    EXPECT_TRUE(c.sets.empty());
    for (const auto& [id, p] : c.permissions) {
      // A sum of 1 means one command on one side, so no permission both allows and denies, and
      // none is empty.
      EXPECT_EQ(p.commands_allow.size() + p.commands_deny.size(), 1u) << id;
      EXPECT_FALSE(p.scope_allow || p.scope_deny) << id;
    }
    for (const auto& member : c.default_set->members) EXPECT_EQ(member.rfind("allow-", 0), 0u) << member;
  }
  // Refused core commands still have their allow permission.
  EXPECT_TRUE(state().catalogues.at("core:window").permissions.count("allow-set-title"));
  EXPECT_TRUE(state().catalogues.at("core:webview").permissions.count("allow-print"));
  EXPECT_TRUE(state().catalogues.at("core:app").permissions.count("allow-app-hide"));
}

TEST(Catalogues, PluginCataloguesCarryTheScopedAndGroupingPermissions) {
  const auto& fs = state().catalogues.at("fs").permissions;
  EXPECT_EQ(fs.at("write-all").commands_allow,
            paths({"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
                   "write_text_file"}));
  for (const char* id : {"allow-read-file", "allow-exists", "allow-watch", "allow-stat", "allow-unwatch", "deny-open"})
    EXPECT_TRUE(fs.count(id)) << id;
  // A permission without commands grants no key. Resolution adds the entries of such a permission
  // to the plug-in's global scope instead, as the small catalogues further down show.
  EXPECT_TRUE(fs.at("scope").commands_allow.empty());
  EXPECT_EQ(texts(*fs.at("scope-app").scope_allow),
            paths({"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                   "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}));
  const auto& opener = state().catalogues.at("opener");
  EXPECT_TRUE(opener.permissions.count("allow-open-url"));
  EXPECT_TRUE(opener.permissions.count("allow-open-path"));
  EXPECT_EQ(texts(*opener.permissions.at("allow-default-urls").scope_allow),
            paths({"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_EQ(state().catalogues.at("log").permissions.at("allow-log").commands_allow, paths({"log"}));
  EXPECT_FALSE(state().catalogues.at("os").default_set->members.empty());
  // The default set leaves the host name out, in line with plugin:os|hostname being among the keys
  // without a row.
  for (const auto& m : state().catalogues.at("os").default_set->members) EXPECT_NE(m, "allow-hostname");
}

// ---------------------------------------------------------------- resolved tables

/// One group of grants as the tables describe them: those of `main-window` (local content, then one
/// per remote pattern) or the one of `local-updater`.
struct Group {
  bool main_window;
  // The number every grant of the group carries, a key into command_scopes; empty when the group
  // is unscoped.
  std::optional<std::uint64_t> scope;
};
const Group five{true, std::nullopt};
Group five_scoped(std::uint64_t n) { return {true, n}; }
const Group one_local{false, std::nullopt};

/// Expects the grants of a key to be exactly these groups, in order, in both builds.
void expect_groups(const std::string& key, const std::vector<Group>& groups) {
  for (const Build build : kBuilds) {
    SCOPED_TRACE(key + " (" + name(build) + ")");
    const auto found = tables(build).allowed.find(key);
    ASSERT_NE(found, tables(build).allowed.end());
    const std::vector<CommandGrant>& grants = found->second;
    const std::vector<std::string> remotes = main_window_remotes(build);
    std::size_t i = 0;
    for (const Group& g : groups) {
      const std::size_t n = g.main_window ? 1 + remotes.size() : 1;
      ASSERT_LE(i + n, grants.size());
      for (std::size_t j = 0; j < n; ++j, ++i) {
        const CommandGrant& grant = grants[i];
        EXPECT_EQ(grant.scope, g.scope);
        ASSERT_EQ(grant.windows.size(), 1u);
        EXPECT_EQ(grant.windows[0].text(), "main");
        EXPECT_TRUE(grant.webviews.empty());
        if (j == 0) {
          EXPECT_TRUE(grant.origin.local);
          EXPECT_FALSE(grant.origin.remote);
        } else {
          EXPECT_FALSE(grant.origin.local);
          ASSERT_TRUE(grant.origin.remote);
          EXPECT_EQ(grant.origin.remote->text(), remotes[j - 1]);
        }
      }
    }
    EXPECT_EQ(i, grants.size());
  }
}

TEST(Tables, PluginRowsHoldTheirGrantGroupsInOrder) {
  // A key reads "plugin:", the plug-in, a bar and the command. Where a command is granted both
  // ways, the unscoped group comes before the scoped one. One number can cover several commands:
  // scope 3 stands on exactly the ten commands that write-all lists, while scopes 1, 2 and 4 to 7
  // stand on one command each.
  const std::vector<std::pair<std::string, std::vector<Group>>> rows = {
      {"plugin:dialog|save", {five}},
      {"plugin:fs|copy_file", {five_scoped(3)}},
      {"plugin:fs|create", {five_scoped(3)}},
      {"plugin:fs|exists", {five, five_scoped(5)}},
      {"plugin:fs|ftruncate", {five_scoped(3)}},
      {"plugin:fs|mkdir", {five, five_scoped(3)}},
      {"plugin:fs|read_dir", {five}},
      {"plugin:fs|read_file", {five, five_scoped(4)}},
      {"plugin:fs|read_text_file", {five}},
      {"plugin:fs|read_text_file_lines", {five}},
      {"plugin:fs|read_text_file_lines_next", {five}},
      {"plugin:fs|remove", {five_scoped(3)}},
      {"plugin:fs|rename", {five_scoped(3)}},
      {"plugin:fs|stat", {five_scoped(7)}},
      {"plugin:fs|truncate", {five_scoped(3)}},
      {"plugin:fs|watch", {five_scoped(6)}},
      {"plugin:fs|write", {five_scoped(3)}},
      {"plugin:fs|write_file", {five_scoped(3)}},
      {"plugin:fs|write_text_file", {five_scoped(3)}},
      {"plugin:opener|open_path", {five_scoped(2)}},
      {"plugin:opener|open_url", {five, five_scoped(1)}},
      {"plugin:opener|reveal_item_in_dir", {five}},
      {"plugin:os|arch", {five}},
      {"plugin:os|exe_extension", {five}},
      {"plugin:os|family", {five}},
      {"plugin:os|locale", {five}},
      {"plugin:os|os_type", {five}},
      {"plugin:os|platform", {five}},
      {"plugin:os|version", {five}},
      {"plugin:process|exit", {five}},
      {"plugin:process|restart", {five}},
      {"plugin:store|clear", {five}},
      {"plugin:store|delete", {five}},
      {"plugin:store|entries", {five}},
      {"plugin:store|get", {five}},
      {"plugin:store|get_store", {five}},
      {"plugin:store|has", {five}},
      {"plugin:store|keys", {five}},
      {"plugin:store|length", {five}},
      {"plugin:store|load", {five}},
      {"plugin:store|reload", {five}},
      {"plugin:store|reset", {five}},
      {"plugin:store|save", {five}},
      {"plugin:store|set", {five}},
      {"plugin:store|values", {five}},
      {"plugin:updater|check", {five, one_local}},
      {"plugin:updater|download", {five, one_local}},
      {"plugin:updater|download_and_install", {five, one_local}},
      {"plugin:updater|install", {five, one_local}},
      {"plugin:upload|download", {five}},
      {"plugin:upload|upload", {five}},
  };
  // Guards the list itself against a lost or added line; the totals test counts on the same 51.
  ASSERT_EQ(rows.size(), 51u);
  for (const auto& [key, groups] : rows) expect_groups(key, groups);

  // Nothing else of a plug-in is granted: the plug-in keys are exactly these rows.
  std::set<std::string> expected_keys;
  for (const auto& r : rows) expected_keys.insert(r.first);
  const std::set<std::string> core = {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};
  for (const auto& [key, grants] : tables().allowed) {
    if (key.rfind("plugin:", 0) != 0) continue;
    // Cuts the plug-in's name out of the key. In "plugin:fs|exists" the name starts at 7 and the
    // bar is at 9, so two characters are taken: "fs".
    const std::string plugin = key.substr(7, key.find('|') - 7);
    // Core keys are passed over here because the next test checks them by group and by count.
    if (!core.count(plugin)) {
      EXPECT_TRUE(expected_keys.count(key)) << "unexpected plug-in row " << key;
    }
  }
}

TEST(Tables, ApplicationAndCoreRowsHoldTheFiveUnscopedGrants) {
  std::size_t app = 0;
  std::map<std::string, std::size_t> core_per_plugin;
  const std::set<std::string> core = {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};
  for (const auto& [key, grants] : tables().allowed) {
    // A key without the prefix is one of the application's own commands.
    if (key.rfind("plugin:", 0) != 0) {
      ++app;
      expect_groups(key, {five});
      continue;
    }
    const std::string plugin = key.substr(7, key.find('|') - 7);
    // Keys of the other plug-ins are compared row by row in the test above.
    if (!core.count(plugin)) continue;
    ++core_per_plugin[plugin];
    expect_groups(key, {five});
  }
  EXPECT_EQ(app, 30u);
  // The same numbers as the granted counts of the core catalogues, here counted from the resolved
  // keys. They add up to the 92 used in the totals.
  EXPECT_EQ(core_per_plugin, (std::map<std::string, std::size_t>{{"app", 8},
                                                                  {"event", 4},
                                                                  {"image", 5},
                                                                  {"menu", 22},
                                                                  {"path", 8},
                                                                  {"resources", 1},
                                                                  {"tray", 12},
                                                                  {"webview", 4},
                                                                  {"window", 28}}));
  for (const char* key : {"zavuzu_sync", "set_file_readonly", "email_commit_mailbox", "plugin:window|inner_size",
                          "plugin:window|internal_toggle_maximize", "plugin:webview|internal_toggle_devtools",
                          "plugin:resources|close", "plugin:menu|popup", "plugin:app|version",
                          "plugin:app|framework_version", "plugin:tray|new"})
    EXPECT_TRUE(tables().allowed.count(key)) << key;
}

TEST(Tables, TotalsFollowFromTheRows) {
  // 30 application, 51 plug-in and 92 core keys; every key has the grants of `main-window` (five in
  // a development build, three in a release build), four keys a second such group, and the four
  // updater keys one local grant more.
  for (const Build build : kBuilds) {
    SCOPED_TRACE(name(build));
    const std::size_t per_group = build == Build::development ? 5 : 3;
    const std::size_t keys = 30 + 51 + 92;
    const std::size_t grants = per_group * keys + per_group * 4 + 4;
    const std::size_t remote = (per_group - 1) * (keys + 4);
    std::size_t g = 0, r = 0;
    for (const auto& [key, list] : tables(build).allowed) {
      g += list.size();
      for (const auto& grant : list) r += grant.origin.local ? 0 : 1;
    }
    EXPECT_EQ(tables(build).allowed.size(), keys);
    EXPECT_EQ(g, grants);
    EXPECT_EQ(r, remote);
  }
  EXPECT_TRUE(tables().denied.empty());
  EXPECT_TRUE(tables().app_manifest_present);
}

TEST(Tables, RefusedKeysHaveNoRow) {
  // Besides real commands that are not granted, the list holds near misses: a doubled letter, a
  // capital and a trailing space. Keys are looked up exactly, so none of these may find the row of
  // its neighbour.
  for (const char* key :
       {"plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open",
        "plugin:fs|fstat", "plugin:fs|lstat", "plugin:fs|open", "plugin:fs|read", "plugin:fs|seek", "plugin:fs|size",
        "plugin:fs|unwatch", "plugin:os|hostname", "plugin:log|log", "plugin:window|close", "plugin:window|set_title",
        "plugin:window|minimize", "plugin:window|maximize", "plugin:window|toggle_maximize",
        "plugin:window|start_dragging", "plugin:webview|print", "plugin:webview|set_webview_zoom",
        "plugin:webview|clear_all_browsing_data", "plugin:app|app_hide", "plugin:app|set_app_theme",
        "plugin:app|default_window_icon", "zavuzu_syncc", "Zavuzu_sync", "plugin:fs|Read_file", "email_sync "})
    EXPECT_FALSE(tables().allowed.count(key)) << key;
}

TEST(Tables, CommandScopesOneToSevenAndTheTwoGlobalScopesInOrder) {
  const auto& cs = tables().command_scopes;
  ASSERT_EQ(cs.size(), 7u);
  // Entry n - 1 belongs to scope n. By the rows above, 1 is opener open_url, 2 open_path, 3 the
  // writing commands, 4 read_file, 5 exists, 6 watch and 7 stat. Scopes 6 and 7 have equal content
  // but keep separate numbers. Placeholders such as $APPCACHE are stored as written, not expanded.
  const std::vector<std::vector<std::string>> expected = {
      {"https://caselaw.example.pt/*"},
      {"$APPCACHE/case_documents/*", "$APPCACHE/case_movement_attachments/*", "$APPCACHE/document_versions",
       "$APPCACHE/document_versions/*", "$HOME/**/*", "$DOWNLOAD/**/*", "$DOCUMENT/**/*", "$DESKTOP/**/*"},
      {"$APPCACHE/case_documents/*", "$APPCACHE/case_movement_attachments/*", "$APPCACHE/zavuzu/*",
       "$APPCACHE/document_versions", "$APPCACHE/document_versions/*"},
      {"$APPCACHE/zavuzu/*"},
      {"$APPCACHE/case_documents/*", "$APPCACHE/document_versions/*"},
      {"$APPCACHE/case_documents/*"},
      {"$APPCACHE/case_documents/*"},
  };
  for (std::uint64_t n = 1; n <= 7; ++n) {
    // Asserted first, because at() throws for a missing number and would end the test without
    // naming it.
    ASSERT_TRUE(cs.count(n)) << n;
    EXPECT_EQ(texts(cs.at(n).allow), expected[n - 1]) << n;
    EXPECT_TRUE(cs.at(n).deny.empty()) << n;
  }
  // texts() looks only at the values, so the member names are checked here: addresses use "url",
  // files use "path".
  EXPECT_EQ(cs.at(1).allow[0].begin().key(), "url");
  EXPECT_EQ(cs.at(2).allow[0].begin().key(), "path");

  ASSERT_EQ(tables().global_scopes.size(), 2u);
  // The global scope of fs begins with the same five entries as scope 3, and the ten folder
  // entries of scope-app follow.
  std::vector<std::string> fs = expected[2];
  for (const char* p : {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                        "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"})
    fs.push_back(p);
  EXPECT_EQ(texts(tables().global_scopes.at("fs").allow), fs);
  EXPECT_EQ(texts(tables().global_scopes.at("opener").allow), paths({"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(tables().global_scopes.at("fs").deny.empty());
  EXPECT_TRUE(tables().global_scopes.at("opener").deny.empty());
}

// ---------------------------------------------------------------- the check on the real tables

/// What a call should get: refused (-1) or the number of admitting grants.
struct CheckCase {
  const char* key;
  const char* page;
  int release;      // release tables, front end at https://app.example.pt/
  int development;  // development tables, front end at http://localhost:3001/
};

TEST(Tables, CheckByKeyPageAndBuild) {
  const auto release = *platform::url::parse("https://app.example.pt/", platform::url::Reading::decision);
  const auto development = *platform::url::parse("http://localhost:3001/", platform::url::Reading::decision);
  const char* app = "https://app.example.pt/cases/12?tab=acts";
  const char* dev = "http://localhost:3001/";
  const char* own = "quendra://localhost/index.html";
  const std::vector<CheckCase> cases = {
      // A key of one `main-window` group: local content through grant 1, the other server through
      // the two patterns of its origin.
      {"zavuzu_sync", app, 1, 2},
      // The development server is admitted in a development build only: in a release build
      // whatever serves that port on the machine is a foreign page.
      {"zavuzu_sync", dev, -1, 1},
      {"zavuzu_sync", "http://localhost:3001/deep/page?x=1#y", -1, 1},
      {"zavuzu_sync", own, 1, 1},
      {"zavuzu_sync", "http://localhost:3002/", -1, -1},
      {"zavuzu_sync", "http://127.0.0.1:3001/", -1, -1},
      {"zavuzu_sync", "http://app.example.pt/", -1, -1},
      {"zavuzu_sync", "https://app.example.pt:8443/", -1, -1},
      {"zavuzu_sync", "https://evil.example/", -1, -1},
      {"zavuzu_sync", "https://app.example.pt.evil.example/", -1, -1},
      {"zavuzu_sync", "about:blank", -1, -1},
      // A browser shows this page from evil.example: neither local content nor a match.
      {"zavuzu_sync", "https://evil.example\\@app.example.pt/", -1, -1},
      {"zavuzu_sync", "http://evil.example\\@localhost:3001/", -1, -1},
      {"set_file_readonly", app, 1, 2},
      {"plugin:window|inner_size", app, 1, 2},
      {"plugin:window|inner_size", dev, -1, 1},
      {"plugin:tray|new", app, 1, 2},
      // Ten grants: the unscoped group and the scoped group both admit.
      {"plugin:fs|exists", app, 2, 4},
      {"plugin:opener|open_url", dev, -1, 2},
      // Six grants: from local content the updater capability adds its local grant.
      {"plugin:updater|check", app, 2, 2},
      {"plugin:updater|check", dev, -1, 2},
      {"plugin:updater|install", "https://evil.example/", -1, -1},
      // Refused keys.
      {"plugin:window|close", app, -1, -1},
      {"plugin:dialog|message", app, -1, -1},
      {"plugin:fs|unwatch", app, -1, -1},
      {"plugin:log|log", app, -1, -1},
      {"zavuzu_synk", app, -1, -1},
  };
  for (const CheckCase& c : cases) {
    for (const bool is_release : {true, false}) {
      const framework::CallOrigin origin = framework::classify_origin(c.page, is_release ? release : development);
      const int expected = is_release ? c.release : c.development;
      SCOPED_TRACE(std::string(c.key) + " at " + c.page + (is_release ? " (release)" : " (development)"));
      for (const char* window : {"main", "Main", "main2", ""}) {
        const auto grants =
            framework::check_permission(tables(is_release ? Build::release : Build::development), c.key, window, window, origin);
        if (expected < 0 || std::string(window) != "main") {
          EXPECT_FALSE(grants) << window;
        } else {
          ASSERT_TRUE(grants) << window;
          EXPECT_EQ(static_cast<int>(grants->size()), expected);
        }
      }
    }
  }
  // The webview label plays no part.
  const auto origin = framework::classify_origin(app, release);
  EXPECT_TRUE(framework::check_permission(tables(), "zavuzu_sync", "main", "other", origin));
  EXPECT_FALSE(framework::check_permission(tables(), "zavuzu_sync", "other", "main", origin));
}

TEST(Tables, AdmittedScopedCallsCarryTheirScopeNumbers) {
  // A hand-made local origin, without classify_origin. Remote grants drop out, which leaves one
  // scope per group in the order of the row.
  const framework::CallOrigin local{true, "https://app.example.pt/"};
  auto scopes = [&](const char* key) {
    std::vector<std::optional<std::uint64_t>> out;
    const auto grants = framework::check_permission(tables(), key, "main", "main", local);
    // ASSERT cannot be used here, since it returns without a value from a lambda that must return
    // one. The test for a result below keeps a refused key from being dereferenced.
    EXPECT_TRUE(grants) << key;
    if (grants)
      for (const auto& g : *grants) out.push_back(g.scope);
    return out;
  };
  using S = std::vector<std::optional<std::uint64_t>>;
  EXPECT_EQ(scopes("plugin:fs|mkdir"), (S{std::nullopt, 3}));
  EXPECT_EQ(scopes("plugin:fs|exists"), (S{std::nullopt, 5}));
  EXPECT_EQ(scopes("plugin:fs|read_file"), (S{std::nullopt, 4}));
  EXPECT_EQ(scopes("plugin:opener|open_url"), (S{std::nullopt, 1}));
  // The braces make a list of one element holding 2, not a vector of two empty elements.
  EXPECT_EQ(scopes("plugin:opener|open_path"), (S{2}));
  EXPECT_EQ(scopes("plugin:fs|watch"), (S{6}));
  EXPECT_EQ(scopes("plugin:fs|read_dir"), (S{std::nullopt}));
  EXPECT_EQ(scopes("plugin:window|inner_size"), (S{std::nullopt}));
  // Two unscoped grants admit the call: the local one of the five and the single one added for the
  // updater.
  EXPECT_EQ(scopes("plugin:updater|check"), (S{std::nullopt, std::nullopt}));
}

// ---------------------------------------------------------------- the resolution itself

/// A small catalogue map: an application manifest with a set, and plug-in "p".
std::map<std::string, framework::Catalogue> small_catalogues() {
  std::map<std::string, framework::Catalogue> c;
  framework::Catalogue app;
  config::add_command_permissions(app, "one");
  config::add_command_permissions(app, "two");
  // The commands are given in the reverse of the order in which their permissions were added.
  app.sets["both"] = config::allow_set("both", "", {"two", "one"});
  c[std::string(config::kAppCatalogue)] = app;
  framework::Catalogue p;
  config::add_command_permissions(p, "read");
  config::add_command_permissions(p, "write");
  // It has a scope but no command, so it can only feed the global scope of "p".
  framework::Permission scope_only;
  scope_only.identifier = "scope-home";
  scope_only.scope_allow = std::vector<Json>{Json{{"path", "$HOME/*"}}};
  p.permissions["scope-home"] = scope_only;
  p.default_set = config::allow_set("default", "", {"read"});
  // scope-home is not a command, so it is added to the members by its identifier instead of going
  // through allow_set.
  p.default_set->members.push_back("scope-home");
  c["p"] = p;
  return c;
}

// Makes a capability for the window "main" out of entries that each hold a permission reference,
// its allow scope and its deny scope. By default a command gets one local grant; each remote
// pattern adds one more.
config::Capability capability(std::vector<config::PermissionEntry> entries, bool local = true,
                              std::vector<std::string> remotes = {}) {
  config::Capability cap;
  cap.identifier = "test";
  cap.windows = {"main"};
  cap.local = local;
  cap.remote_urls = std::move(remotes);
  cap.permissions = std::move(entries);
  return cap;
}

TEST(Resolution, NumbersScopesAcrossCapabilitiesAndGathersGlobalScopes) {
  // Three distinguishable scope values, so that the results below show which entry each one came
  // from.
  const Json a{{"path", "$APPDATA/a"}}, b{{"path", "$APPDATA/b"}}, d{{"path", "$APPDATA/d"}};
  auto tables = config::resolve_capabilities(
      {capability({{"both", {}, {}}, {"p:default", {}, {}}, {"p:allow-write", {a}, {d}}}, true,
                  {"http://localhost:3001/*"}),
       capability({{"p:allow-read", {b}, {}}, {"p:scope-home", {b}, {}}, {"p:deny-write", {}, {}}})},
      small_catalogues());
  ASSERT_TRUE(tables) << tables.error();
  const auto& t = *tables;
  // Set members in member order; a bare member names its own catalogue.
  ASSERT_EQ(t.allowed.at("one").size(), 2u);
  EXPECT_TRUE(t.allowed.at("one")[0].origin.local);
  EXPECT_EQ(t.allowed.at("one")[1].origin.remote->text(), "http://localhost:3001/*");
  // Scope numbers from 1 in resolution order, shared by the capability's grants of that permission.
  ASSERT_EQ(t.allowed.at("plugin:p|write").size(), 2u);
  EXPECT_EQ(t.allowed.at("plugin:p|write")[0].scope, 1u);
  EXPECT_EQ(t.allowed.at("plugin:p|write")[1].scope, 1u);
  // p:default in the first capability gives a local and a remote grant without scope. p:allow-read
  // in the second, which has no remotes, adds the third with scope 2.
  ASSERT_EQ(t.allowed.at("plugin:p|read").size(), 3u);
  EXPECT_EQ(t.allowed.at("plugin:p|read")[0].scope, std::nullopt);
  EXPECT_EQ(t.allowed.at("plugin:p|read")[2].scope, 2u);
  EXPECT_EQ(t.command_scopes.at(1).allow, std::vector<Json>{a});
  EXPECT_EQ(t.command_scopes.at(1).deny, std::vector<Json>{d});
  EXPECT_EQ(t.command_scopes.at(2).allow, std::vector<Json>{b});
  // Only the two written scopes on permissions with commands used up a number; p:default and
  // p:scope-home took none.
  EXPECT_EQ(t.command_scopes.size(), 2u);
  // Scope-only permissions: written entries first, then the catalogue's own.
  EXPECT_EQ(texts(t.global_scopes.at("p").allow), paths({"$HOME/*", "$APPDATA/b", "$HOME/*"}));
  // A deny permission fills the denied table, and the check then refuses the key.
  ASSERT_EQ(t.denied.count("plugin:p|write"), 1u);
  // The first capability allows this same key for the same window, so the refusal shows that a
  // deny outweighs an allow from another capability.
  EXPECT_FALSE(framework::check_permission(t, "plugin:p|write", "main", "main", {true, ""}));
  EXPECT_TRUE(t.app_manifest_present);
}

TEST(Resolution, FailsOnBadReferencesCyclesAndPatterns) {
  auto cyclic = small_catalogues();
  cyclic["p"].sets["loop"] = config::allow_set("loop", "", {});
  // The set names itself by its full reference, the shortest possible cycle. Resolution has to
  // report it instead of following it without end.
  cyclic["p"].sets["loop"].members = {"p:loop"};
  struct Case {
    config::Capability cap;
    std::map<std::string, framework::Catalogue> catalogues;
    // A piece of the expected error text; an empty one marks a case that must succeed.
    const char* needle;
  };
  const std::vector<Case> cases = {
      {capability({{"nosuch", {}, {}}}), small_catalogues(), "unknown permission nosuch"},
      {capability({{"q:allow-read", {}, {}}}), small_catalogues(), "unknown permission catalogue q"},
      {capability({{"p:allow-delete", {}, {}}}), small_catalogues(), "unknown permission p:allow-delete"},
      {capability({{"p:loop", {}, {}}}), cyclic, "contains itself"},
      {capability({{"allow-one", {}, {}}}, true, {"https://"}), small_catalogues(), "invalid remote URL pattern https://"},
      {capability({{"allow-one", {Json{{"path", "$HOME"}}}, {}}}), small_catalogues(), ""},  // scoped app command: fine
  };
  for (const Case& c : cases) {
    auto t = config::resolve_capabilities({c.cap}, c.catalogues);
    // Handled apart, because an empty needle would be found in any error text and prove nothing.
    if (std::string(c.needle).empty()) {
      EXPECT_TRUE(t) << t.error();
      continue;
    }
    // The error text exists only on failure, so this must hold before it is searched.
    ASSERT_FALSE(t) << c.needle;
    EXPECT_NE(t.error().find(c.needle), std::string::npos) << t.error();
  }
  auto no_manifest = small_catalogues();
  // Leaving out the application's catalogue is no error as long as no entry refers to it; it only
  // clears the flag.
  no_manifest.erase(std::string(config::kAppCatalogue));
  auto t = config::resolve_capabilities({capability({{"p:default", {}, {}}})}, no_manifest);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->app_manifest_present);
}

TEST(BuildPermissionState, AHostThatMakesNoPatternFailsTheBuild) {
  auto bad = config::build_permission_state("", kCaseLaw, Build::release);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("https://"), std::string::npos) << bad.error();
  EXPECT_FALSE(config::build_permission_state("app example.pt", kCaseLaw, Build::release));
  EXPECT_TRUE(config::build_permission_state("127.0.0.1:8443", kCaseLaw, Build::release));
}

}  // namespace
