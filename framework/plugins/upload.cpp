/*
 * Carries out HTTP uploads and downloads between a URL and a local file. A call first passes
 * through argument checks and the path scope check; only then does a task copy the call and run
 * the blocking transfer, so rejected input never starts one. Each transfer puts a cancellable
 * entry in the resource table, and its id goes out in every progress event so the page knows what
 * to close. The HTTP client's callbacks move the bytes, report progress and poll the cancel flag.
 * The call is answered once the transfer function has returned and its table entry has been taken
 * out.
 */
#include "framework/plugins/upload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "base/fd.h"
#include "base/os_error.h"
#include "framework/arguments.h"
#include "framework/atomic_write.h"
#include "framework/events.h"
#include "framework/json_reader.h"
#include "framework/paths.h"
#include "framework/read_only.h"
#include "framework/scope.h"
#include "platform/http/client.h"
#include "platform/http/status.h"
#include "base/utf8.h"

using base::Result;
using base::err;

namespace framework::plugins {
namespace upload {

ProgressEmitter::ProgressEmitter(AppHandle app, std::string event, ResourceId rid, std::chrono::milliseconds interval)
    : app_(std::move(app)), event_(std::move(event)), rid_(rid), interval_(interval) {}

// Sending zero here also sets the clock and the last amount, so an update that still reports 0
// bytes is dropped as a repeat.
void ProgressEmitter::start(std::optional<std::int64_t> total) { send(0, total); }

// Drops repeats first, then anything too early. With the default 100 ms interval and an event at 0
// ms, an amount reported at 40 ms is skipped and one at 120 ms is sent. Skipped amounts are not
// queued; the next event simply carries the newer count.
void ProgressEmitter::update(std::int64_t transferred, std::optional<std::int64_t> total) {
  if (transferred == last_sent_) return;
  if (std::chrono::steady_clock::now() - last_ < interval_) return;
  send(transferred, total);
}

void ProgressEmitter::finish(std::int64_t transferred, std::optional<std::int64_t> total) { send(transferred, total); }

// Both throttle fields are set for every event, whichever method sent it. They are plain members
// without a lock, so calls on one emitter must not overlap.
void ProgressEmitter::send(std::int64_t transferred, std::optional<std::int64_t> total) {
  last_ = std::chrono::steady_clock::now();
  last_sent_ = transferred;
  Json payload = Json::object();
  payload["rid"] = rid_;
  payload["transferred"] = transferred;
  // An unknown total is sent as null rather than left out, so the payload has the same three keys
  // every time.
  payload["total"] = total ? Json(*total) : Json(nullptr);
  app_.emit(event_, std::move(payload));
}

}  // namespace upload

namespace {
namespace fs = std::filesystem;

/// Whether a header name is an HTTP token.
bool valid_header_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Rejects control characters, space, DEL, non-ASCII bytes and the HTTP separators. The range
    // test must come first: strchr also matches the terminating zero, though here a zero byte is
    // refused either way.
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

/// Optional headers: an object of string values, each a valid header line.
Result<std::vector<platform::http::Header>> headers_arg(const Arguments& args) {
  std::vector<platform::http::Header> out;
  auto v = args.optional("headers");
  if (!v) return err(v.error());
  // Absent headers are not an error; the request goes out with none added.
  if (!*v) return out;
  if (!(*v)->is_object()) return args.fail("headers", json_reader::invalid_type(**v, "a map"));
  for (auto it = (*v)->begin(); it != (*v)->end(); ++it) {
    auto value = arguments::to_text(it.value());
    if (!value) return args.fail("headers", "header " + it.key() + ": " + value.error());
    // A CR or LF in a value would end the header line and let the rest pass as further headers.
    // The explicit length 3 is needed to get the zero byte into the search set, since a plain
    // literal would stop before it.
    if (!valid_header_name(it.key()) || value->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      return args.fail("headers", "invalid header " + it.key());
    out.push_back(platform::http::Header{it.key(), std::move(*value)});
  }
  return out;
}

/// The local path: `path`, under `options.baseDir` when that is given.
Result<fs::path> path_arg(const Arguments& args, const AppHandle& app) {
  auto p = args.text("path");
  if (!p) return err(p.error());
  auto given = args.optional("options");
  if (!given) return err(given.error());
  // Without options the path is used as given; the scope check in handle still has to admit it.
  if (!*given) return fs::path(*p);
  if (!(*given)->is_object()) return args.fail("options", json_reader::invalid_type(**given, "a map"));
  auto options = args.options();
  if (!options) return err(options.error());
  auto base = options->optional_base_directory(
      "baseDir", [](std::uint16_t n) { return "unknown base directory " + std::to_string(n); });
  if (!base) return err(base.error());
  if (!*base) return fs::path(*p);
  auto folder = app.resolve(**base);
  if (!folder) return err(folder.error());
  // Joining an absolute path with operator/ would discard the folder: "/data" / "/etc/x" gives
  // "/etc/x". Such a path is therefore refused when a base directory is named.
  if (fs::path(*p).is_absolute()) return err("forbidden path: " + *p);
  return *folder / *p;
}

/// The name of the progress event: `progressEvent`, or the command's default.
Result<std::string> progress_event_arg(const Arguments& args, const std::string& fallback) {
  auto name = args.optional_text("progressEvent");
  if (!name) return err(name.error());
  if (!*name) return fallback;
  if (!EventHub::valid_name(**name)) return args.fail("progressEvent", "invalid event name " + **name);
  return std::move(**name);
}

/// Whether the URL is one this plug-in transfers (http or https).
bool is_http_url(const std::string& url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

/// State shared by the plug-in and its running tasks.
struct UploadState {
  // One client serves all transfers of the plug-in; tasks reach it through the shared pointer to
  // this struct.
  platform::http::Client client;
};

/// Registers the transfer so the page can cancel it; removed again when the transfer ends.
struct TransferSlot {
  // The id exists only after the constructor has run, so the slot must be created before the
  // progress emitter that reports it.
  explicit TransferSlot(const AppHandle& app) : app_(app) {
    transfer = std::make_shared<upload::Transfer>();
    rid = resources(app).add(transfer);
  }
  // A copy would take the same id out of the table a second time when destroyed.
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;
  ~TransferSlot() { resources(app_).take(rid); }
  AppHandle app_;
  // Held here as well as in the table, so the cancel flag stays readable after the page has closed
  // the entry.
  std::shared_ptr<upload::Transfer> transfer;
  ResourceId rid = 0;
};

/// Sends the local file at `file` (already admitted) as the request body; the answer or the error.
Result<Json> upload_file(const UploadState& state, const AppHandle& app, const std::string& url, const fs::path& file,
                         const std::string& method, std::vector<platform::http::Header> headers,
                         const std::string& event) {
  base::Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return err("failed to open " + file.string() + ": " + base::os_error_text(errno));
  // Checked on the open descriptor rather than the path, so type and size belong to the very file
  // that is read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return err("failed to read " + file.string() + ": " + base::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("failed to read " + file.string() + ": not a regular file");
  const std::int64_t size = st.st_size;

  TransferSlot slot(app);
  upload::ProgressEmitter progress(app, event, slot.rid);
  progress.start(size);

  std::int64_t sent = 0;
  std::string read_error;
  platform::http::Request req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body_size = size;
  // Runs inside send and is called repeatedly for the next piece. With size 10 and 8 bytes sent, a
  // request for 16384 is cut to 2, and the following call returns 0 to end the body.
  req.body_reader = [&](char* buffer, std::size_t n) -> std::size_t {
    // The announced size is what is sent, even when the file grows meanwhile.
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size - sent));
    if (n == 0) return 0;
    for (;;) {
      const ssize_t got = ::read(in.get(), buffer, n);
      if (got >= 0) {
        sent += got;
        return static_cast<std::size_t>(got);
      }
      // A read interrupted by a signal has transferred nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      // The abort code can only tell the client to stop; the reason is kept here for the error
      // text built after send returns.
      read_error = base::os_error_text(errno);
      return CURL_READFUNC_ABORT;
    }
  };
  req.progress = [&](std::int64_t, std::int64_t, std::int64_t up_now, std::int64_t) {
    if (slot.transfer->cancelled()) return false;
    progress.update(up_now, size);
    return true;
  };
  auto res = state.client.send(req);
  // The order matters: a cancel or a failed read also makes send fail, so the specific causes are
  // tested before the general error. A cancel that arrives just as the transfer completes is still
  // reported as cancelled.
  if (slot.transfer->cancelled()) return err("upload cancelled");
  if (!read_error.empty()) return err("failed to read " + file.string() + ": " + read_error);
  if (!res) return err("upload failed: " + res.error());
  // Sent before the status test, so an upload the server answers with 404 still gets its final
  // event and is then rejected.
  progress.finish(sent, size);
  if (!platform::http::is_success(res->status))
    return err("upload failed: the server answered " + std::to_string(res->status));
  Json answer = Json::object();
  answer["status"] = res->status;
  // The body may hold any bytes while a JSON string must be valid UTF-8, hence the lossy
  // conversion.
  answer["body"] = base::utf8_lossy(res->body);
  return answer;
}

/// Saves what `url` answers into `target` (already admitted) through a temporary file beside it;
/// the answer or the error.
Result<Json> download_file(const UploadState& state, const AppHandle& app, const std::string& url,
                           const fs::path& target, std::vector<platform::http::Header> headers,
                           const std::string& event) {
  // Mode for a new file; an existing target's permissions replace it below.
  mode_t mode = 0644;
  auto existing = read_only::writable_target(target);
  if (!existing) return err("failed to write " + target.string() + ": " + existing.error());
  if (*existing) {
    if (S_ISDIR((*existing)->st_mode)) return err("failed to write " + target.string() + ": is a directory");
    // The mask removes the file type and keeps the permission and special bits: 0100755 becomes
    // 0755.
    mode = (*existing)->st_mode & 07777;
  }
  // The partial file is readable by its owner only until the final mode is set just before commit.
  // Starting it before the request means an unwritable folder fails without any network traffic.
  auto out = FileReplacement::begin(target, ".part-", "", 0600);
  if (!out) return err("failed to write " + target.string() + ": " + out.error());

  TransferSlot slot(app);
  upload::ProgressEmitter progress(app, event, slot.rid);
  progress.start(std::nullopt);

  std::int64_t received = 0;
  std::optional<std::int64_t> total;
  std::string write_error;
  int status = 0;
  platform::http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = std::move(headers);
  // Stores each chunk as it arrives, whatever the status, so an error page also lands in the
  // temporary file; the status test after send keeps it from being committed. Returning false
  // stops the transfer.
  req.on_body = [&](std::string_view chunk) {
    auto written = out->write(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    if (!written) {
      write_error = written.error();
      return false;
    }
    received += static_cast<std::int64_t>(chunk.size());
    return true;
  };
  req.progress = [&](std::int64_t down_now, std::int64_t down_total, std::int64_t, std::int64_t) {
    if (slot.transfer->cancelled()) return false;
    // A total of zero means the length is not known, so events carry null until a positive one is
    // reported.
    if (down_total > 0) total = down_total;
    progress.update(down_now, total);
    return true;
  };
  auto res = state.client.send(req);
  if (slot.transfer->cancelled()) return err("download cancelled");
  if (!write_error.empty()) return err("failed to write " + target.string() + ": " + write_error);
  if (!res) return err("download failed: " + res.error());
  status = res->status;
  if (!platform::http::is_success(status)) return err("download failed: the server answered " + std::to_string(status));
  // The target may have been locked while the answer arrived.
  auto now = read_only::writable_target(target);
  if (!now) return err("failed to write " + target.string() + ": " + now.error());
  // Permissions changed during the download win over those read at the start.
  if (*now && !S_ISDIR((*now)->st_mode)) mode = (*now)->st_mode & 07777;
  // Each step runs only if the one before succeeded, so a failed mode change or flush never
  // reaches commit. Flushing first puts the data on disk before the file takes the target's name.
  auto placed = out->set_mode(mode);
  if (placed) placed = out->sync();
  if (placed) placed = out->commit();
  if (!placed) return err("failed to write " + target.string() + ": " + placed.error());
  // When the server gave no length, the received count doubles as the total: 5000 bytes end as
  // 5000 of 5000. Unlike an upload, a download with an error status returns before this event.
  progress.finish(received, total ? total : std::optional<std::int64_t>(received));
  Json answer = Json::object();
  answer["status"] = status;
  answer["size"] = received;
  return answer;
}

/// Answers the call with the outcome of a transfer (after the transfer left the resource table).
void answer(const Responder& responder, Result<Json> outcome) {
  if (outcome) responder.resolve(std::move(*outcome));
  else responder.reject(outcome.error());
}

/// The plug-in: checks the arguments and the local path, then runs the transfer as a task.
class UploadPlugin final : public Plugin {
 public:
  explicit UploadPlugin(std::string extra_ca_file) : extra_ca_file_(std::move(extra_ca_file)) {}

  std::string name() const override { return "upload"; }

  // Builds the client from the application's name and version and the extra CA file; the
  // configuration section is not used.
  Result<void> init(const AppHandle& app, const Json&) override {
    platform::http::ClientOptions o;
    o.user_agent = app.context().package.name + "/" + app.context().package.version;
    o.extra_ca_file = extra_ca_file_;
    state_ = std::make_shared<UploadState>(UploadState{platform::http::Client(std::move(o))});
    return {};
  }

  // Returns false only for commands that are not its own. True means the call is taken: it has
  // been rejected already or a task will answer it. The first argument that fails decides the
  // error.
  bool handle(InvokeCall& call) override {
    const bool is_upload = call.command == "upload";
    if (!is_upload && call.command != "download") return false;
    // Builds the client on first use if init has not run yet.
    if (!state_) init(call.app, nullptr);
    const Arguments args(call);
    auto url = args.text("url");
    if (!url) return call.responder.reject(url.error()), true;
    if (!is_http_url(*url)) {
      call.responder.reject(args.error("url", "only http and https URLs are supported"));
      return true;
    }
    auto path = path_arg(args, call.app);
    if (!path) return call.responder.reject(path.error()), true;
    std::optional<std::string> method;
    if (is_upload) {
      auto given = args.optional_text("method");
      if (!given) return call.responder.reject(given.error()), true;
      method = std::move(*given);
    }
    // Only capital letters pass, so "put" and an empty string are rejected. An upload without a
    // method becomes POST further down; for a download the value stays unset and this test is
    // skipped.
    if (method && (method->empty() || method->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)) {
      call.responder.reject(args.error("method", "invalid method " + *method));
      return true;
    }
    auto headers = headers_arg(args);
    if (!headers) return call.responder.reject(headers.error()), true;
    auto event = progress_event_arg(args, is_upload ? "upload://progress" : "download://progress");
    if (!event) return call.responder.reject(event.error()), true;

    // The tasks get the path this check returns, not the one the page sent.
    auto admitted = scope::resolve_fs_path(call.app, call.grants, *path);
    if (!admitted) {
      call.responder.reject(admitted.error());
      return true;
    }
    auto state = state_;
    if (is_upload) {
      // The task owns copies of all it needs, including the shared state, so the client outlives
      // the plug-in object if a transfer is still running. The lambda is mutable because the
      // headers are moved out of it.
      call.app.spawn([state, call, url = *url, file = *admitted, m = method.value_or("POST"), h = std::move(*headers),
                      e = *event]() mutable {
        answer(call.responder, upload_file(*state, call.app, url, file, m, std::move(h), e));
      });
    } else {
      call.app.spawn([state, call, url = *url, file = *admitted, h = std::move(*headers), e = *event]() mutable {
        answer(call.responder, download_file(*state, call.app, url, file, std::move(h), e));
      });
    }
    return true;
  }

 private:
  std::string extra_ca_file_;
  // Null until init has run; running tasks hold further references.
  std::shared_ptr<UploadState> state_;
};

}  // namespace

std::unique_ptr<Plugin> make_upload_plugin() { return make_upload_plugin(build_settings::kExtraCaFile); }

std::unique_ptr<Plugin> make_upload_plugin(std::string extra_ca_file) {
  return std::make_unique<UploadPlugin>(std::move(extra_ca_file));
}

}  // namespace framework::plugins
