// The chart program stand-in's logic: its chart windows, the status and completion events it
// shares with the tray companion, and the operator's commands. The user interface (the
// windows of the window layer) and the automation serving live in main.cc and chart_ui.h;
// this part only tells the view what to show.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/chart_program/chart_objects.h"
#include "peers/chart_program/patient_book.h"
#include "platform/kernel/kernel.h"

namespace qor::chart {

// The kinds of status events, in their order.
enum class StatusKind : int {
  dataLoaded = 0,
  dataUnloaded = 1,
  activated = 2,
  minimized = 3,
  restored = 4,
  newNumber = 5,
  headerUpdated = 6,
};
constexpr int kStatusKinds = 7;

// "P_QORSTS_ACTIVATEAPP832/3" for kind 2, line 8, window 3.
std::string statusEventName(int line, int kind, int window);
// "P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA832/3_COMPLETED".
std::string completionEventName(int line, int window);

// What the program shows of a chart window.
class ChartView {
 public:
  virtual ~ChartView() = default;
  enum class Show { normal, minimized, activated };
  virtual void show(int window, Show how) = 0;
};

struct ChartOptions {
  int line = 8;
  std::vector<int> windows{1};
  std::string patientsFile;      // empty: the bundled sample
  std::uint32_t headerWaitMs = 5000;
};

// Reads the command line: --line D, --windows 1,2,..., --patients FILE, --header-wait-ms N.
// False with `error` naming the option and the value that cannot be used.
bool parseOptions(const std::vector<std::string>& args, ChartOptions& options, std::string& error);

// The one-line synopsis ("usage: chart-program [--line 8] ...") and the whole usage: the
// options and every command with its arguments and answer.
extern const char* const kSynopsis;
std::string usageText();

class ChartProgram {
 public:
  using Output = std::function<void(const std::string& line)>;

  ChartProgram(ChartOptions options, PatientBook book, Output output);
  ~ChartProgram();
  ChartProgram(const ChartProgram&) = delete;
  ChartProgram& operator=(const ChartProgram&) = delete;

  // Creates or opens the status and completion events of every window; false with `error`.
  bool openEvents(std::string& error);
  void setView(ChartView* view) { view_ = view; }

  const std::vector<std::shared_ptr<ChartWindow>>& windows() const { return windows_; }
  ChartWindow* window(int number) const;

  // Runs one command line and prints its answer, one line ("error VERB: why" when it cannot
  // be done). False once the command was quit. W is a chart window number.
  //   load W PIDNUM        loads the patient (pulses kind 0)        -> ok load W PIDNUM
  //   unload W             empties the window (kind 1)              -> ok unload W
  //   activate W, minimize W, restore W (kinds 2, 3, 4)             -> ok activate W ...
  //   header W             pulses kind 6, then waits on a thread for the completion event
  //                        -> ok header W, and later "completed W" or "not completed W"
  //   refuse-link W on|off BeginLink / BeginReadOnlyLink answer -1 while on
  //   raise W MEMBER       the next call of MEMBER (any object of W) fails with a description
  //   answer W MEMBER N    the next call of MEMBER answers N and does nothing else
  //   last W               -> last W Class.Member(arguments) of the last call on W
  //   refs                 -> refs REFERENCES objects OBJECTS (all chart objects alive)
  //   quit                 -> ok quit
  bool command(const std::string& line);

  // Waits for the header waits still running (at most their time limit).
  void finishHeaderWaits();

 private:
  bool pulse(int window, StatusKind kind);
  void header(ChartWindow& window);

  ChartOptions options_;
  PatientBook book_;
  Output output_;
  ChartView* view_ = nullptr;
  std::vector<std::shared_ptr<ChartWindow>> windows_;
  // Status events per window (kind order) and the completion event per window.
  std::vector<std::vector<kernel::HANDLE>> statusEvents_;
  std::vector<kernel::HANDLE> completionEvents_;
  std::mutex threadsMutex_;
  std::vector<std::thread> headerThreads_;
};

}  // namespace qor::chart
