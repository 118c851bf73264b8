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
#include "framework/events.h"
#include "framework/paths.h"
#include "framework/read_only.h"
#include "framework/scope.h"
#include "platform/http/client.h"
#include "base/utf8.h"

using base::Result;
using base::err;

namespace framework::plugins {
namespace upload {

ProgressEmitter::ProgressEmitter(AppHandle app, std::string event, ResourceId rid, std::chrono::milliseconds interval)
    : app_(std::move(app)), event_(std::move(event)), rid_(rid), interval_(interval) {}

void ProgressEmitter::start(std::optional<std::int64_t> total) { send(0, total); }

void ProgressEmitter::update(std::int64_t transferred, std::optional<std::int64_t> total) {
  if (transferred == last_sent_) return;
  if (std::chrono::steady_clock::now() - last_ < interval_) return;
  send(transferred, total);
}

void ProgressEmitter::finish(std::int64_t transferred, std::optional<std::int64_t> total) { send(transferred, total); }

void ProgressEmitter::send(std::int64_t transferred, std::optional<std::int64_t> total) {
  last_ = std::chrono::steady_clock::now();
  last_sent_ = transferred;
  Json payload = Json::object();
  payload["rid"] = rid_;
  payload["transferred"] = transferred;
  payload["total"] = total ? Json(*total) : Json(nullptr);
  app_.emit(event_, std::move(payload));
}

}  // namespace upload

namespace {
namespace fs = std::filesystem;

/// Reads the arguments of one call, answering the argument error itself.
class ArgReader {
 public:
  explicit ArgReader(InvokeCall& call) : call_(call) {}

  /// A required text argument.
  std::optional<std::string> text(const char* key) {
    const Json* v = find(key);
    if (!v) return fail(key, "command " + call_.command + " missing required key " + key), std::nullopt;
    if (!v->is_string()) return fail(key, "invalid type: " + kind(*v) + ", expected a string"), std::nullopt;
    return v->get<std::string>();
  }

  /// An optional text argument (missing or null: none); false when it has the wrong type.
  bool optional_text(const char* key, std::optional<std::string>& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return fail(key, "invalid type: " + kind(*v) + ", expected a string"), false;
    out = v->get<std::string>();
    return true;
  }

  /// Optional headers: an object of string values, each a valid header line.
  bool headers(std::vector<platform::http::Header>& out) {
    const Json* v = find("headers");
    if (!v || v->is_null()) return true;
    if (!v->is_object()) return fail("headers", "invalid type: " + kind(*v) + ", expected an object"), false;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string())
        return fail("headers", "header " + it.key() + ": invalid type: " + kind(it.value()) + ", expected a string"),
               false;
      const std::string value = it.value().get<std::string>();
      if (!valid_header_name(it.key()) || value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return fail("headers", "invalid header " + it.key()), false;
      out.push_back(platform::http::Header{it.key(), value});
    }
    return true;
  }

  /// The local path: `path`, under `options.baseDir` when that is given.
  std::optional<fs::path> path() {
    auto p = text("path");
    if (!p) return std::nullopt;
    const Json* options = find("options");
    if (!options || options->is_null()) return fs::path(*p);
    if (!options->is_object()) return fail("options", "invalid type: " + kind(*options) + ", expected an object"), std::nullopt;
    auto base = options->find("baseDir");
    if (base == options->end() || base->is_null()) return fs::path(*p);
    if (!base->is_number_integer() || base->get<std::int64_t>() < static_cast<int>(BaseDirectory::Audio) ||
        base->get<std::int64_t>() > static_cast<int>(BaseDirectory::Template))
      return fail("options", "unknown base directory " + base->dump()), std::nullopt;
    auto folder = call_.app.resolve(static_cast<BaseDirectory>(base->get<int>()));
    if (!folder) return call_.responder.reject(folder.error()), std::nullopt;
    if (fs::path(*p).is_absolute()) return call_.responder.reject("forbidden path: " + *p), std::nullopt;
    return *folder / *p;
  }

  /// The name of the progress event: `progressEvent`, or the command's default.
  std::optional<std::string> progress_event(const std::string& fallback) {
    std::optional<std::string> name;
    if (!optional_text("progressEvent", name)) return std::nullopt;
    if (!name) return fallback;
    if (!EventHub::valid_name(*name)) return fail("progressEvent", "invalid event name " + *name), std::nullopt;
    return name;
  }

 private:
  /// The argument member `key`, or null.
  const Json* find(const char* key) const {
    if (!call_.args.is_object()) return nullptr;
    auto it = call_.args.find(key);
    return it == call_.args.end() ? nullptr : &*it;
  }
  /// Answers the argument error for `key`.
  void fail(const char* key, const std::string& e) const {
    if (call_.body) {
      call_.responder.reject(std::string("invalid args `") + key + "` for command `" + call_.command + "`: command " +
                             call_.command + " expected a value for key " + key +
                             " but the IPC call used a bytes payload");
      return;
    }
    call_.responder.reject(std::string("invalid args `") + key + "` for command `" + call_.command + "`: " + e);
  }
  /// The JSON kind of a value, as the error texts name it.
  static std::string kind(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null: return "null";
      case Json::value_t::boolean: return "boolean";
      case Json::value_t::string: return "string";
      case Json::value_t::array: return "array";
      case Json::value_t::object: return "object";
      default: return "number";
    }
  }
  /// Whether a header name is an HTTP token.
  static bool valid_header_name(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
      if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
  }
  InvokeCall& call_;
};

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

/// The system's text for an error number.
std::string errno_text(int e) { return std::strerror(e); }

/// A file descriptor closed on destruction.
struct Fd {
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

/// State shared by the plug-in and its running tasks.
struct UploadState {
  platform::http::Client client;
};

/// Registers the transfer so the page can cancel it; removed again when the transfer ends.
struct TransferSlot {
  explicit TransferSlot(const AppHandle& app) : app_(app) {
    transfer = std::make_shared<upload::Transfer>();
    rid = resources(app).add(transfer);
  }
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;
  ~TransferSlot() { resources(app_).take(rid); }
  AppHandle app_;
  std::shared_ptr<upload::Transfer> transfer;
  ResourceId rid = 0;
};

/// Sends the local file at `file` (already admitted) as the request body; the answer or the error.
Result<Json> upload_file(const UploadState& state, const AppHandle& app, const std::string& url, const fs::path& file,
                         const std::string& method, std::vector<platform::http::Header> headers,
                         const std::string& event) {
  Fd in;
  in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return err("failed to open " + file.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return err("failed to read " + file.string() + ": " + errno_text(errno));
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
  req.body_reader = [&](char* buffer, std::size_t n) -> std::size_t {
    // The announced size is what is sent, even when the file grows meanwhile.
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size - sent));
    if (n == 0) return 0;
    for (;;) {
      const ssize_t got = ::read(in.fd, buffer, n);
      if (got >= 0) {
        sent += got;
        return static_cast<std::size_t>(got);
      }
      if (errno == EINTR) continue;
      read_error = errno_text(errno);
      return CURL_READFUNC_ABORT;
    }
  };
  req.progress = [&](std::int64_t, std::int64_t, std::int64_t up_now, std::int64_t) {
    if (slot.transfer->cancelled()) return false;
    progress.update(up_now, size);
    return true;
  };
  auto res = state.client.send(req);
  if (slot.transfer->cancelled()) return err("upload cancelled");
  if (!read_error.empty()) return err("failed to read " + file.string() + ": " + read_error);
  if (!res) return err("upload failed: " + res.error());
  progress.finish(sent, size);
  if (res->status < 200 || res->status > 299)
    return err("upload failed: the server answered " + std::to_string(res->status));
  Json answer = Json::object();
  answer["status"] = res->status;
  answer["body"] = base::utf8_lossy(res->body);
  return answer;
}

/// Saves what `url` answers into `target` (already admitted) through a temporary file beside it;
/// the answer or the error.
Result<Json> download_file(const UploadState& state, const AppHandle& app, const std::string& url,
                           const fs::path& target, std::vector<platform::http::Header> headers,
                           const std::string& event) {
  const fs::path folder = target.parent_path();
  mode_t mode = 0644;
  auto existing = read_only::writable_target(target);
  if (!existing) return err("failed to write " + target.string() + ": " + existing.error());
  if (*existing) {
    if (S_ISDIR((*existing)->st_mode)) return err("failed to write " + target.string() + ": is a directory");
    mode = (*existing)->st_mode & 07777;
  }
  std::string tmpl = (folder / ("." + target.filename().string() + ".part-XXXXXX")).string();
  Fd out;
  out.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out.fd < 0) return err("failed to write " + target.string() + ": " + errno_text(errno));
  const fs::path temp = tmpl;
  auto fail = [&](const std::string& text) {
    ::unlink(temp.c_str());
    return err(text);
  };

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
  req.on_body = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(out.fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = errno_text(errno);
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
      received += n;
    }
    return true;
  };
  req.progress = [&](std::int64_t down_now, std::int64_t down_total, std::int64_t, std::int64_t) {
    if (slot.transfer->cancelled()) return false;
    if (down_total > 0) total = down_total;
    progress.update(down_now, total);
    return true;
  };
  auto res = state.client.send(req);
  if (slot.transfer->cancelled()) return fail("download cancelled");
  if (!write_error.empty()) return fail("failed to write " + target.string() + ": " + write_error);
  if (!res) return fail("download failed: " + res.error());
  status = res->status;
  if (status < 200 || status > 299) return fail("download failed: the server answered " + std::to_string(status));
  // The target may have been locked while the answer arrived.
  auto now = read_only::writable_target(target);
  if (!now) return fail("failed to write " + target.string() + ": " + now.error());
  if (*now && !S_ISDIR((*now)->st_mode)) mode = (*now)->st_mode & 07777;
  if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0)
    return fail("failed to write " + target.string() + ": " + errno_text(errno));
  const int closing = out.fd;
  out.fd = -1;
  if (::close(closing) != 0) return fail("failed to write " + target.string() + ": " + errno_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail("failed to write " + target.string() + ": " + errno_text(errno));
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

  Result<void> init(const AppHandle& app, const Json&) override {
    platform::http::ClientOptions o;
    o.user_agent = app.context().package.name + "/" + app.context().package.version;
    o.extra_ca_file = extra_ca_file_;
    state_ = std::make_shared<UploadState>(UploadState{platform::http::Client(std::move(o))});
    return {};
  }

  bool handle(InvokeCall& call) override {
    const bool is_upload = call.command == "upload";
    if (!is_upload && call.command != "download") return false;
    if (!state_) init(call.app, nullptr);
    ArgReader args(call);
    auto url = args.text("url");
    if (!url) return true;
    if (!is_http_url(*url)) {
      call.responder.reject("invalid args `url` for command `" + call.command + "`: only http and https URLs are supported");
      return true;
    }
    auto path = args.path();
    if (!path) return true;
    std::optional<std::string> method;
    if (is_upload && !args.optional_text("method", method)) return true;
    if (method && (method->empty() || method->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)) {
      call.responder.reject("invalid args `method` for command `upload`: invalid method " + *method);
      return true;
    }
    std::vector<platform::http::Header> headers;
    if (!args.headers(headers)) return true;
    auto event = args.progress_event(is_upload ? "upload://progress" : "download://progress");
    if (!event) return true;

    auto admitted = scope::resolve_fs_path(call.app, call.grants, *path);
    if (!admitted) {
      call.responder.reject(admitted.error());
      return true;
    }
    auto state = state_;
    if (is_upload) {
      call.app.spawn([state, call, url = *url, file = *admitted, m = method.value_or("POST"), h = std::move(headers),
                      e = *event]() mutable {
        answer(call.responder, upload_file(*state, call.app, url, file, m, std::move(h), e));
      });
    } else {
      call.app.spawn([state, call, url = *url, file = *admitted, h = std::move(headers), e = *event]() mutable {
        answer(call.responder, download_file(*state, call.app, url, file, std::move(h), e));
      });
    }
    return true;
  }

 private:
  std::string extra_ca_file_;
  std::shared_ptr<UploadState> state_;
};

}  // namespace

std::unique_ptr<Plugin> make_upload_plugin() { return make_upload_plugin(build_settings::kExtraCaFile); }

std::unique_ptr<Plugin> make_upload_plugin(std::string extra_ca_file) {
  return std::make_unique<UploadPlugin>(std::move(extra_ca_file));
}

}  // namespace framework::plugins
