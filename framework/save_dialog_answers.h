#pragma once
// Answers for the save dialog of downloads, given by tests of a development build: when
// QUENDRA_TEST_SAVE_DIALOG_ANSWERS names a file, each dialog shown takes its next line and is
// answered as a user would answer it, on the real dialog:
//   save PATH     choose PATH; if the dialog asks whether to replace it, decline, then cancel
//   replace PATH  choose PATH and confirm replacing it
//   cancel        cancel the dialog
// and QUENDRA_TEST_SAVE_DIALOG_LOG, when set, gets the offered file name of each dialog, one a line.
// A release build answers nothing: the user does.

#include <string>

namespace framework::save_dialog_answers {

/// Called right after a save dialog is shown with the file name it offers.
void answer_shown_dialog(const std::string& offered_name);

}  // namespace framework::save_dialog_answers
