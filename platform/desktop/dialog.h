// A dialog window built from a list of controls, in the manner of a dialog resource: labels,
// sunken labels (a value shown in an inset frame), and push buttons with their ids, one of
// them the default button. Labels and sunken labels stack top to bottom in the list's order;
// the buttons sit in one row at the bottom, in the list's order. The dialog starts hidden.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace qor::desktop {

struct DialogControl {
  enum class Kind { label, sunkenLabel, button, defaultButton };
  int id = 0;
  Kind kind = Kind::label;
  std::string text;  // UTF-8; "\n" breaks the line
};

class Dialog {
 public:
  struct Handlers {
    std::function<void(int id)> command;         // a button was pressed
    std::function<void()> closeRequested;        // the window's close button; nothing else happens
    std::function<void(bool shown)> showChanged;  // just before it shows, and as it hides
  };

  Dialog(std::string titleUtf8, std::vector<DialogControl> controls, Handlers handlers);
  ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Builds the window (hidden). False without a desktop or when two controls share an id.
  bool create();
  bool created() const;

  void show();
  void hide();
  // Shows the dialog and brings it to the front with the input focus.
  void present();
  bool visible() const;

  // The text of a label, sunken label or button; false for an unknown id.
  bool setText(int id, const std::string& utf8);
  std::string text(int id) const;  // "" for an unknown id
  // Gives the input focus to a control (the sunken labels take it too).
  bool focus(int id);
  // Presses a button as a click would.
  bool press(int id);

  GtkWidget* window() const;
  GtkWidget* control(int id) const;  // nullptr for an unknown id
  const std::string& title() const { return title_; }

 private:
  struct Impl;
  std::string title_;
  std::vector<DialogControl> controls_;
  Handlers handlers_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::desktop
