#include "framework/save_dialog_answers.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "build_settings.h"

namespace framework::save_dialog_answers {
namespace {

namespace fs = std::filesystem;

/// The visible file chooser or message dialog, or null.
GtkWidget* visible_dialog(bool chooser) {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* w = tops; w; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    const bool kind = chooser ? GTK_IS_FILE_CHOOSER_DIALOG(widget) : GTK_IS_MESSAGE_DIALOG(widget);
    if (kind && gtk_widget_get_visible(widget)) found = widget;
  }
  g_list_free(tops);
  return found;
}

/// One answer being given, step by step on the main loop.
struct Answer {
  enum class Step { find_chooser, wait_for_folder, watch_question, close_chooser } step = Step::find_chooser;
  std::string verb;  // "save", "replace", "cancel"
  std::string path;
  int ticks = 0;
};

gboolean tick(gpointer data) {
  auto* a = static_cast<Answer*>(data);

  if (++a->ticks > 200) {  // 10 s
    delete a;
    return G_SOURCE_REMOVE;
  }
  GtkWidget* chooser = visible_dialog(true);
  switch (a->step) {
    case Answer::Step::find_chooser:
      if (!chooser) return G_SOURCE_CONTINUE;
      if (a->verb != "save" && a->verb != "replace") {
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        break;
      }
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), fs::path(a->path).parent_path().c_str());
      a->step = Answer::Step::wait_for_folder;
      return G_SOURCE_CONTINUE;
    case Answer::Step::wait_for_folder: {
      // The chooser changes its folder only once it has looked at it: until then Save would
      // still mean the folder it showed before.
      if (!chooser) break;
      gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      const bool there = folder && fs::path(folder) == fs::path(a->path).parent_path();
      g_free(folder);
      if (!there) return G_SOURCE_CONTINUE;
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), fs::path(a->path).filename().c_str());
      a->step = Answer::Step::watch_question;
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
      return G_SOURCE_CONTINUE;
    }
    case Answer::Step::watch_question:
      if (GtkWidget* question = visible_dialog(false)) {
        const bool replace = a->verb == "replace";
        gtk_dialog_response(GTK_DIALOG(question), replace ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        if (replace) break;
        a->step = Answer::Step::close_chooser;
        return G_SOURCE_CONTINUE;
      }
      if (!chooser) break;  // accepted without a question
      return G_SOURCE_CONTINUE;
    case Answer::Step::close_chooser:
      if (visible_dialog(false)) return G_SOURCE_CONTINUE;
      if (chooser) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      break;
  }
  delete a;
  return G_SOURCE_REMOVE;
}

}  // namespace

void answer_shown_dialog(const std::string& offered_name) {
  if constexpr (!build_settings::kDevelopment) {
    (void)offered_name;
    return;
  } else {
    if (const char* log = std::getenv("QUENDRA_TEST_SAVE_DIALOG_LOG"); log && *log)
      std::ofstream(log, std::ios::app) << offered_name << "\n";
    const char* answers = std::getenv("QUENDRA_TEST_SAVE_DIALOG_ANSWERS");
    if (!answers || !*answers) return;
    static int taken = 0;
    std::ifstream in(answers);
    std::string line;
    for (int i = 0; i <= taken; ++i) {
      if (!std::getline(in, line)) return;  // no answer left: the dialog stays open
    }
    ++taken;
    auto* a = new Answer;
    const std::size_t space = line.find(' ');
    a->verb = line.substr(0, space);
    if (space != std::string::npos) a->path = line.substr(space + 1);
    g_timeout_add(50, tick, a);
  }
}

}  // namespace framework::save_dialog_answers
