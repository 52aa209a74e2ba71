// How close together two status events may come and both still be followed by Tolvar.
//
// Tolvar runs in this process, headless, with a desktop that only counts the blink pictures
// (every followed status event blinks the tray icon once). The pair is kind 5 ("new patient
// number", whose handler only blinks) of chart windows 1 and 2 of line 8: status-event
// indexes 50 and 51, the 16th and 17th events of one waiting thread, so that both pulses meet
// the same thread. Each trial pulses the two events `spacing` microseconds apart (measured by
// the clock, with a busy wait; 0 is one call right after the other), in either order, then
// serves Tolvar's queue until both blinks came or 300 ms passed; it waits a little before the
// next trial so that the waiting thread is back in its wait.
//
// Printed per spacing: the trials whose two events were both followed, for each order, and at
// the end the smallest spacing from which on every trial had both followed.
//
//   tray_follow_bench [--trials N] [--largest-us U]     (defaults 40 and 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/options.h"
#include "platform/kernel/kernel.h"
#include "tray/status_events.h"
#include "tray/tolvar.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;
using Clock = std::chrono::steady_clock;

class CountingDesktop final : public tray::TrayDesktop {
 public:
  bool createDialog() override { return true; }
  bool addTrayIcon(int, const std::string&) override { return true; }
  void setTrayIcon(int iconId) override {
    if (iconId == tray::kBlinkIcon) ++blinks;
  }
  void removeTrayIcon() override {}
  void destroyDialog() override {}
  void openInTextEditor(const fs::path&) override {}
  void bringToFront(std::int64_t) override {}
  void minimize(std::int64_t) override {}
  void restore(std::int64_t) override {}
  [[noreturn]] void exitProcess(int code) override { std::exit(code); }
  int blinks = 0;
};

void spinFor(std::chrono::microseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t trials = 40;
  std::uint32_t largestUs = 2000;
  bench::readOptions(argc, argv, {{"--trials", &trials, 1, 100000}, {"--largest-us", &largestUs, 1, 1000000}});
  const fs::path work = bench::makeWorkDir("qor-tray-follow");
  const fs::path program = work / "program";
  fs::create_directories(program);
  std::ofstream(program / "Tolvar.ini")
      << "[Tolvar]\r\nURL=http://bench.test/bin/search?p=\r\nremoteCSVfile="
      << (work / "new.csv").string() << "\r\n";

  CountingDesktop desktop;
  tray::Tolvar tolvar({program, "", &desktop});
  if (tolvar.start() != tray::kRunning) {
    std::fprintf(stderr, "tray_follow_bench: Tolvar did not start\n");
    return 1;
  }
  const kernel::HANDLE first = kernel::createEvent(
      true, false, tray::statusEventName(8, tray::StatusKind::numberObtained, 1));
  const kernel::HANDLE second = kernel::createEvent(
      true, false, tray::statusEventName(8, tray::StatusKind::numberObtained, 2));
  if (first == 0 || second == 0) {
    std::fprintf(stderr, "tray_follow_bench: the status events cannot be opened\n");
    return 1;
  }

  std::vector<std::uint32_t> spacings = {0, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000,
                                         5000, 10000, 20000, 50000, 100000, 200000, 500000,
                                         1000000};
  while (!spacings.empty() && spacings.back() > largestUs) spacings.pop_back();

  std::printf("spacing_us  both_followed(window 1 first)  both_followed(window 2 first)\n");
  std::int64_t smallestSound = -1;
  for (std::uint32_t spacing : spacings) {
    int both[2] = {0, 0};
    for (int order = 0; order < 2; ++order) {
      const kernel::HANDLE a = order == 0 ? first : second;
      const kernel::HANDLE b = order == 0 ? second : first;
      for (std::uint32_t t = 0; t < trials; ++t) {
        tolvar.pumpMessages(5);  // the waiting thread is back in its wait
        desktop.blinks = 0;
        kernel::pulseEvent(a);
        if (spacing > 0) spinFor(std::chrono::microseconds(spacing));
        kernel::pulseEvent(b);
        const auto until = Clock::now() + std::chrono::milliseconds(300);
        while (desktop.blinks < 2 && Clock::now() < until) tolvar.pumpMessages(2);
        if (desktop.blinks >= 2) ++both[order];
      }
    }
    std::printf("%10u  %8d/%u  %8d/%u\n", spacing, both[0], trials, both[1], trials);
    const bool sound = both[0] == static_cast<int>(trials) && both[1] == static_cast<int>(trials);
    if (!sound) {
      smallestSound = -1;
    } else if (smallestSound < 0) {
      smallestSound = spacing;
    }
  }
  if (smallestSound >= 0) {
    std::printf("both followed in every trial from %lld us on\n",
                static_cast<long long>(smallestSound));
  } else {
    std::printf("the largest spacing still lost events\n");
  }
  kernel::closeHandle(first);
  kernel::closeHandle(second);
  tolvar.exitRequested();
  tolvar.shutdown();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
