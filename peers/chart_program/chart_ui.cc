#include "peers/chart_program/chart_ui.h"

namespace qor::chart {
namespace {

constexpr char kWindowClass[] = "QorChartWindow";
constexpr char kControlClass[] = "QorChartProgramControl";

winmsg::LRESULT windowProc(winmsg::HWND hwnd, winmsg::UINT msg, winmsg::WPARAM wParam,
                           winmsg::LPARAM lParam) {
  // Closing a chart window from outside only hides it: the chart window lives as long as
  // the program, its root object stays published.
  if (msg == winmsg::WM_CLOSE) {
    winmsg::showWindow(hwnd, winmsg::SW_HIDE);
    return 0;
  }
  return winmsg::defWindowProc(hwnd, msg, wParam, lParam);
}

}  // namespace

ChartUi::~ChartUi() {
  for (auto& [number, hwnd] : windows_) winmsg::destroyWindow(hwnd);
  if (control_ != 0) winmsg::destroyWindow(control_);
}

bool ChartUi::create(ChartProgram& program) {
  winmsg::registerClass(kWindowClass, windowProc);
  // The control window's messages are read by the main loop itself.
  winmsg::registerClass(kControlClass, winmsg::defWindowProc);
  control_ = winmsg::createWindow(kControlClass, "chart-program control");
  if (control_ == 0) return false;
  for (const auto& w : program.windows()) {
    winmsg::HWND hwnd = winmsg::createWindow(kWindowClass, w->displayName());
    if (hwnd == 0) return false;
    winmsg::showWindow(hwnd, winmsg::SW_SHOWNORMAL);
    windows_[w->number()] = hwnd;
    w->windowHandle = hwnd;
  }
  return true;
}

void ChartUi::show(int window, Show how) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  winmsg::showWindow(it->second,
                     how == Show::minimized ? winmsg::SW_SHOWMINIMIZED : winmsg::SW_SHOWNORMAL);
}

}  // namespace qor::chart
