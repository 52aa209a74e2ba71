// chart-program: the stand-in for the chart program, run in the foreground.
//
//   chart-program [--line 8] [--windows 1,2,...] [--patients FILE] [--header-wait-ms N]
//   chart-program --help
//
// Publishes one root object per chart window in the running-object table under
// "KW<line>32_VX_<window>", serves their calls on the main thread, and reads operator
// commands from standard input, one per line, answering each with one line (see
// chart_program.h). The end of the input quits like `quit`. With a display (DISPLAY) each
// chart window is also a real window that shows its patient, and the main loop is the
// desktop's, serving the window layer too.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peers/chart_program/chart_objects.h"
#include "peers/chart_program/chart_program.h"
#include "peers/chart_program/chart_ui.h"
#include "platform/automation/running_objects.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/message_source.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"

namespace {

using namespace qor;

std::mutex gOutputMutex;

void printLine(const std::string& line) {
  std::lock_guard lock(gOutputMutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The bundled sample: beside the program, else in the source folder it was built from.
std::string bundledPatients() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = exe.parent_path() / "chart-program-patients.txt";
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return QOR_CHART_PATIENTS_SOURCE;
}

// Command lines read by the reader thread, taken by the main thread.
struct CommandQueue {
  std::mutex mutex;
  std::deque<std::string> lines;
};

// The whole program; its windows, events and registrations are gone when it returns.
int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(chart::usageText().c_str(), stdout);
      return 0;
    }
  }
  // First, so that the toolkit's own options leave the command line.
  const bool onDesktop = desktop::init(argc, argv);
  chart::ChartOptions options;
  std::string error;
  if (!chart::parseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::fprintf(stderr, "chart-program: %s\nusage: %s\n(--help lists the options and commands)\n",
                 error.c_str(), chart::kSynopsis);
    return 2;
  }
  chart::PatientBook book;
  const std::string patients =
      options.patientsFile.empty() ? bundledPatients() : options.patientsFile;
  if (!book.loadFile(patients, error)) {
    std::fprintf(stderr, "chart-program: %s\n", error.c_str());
    return 2;
  }

  chart::ChartProgram program(options, std::move(book), printLine);
  if (!program.openEvents(error)) {
    std::fprintf(stderr, "chart-program: %s\n", error.c_str());
    return 3;
  }
  chart::ChartUi ui;
  if (!ui.create(program)) {
    std::fprintf(stderr, "chart-program: cannot create the chart windows in %s\n",
                 winmsg::runtimeDir().c_str());
    return 3;
  }
  program.setView(&ui);

  com::ComPtr<com::IRunningObjectTable> table;
  if (HRESULT hr = com::getRunningObjectTable(table.put()); failed(hr)) {
    std::fprintf(stderr, "chart-program: no running-object table (0x%08X)\n",
                 static_cast<unsigned>(hr));
    return 3;
  }
  // The table keeps the only reference on each root, so the reference report counts the
  // table's one per window and what clients hold.
  std::vector<com::DWORD> cookies;
  auto revokeAll = [&] {
    for (com::DWORD cookie : cookies) table->Revoke(cookie);
    cookies.clear();
  };
  for (const auto& window : program.windows()) {
    com::ComPtr<com::IMoniker> moniker;
    const std::u16string name = text::utf8ToUtf16(window->displayName());
    com::DWORD cookie = 0;
    com::ComPtr<com::IDispatch> root = chart::makeRoot(window);
    HRESULT hr = com::createItemMoniker(name, moniker.put());
    if (succeeded(hr)) hr = table->Register(0, root.get(), moniker.get(), &cookie);
    if (hr != S_OK) {
      if (hr == com::MK_S_MONIKERALREADYREGISTERED) table->Revoke(cookie);
      std::fprintf(stderr,
                   hr == com::MK_S_MONIKERALREADYREGISTERED
                       ? "chart-program: %s is already published by another running program\n"
                       : "chart-program: cannot publish %s in the running-object table\n",
                   window->displayName().c_str());
      revokeAll();
      return 3;
    }
    cookies.push_back(cookie);
  }

  // The reader thread hands each line to the main thread and wakes it; the main thread
  // keeps serving calls between lines. The end of the input is a quit.
  auto queue = std::make_shared<CommandQueue>();
  const winmsg::HWND control = ui.controlWindow();
  std::thread reader([queue, control] {
    std::string line;
    bool more = true;
    while (more) {
      more = static_cast<bool>(std::getline(std::cin, line));
      {
        std::lock_guard lock(queue->mutex);
        queue->lines.push_back(more ? line : "quit");
      }
      winmsg::postMessage(control, chart::ChartUi::kCommandsWaiting, 0, 0);
    }
  });
  reader.detach();

  // Runs the waiting command lines; false once one of them quit.
  auto runCommands = [&]() -> bool {
    bool going = true;
    while (going) {
      std::string line;
      {
        std::lock_guard lock(queue->mutex);
        if (queue->lines.empty()) break;
        line = std::move(queue->lines.front());
        queue->lines.pop_front();
      }
      going = program.command(line);
    }
    ui.refresh();
    return going;
  };

  printLine("ready " + std::to_string(::getpid()));
  if (onDesktop) {
    ui.setCommandsWaitingHandler([&] {
      if (!runCommands()) desktop::quit();
    });
    const unsigned source = desktop::attachWindowMessages([](int) { desktop::quit(); });
    if (source == 0) {
      std::fprintf(stderr, "chart-program: the window layer cannot be served in %s\n",
                   winmsg::runtimeDir().c_str());
      revokeAll();
      return 3;
    }
    g_timeout_add(
        50,
        [](gpointer) -> gboolean {
          com::dropReferencesOfEndedClients();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
    desktop::run();
    desktop::detachWindowMessages(source);
  } else {
    bool running = true;
    while (running) {
      winmsg::MSG msg;
      while (winmsg::peekMessage(msg, 0, 0, 0, winmsg::PM_REMOVE)) {
        if (msg.hwnd != control) winmsg::dispatchMessage(msg);
      }
      running = runCommands();
      com::dropReferencesOfEndedClients();
      if (running) winmsg::waitMessage(50);
    }
  }
  revokeAll();
  program.finishHeaderWaits();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  std::fflush(stdout);
  // The reader thread may still be blocked reading the input: end without waiting for it.
  std::_Exit(status);
}
