#pragma once
// The shell's decision on every download the web engine would start by itself. Only the admitted
// page in a window's main frame may start one, and then only through the save dialog: nothing is
// written before the user chose a place, and the file is written into a fresh folder of ours beside
// it and moved into place only once complete, so no download removes or replaces a file it did not
// create (unless the user confirmed replacing it in the dialog). Downloads of frames, and any
// download while the main frame holds a page the permission tables do not admit, are cancelled
// before anything is written. The engine names no frame for a link with a download attribute: such
// a link to an address of the main page's own origin, or to a data: address, counts as the main
// page's (it still needs the user's choice in the dialog); any other is cancelled.

#include <deque>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;

namespace framework {

class AppCore;

/// Whether a Content-Disposition value asks for the content to be saved rather than shown.
bool is_attachment(std::string_view content_disposition);

/// Decides the downloads of one web view; owns its signal connections.
class DownloadGuard {
 public:
  DownloadGuard(AppCore& core, WebKitWebView* view);
  ~DownloadGuard();
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;

  /// Answers a policy decision of the view; returns whether it was decided here.
  bool decide(WebKitPolicyDecision* decision, int type);
  /// Notes the address of the document the main frame now holds.
  void committed();
  /// Takes a download the engine started for this view: cancelled unless it was approved.
  void started(WebKitDownload* download);

 private:
  /// Whether the main frame's document is a page the permission tables admit.
  bool main_page_admitted() const;
  /// Whether an address is of the main frame's page's origin (a blob: address by the origin it
  /// carries), or a data: address, which has no origin of its own.
  bool of_main_page(std::string_view uri) const;
  void approve(std::string uri);

  AppCore& core_;
  WebKitWebView* view_;
  std::string main_document_;  // the address of the main frame's committed document; empty before one
  std::deque<std::string> approved_;  // request addresses of downloads this view may start, oldest first
  unsigned long policy_handler_ = 0;
  unsigned long load_handler_ = 0;
};

/// Connects the web context's download-started for the application: every download goes to the
/// guard of its view, and one of no window is cancelled. Returns the handler's id.
unsigned long guard_context_downloads(AppCore& core);

}  // namespace framework
