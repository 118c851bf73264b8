#include "framework/plugins/dialog.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "framework/arguments.h"
#include "framework/json_reader.h"
#include "framework/scope.h"

using base::Result;
using base::err;

namespace framework::plugins {
namespace {

// Routes the page's alert and confirm to the dialog commands. confirm() answers false at once:
// a page that tests its result without awaiting it must never read a pending answer as "yes".
constexpr const char* kPageScript = R"JS((() => {
  'use strict';
  if (window.top !== window.self || !window.quendra) return;
  const invoke = window.quendra.invoke;
  const text = (m) => (m === undefined ? '' : String(m));
  const report = (e) => console.error(e);
  Object.defineProperty(window, 'alert', {
    value: function alert(message) {
      invoke('plugin:dialog|message', { message: text(message) }).catch(report);
    },
    writable: true, configurable: true,
  });
  Object.defineProperty(window, 'confirm', {
    value: function confirm(message) {
      invoke('plugin:dialog|confirm', { message: text(message) }).catch(report);
      return false;
    },
    writable: true, configurable: true,
  });
})();
)JS";

/// One file-type filter of the dialog: a name and its extensions.
struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

/// What `save` was asked to show.
struct SaveRequest {
  std::string title = "Save File";
  std::optional<std::string> default_path;
  std::vector<Filter> filters;
};

/// Reads the arguments of `save`; an error text for a member of the wrong kind.
Result<SaveRequest> read_save(const InvokeCall& call) {
  SaveRequest r;
  const Arguments args(call);
  auto title = args.optional_text("title");
  if (!title) return err(title.error());
  if (*title) r.title = std::move(**title);
  auto path = args.optional_text("defaultPath");
  if (!path) return err(path.error());
  r.default_path = std::move(*path);
  if (r.default_path && r.default_path->find('\0') != std::string::npos) {
    return args.fail("defaultPath", "the path holds a NUL byte");
  }
  auto filters = args.optional("filters");
  if (!filters) return err(filters.error());
  if (!*filters) return r;
  if (!(*filters)->is_array()) return args.fail("filters", json_reader::invalid_type(**filters, "a sequence"));
  for (const auto& item : **filters) {
    // Each filter is a record {name, extensions}.
    if (!item.is_object()) return args.fail("filters", json_reader::invalid_type(item, "struct DialogFilter"));
    const Arguments filter = args.record_in("filters", item);
    auto name = filter.text("name");
    if (!name) return err(name.error());
    auto extensions = filter.text_list("extensions");
    if (!extensions) return err(extensions.error());
    r.filters.push_back(Filter{std::move(*name), std::move(*extensions)});
  }
  return r;
}

/// Owns one open dialog until it answers; the call is answered from its response handler.
struct OpenSave {
  GtkFileChooserNative* dialog = nullptr;
  Responder responder;
};

/// Answers the call with the chosen path (admitting it) or null, then releases the dialog.
void on_save_response(GtkNativeDialog* native, gint response, gpointer user) {
  auto* open = static_cast<OpenSave*>(user);
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
    if (file) {
      std::string path = file;
      g_free(file);
      scope::admit_user_picked(path);
      open->responder.resolve(path);
    } else {
      open->responder.reject("the chosen location is not a local file");
    }
  } else {
    open->responder.resolve(nullptr);
  }
  g_signal_handlers_disconnect_by_data(native, user);
  g_object_unref(native);
  delete open;
}

/// Shows the native save dialog, transient for the main window; answers when the user is done.
void show_save(InvokeCall& call, const SaveRequest& r) {
  GtkWindow* parent = call.app.window("main");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(r.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                             "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
  if (r.default_path) {
    std::filesystem::path p(*r.default_path);
    std::error_code ec;
    if (p.is_absolute() && std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.is_absolute() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (!p.filename().empty()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  for (const Filter& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the floating reference
  }
  auto* open = new OpenSave{native, call.responder};
  g_signal_connect(native, "response", G_CALLBACK(on_save_response), open);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

/// The plug-in: `save` and the page script for alert and confirm.
class DialogPlugin final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }

  std::vector<std::string> page_scripts() const override { return {kPageScript}; }

  bool handle(InvokeCall& call) override {
    if (call.command != "save") return false;
    auto request = read_save(call);
    if (!request) {
      call.responder.reject(request.error());
      return true;
    }
    show_save(call, *request);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace framework::plugins
