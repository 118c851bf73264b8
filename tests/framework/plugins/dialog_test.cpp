// The save dialog on a real GTK display (the test runs under Xvfb): the dialog shows what the page
// asked for, answers the chosen path or null, and admits the chosen path to the file commands.

#include "framework/plugins/dialog.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>

#include "framework/scope.h"
#include "tests/framework/plugins/files_fixture.h"

namespace {

using files_test::Json;
namespace fs = std::filesystem;

class DialogTest : public files_test::FilesFixture {
 protected:
  void SetUp() override {
    // Keeps the file chooser in this process, where `wait_for_dialog` can find it among the
    // toplevel windows; a portal would show it from another process. It is set before GTK is
    // initialised below.
    setenv("GTK_USE_PORTAL", "0", 1);
    FilesFixture::SetUp();
    // Static, so that GTK is initialised once per process and later tests reuse the result.
    static const bool display = gtk_init_check(nullptr, nullptr);
    // The skip returns from SetUp and leaves `plugin_` empty; the test body does not run in that
    // case.
    if (!display) GTEST_SKIP() << "no display (run under xvfb-run)";
    plugin_ = framework::plugins::make_dialog_plugin();
  }

  /// The visible file chooser dialog, waiting up to 10 s for it to appear.
  static GtkWidget* wait_for_dialog() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Handles what is pending without blocking, since the dialog can only appear while the main
      // loop turns.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      // The caller owns the list but not the windows in it, so freeing the list below leaves
      // `found` valid.
      GList* windows = gtk_window_list_toplevels();
      GtkWidget* found = nullptr;
      for (GList* w = windows; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
      g_list_free(windows);
      if (found) return found;
      g_usleep(10000);
    }
    return nullptr;
  }

  /// Calls `save`, lets `act` answer the dialog, and returns the call's answer.
  framework::Reply save(Json args, const std::function<void(GtkWidget*)>& act) {
    // Shared with the responder, which may still be called after this function has stopped waiting
    // and returned.
    auto reply = std::make_shared<std::optional<framework::Reply>>();
    framework::InvokeCall c;
    c.key = "plugin:dialog|save";
    c.command = "save";
    c.args = std::move(args);
    c.app = app_;
    c.grants = {files_test::grant()};
    c.responder = framework::Responder([reply](framework::Reply r) { *reply = std::move(r); });
    EXPECT_TRUE(plugin_->handle(c));
    // An answer that is already there means that no dialog has to be awaited, and `act` is not
    // called. This is the way that refused arguments are expected to take.
    if (!*reply) {
      GtkWidget* dialog = wait_for_dialog();
      // ASSERT macros need a function that returns void, so the failure is recorded here and an
      // error answer is returned by hand.
      EXPECT_NE(dialog, nullptr) << "no file chooser appeared";
      if (!dialog) return framework::Reply{framework::Reply::Kind::Error, nullptr, {}, "no dialog"};
      act(dialog);
    }
    // A fresh 10 s for the second half: the main loop has to keep turning after `act` until the
    // responder has run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!*reply && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(reply->has_value()) << "save gave no answer";
    return reply->value_or(framework::Reply{framework::Reply::Kind::Error, nullptr, {}, "no answer"});
  }

  std::unique_ptr<framework::Plugin> plugin_;
};

TEST_F(DialogTest, ChosenPathIsAnsweredAndAdmittedToTheFileCommands) {
  const fs::path folder = home_ / "Documents";
  const fs::path chosen = folder / "parecer-final.pdf";
  // Checked beforehand and without grants, so that the admission after the save can be put down to
  // the pick.
  EXPECT_FALSE(framework::scope::check_fs_path(app_, {}, chosen)) << "outside the scopes before it is picked";

  std::string title, preset_name;
  std::vector<std::string> filters;
  auto reply = save({{"title", "Guardar parecer"},
                     {"defaultPath", (folder / "parecer.pdf").string()},
                     {"filters", {{{"name", "PDF"}, {"extensions", {"pdf"}}}, {{"name", "Texto"}, {"extensions", {"txt", "md"}}}}}},
                    [&](GtkWidget* dialog) {
                      // The widgets are read while the dialog is still open; the comparisons
                      // follow once `save` has returned.
                      title = gtk_window_get_title(GTK_WINDOW(dialog));
                      gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
                      // The name may be null, from which no std::string can be built. A name that
                      // is returned belongs to the caller and is freed next.
                      preset_name = name ? name : "";
                      g_free(name);
                      GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
                      for (GSList* f = list; f; f = f->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
                      // Frees the list only; the filters still belong to the chooser.
                      g_slist_free(list);
                      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
                      // Differs from the preset name, so the answer must come from the chooser and
                      // not from `defaultPath`.
                      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "parecer-final.pdf");
                      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                    });
  ASSERT_EQ(reply.kind, framework::Reply::Kind::Value) << reply.error;
  EXPECT_EQ(reply.value, chosen.string());
  EXPECT_EQ(title, "Guardar parecer");
  EXPECT_EQ(preset_name, "parecer.pdf");
  EXPECT_EQ(filters, (std::vector<std::string>{"PDF", "Texto"}));

  EXPECT_TRUE(framework::scope::check_fs_path(app_, {}, chosen)) << "the picked path is admitted";
  EXPECT_FALSE(framework::scope::check_fs_path(app_, {}, folder / "other.pdf")) << "its neighbours are not";
}

TEST_F(DialogTest, CancelAnswersNullAndAdmitsNothing) {
  auto reply = save({{"defaultPath", (home_ / "Documents" / "cancelled.pdf").string()}},
                    [](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
  ASSERT_EQ(reply.kind, framework::Reply::Kind::Value) << reply.error;
  // Cancelling is a successful answer with a null value, not an error.
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_FALSE(framework::scope::check_fs_path(app_, {}, home_ / "Documents" / "cancelled.pdf"));
}

TEST_F(DialogTest, MalformedArgumentsOpenNoDialog) {
  // The `filters` cases go deeper step by step: the list, its element, a missing field, an item of
  // `extensions`. The path with the NUL is given its length, 8, because a plain C string would end
  // after "/tmp/a".
  const std::pair<Json, std::string> cases[] = {
      {{{"title", 3}}, "invalid args `title` for command `save`: invalid type: integer `3`, expected a string"},
      {{{"filters", "PDF"}}, "invalid args `filters` for command `save`: invalid type: string \"PDF\", expected a sequence"},
      {{{"filters", {"PDF"}}}, "invalid args `filters` for command `save`: invalid type: string \"PDF\", expected struct DialogFilter"},
      {{{"filters", {{{"name", "PDF"}}}}}, "invalid args `filters` for command `save`: missing field `extensions`"},
      {{{"filters", {{{"name", "PDF"}, {"extensions", {1}}}}}},
       "invalid args `filters` for command `save`: invalid type: integer `1`, expected a string"},
      {{{"defaultPath", std::string("/tmp/a\0b", 8)}}, "invalid args `defaultPath` for command `save`: the path holds a NUL byte"},
  };
  for (const auto& [args, error] : cases) {
    // The callback runs only once a dialog has appeared, so reaching it is the failure.
    auto reply = save(args, [](GtkWidget*) { ADD_FAILURE() << "a dialog opened"; });
    EXPECT_EQ(reply.error, error) << args.dump();
  }
  EXPECT_FALSE(plugin_->page_scripts().empty());
}

}  // namespace
