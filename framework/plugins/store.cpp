/*
 * Keeps key-value stores for the page, each a JSON object in memory backed by a file under the
 * application data folder. `handle` picks a member function by command name and posts it to a
 * serial queue, whose worker runs it and settles the call. The page first loads a store, gets a
 * resource id and names that id in later calls; changes stay in memory until `save`. The stores'
 * entries and the map from file to id have no lock of their own, because only queued work touches
 * them.
 */
#include "framework/plugins/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "base/fd.h"
#include "base/os_error.h"
#include "framework/arguments.h"
#include "framework/json_depth.h"
#include "framework/json_reader.h"
#include "framework/atomic_write.h"
#include "framework/resource_table.h"
#include "framework/scope.h"

using base::Result;
using base::Error;
using base::err;
using base::os_error_text;

namespace framework::plugins {
namespace {

namespace fs = std::filesystem;


/// One key-value store: its file and its entries in insertion order.
class Store final : public Resource {
 public:
  Store(fs::path file, std::string name, Json defaults) : file_(std::move(file)), name_(std::move(name)), defaults_(std::move(defaults)) {}

  const fs::path& file() const { return file_; }
  const std::string& name() const { return name_; }
  /// The entries; only touched from the plug-in's queue.
  Json& entries() { return entries_; }
  /// The entries a fresh or reset store starts with.
  const Json& defaults() const { return defaults_; }
  bool closed() const { return closed_; }
  void close() override { closed_ = true; }

 private:
  fs::path file_;
  std::string name_;
  Json defaults_;
  Json entries_ = Json::object();
  // Atomic, so that `close` may run on another thread than the queue's worker, which reads the
  // flag in `open_rid`.
  std::atomic<bool> closed_{false};
};

/// Runs queued work one item at a time, in order, on the task runtime.
class SerialQueue {
 public:
  void post(const AppHandle& app, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->queue.push_back(std::move(fn));
    // A running worker picks up the new item itself. Starting a second one would let two items run
    // at once and break their order.
    if (state_->running) return;
    state_->running = true;
    app.spawn([state = state_] { drain(*state); });
  }

  /// Waits until every queued item has run, so nothing queued is lost and no item outlives the
  /// owner whose members it uses.
  void wait_idle() {
    std::unique_lock<std::mutex> g(state_->lock);
    // Waits on `running` and not on an empty queue: the item being run has already left the queue,
    // so an empty queue doesn't mean the work is over.
    state_->idle.wait(g, [&] { return !state_->running; });
  }

 private:
  // Shared with the worker: it still touches the lock after its last item, when the owner may
  // already be gone.
  struct State {
    std::mutex lock;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    bool running = false;
  };

  static void drain(State& state) {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> g(state.lock);
        // Emptiness is tested and `running` cleared under one lock. A `post` therefore either adds
        // its item before the test or finds `running` false and starts a new worker, and no item
        // is left waiting.
        if (state.queue.empty()) {
          state.running = false;
          state.idle.notify_all();
          return;
        }
        fn = std::move(state.queue.front());
        state.queue.pop_front();
      }
      // Runs without the lock, so a slow item doesn't block `post`, and an item may itself post
      // more work without a deadlock.
      fn();
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Reads a store file; a missing file is an empty store.
Result<std::optional<Json>> read_store_file(const fs::path& file) {
  base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file gives an empty optional instead of an empty object, so that `load` and
    // `reload` can put the defaults in its place. A file that holds `{}` stays an empty store.
    if (errno == ENOENT) return std::optional<Json>();
    return err("failed to load store " + file.string() + ": " + os_error_text(errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the call before it read anything, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err("failed to load store " + file.string() + ": " + os_error_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  auto entries = parse_store_text(text);
  if (!entries) return err("failed to load store " + file.string() + ": " + entries.error());
  return std::optional<Json>(std::move(*entries));
}

/// Writes the store file whole: a temporary file beside it, flushed to disk, renamed over it.
Result<void> write_store_file(const fs::path& file, const Json& entries) {
  const std::string fail = "failed to save store " + file.string() + ": ";
  std::error_code ec;
  // The folders may not exist before the first save; finding them already there is no error.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return err(fail + ec.message());
  // Mode 0600 lets only the file's owner read and write the entries.
  auto next = FileReplacement::begin(file, ".", ".tmp", 0600);
  if (!next) return err(fail + next.error());
  const std::string text = store_text(entries);
  auto written = next->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Each step runs only if the one before succeeded. The sync has to precede the commit, or a
  // crash could leave the renamed file in place without its data.
  if (written) written = next->sync();
  if (written) written = next->commit();
  if (!written) return err(fail + written.error());
  // The rename is recorded in the folder and not in the file, so it needs a flush of its own to
  // outlast a power loss.
  next->sync_folder();
  return {};
}


/// The store's file for a page-given name: relative, inside the application data folder.
Result<fs::path> store_file(const AppHandle& app, const std::string& name) {
  // Tested before the name reaches a system call, which would end the path at the first NUL and
  // open another file than the one named.
  if (name.find('\0') != std::string::npos) return err("invalid store path: the path contains a NUL byte");
  const std::string bad = "invalid store path " + name + ": ";
  if (name.empty()) return err(bad + "the path is empty");
  fs::path rel(name);
  if (rel.is_absolute()) return err(bad + "the path must be relative to the application data folder");
  // Has to come before the normalisation below, which would fold the dots away: `a/../b` is
  // refused here, although it would become plain `b`.
  for (const auto& part : rel) {
    if (part == "..") return err(bad + "the path must not contain \"..\"");
  }
  // Brings different spellings to one path, so that they find the same open store: `./a//b.json`
  // becomes `a/b.json`. A trailing slash survives this, so `a/` has no file name and is refused.
  rel = rel.lexically_normal();
  if (rel.empty() || rel == "." || !rel.has_filename()) return err(bad + "the path names no file");
  auto data = app.resolve(BaseDirectory::AppData);
  if (!data) return err(data.error());
  const fs::path file = *data / rel;
  // A link inside the data folder must not lead the store file out of it.
  auto real_base = scope::resolve_links(*scope::normalize(*data), scope::Follow::All);
  auto real_file = scope::resolve_links(file, scope::Follow::All);
  if (!real_base || !real_file) return err(bad + "the path leaves the application data folder");
  // Compares whole path components, not characters: with the base `/data/app`, the file
  // `/data/app2/x` differs at the second component, while a text prefix test would accept it. The
  // file is inside only if the base is used up first.
  auto [b, f] = std::mismatch(real_base->begin(), real_base->end(), real_file->begin(), real_file->end());
  if (b != real_base->end()) return err(bad + "the path leaves the application data folder");
  return file;
}

// Holds the queue and the record of open stores. The command methods share one signature so that a
// single table can list them; the value a method returns becomes the call's answer and its error
// the rejection.
class StorePlugin final : public Plugin {
 public:
  // Queued calls use this plug-in's members: let them finish first (a queued save is not lost).
  ~StorePlugin() override { queue_.wait_idle(); }

  std::string name() const override { return "store"; }

  bool handle(InvokeCall& call) override {
    using Fn = Result<Json> (StorePlugin::*)(const InvokeCall&);
    static const std::map<std::string, Fn, std::less<>> commands = {
        {"load", &StorePlugin::load},       {"get_store", &StorePlugin::get_store},
        {"set", &StorePlugin::set},         {"get", &StorePlugin::get},
        {"has", &StorePlugin::has},         {"delete", &StorePlugin::remove},
        {"clear", &StorePlugin::clear},     {"reset", &StorePlugin::reset},
        {"keys", &StorePlugin::keys},       {"values", &StorePlugin::values},
        {"entries", &StorePlugin::entries}, {"length", &StorePlugin::length},
        {"reload", &StorePlugin::reload},   {"save", &StorePlugin::save},
    };
    auto it = commands.find(call.command);
    if (it == commands.end()) return false;
    // Every store call goes through one queue, so the page's calls take effect in the order it made them.
    auto shared = std::make_shared<InvokeCall>(std::move(call));
    // `call` has been moved from, so only `shared` may be used from here on. The shared pointer
    // also keeps the lambda below copyable, as `std::function` demands.
    Fn fn = it->second;
    queue_.post(shared->app, [this, shared, fn] {
      Result<Json> r = (this->*fn)(*shared);
      if (r) shared->responder.resolve(std::move(*r));
      else shared->responder.reject(r.error());
    });
    return true;
  }

 private:
  Result<std::string> text(const InvokeCall& c, const char* key) { return Arguments(c).text(key); }

  // Finds the store when the queued item runs, not when the page made the call; a bad or unknown
  // `rid` becomes the command's error.
  Result<std::shared_ptr<Store>> store(const InvokeCall& c) {
    auto rid = Arguments(c).resource_id("rid");
    if (!rid) return err(rid.error());
    return resources(c.app).get_as<Store>(*rid);
  }

  /// The rid of the open store for a file, dropping ids the page has closed.
  std::optional<ResourceId> open_rid(const AppHandle& app, const fs::path& file) {
    auto it = by_file_.find(file.string());
    if (it == by_file_.end()) return std::nullopt;
    auto s = resources(app).get_as<Store>(it->second);
    // The page can close a store without this map being told, so a stale entry is noticed and
    // dropped at the next lookup.
    if (!s || (*s)->closed()) {
      by_file_.erase(it);
      return std::nullopt;
    }
    return it->second;
  }

  // Answers the id of the store for a file, opening it if needed. The arguments are all checked
  // before anything changes, so a rejected call leaves the open stores as they were.
  Result<Json> load(const InvokeCall& c) {
    auto name = text(c, "path");
    if (!name) return err(name.error());
    auto file = store_file(c.app, *name);
    if (!file) return err(file.error());
    auto options = Arguments(c).options();
    if (!options) return err(options.error());
    auto given = options->optional("defaults");
    if (!given) return err(given.error());
    if (*given && !(*given)->is_object()) return options->fail("defaults", json_reader::invalid_type(**given, "a map"));
    const Json defaults = *given ? **given : Json::object();
    auto fresh = options->optional_flag("createNew");
    if (!fresh) return err(fresh.error());
    const bool create_new = fresh->value_or(false);
    // The open store is shared as it stands, with its unsaved changes; the `defaults` of this call
    // are checked but not applied to it.
    if (auto rid = open_rid(c.app, *file); rid && !create_new) return Json(*rid);
    auto s = std::make_shared<Store>(*file, *name, defaults);
    if (!create_new) {
      auto loaded = read_store_file(*file);
      if (!loaded) return err(loaded.error());
      // The file's entries replace the defaults and aren't merged with them: defaults `{"a":1}`
      // and a file `{"b":2}` give just `{"b":2}`.
      s->entries() = *loaded ? std::move(**loaded) : defaults;
    } else {
      // The file on disk is neither read nor changed here; it keeps its old content until the next
      // `save`.
      s->entries() = defaults;
    }
    // Only a `createNew` call can still find an open store here. Closing it keeps two stores from
    // saving over each other at the same path.
    if (auto old = open_rid(c.app, *file)) resources(c.app).close(*old);
    ResourceId rid = resources(c.app).add(s);
    by_file_[file->string()] = rid;
    return Json(rid);
  }

  // Opens nothing, unlike `load`: null means that no store is open for the path, whether or not
  // its file exists.
  Result<Json> get_store(const InvokeCall& c) {
    auto name = text(c, "path");
    if (!name) return err(name.error());
    auto file = store_file(c.app, *name);
    if (!file) return err(file.error());
    if (auto rid = open_rid(c.app, *file)) return Json(*rid);
    return Json(nullptr);
  }

  Result<Json> set(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    auto key = text(c, "key");
    if (!key) return err(key.error());
    // A call without `value` stores null, so the key exists afterwards.
    auto v = Arguments(c).optional("value");
    if (!v) return err(v.error());
    (*s)->entries()[*key] = *v ? **v : Json(nullptr);
    return Json(nullptr);
  }

  Result<Json> get(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    auto key = text(c, "key");
    if (!key) return err(key.error());
    auto it = (*s)->entries().find(*key);
    // `exists` lets the page tell a missing key from one whose stored value is null.
    if (it == (*s)->entries().end()) return Json{{"value", nullptr}, {"exists", false}};
    return Json{{"value", *it}, {"exists", true}};
  }

  Result<Json> has(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    auto key = text(c, "key");
    if (!key) return err(key.error());
    return Json((*s)->entries().contains(*key));
  }

  Result<Json> remove(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    auto key = text(c, "key");
    if (!key) return err(key.error());
    return Json((*s)->entries().erase(*key) > 0);
  }

  Result<Json> clear(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    (*s)->entries() = Json::object();
    return Json(nullptr);
  }

  // Differs from `clear` only when the store has defaults: with `{"a":1}` this leaves `{"a":1}`
  // and `clear` leaves `{}`.
  Result<Json> reset(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    (*s)->entries() = (*s)->defaults();
    return Json(nullptr);
  }

  // Walks the object in the same order as `values` and `entries`, so the three results match by
  // position if nothing changes in between.
  Result<Json> keys(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    Json out = Json::array();
    for (auto& [k, v] : (*s)->entries().items()) out.push_back(k);
    return out;
  }

  Result<Json> values(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    Json out = Json::array();
    for (auto& [k, v] : (*s)->entries().items()) out.push_back(v);
    return out;
  }

  Result<Json> entries(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    Json out = Json::array();
    for (auto& [k, v] : (*s)->entries().items()) out.push_back(Json::array({k, v}));
    return out;
  }

  Result<Json> length(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    return Json((*s)->entries().size());
  }

  Result<Json> reload(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    // The file is read in full before the entries are replaced, so a failed reload leaves them
    // untouched. A successful one discards unsaved changes.
    auto loaded = read_store_file((*s)->file());
    if (!loaded) return err(loaded.error());
    (*s)->entries() = *loaded ? std::move(**loaded) : (*s)->defaults();
    return Json(nullptr);
  }

  Result<Json> save(const InvokeCall& c) {
    auto s = store(c);
    if (!s) return err(s.error());
    // Runs in the queue like the rest, so the file shows the effect of the calls made before this
    // one and of none made after it.
    auto w = write_store_file((*s)->file(), (*s)->entries());
    if (!w) return err(w.error());
    return Json(nullptr);
  }

  SerialQueue queue_;
  std::map<std::string, ResourceId> by_file_;  // touched only from the queue
};

}  // namespace

Result<Json> parse_store_text(std::string_view text) {
  // Looks at the raw text, before a deeply nested value is built that recursive code such as
  // `dump` would need a stack frame per level to handle.
  if (nests_deeper_than(text)) return err("the file must not " + too_deep_text());
  // The last argument turns exceptions off: malformed text, an empty file included, gives a
  // discarded value, which the next line turns into an error.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err("the file is not a JSON object");
  return j;
}

// With the library's default handler, `dump` would throw on text that isn't UTF-8.
std::string store_text(const Json& entries) { return entries.dump(2, ' ', false, Json::error_handler_t::replace); }

std::unique_ptr<Plugin> make_store_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace framework::plugins
