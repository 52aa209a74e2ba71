// The chart program stand-in's windows: one window of the window layer per chart window,
// titled with the display name of its root object, shown, minimised and restored as the
// operator asks; and a hidden window through which the command reader wakes the main thread.
//
// With a desktop (desktop::init() succeeded) each chart window also gets a real GTK window:
// its title is the display name and the loaded patient's name, its body the patient's
// number, name, kana and address; it is shown, minimised, restored and brought to the front
// with the window-layer window. The window-layer windows stay in every case: the bridge and
// the tests find the chart windows through them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "peers/chart_program/chart_program.h"
#include "platform/winmsg/winmsg.h"

typedef struct _GtkWidget GtkWidget;

namespace qor::chart {

class ChartUi final : public ChartView {
 public:
  // Message posted to the control window when command lines are waiting.
  static constexpr winmsg::UINT kCommandsWaiting = winmsg::WM_USER + 1;

  ChartUi() = default;
  ~ChartUi() override;
  ChartUi(const ChartUi&) = delete;
  ChartUi& operator=(const ChartUi&) = delete;

  // Creates the windows on the calling thread (which must serve their messages); each chart
  // window learns its window handle. False when a window cannot be created. With a desktop
  // the real windows are made and shown too.
  bool create(ChartProgram& program);
  winmsg::HWND controlWindow() const { return control_; }

  // Called by the control window's procedure when kCommandsWaiting is dispatched to it (a
  // loop that dispatches every message, as the desktop's does); a loop that reads the
  // control window's messages itself never dispatches them.
  void setCommandsWaitingHandler(std::function<void()> handler) {
    commandsWaiting_ = std::move(handler);
  }

  void show(int window, Show how) override;
  // Brings the real windows' titles and bodies up to date with the loaded patients.
  void refresh();

  // The title and body a chart window shows (UTF-8), for a window without a patient too.
  static std::string titleOf(const ChartWindow& window);
  static std::string bodyOf(const ChartWindow& window);

  // The real window of a chart window (nullptr without a desktop).
  GtkWidget* realWindow(int window) const;

 private:
  struct RealWindow {
    GtkWidget* window = nullptr;
    GtkWidget* body = nullptr;
    std::int32_t shownPidnum = -1;
  };
  void createRealWindow(ChartWindow& w);

  ChartProgram* program_ = nullptr;
  winmsg::HWND control_ = 0;
  std::map<int, winmsg::HWND> windows_;
  std::map<int, RealWindow> real_;
  std::function<void()> commandsWaiting_;
};

}  // namespace qor::chart
