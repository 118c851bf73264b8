/*
 * Decides whether a path or URL may be used, from allow and deny lists attached to a plug-in and
 * to the caller's grants. A path is normalised, then its links are resolved, and only that result
 * is compared with the entries; a URL is compared as plain text. The lists are compiled on first
 * use and cached per permission state under one mutex, while user-picked paths sit in a separate
 * set with its own. Deny entries of all gathered scopes are weighed before the first allow entry,
 * and a target that nothing matches is refused unless, for file commands, the user picked it.
 */
#include "framework/scope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/ascii.h"
#include "framework/paths.h"

using base::Error;

using base::Result;
using base::err;

namespace framework::scope {
namespace fs = std::filesystem;
namespace {

/// The path as shown in an error text: NUL bytes written as "\0".
std::string shown(const fs::path& path) {
  std::string out;
  for (char c : path.native()) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

Error forbidden(const fs::path& path) { return err("forbidden path: " + shown(path)); }

/// Splits an absolute path into its components (no root, no empty parts).
void split_components(std::string_view text, std::vector<std::string_view>& out) {
  // The pieces are views into `text`, which must outlive them. "/a//b/" gives "a" and "b".
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == '/') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != '/') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
}

/// Star glob: "*" matches any run of characters; `fold` maps each text character before it is compared.
template <class Fold>
bool star_glob(std::string_view pattern, std::string_view text, Fold fold) {
  // On a mismatch the latest "*" takes one more character and matching resumes after it; earlier
  // stars need no second try. With "a*bc" on "abbc" the star first takes nothing, fails at the
  // second "b", then takes one "b" and the rest fits.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == fold(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

/// Glob of one component: "*" matches any run of characters; the pattern is lower case already.
bool component_matches(std::string_view pattern, std::string_view text) {
  // A wildcard does not reveal hidden names: "*" rejects ".ssh", while ".*" accepts it.
  if (!text.empty() && text[0] == '.' && (pattern.empty() || pattern[0] != '.')) return false;
  return star_glob(pattern, text, base::ascii_lower);
}

bool literal_equal(std::string_view lowered, std::string_view text) {
  if (lowered.size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lowered[i] != base::ascii_lower(text[i])) return false;
  }
  return true;
}

/// The compiled entries of one scope (command scope or global scope).
struct Compiled {
  std::vector<PathGlob> allow_paths, deny_paths;
  std::vector<std::string> allow_urls, deny_urls;
};
using CompiledPtr = std::shared_ptr<const Compiled>;

CompiledPtr compile_lists(const AppHandle& app, const ScopeLists& lists) {
  auto out = std::make_shared<Compiled>();
  auto read = [&](const std::vector<Json>& values, std::vector<PathGlob>& paths, std::vector<std::string>& urls) {
    for (const Json& v : values) {
      if (!v.is_object()) continue;
      // An entry holding both a "path" and a "url" string counts as a path entry only.
      if (auto p = v.find("path"); p != v.end() && p->is_string()) {
        if (auto glob = compile_path_entry(app, p->get_ref<const std::string&>())) paths.push_back(std::move(*glob));
      } else if (auto u = v.find("url"); u != v.end() && u->is_string()) {
        urls.push_back(u->get<std::string>());
      }
    }
  };
  read(lists.allow, out->allow_paths, out->allow_urls);
  read(lists.deny, out->deny_paths, out->deny_urls);
  return out;
}

/// The cached forms of one permission state: one per scope number and one per global scope.
struct StateCache {
  // The cache is keyed by address, and a new state may be allocated where a dead one was;
  // comparing the owner tells them apart.
  std::weak_ptr<PermissionState> owner;
  std::map<std::uint64_t, CompiledPtr> commands;
  std::map<std::string, CompiledPtr, std::less<>> globals;
};

std::mutex& cache_lock() {
  static std::mutex m;
  return m;
}
std::map<const PermissionState*, StateCache>& cache() {
  // Allocated and never deleted, so threads still running at process exit do not meet a destroyed
  // map.
  static auto* c = new std::map<const PermissionState*, StateCache>();
  return *c;
}

/// The global scope of `plugin` and the command scopes named by `grants`, in grant order.
std::vector<CompiledPtr> gather(const AppHandle& app, const std::vector<CommandGrant>& grants,
                                std::string_view plugin) {
  std::vector<CompiledPtr> out;
  // With no scopes gathered nothing matches, so the callers refuse, user-picked paths aside.
  if (!app.core()) return out;
  const std::shared_ptr<PermissionState>& state = app.context().permissions;
  if (!state) return out;

  // Lock order is cache_lock() first, then state->lock. A thread already holding state->lock must
  // not come here, or it deadlocks. Both stay held while an entry is compiled.
  std::lock_guard<std::mutex> guard(cache_lock());
  auto& all = cache();
  auto it = all.find(state.get());
  if (it == all.end() || it->second.owner.lock() != state) {
    // The sweep may erase the very entry `it` points to, which is why `it` is set anew right
    // after.
    for (auto i = all.begin(); i != all.end();) i = i->second.owner.expired() ? all.erase(i) : std::next(i);
    it = all.insert_or_assign(state.get(), StateCache{state, {}, {}}).first;
  }
  StateCache& sc = it->second;

  // Compiled once per state; a plug-in without a global scope gets an empty entry, cached the same
  // way, so the tables are not searched again.
  auto g = sc.globals.find(plugin);
  if (g == sc.globals.end()) {
    std::lock_guard<std::mutex> tables(state->lock);
    auto found = state->tables.global_scopes.find(std::string(plugin));
    CompiledPtr compiled = found == state->tables.global_scopes.end() ? std::make_shared<Compiled>()
                                                                      : compile_lists(app, found->second);
    g = sc.globals.emplace(std::string(plugin), std::move(compiled)).first;
  }
  out.push_back(g->second);

  // Grants may share a scope number; each number is added once. Scopes 3, none, 3, 5 yield the
  // global scope, then 3 and 5.
  std::vector<std::uint64_t> seen;
  for (const CommandGrant& grant : grants) {
    if (!grant.scope || std::find(seen.begin(), seen.end(), *grant.scope) != seen.end()) continue;
    seen.push_back(*grant.scope);
    auto c = sc.commands.find(*grant.scope);
    if (c == sc.commands.end()) {
      std::lock_guard<std::mutex> tables(state->lock);
      auto found = state->tables.command_scopes.find(*grant.scope);
      CompiledPtr compiled = found == state->tables.command_scopes.end() ? std::make_shared<Compiled>()
                                                                         : compile_lists(app, found->second);
      c = sc.commands.emplace(*grant.scope, std::move(compiled)).first;
    }
    out.push_back(c->second);
  }
  return out;
}

/// Deny before allow over the path entries of the gathered scopes.
enum class Verdict { Denied, Allowed, Unmatched };
// Both passes run over all scopes, so a deny in one grant's scope beats an allow in another's,
// whatever their order.
Verdict weigh_path(const std::vector<CompiledPtr>& scopes, const fs::path& path) {
  std::vector<std::string_view> comps;
  comps.reserve(16);
  split_components(path.native(), comps);
  for (const auto& s : scopes)
    for (const auto& g : s->deny_paths)
      if (g.matches_components(comps)) return Verdict::Denied;
  for (const auto& s : scopes)
    for (const auto& g : s->allow_paths)
      if (g.matches_components(comps)) return Verdict::Allowed;
  return Verdict::Unmatched;
}

std::mutex& picked_lock() {
  static std::mutex m;
  return m;
}
std::set<std::string>& picked() {
  static auto* s = new std::set<std::string>();
  return *s;
}

// Compares the whole resolved path, case included: picking a folder does not admit the files in
// it.
bool is_user_picked(const fs::path& resolved) {
  std::lock_guard<std::mutex> guard(picked_lock());
  return picked().count(resolved.native()) > 0;
}

std::string with_suffix(const std::optional<std::string>& with) { return with ? " with " + *with : std::string(); }

}  // namespace

PathGlob::PathGlob(const fs::path& folder, std::string_view rest) {
  std::vector<std::string_view> pieces;
  split_components(folder.native(), pieces);
  for (auto p : pieces) parts_.push_back(base::ascii_lowercase(p));
  // The folder's own components match literally, even if they hold a "*".
  literal_ = parts_.size();
  pieces.clear();
  split_components(rest, pieces);
  for (auto p : pieces) parts_.push_back(base::ascii_lowercase(p));
}

bool PathGlob::matches(const fs::path& path) const {
  std::vector<std::string_view> comps;
  comps.reserve(16);
  split_components(path.native(), comps);
  return matches_components(comps);
}

bool PathGlob::matches_components(const std::vector<std::string_view>& comps) const {
  if (comps.size() < literal_) return false;
  for (std::size_t i = 0; i < literal_; ++i)
    if (!literal_equal(parts_[i], comps[i])) return false;
  // Each literal part used up exactly one component, so part index and component index start out
  // equal.
  return match_from(literal_, literal_, comps);
}

bool PathGlob::match_from(std::size_t i, std::size_t j, const std::vector<std::string_view>& comps) const {
  // The component positions the parts so far can end at, one sweep per part: the cost is parts
  // times components however many "**" the pattern holds (trying each split in turn is
  // exponential in them).
  // The two rows are kept per thread: a scope check matches many entries, each without allocating.
  thread_local std::vector<char> at, next;
  // at[k] is 1 when the parts handled so far can cover exactly the first k components. Take parts
  // data, **, x with data literal, and the path /data/a/x: at starts as 0,1,0,0; "**" makes it
  // 0,1,1,1; "x" fits only the last component, leaving 0,0,0,1, so the path matches.
  at.assign(comps.size() + 1, 0);
  next.assign(comps.size() + 1, 0);
  at[j] = 1;
  for (; i < parts_.size(); ++i) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (parts_[i] == "**") {
      // Any number of components, none of them hidden.
      for (std::size_t k = 0; k <= comps.size(); ++k) {
        // at[k] lets "**" cover nothing; next[k - 1] extends it by one component, which relies on
        // k going upwards. front() needs a non-empty component, which split_components guarantees.
        next[k] = at[k] || (k > 0 && next[k - 1] && comps[k - 1].front() != '.');
        any = any || next[k];
      }
    } else {
      for (std::size_t k = 0; k < comps.size(); ++k) {
        if (at[k] && component_matches(parts_[i], comps[k])) {
          next[k + 1] = 1;
          any = true;
        }
      }
    }
    if (!any) return false;
    at.swap(next);
  }
  // The parts must cover the whole path, not just a beginning of it.
  return at[comps.size()];
}

std::optional<PathGlob> compile_path_entry(const AppHandle& app, std::string_view pattern) {
  if (pattern.empty() || pattern[0] != '$') return std::nullopt;
  std::size_t end = pattern.find('/');
  if (end == std::string_view::npos) end = pattern.size();
  auto dir = directory_for_variable(pattern.substr(1, end - 1));
  if (!dir) return std::nullopt;
  auto folder = app.resolve(*dir);
  if (!folder) return std::nullopt;
  auto normal = normalize(*folder);
  if (!normal) return std::nullopt;
  // Match against the folder as the kernel sees it, since checked paths have their links resolved.
  auto real = resolve_links(*normal, Follow::All);
  return PathGlob(real ? *real : *normal, pattern.substr(end));
}

bool url_glob_matches(std::string_view pattern, std::string_view text) {
  // "/" has no special meaning here, so one "*" can run across several segments of a URL.
  return star_glob(pattern, text, [](char c) { return c; });
}

Result<fs::path> normalize(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.find('\0') != std::string::npos || text[0] != '/') return forbidden(path);
  // Purely textual: "/a/../b/" becomes "/b/", and the loop below drops the trailing slash but
  // spares the root "/".
  fs::path normal = path.lexically_normal();
  std::string s = normal.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

Result<fs::path> resolve_links(const fs::path& path, Follow follow) {
  // The last name is put back unresolved, so removing a link affects the link and not its target.
  // The root has no last name and takes the general road.
  if (follow == Follow::ExceptLast && path.has_relative_path()) {
    auto parent = resolve_links(path.parent_path(), Follow::All);
    if (!parent) return forbidden(path);
    return *parent / path.filename();
  }
  // Fast road: a path that exists and holds no link at all is its own resolved form.
  struct open_how how {};
  // O_PATH only locates the file, without needing read permission on it. A link on the way makes
  // the call fail, as does a kernel without openat2; both lead to the plain open below.
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd >= 0) {
    ::close(fd);
    return path;
  }
  // A path that exists through links: one open resolves them, and the kernel names the result.
  fd = errno == ENOENT || errno == ENOTDIR ? -1 : ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    char proc[32], buf[PATH_MAX];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // readlink() writes no terminating NUL, so the length n delimits the text.
    ssize_t n = ::readlink(proc, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0 && buf[0] == '/') return fs::path(std::string(buf, static_cast<std::size_t>(n)));
  }
  // Strips names from the end until the remainder exists. If /a/link points to /b and "new" is
  // missing, /a/link/new/f leaves tail f, new and prefix /a/link; the result is /b/new/f.
  fs::path prefix = path;
  std::vector<fs::path> tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(prefix.c_str(), buf)) {
      fs::path out(buf);
      if (!tail.empty()) {
        // The first missing component must be truly absent: a dangling link would be followed
        // by a later create or write.
        struct stat st;
        // tail.back() is the name pushed last, the one directly below the existing folder.
        // realpath() reported it missing, so if lstat() still finds an entry, it is a link to
        // nowhere.
        if (::lstat((out / tail.back()).c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
          return forbidden(path);
        }
      }
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out;
    }
    // Only a missing name justifies going up one level; other errors, such as a denied folder,
    // refuse the path.
    if ((errno != ENOENT && errno != ENOTDIR) || !prefix.has_relative_path()) return forbidden(path);
    tail.push_back(prefix.filename());
    prefix = prefix.parent_path();
  }
}

Result<fs::path> resolve_fs_path(const AppHandle& app, const std::vector<CommandGrant>& grants, const fs::path& path,
                                 Follow follow) {
  // Each refusal shows the path as the caller gave it, so the text does not disclose where links
  // lead.
  auto normal = normalize(path);
  if (!normal) return forbidden(path);
  auto real = resolve_links(*normal, follow);
  if (!real) return forbidden(path);
  auto scopes = gather(app, grants, "fs");
  switch (weigh_path(scopes, *real)) {
    case Verdict::Denied: return forbidden(path);
    case Verdict::Allowed: return *real;
    case Verdict::Unmatched: break;
  }
  // Reached only when no entry matched: a user's pick does not override a deny.
  if (is_user_picked(*real)) return *real;
  return forbidden(path);
}

Result<void> check_fs_path(const AppHandle& app, const std::vector<CommandGrant>& grants, const fs::path& path) {
  auto r = resolve_fs_path(app, grants, path, Follow::All);
  if (!r) return err(r.error());
  return {};
}

void admit_user_picked(const fs::path& path) {
  auto normal = normalize(path);
  if (!normal) return;
  auto real = resolve_links(*normal, Follow::All);
  std::lock_guard<std::mutex> guard(picked_lock());
  // Stored in resolved form because is_user_picked compares resolved paths; the normalised form
  // stands in when resolving fails.
  picked().insert(real ? real->native() : normal->native());
}

Result<void> check_open_url(const AppHandle& app, const std::vector<CommandGrant>& grants, std::string_view url,
                            const std::optional<std::string>& with) {
  auto refused = [&] { return err("Not allowed to open url " + std::string(url) + with_suffix(with)); };
  // Matching sees the full text, while a C string interface would stop at the NUL and open
  // something shorter.
  if (url.find('\0') != std::string_view::npos) return refused();
  auto scopes = gather(app, grants, "opener");
  for (const auto& s : scopes)
    for (const auto& u : s->deny_urls)
      if (url_glob_matches(u, url)) return refused();
  for (const auto& s : scopes)
    for (const auto& u : s->allow_urls)
      if (url_glob_matches(u, url)) return {};
  return refused();
}

Result<fs::path> check_open_path(const AppHandle& app, const std::vector<CommandGrant>& grants, const fs::path& path,
                                 const std::optional<std::string>& with) {
  auto refused = [&] { return err("Not allowed to open path " + shown(path) + with_suffix(with)); };
  auto normal = normalize(path);
  if (!normal) return refused();
  auto real = resolve_links(*normal, Follow::All);
  if (!real) return refused();
  // Unmatched is refused too; paths picked by the user count for file commands, not here.
  if (weigh_path(gather(app, grants, "opener"), *real) != Verdict::Allowed) return refused();
  return *real;
}

}  // namespace framework::scope
