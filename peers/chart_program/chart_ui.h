// The chart program stand-in's windows: one window of the window layer per chart window,
// titled with the display name of its root object, shown, minimised and restored as the
// operator asks; and a hidden window through which the command reader wakes the main thread.
#pragma once

#include <cstdint>
#include <map>

#include "peers/chart_program/chart_program.h"
#include "platform/winmsg/winmsg.h"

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
  // window learns its window handle. False when a window cannot be created.
  bool create(ChartProgram& program);
  winmsg::HWND controlWindow() const { return control_; }

  void show(int window, Show how) override;

 private:
  winmsg::HWND control_ = 0;
  std::map<int, winmsg::HWND> windows_;
};

}  // namespace qor::chart
