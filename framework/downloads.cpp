#include "framework/downloads.h"

#include <gtk/gtk.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/ascii.h"
#include "base/os_error.h"
#include "base/warning.h"
#include "framework/app_core.h"
#include "framework/origin.h"
#include "framework/permissions.h"
#include "framework/save_dialog_answers.h"
#include "platform/url/url.h"

namespace framework {
namespace fs = std::filesystem;

bool is_attachment(std::string_view value) {
  const std::size_t semicolon = value.find(';');
  std::string_view type = value.substr(0, semicolon);
  while (!type.empty() && base::is_ascii_whitespace(type.front())) type.remove_prefix(1);
  while (!type.empty() && base::is_ascii_whitespace(type.back())) type.remove_suffix(1);
  return base::equals_ascii_ci(type, "attachment");
}

namespace {

/// How many approved downloads a view may have waiting for the engine to start them.
constexpr std::size_t kMaxApproved = 8;

/// The part of an address a warning may show: scheme, host and port, never user information, a
/// path or a query that may carry a secret.
std::string where(const char* uri) {
  if (!uri) return "an unknown address";
  const std::string_view u(uri);
  const std::size_t scheme_end = u.find(':');
  if (scheme_end == std::string_view::npos) return "an unknown address";
  if (u.substr(scheme_end, 3) != "://") return std::string(u.substr(0, scheme_end)) + ":";
  const std::size_t start = scheme_end + 3;
  std::string_view authority = u.substr(start, u.find_first_of("/?#", start) - std::min(start, u.size()));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(u.substr(0, start)) + std::string(authority);
}

/// A file name the dialog can offer for the engine's suggestion: its last part, never empty, "."
/// or "..".
std::string offered_name(const char* suggested) {
  std::string name = suggested ? fs::path(suggested).filename().string() : std::string();
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

/// The folder the dialog opens in: the user's download folder, else the home folder.
std::string first_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::error_code ec;
  if (downloads && fs::is_directory(downloads, ec)) return downloads;
  return g_get_home_dir();
}

/// One approved download from the dialog to its end. It is written into a fresh folder of its own
/// beside the chosen place and moved there once complete; whatever ends it, nothing but what it
/// created itself is removed.
class ApprovedDownload {
 public:
  ApprovedDownload(WebKitDownload* download, GtkWindow* parent)
      : download_(WEBKIT_DOWNLOAD(g_object_ref(download))), parent_(parent) {
    g_signal_connect(download_, "decide-destination", G_CALLBACK(on_decide_destination), this);
    g_signal_connect(download_, "failed", G_CALLBACK(on_failed), this);
    g_signal_connect(download_, "finished", G_CALLBACK(on_finished), this);
  }
  ApprovedDownload(const ApprovedDownload&) = delete;
  ApprovedDownload& operator=(const ApprovedDownload&) = delete;

 private:
  ~ApprovedDownload() {
    g_signal_handlers_disconnect_by_data(download_, this);
    g_object_unref(download_);
  }

  /// Frees this once both the dialog and the download have ended.
  void release_if_done() {
    if (!dialog_open_ && ended_) delete this;
  }

  static gboolean on_decide_destination(WebKitDownload*, gchar* suggested, gpointer self) {
    static_cast<ApprovedDownload*>(self)->ask(suggested);
    return TRUE;  // the destination is set (or the download cancelled) once the user has answered
  }

  void ask(const char* suggested) {
    if (dialog_open_ || asked_) return;
    asked_ = true;
    const std::string name = offered_name(suggested);
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new("Save File", parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, first_folder().c_str());
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent_ != nullptr);
    g_signal_connect(native, "response", G_CALLBACK(on_response), this);
    dialog_open_ = true;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    save_dialog_answers::answer_shown_dialog(name);
  }

  static void on_response(GtkNativeDialog* native, gint response, gpointer self) {
    auto* d = static_cast<ApprovedDownload*>(self);
    std::string chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
        chosen = file;
        g_free(file);
      }
    }
    g_signal_handlers_disconnect_by_data(native, self);
    g_object_unref(native);
    d->dialog_open_ = false;
    d->chosen(chosen);
    d->release_if_done();
  }

  /// Points the download at a fresh folder beside the chosen place, or cancels it.
  void chosen(const std::string& path) {
    if (ended_) return;
    if (path.empty()) {
      webkit_download_cancel(download_);
      return;
    }
    target_ = path;
    struct stat st {};
    replaces_ = ::lstat(path.c_str(), &st) == 0;  // the dialog asked the user before replacing it
    std::string folder = (fs::path(path).parent_path() / ".quendra-download-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
      base::warn("a download was cancelled: no folder could be made beside " + path + ": " +
                 base::os_error_text(errno));
      webkit_download_cancel(download_);
      return;
    }
    folder_ = folder;
    partial_ = (fs::path(folder_) / fs::path(path).filename()).string();
    gchar* uri = g_filename_to_uri(partial_.c_str(), nullptr, nullptr);
    if (!uri) {
      webkit_download_cancel(download_);
      return;
    }
    webkit_download_set_allow_overwrite(download_, FALSE);
    webkit_download_set_destination(download_, uri);
    g_free(uri);
  }

  static void on_failed(WebKitDownload*, GError*, gpointer self) { static_cast<ApprovedDownload*>(self)->failed_ = true; }

  static void on_finished(WebKitDownload*, gpointer self) {
    auto* d = static_cast<ApprovedDownload*>(self);
    d->ended_ = true;
    d->finish();
    d->release_if_done();
  }

  /// Moves the complete file to the chosen place: onto a file the user confirmed replacing, or
  /// only where there is still none. False with errno set when it could not.
  bool move_into_place() const {
    if (replaces_) return std::rename(partial_.c_str(), target_.c_str()) == 0;
    if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without that kind of rename: a second name never replaces a file either.
    return ::link(partial_.c_str(), target_.c_str()) == 0;
  }

  /// Moves the complete file into place, or removes what this download wrote; then its folder.
  void finish() {
    if (folder_.empty()) return;
    if (!failed_ && !move_into_place()) {
      // The complete file stays where it was written rather than being lost.
      base::warn("a download could not be moved to " + target_ + " (" + base::os_error_text(errno) + "); it was kept as " +
                 partial_);
      return;
    }
    ::unlink(partial_.c_str());
    ::rmdir(folder_.c_str());
  }

  WebKitDownload* download_;
  GtkWindow* parent_;
  bool asked_ = false;
  bool dialog_open_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool replaces_ = false;
  std::string target_, folder_, partial_;
};

/// A download no page was allowed to start: nothing may be written for it.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void refuse(WebKitDownload* download, const char* why) {
  base::warn(std::string("a download from ") + where(webkit_uri_request_get_uri(webkit_download_get_request(download))) +
             " was refused: " + why);
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  webkit_download_cancel(download);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<DownloadGuard*>(self)->decide(decision, static_cast<int>(type)) ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<DownloadGuard*>(self)->committed();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  for (WindowEntry& w : core->windows) {
    if (w.view == view && w.downloads) {
      w.downloads->started(download);
      return;
    }
  }
  refuse(download, "it belongs to no window");
}

}  // namespace

DownloadGuard::DownloadGuard(AppCore& core, WebKitWebView* view) : core_(core), view_(view) {
  policy_handler_ = g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  load_handler_ = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

DownloadGuard::~DownloadGuard() {
  g_signal_handler_disconnect(view_, policy_handler_);
  g_signal_handler_disconnect(view_, load_handler_);
}

void DownloadGuard::committed() {
  const char* uri = webkit_web_view_get_uri(view_);
  main_document_ = uri ? uri : "";
  approved_.clear();
}

bool DownloadGuard::main_page_admitted() const {
  if (main_document_.empty()) return false;
  if (classify_origin(main_document_, core_.context.start_url()).local) return true;
  PermissionState& perms = *core_.context.permissions;
  std::lock_guard<std::mutex> g(perms.lock);
  for (const UrlPattern& pattern : remote_page_patterns(perms.tables)) {
    if (pattern.matches(main_document_)) return true;
  }
  return false;
}

void DownloadGuard::approve(std::string uri) {
  approved_.push_back(std::move(uri));
  if (approved_.size() > kMaxApproved) approved_.pop_front();
}

bool DownloadGuard::decide(WebKitPolicyDecision* decision, int type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    const bool download = (disposition && is_attachment(disposition)) ||
                          !webkit_response_policy_decision_is_mime_type_supported(response_decision);
    if (!download) {
      webkit_policy_decision_use(decision);
      return true;
    }
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
      base::warn("a download from " + where(uri) + " was refused: a frame may not download");
      webkit_policy_decision_ignore(decision);
    } else if (!main_page_admitted()) {
      base::warn("a download from " + where(uri) + " was refused: the window's page is not admitted");
      webkit_policy_decision_ignore(decision);
    } else {
      approve(uri ? uri : "");
      webkit_policy_decision_download(decision);
    }
    return true;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // A link with a download attribute makes the engine download at once, with no response to
    // decide on. The engine honours the attribute only for an address of the linking document's
    // own origin (a blob: address carries its origin), or a data: address: such a link is let
    // through when the main frame's page is admitted and the address is of that page's origin or
    // a data: address. The download still waits for the user's choice in the save dialog.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && main_page_admitted() && of_main_page(uri)) approve(uri);
    return false;  // the engine's own decision (follow the link) stands
  }
  return false;
}

bool DownloadGuard::of_main_page(std::string_view uri) const {
  if (base::equals_ascii_ci(uri.substr(0, 5), "data:")) return true;
  if (base::equals_ascii_ci(uri.substr(0, 5), "blob:")) uri.remove_prefix(5);
  const auto link = platform::url::parse(uri, platform::url::Reading::decision);
  const auto page = platform::url::parse(main_document_, platform::url::Reading::decision);
  return link && page && !link->host.empty() && link->same_origin(*page);
}

void DownloadGuard::started(WebKitDownload* download) {
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  for (auto it = approved_.begin(); it != approved_.end(); ++it) {
    if (uri && *it == uri) {
      approved_.erase(it);
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
      new ApprovedDownload(download, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
      return;
    }
  }
  refuse(download, "no admitted page in the window's main frame started it");
}

unsigned long guard_context_downloads(AppCore& core) {
  return g_signal_connect(webkit_web_context_get_default(), "download-started", G_CALLBACK(on_download_started), &core);
}

}  // namespace framework
