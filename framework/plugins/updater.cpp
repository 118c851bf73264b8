#include "framework/plugins/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/os_error.h"
#include "build_settings.h"
#include "framework/arguments.h"
#include "framework/atomic_write.h"
#include "framework/events.h"
#include "framework/json_depth.h"
#include "framework/minisign.h"
#include "framework/plugins/upload.h"
#include "framework/resource_table.h"
#include "platform/http/client.h"
#include "platform/url/url.h"

using base::Result;
using base::err;

namespace framework::plugins {
namespace fs = std::filesystem;

namespace updater {
namespace {

/// Whether the text is one or more ASCII digits.
bool all_digits(std::string_view s) {
  // Without this test an empty part, like the middle one of `1..2`, would count as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

/// Whether the text is a non-empty run of [0-9A-Za-z-], as version identifiers are.
bool identifier_chars(std::string_view s) {
  // Refuses the empty identifier that doubled dots leave, as in `1.0.0-a..b`.
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

/// The pieces of the text between separators (empty pieces kept).
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // Gives at least one piece, even for empty text, and `1.2.` gives `1`, `2` and an empty piece.
  // The callers count on this to refuse stray dots.
  for (;;) {
    std::size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

/// A numeric part without leading zeros that fits in 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // Nineteen digits is the longest length that cannot overflow: 9999999999999999999 is below the
  // 64-bit limit of 18446744073709551615, while some numbers of twenty digits are above it. `0`
  // passes and `01` doesn't.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  // The copy supplies the terminating NUL that `strtoull` needs and a view doesn't promise.
  return std::strtoull(std::string(s).c_str(), nullptr, 10);
}

}  // namespace

// Cuts the text down step by step: `v1.2.3-rc.1+b5` loses its `v`, then `+b5`, and is then divided
// at the first dash into `1.2.3` and `rc.1`.
Result<Version> parse_version(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // The part after the plus goes first because it may contain a dash: in `1.0.0+a-b` the dash
  // starts no pre-release. It is checked and then dropped, so it has no influence on `compare`.
  if (std::size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return err("invalid version " + std::string(text));
    s = s.substr(0, plus);
  }
  std::string_view core = s, pre;
  // Only the first dash divides; later ones belong to an identifier, so `1.0.0-a-b` has the single
  // pre-release identifier `a-b`.
  if (std::size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return err("invalid version " + std::string(text));
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return err("invalid version " + std::string(text));
  Version v;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return err("invalid version " + std::string(text));
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      // An identifier made of digits must also pass `number`. That refuses `rc.01`, and it lets
      // `compare` convert such identifiers without overflow.
      if (!identifier_chars(id) || (all_digits(id) && !number(id))) return err("invalid version " + std::string(text));
      v.pre.emplace_back(id);
    }
  }
  // Holds the version without its leading `v` and build part: `v1.2.3+b5` is kept as `1.2.3`. This
  // is the form the page is shown.
  v.text = std::string(s);
  return v;
}

// Gives -1, 0 or 1 as `a` comes before, with or after `b`. The rules order `1.0.0-alpha`,
// `1.0.0-alpha.1`, `1.0.0-beta`, `1.0.0` from oldest to newest.
int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;  // a release follows its pre-releases
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    // Two identifiers of digits are compared by value, which puts 9 before 10; compared as text,
    // `10` would come first.
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      const auto nx = std::strtoull(x.c_str(), nullptr, 10), ny = std::strtoull(y.c_str(), nullptr, 10);
      if (nx != ny) return nx < ny ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers precede alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// Stops at the first bad field, so a manifest that is returned has a valid version, a non-empty
// url and a signature that parses. `notes` and `pub_date` may be missing, and null counts as
// missing.
Result<Manifest> parse_manifest(std::string_view body, std::string_view target) {
  if (nests_deeper_than(body)) return err("invalid update manifest: it must not " + too_deep_text());
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return err("invalid update manifest: not JSON");
  if (!j.is_object()) return err("invalid update manifest: expected a JSON object");
  Manifest m;
  auto version = j.find("version");
  if (version == j.end() || !version->is_string()) return err("invalid update manifest: missing version");
  auto parsed = parse_version(version->get<std::string>());
  if (!parsed) return err("invalid update manifest: " + parsed.error());
  m.version = *parsed;
  if (auto notes = j.find("notes"); notes != j.end() && !notes->is_null()) {
    if (!notes->is_string()) return err("invalid update manifest: notes must be text");
    m.notes = notes->get<std::string>();
  }
  if (auto date = j.find("pub_date"); date != j.end() && !date->is_null()) {
    if (!date->is_string()) return err("invalid update manifest: pub_date must be text");
    m.pub_date = date->get<std::string>();
  }
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) return err("invalid update manifest: missing platforms");
  // Only the entry for this target is examined; a faulty entry for another system doesn't spoil
  // the manifest.
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end()) return err("the update manifest has no package for " + std::string(target));
  if (!entry->is_object()) return err("invalid update manifest: the entry for " + std::string(target) + " is not an object");
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string() || url->get<std::string>().empty())
    return err("invalid update manifest: the package for " + std::string(target) + " has no url");
  m.url = url->get<std::string>();
  // Missing, null and empty signatures are all reported as an unsigned package, while one of the
  // wrong type is a malformed manifest.
  auto sig = entry->find("signature");
  if (sig == entry->end() || sig->is_null() || (sig->is_string() && sig->get<std::string>().empty()))
    return err("the update package for " + std::string(target) + " is not signed");
  if (!sig->is_string()) return err("invalid update manifest: the signature for " + std::string(target) + " is not text");
  // The field holds the whole signature text in base64. Parsing it here refuses a malformed one
  // before a package is downloaded; the decoded text is what gets stored, since `verify_package`
  // takes that form.
  auto text = minisign::base64_decode(sig->get<std::string>());
  if (!text || !minisign::parse_signature(*text))
    return err("invalid update manifest: the signature for " + std::string(target) + " is not a minisign signature");
  m.signature = *text;
  // `j` may be moved only now, because `entry`, `url` and `sig` above are iterators into it.
  m.raw = std::move(j);
  return m;
}

// Accepts https with a host, and plain http only if the flag is set and the host is exactly one of
// the three loopback names. An address that doesn't parse ends in the same error as a forbidden
// one.
Result<void> check_transport(std::string_view url, bool allow_loopback_http) {
  auto parsed = platform::url::parse(url, platform::url::Reading::decision);
  if (parsed && parsed->scheme == "https" && !parsed->host.empty()) return {};
  if (parsed && parsed->scheme == "http" && allow_loopback_http &&
      (parsed->host == "127.0.0.1" || parsed->host == "localhost" || parsed->host == "::1"))
    return {};
  return err("updates are downloaded over https only: " + std::string(url));
}

// The result has to equal a key under `platforms` in the manifest, so two alternative architecture
// names are mapped to one spelling: `arm64` gives `linux-aarch64`. If `uname` fails, the target is
// `linux-unknown`.
std::string default_target() {
  struct utsname u {};
  std::string arch = ::uname(&u) == 0 ? u.machine : "unknown";
  if (arch == "amd64") arch = "x86_64";
  if (arch == "arm64") arch = "aarch64";
  return "linux-" + arch;
}

// The messages tell apart a key that can't be read, which points to the configuration, a signature
// that can't be read, and a package that doesn't match its signature.
Result<void> verify_package(std::string_view package, std::string_view signature_text, std::string_view pubkey) {
  auto key = minisign::parse_public_key_base64(pubkey);
  if (!key) return err("the updater's public key is unusable: " + key.error());
  auto sig = minisign::parse_signature(signature_text);
  if (!sig) return err("the update package's signature is unusable: " + sig.error());
  auto ok = minisign::verify(*key, *sig, package);
  if (!ok) return err("the update package failed its signature check: " + ok.error());
  return {};
}

Result<void> install_package(std::string_view package, const fs::path& executable) {
  // The four bytes open every ELF program, so an archive or a web page is refused before the disk
  // is touched. The literal is in two pieces because the `E` would otherwise be read as part of
  // the hexadecimal escape.
  if (package.size() < 4 || package.substr(0, 4) != std::string_view("\x7f" "ELF", 4))
    return err("failed to install the update: the package is not a program for this system");
  std::error_code ec;
  // Links are followed first, so that the rename replaces the program itself and not a link
  // leading to it.
  fs::path target = fs::weakly_canonical(executable, ec);
  if (ec) target = executable;
  auto failed = [](const std::string& what) { return err("failed to install the update: " + what); };

  // Used when there is no program at the path yet. An existing one passes its own mode on, with
  // the set-id and sticky bits that `07777` includes.
  mode_t mode = 0755;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return failed(target.string() + " is not a regular file");
    mode = st.st_mode & 07777;
  }
  // A program this user may not change (one the system's package manager installed under /usr) is
  // left alone, although a writable folder would let the rename below replace it.
  const fs::path folder = target.parent_path();
  // The folder must be writable too, as the new file is created and renamed in it. `AT_EACCESS`
  // asks with the effective ids, which also govern the writes that follow.
  if ((exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) ||
      ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0)
    return failed("this user may not change " + target.string() +
                  "; update the installed package through the system's package manager");
  // The temporary file lies beside the target because a rename works only within one file system.
  // It starts as 0600, so other users can't read or run a half-written program.
  auto next = FileReplacement::begin(target, ".update-", "", 0600);
  if (!next) return failed(next.error());
  auto written = next->write(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  // The mode is set after the last byte and before the commit, so the program doesn't appear under
  // its name without its execute permission. A failed step skips the rest and leaves the old
  // program in place.
  if (written) written = next->set_mode(mode);
  if (written) written = next->sync();
  if (written) written = next->commit();
  if (!written) return failed(written.error());
  next->sync_folder();
  return {};
}

}  // namespace updater

namespace {

// Both limits are applied to the bytes received, not to an announced size, because the bodies are
// collected in memory.
constexpr std::size_t kMaxManifest = 1 << 20;            // 1 MiB
constexpr std::size_t kMaxPackage = std::size_t(1) << 30;  // 1 GiB

/// An update found by `check`, held in the resource table until the page closes it.
class PendingUpdate final : public Resource {
 public:
  explicit PendingUpdate(updater::Manifest m) : manifest(std::move(m)) {}
  /// Cancels a running download of the update.
  void close() override { cancelled.store(true); }

  // Constant after construction, so tasks read it without taking `lock`.
  const updater::Manifest manifest;
  // Polled during a download without the lock. Nothing sets it back to false, so a closed update
  // can't be downloaded again.
  std::atomic<bool> cancelled{false};
  // Guards `busy` and `verified`, which calls and tasks use from different threads.
  std::mutex lock;
  bool busy = false;                    // a download or an installation is running
  std::optional<std::string> verified;  // the downloaded package, signature checked
};

/// Settings and the HTTP client's settings, shared by the plug-in and its tasks.
struct UpdaterState {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string target;
  std::string current_version;
  fs::path executable;
  bool allow_loopback_http = false;
  platform::http::ClientOptions http;  ///< each check and each download holds a client of its own
};

/// The running program's file (the name it had at start-up).
fs::path running_executable() {
  char buf[4096];
  // `readlink` writes no terminating NUL, so the length it returns decides where the path ends. On
  // failure the path is empty, and an installation later reports the file as unknown.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<std::size_t>(n));
  // Linux adds this suffix to the link's text once the file has been removed or replaced, as an
  // installed update does: `/opt/app (deleted)` has to become `/opt/app` again.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    p.resize(p.size() - kDeleted.size());
  return p;
}

/// Fetches the manifest from each endpoint in turn; the first usable answer decides.
void run_check(const std::shared_ptr<UpdaterState>& s, InvokeCall call) {
  if (s->endpoints.empty()) return call.responder.reject("failed to check for updates: no update endpoint is configured");
  auto current = updater::parse_version(s->current_version);
  if (!current) return call.responder.reject("failed to check for updates: the current " + current.error());
  std::string last_error;
  const platform::http::Client client(s->http);  // the endpoints of one check share its connections
  for (const std::string& endpoint : s->endpoints) {
    if (auto t = updater::check_transport(endpoint, s->allow_loopback_http); !t) {
      last_error = t.error();
      continue;
    }
    platform::http::Request req;
    req.url = endpoint;
    req.headers.push_back({"Accept", "application/json"});
    std::string body;
    bool too_large = false;
    req.on_body = [&](std::string_view chunk) {
      if (body.size() + chunk.size() > kMaxManifest) return !(too_large = true);
      body.append(chunk);
      return true;
    };
    auto res = client.send(req);
    if (too_large) {
      last_error = "the update manifest is too large";
      continue;
    }
    if (!res) {
      last_error = res.error();
      continue;
    }
    if (auto t = updater::check_transport(res->url, s->allow_loopback_http); !t) {
      last_error = t.error();
      continue;
    }
    if (res->status == 204) return call.responder.resolve(nullptr);
    if (res->status != 200) {
      last_error = "the update server answered " + std::to_string(res->status);
      continue;
    }
    auto manifest = updater::parse_manifest(body, s->target);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    if (updater::compare(manifest->version, *current) <= 0) return call.responder.resolve(nullptr);
    auto pending = std::make_shared<PendingUpdate>(std::move(*manifest));
    const updater::Manifest& m = pending->manifest;
    Json answer = Json::object();
    answer["rid"] = resources(call.app).add(pending);
    answer["currentVersion"] = s->current_version;
    answer["version"] = m.version.text;
    answer["date"] = m.pub_date ? Json(*m.pub_date) : Json(nullptr);
    answer["body"] = m.notes;
    answer["rawJson"] = m.raw;
    return call.responder.resolve(std::move(answer));
  }
  call.responder.reject("failed to check for updates: " + last_error);
}

/// Downloads the package of `update` and verifies its signature; the verified bytes or an error.
Result<std::string> fetch_package(const std::shared_ptr<UpdaterState>& s, const AppHandle& app, ResourceId rid,
                                  PendingUpdate& update, const std::string& event) {
  const std::string& url = update.manifest.url;
  if (auto t = updater::check_transport(url, s->allow_loopback_http); !t) return err("failed to download the update: " + t.error());
  upload::ProgressEmitter progress(app, event, rid);
  progress.start(std::nullopt);
  std::string package;
  bool too_large = false;
  std::optional<std::int64_t> total;
  platform::http::Request req;
  req.url = url;
  req.on_body = [&](std::string_view chunk) {
    if (package.size() + chunk.size() > kMaxPackage) return !(too_large = true);
    package.append(chunk);
    return true;
  };
  req.progress = [&](std::int64_t now, std::int64_t all, std::int64_t, std::int64_t) {
    if (update.cancelled.load()) return false;
    if (all > 0) total = all;
    progress.update(now, total);
    return true;
  };
  auto res = platform::http::Client(s->http).send(req);
  if (update.cancelled.load()) return err("the update download was cancelled");
  if (too_large) return err("failed to download the update: the package is too large");
  if (!res) return err("failed to download the update: " + res.error());
  if (auto t = updater::check_transport(res->url, s->allow_loopback_http); !t)
    return err("failed to download the update: " + t.error());
  if (res->status != 200) return err("failed to download the update: the server answered " + std::to_string(res->status));
  progress.finish(static_cast<std::int64_t>(package.size()), total ? total : std::optional<std::int64_t>(package.size()));
  if (auto v = updater::verify_package(package, update.manifest.signature, s->pubkey); !v) return err(v.error());
  return package;
}

/// The plug-in: reads its configuration, answers `check` and runs downloads and installations as tasks.
class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions o) : options_(std::move(o)) {}

  std::string name() const override { return "updater"; }

  Result<void> init(const AppHandle& app, const Json& config) override {
    auto s = std::make_shared<UpdaterState>();
    if (!config.is_null()) {
      if (!config.is_object()) return err("invalid updater configuration: expected an object");
      auto endpoints = config.find("endpoints");
      if (endpoints != config.end()) {
        if (!endpoints->is_array()) return err("invalid updater configuration: endpoints must be a list of addresses");
        for (const auto& e : *endpoints) {
          if (!e.is_string()) return err("invalid updater configuration: endpoints must be a list of addresses");
          s->endpoints.push_back(e.get<std::string>());
        }
      }
      auto pubkey = config.find("pubkey");
      if (pubkey != config.end()) {
        if (!pubkey->is_string()) return err("invalid updater configuration: pubkey must be text");
        s->pubkey = pubkey->get<std::string>();
      }
    }
    if (!options_.endpoints.empty()) s->endpoints = options_.endpoints;
    if (options_.pubkey) s->pubkey = *options_.pubkey;
    s->target = options_.target.empty() ? updater::default_target() : options_.target;
    s->current_version = options_.current_version.value_or(app.context().package.version);
    s->executable = options_.executable.empty() ? running_executable() : options_.executable;
    s->allow_loopback_http = options_.allow_loopback_http;
    platform::http::ClientOptions http;
    http.user_agent = app.context().package.name + "/" + s->current_version;
    http.extra_ca_file = options_.extra_ca_file;
    http.keep_connections = true;
    s->http = std::move(http);
    state_ = std::move(s);
    return {};
  }

  // Checks the arguments and claims the update at once, and leaves the slow work to a task. A
  // known command returns true even when it is rejected, because the call has then been answered.
  bool handle(InvokeCall& call) override {
    const std::string& c = call.command;
    if (c != "check" && c != "download" && c != "install" && c != "download_and_install") return false;
    if (!state_) {
      call.responder.reject("the updater is not initialised");
      return true;
    }
    auto s = state_;
    if (c == "check") {
      // The task takes its own copies, as it may still run after this method has returned;
      // `mutable` lets it move its copy of the call on.
      call.app.spawn([s, call]() mutable { run_check(s, std::move(call)); });
      return true;
    }
    auto rid = read_rid(call);
    if (!rid) return true;
    auto update = resources(call.app).get_as<PendingUpdate>(*rid);
    if (!update) {
      call.responder.reject(update.error());
      return true;
    }
    std::string event = "updater://progress";
    // An installation alone reports no progress, so its `progressEvent` isn't read.
    if (c != "install") {
      auto e = read_event(call);
      if (!e) return true;
      event = *e;
    }
    std::shared_ptr<PendingUpdate> u = *update;
    {
      // `busy` is tested and set under one lock, so of two calls made at the same time only one
      // goes on. The other is rejected, not queued.
      std::lock_guard<std::mutex> g(u->lock);
      if (u->busy) {
        call.responder.reject("the update is already being downloaded or installed");
        return true;
      }
      if (c == "install" && !u->verified) {
        call.responder.reject("the update has not been downloaded");
        return true;
      }
      // From here on, each way out of the task has to clear the flag, or the update would refuse
      // later calls.
      u->busy = true;
    }
    call.app.spawn([s, call, u, rid = *rid, event]() mutable {
      // Clears `busy` before answering, so a page that calls again as soon as it hears the result
      // isn't turned away.
      auto done = [&](const Result<void>& r) {
        std::lock_guard<std::mutex> g(u->lock);
        u->busy = false;
        if (r) call.responder.resolve(nullptr);
        else call.responder.reject(r.error());
      };
      std::string package;
      if (call.command != "install") {
        auto fetched = fetch_package(s, call.app, rid, *u, event);
        if (!fetched) return done(err(fetched.error()));
        package = std::move(*fetched);
      } else {
        // The package is copied, not moved out, so after a failed installation the page can try
        // `install` again without another download.
        std::lock_guard<std::mutex> g(u->lock);
        package = *u->verified;
      }
      if (call.command == "download") {
        // Stores the package and clears `busy` under the same lock, so an `install` that is let
        // through finds the package in place.
        std::lock_guard<std::mutex> g(u->lock);
        u->verified = std::move(package);
        u->busy = false;
        call.responder.resolve(nullptr);
        return;
      }
      if (s->executable.empty()) return done(err("failed to install the update: the program's file is unknown"));
      auto installed = updater::install_package(package, s->executable);
      if (installed) {
        std::lock_guard<std::mutex> g(u->lock);
        // Frees the memory, which can be as much as the package limit. Another `install` then
        // needs a new download.
        u->verified.reset();
      }
      done(installed);
    });
    return true;
  }

 private:
  /// The `rid` argument; answers the argument error when it is missing or not an id.
  static std::optional<ResourceId> read_rid(InvokeCall& call) {
    auto rid = Arguments(call).resource_id("rid");
    if (!rid) {
      call.responder.reject(rid.error());
      return std::nullopt;
    }
    return *rid;
  }

  /// The `progressEvent` argument or the default name; answers the error for a bad name.
  static std::optional<std::string> read_event(InvokeCall& call) {
    const Arguments args(call);
    auto name = args.optional_text("progressEvent");
    if (!name) {
      call.responder.reject(name.error());
      return std::nullopt;
    }
    if (!*name) return std::string("updater://progress");
    if (!EventHub::valid_name(**name)) {
      // `dump` puts the name in quotes and escapes it, so that an empty name or a control
      // character shows in the message.
      call.responder.reject(args.error("progressEvent", "invalid event name " + Json(**name).dump()));
      return std::nullopt;
    }
    return std::move(**name);
  }

  UpdaterOptions options_;
  std::shared_ptr<UpdaterState> state_;
};

}  // namespace

// Takes what the build settings decide. Only a development build reads the environment variables
// and allows plain http to the loopback hosts.
std::unique_ptr<Plugin> make_updater_plugin() {
  UpdaterOptions o;
  o.allow_loopback_http = build_settings::kDevelopment;
  o.extra_ca_file = build_settings::kExtraCaFile;
  if constexpr (build_settings::kDevelopment) {
    // A development build can be pointed at a local release server and a throw-away key.
    if (const char* e = std::getenv("QUENDRA_DEV_UPDATER_ENDPOINT"); e && *e) o.endpoints = {e};
    // A variable that is set but empty counts as unset, and the configured key stays in force.
    if (const char* k = std::getenv("QUENDRA_DEV_UPDATER_PUBKEY"); k && *k) o.pubkey = k;
    if (const char* x = std::getenv("QUENDRA_DEV_UPDATER_EXECUTABLE"); x && *x) o.executable = x;
  }
  return make_updater_plugin(std::move(o));
}

// Options left empty are filled by `init` from the configuration, the package's version, the
// machine's architecture and the running program's path.
std::unique_ptr<Plugin> make_updater_plugin(UpdaterOptions options) {
  return std::make_unique<UpdaterPlugin>(std::move(options));
}

}  // namespace framework::plugins
