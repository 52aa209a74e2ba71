/*
 * Shows message boxes as modal GTK message dialogs, or prints them to standard error when there is
 * no desktop. `showMessageBox` picks between the two and hands the dialog to the main thread
 * through `runOnMainThread`. `runDialog` maps the style's icon bits to a GTK message type, adds
 * one button per answer with the answer as its response id, and turns a close without a button
 * into an answer. Captions and texts arrive as Shift-JIS and are converted to UTF-8 before GTK
 * sees them.
 */
#include "platform/desktop/message_boxes.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "platform/desktop/desktop.h"
#include "platform/text/text.h"

namespace qor::desktop {
namespace {

// The icon choice sits in these bits of the style; any value outside the four listed ones gets
// GTK_MESSAGE_OTHER.
constexpr unsigned kIconMask = 0x00F0;

GtkMessageType typeOf(unsigned style) {
  switch (style & kIconMask) {
    case shell::MB_ICONSTOP:
      return GTK_MESSAGE_ERROR;
    case shell::MB_ICONQUESTION:
      return GTK_MESSAGE_QUESTION;
    case shell::MB_ICONEXCLAMATION:
      return GTK_MESSAGE_WARNING;
    case shell::MB_ICONINFORMATION:
      return GTK_MESSAGE_INFO;
    default:
      return GTK_MESSAGE_OTHER;
  }
}

// Texts come as Shift-JIS; a byte sequence that is not Shift-JIS is shown as it converts
// rather than dropped.
std::string utf8Of(const std::string& sjis) {
  // The checked conversion is tried first; only when it fails is the unchecked one used.
  if (auto checked = text::sjisToUtf8Checked(sjis)) return *checked;
  return text::sjisToUtf8(sjis);
}

int runDialog(const shell::MessageBoxCall& call) {
  const std::vector<shell::MessageBoxButton> buttons = shell::messageBoxButtons(call.style);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, typeOf(call.style),
                                             GTK_BUTTONS_NONE, "%s", utf8Of(call.text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), utf8Of(call.caption).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  bool hasCancel = false;
  for (const shell::MessageBoxButton& b : buttons) {
    // Each button's response id is its answer, so `gtk_dialog_run` returns the answer directly.
    gtk_dialog_add_button(GTK_DIALOG(dialog), b.label, b.answer);
    hasCancel = hasCancel || b.answer == shell::IDCANCEL;
  }
  const int defaultAnswer = shell::defaultAnswer(call.style);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultAnswer);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // GTK's own responses, such as a deleted window, are negative, while the answers are positive.
  if (response > 0) return response;
  // Closed without a button (the window's close button, Escape).
  if (hasCancel) return shell::IDCANCEL;
  if (buttons.size() == 1) return shell::IDOK;
  return defaultAnswer;
}

}  // namespace

int showMessageBox(const shell::MessageBoxCall& call) {
  if (!available()) {
    std::fprintf(stderr, "%s: %s\n", utf8Of(call.caption).c_str(), utf8Of(call.text).c_str());
    // The same default the dialog would preselect, so headless callers get a predictable answer.
    return shell::defaultAnswer(call.style);
  }
  int answer = 0;
  // `answer` is captured by reference, which holds up only because this call returns after the
  // dialog has finished.
  runOnMainThread([&] { answer = runDialog(call); });
  return answer;
}

shell::MessageBoxSink installMessageBoxes() {
  return shell::setMessageBoxSink(showMessageBox);
}

}  // namespace qor::desktop
