// chart-program as its own process: bound by display name through the running-object table,
// called by member name, driven by its commands, and followed through its status events.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peers/chart_program/chart_objects.h"
#include "peers/chart_program/chart_program.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/running_objects.h"
#include "platform/kernel/kernel.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"

namespace qor::chart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using com::Variant;

// Every test of this program runs in a private runtime directory and registry, set before
// the window layer is first used (which makes the runtime directory with its own mode).
fs::path privateFolder() {
  // Runs once per test binary. The variables are set inside the initialiser, so every
  // chart-program started later through fork and execv inherits the same private runtime
  // directory, registry and configuration folder.
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "qor-chart-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder. On failure it returns an empty
    // path and sets no variable.
    if (::mkdtemp(pattern.data()) == nullptr) return fs::path();
    fs::path f = pattern;
    fs::create_directories(f / "config");
    ::setenv("QOR_RUNTIME_DIR", (f / "runtime").c_str(), 1);
    ::setenv("QOR_REGISTRY", (f / "registry.ini").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (f / "config").c_str(), 1);
    return f;
  }();
  return folder;
}
// A namespace-scope constant, so privateFolder runs during static initialisation, ahead of every
// test body.
const fs::path kFolder = privateFolder();

// QOR_BIN_DIR, when set and not empty, names the folder that holds chart-program. Otherwise the
// folder of this test executable is used, read from /proc/self/exe.
fs::path binDir() {
  if (const char* env = std::getenv("QOR_BIN_DIR"); env != nullptr && *env != '\0') return env;
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// chart-program running beside the test: commands go to its input, its output (and errors)
// are read line by line.
class ChartProcess {
 public:
  // Two pipes are used. `in` carries commands to the child's standard input, and `out` brings back
  // its standard output and standard error together, so error messages also arrive through
  // readLine. If a pipe cannot be made, pid_, in_ and out_ stay -1.
  explicit ChartProcess(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    const std::string exe = (binDir() / "chart-program").string();
    pid_ = ::fork();
    // In the child, the pipe ends are copied onto descriptors 0, 1 and 2 and all four originals
    // are closed. The child then holds no write end of its own input and sees end of input once
    // the parent closes in_.
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      // argv starts with the program path, followed by the given arguments, and ends with the null
      // pointer that execv requires.
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of the input and the read end of the output. Closing the
    // other ends lets reads see end of file once the child exits.
    in_ = in[1];
    out_ = out[0];
  }
  // Closing the input first lets a live child see end of input. The child is then killed and
  // reaped in any case, so no test leaves a process behind; wait() clears pid_ once the child has
  // been reaped.
  ~ChartProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ChartProcess(const ChartProcess&) = delete;
  ChartProcess& operator=(const ChartProcess&) = delete;

  void send(const std::string& line) {
    std::string text = line + "\n";
    // An ASSERT in a void helper only returns from send, so the calling test continues after a
    // failed write.
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line of output; "" when the program ended or `limit` passed. Serves this
  // thread's messages meanwhile.
  std::string readLine(std::chrono::milliseconds limit = 20s) {
    // Reads one byte at a time so nothing after the newline leaves the pipe; a later line, such as
    // "completed 1", stays for the next call. End of file or a read error ends the loop with an
    // empty string, and a partly read line is dropped.
    std::string line;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // Polls in 20 ms steps so the deadline is checked between tries.
      if (::poll(&p, 1, 20) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }
  // Everything the program prints until it ends (or `limit` passes).
  std::string readAll(std::chrono::milliseconds limit = 20s) {
    std::string text;
    // Reads in 4096-byte chunks until end of file. It returns before the deadline only after the
    // program has closed its output, usually by exiting.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Sends a command and returns its answer line.
  std::string ask(const std::string& command) {
    // Pairs one command with one line, so it fits only commands that answer with a single line
    // when no earlier output is still unread.
    send(command);
    return readLine();
  }
  // The exit status once the program ended (-1 if it does not end within 20 s).
  int wait() {
    // Polls with WNOHANG every 10 ms. A normal exit gives its exit code, and death by a signal
    // gives 128 plus the signal number, so SIGKILL gives 137.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// hr starts as E_FAIL, so a call on a null object reads as failed without any further setting.
struct Call {
  HRESULT hr = E_FAIL;
  Variant result;
  com::EXCEPINFO exception;
};

// Resolves the member name to a DISPID, then invokes it with the given flags. If the name lookup
// fails, that HRESULT is returned and Invoke is not called.
Call call(com::IDispatch* object, const char16_t* name, std::vector<Variant> args = {},
          std::uint16_t flags = com::DISPATCH_METHOD) {
  Call c;
  if (object == nullptr) return c;
  com::DISPID id = 0;
  c.hr = object->GetIDsOfNames(name, &id);
  if (failed(c.hr)) return c;
  std::uint32_t argError = 0;
  c.hr = object->Invoke(id, flags, args, &c.result, &c.exception, &argError);
  return c;
}

// The -99999 default is left in place when the result cannot be read as int32, so a result of the
// wrong type fails the comparisons that follow.
std::int32_t numberOf(const Call& c) {
  EXPECT_EQ(c.hr, S_OK);
  std::int32_t n = -99999;
  c.result.toInt32(n);
  return n;
}

// Calls a getter that returns an object. A result that is not VT_DISPATCH gives an empty pointer,
// and call on that pointer then yields E_FAIL.
com::ComPtr<com::IDispatch> child(com::IDispatch* object, const char16_t* getter) {
  Call c = call(object, getter);
  EXPECT_EQ(c.hr, S_OK) << text::utf16ToUtf8(getter);
  if (c.result.type() != com::VT_DISPATCH) return {};
  return com::ComPtr<com::IDispatch>(c.result.dispatch());
}

// Takes the path a client takes: a bind context, then a moniker parsed from the display name, then
// BindToObject asking for IDispatch. An unpublished name comes back as MK_E_UNAVAILABLE, which the
// tests check for.
HRESULT bind(const std::string& displayName, com::ComPtr<com::IDispatch>& root) {
  com::ComPtr<com::IBindCtx> context;
  com::ComPtr<com::IMoniker> moniker;
  com::ULONG eaten = 0;
  if (HRESULT hr = com::createBindCtx(context.put()); failed(hr)) return hr;
  if (HRESULT hr = com::mkParseDisplayName(context.get(), text::utf8ToUtf16(displayName), &eaten,
                                           moniker.put());
      failed(hr)) {
    return hr;
  }
  return moniker->BindToObject(context.get(), nullptr, com::IDispatch::kIid, root.putVoid());
}

TEST(ChartProgramProcess, BindsByDisplayNameServesTheLoadedPatientAndRefusesLinks) {
  // Writes a file with one tab-separated patient record whose names are converted to Shift JIS;
  // GetInfo later returns them as UTF-8.
  const fs::path patients = kFolder / "patients.txt";
  std::ofstream(patients) << "# one patient\n"
                          << "4711\t" << text::utf8ToSjis("森　鴎外") << "\t"
                          << text::utf8ToSjis("モリ オウガイ")
                          << "\tMO\t1\t1862/02/17\t100-0001\tTokyo\t03-0000-0000\n";
  ChartProcess program({"--line", "7", "--windows", "2,5", "--patients", patients.string()});
  { const std::string ready = program.readLine(); ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready; }

  com::ComPtr<com::IDispatch> root;
  ASSERT_EQ(bind("KW732_VX_5", root), S_OK);
  com::ComPtr<com::IDispatch> absent;
  EXPECT_EQ(bind("KW732_VX_3", absent), com::MK_E_UNAVAILABLE);
  EXPECT_EQ(bind("KW832_VX_5", absent), com::MK_E_UNAVAILABLE);

  // A window with no patient loaded answers patient number 0.
  EXPECT_EQ(numberOf(call(root.get(), u"Pidnum", {}, com::DISPATCH_PROPERTYGET)), 0);
  // Each chart window has a window titled with its display name.
  const winmsg::HWND window = winmsg::findWindow("QorChartWindow", "KW732_VX_5");
  EXPECT_NE(window, 0u);
  // GetHwnd answers the handle of the same window that findWindow located by class and title.
  EXPECT_EQ(numberOf(call(root.get(), u"GetHwnd", {Variant(0)})), static_cast<std::int32_t>(window));
  EXPECT_EQ(program.ask("load 5 4711"), "ok load 5 4711");
  EXPECT_EQ(numberOf(call(root.get(), u"Pidnum", {}, com::DISPATCH_PROPERTYGET)), 4711);
  auto person = child(root.get(), u"GetPerson");
  Call info = call(person.get(), u"GetInfo");
  ASSERT_EQ(info.hr, S_OK);
  const std::string text = text::utf16ToUtf8(info.result.string());
  EXPECT_NE(text.find("TG_P_PNAME=\"森　鴎外\""), std::string::npos) << text;
  EXPECT_NE(text.find("TG_P_PBIRTH=1862 2 17"), std::string::npos) << text;
  EXPECT_EQ(numberOf(call(person.get(), u"SetInfo", {Variant(u"TG_P_PINI=\"OM\"")})), 1);
  EXPECT_NE(text::utf16ToUtf8(call(person.get(), u"GetInfo").result.string())
                .find("TG_P_PINI=\"OM\""),
            std::string::npos);
  // The last call on window 5 was the second GetInfo, which took no arguments, hence
  // "Person.GetInfo()".
  EXPECT_EQ(program.ask("last 5"), "last 5 Person.GetInfo()");

  // The other window holds nothing; a number not in the file is made up.
  EXPECT_EQ(program.ask("load 2 31"), "ok load 2 31");
  com::ComPtr<com::IDispatch> other;
  ASSERT_EQ(bind("KW732_VX_2", other), S_OK);
  EXPECT_EQ(numberOf(call(other.get(), u"Pidnum", {}, com::DISPATCH_PROPERTYGET)), 31);

  // BeginLink answers zero or more when the link is accepted and -1 while it is refused.
  EXPECT_GE(numberOf(call(root.get(), u"BeginLink")), 0);
  EXPECT_EQ(program.ask("refuse-link 5 on"), "ok refuse-link 5 on");
  EXPECT_EQ(numberOf(call(root.get(), u"BeginLink")), -1);
  EXPECT_EQ(numberOf(call(root.get(), u"BeginReadOnlyLink")), -1);
  EXPECT_GE(numberOf(call(other.get(), u"BeginLink")), 0) << "only window 5 refuses";
  EXPECT_EQ(program.ask("refuse-link 5 off"), "ok refuse-link 5 off");
  EXPECT_GE(numberOf(call(root.get(), u"BeginReadOnlyLink")), 0);

  EXPECT_EQ(program.ask("quit"), "ok quit");
  EXPECT_EQ(program.wait(), 0);
}

TEST(ChartProgramProcess, RaiseFailsTheNextCallWithItsDescription) {
  ChartProcess program({"--windows", "1"});
  { const std::string ready = program.readLine(); ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready; }
  com::ComPtr<com::IDispatch> root;
  ASSERT_EQ(bind("KW832_VX_1", root), S_OK);
  EXPECT_EQ(program.ask("load 1 1001"), "ok load 1 1001");
  auto hoken = child(root.get(), u"GetHoken");
  // The member is armed in mixed case and still catches the call to CountHoken. The failing call
  // reports DISP_E_EXCEPTION with the chart's own scode, source and a description that names the
  // member.
  EXPECT_EQ(program.ask("raise 1 countHOKEN"), "ok raise 1 countHOKEN");
  com::DISPID id = 0;
  EXPECT_EQ(hoken->GetIDsOfNames(u"CountHoken", &id), S_OK) << "name lookup is unaffected";
  Call failedCall = call(hoken.get(), u"CountHoken");
  EXPECT_EQ(failedCall.hr, com::DISP_E_EXCEPTION);
  EXPECT_EQ(failedCall.exception.scode, kRequestedFailure);
  EXPECT_EQ(failedCall.exception.source, kChartSource);
  EXPECT_NE(text::utf16ToUtf8(failedCall.exception.description).find("CountHoken"),
            std::string::npos);
  // One call uses up the raise, so the very next call answers normally.
  EXPECT_EQ(numberOf(call(hoken.get(), u"CountHoken")), 2);

  EXPECT_EQ(program.ask("answer 1 SetInfo 0"), "ok answer 1 SetInfo 0");
  // The armed 0 replaces SetInfo's own result once; the following call answers 1 again.
  EXPECT_EQ(numberOf(call(hoken.get(), u"SetInfo", {Variant(0), Variant(u"")})), 0);
  EXPECT_EQ(numberOf(call(hoken.get(), u"SetInfo", {Variant(0), Variant(u"")})), 1);

  // Commands that cannot be done say why, and the program goes on.
  EXPECT_EQ(program.ask("load 4 1").rfind("error load: there is no chart window '4'", 0), 0u);
  // Patient number 0 is outside 1–2147483647, so load fails.
  EXPECT_EQ(program.ask("load 1 0").rfind("error load: ", 0), 0u);
  EXPECT_EQ(program.ask("jump 1").rfind("error jump: unknown command", 0), 0u);
  EXPECT_EQ(program.ask("refs").rfind("refs ", 0), 0u);
}

TEST(ChartProgramProcess, ReferencesReturnToTheirBaselineAfterBindAndReleaseCycles) {
  ChartProcess program({"--windows", "1,2"});
  { const std::string ready = program.readLine(); ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready; }
  EXPECT_EQ(program.ask("load 1 1002"), "ok load 1 1002");
  const std::string baseline = program.ask("refs");
  ASSERT_EQ(baseline, "refs 2 objects 2") << "one reference of the table on each root";

  for (int cycle = 0; cycle < 20; ++cycle) {
    com::ComPtr<com::IDispatch> root;
    ASSERT_EQ(bind("KW832_VX_1", root), S_OK);
    EXPECT_GE(numberOf(call(root.get(), u"BeginReadOnlyLink")), 0);
    auto person = child(root.get(), u"GetPerson");
    EXPECT_EQ(call(person.get(), u"GetInfo").hr, S_OK);
    auto visits = child(root.get(), u"GetRaiinCollection");
    auto visit = child(visits.get(), u"GetCurrentRaiin");
    auto header = child(visit.get(), u"GetComeh");
    EXPECT_EQ(call(header.get(), u"GetInfo").hr, S_OK);
    if (cycle == 0) {
      // Worked counts: the 2 table references plus 5 client pointers (root, person, visits, visit
      // and header) make 7. The 2 roots plus the 4 new objects make 6.
      EXPECT_EQ(program.ask("refs"), "refs 7 objects 6") << "root, person, visits, visit, header";
    }
    EXPECT_GE(numberOf(call(root.get(), u"ReleaseReadOnlyLink")), 0);
  }
  std::string now;
  const auto deadline = Clock::now() + 10s;
  // The last cycle's pointers were released at its end, but the counts may settle only after the
  // program has handled those releases. refs is therefore asked again for up to 10 s, waiting up
  // to 50 ms for this thread's messages between tries.
  while ((now = program.ask("refs")) != baseline && Clock::now() < deadline) {
    winmsg::waitMessage(50);
  }
  EXPECT_EQ(now, baseline);
}

TEST(ChartProgramProcess, EachCommandPulsesTheStatusEventOfItsKindAndWindow) {
  ChartProcess program({"--line", "8", "--windows", "3,4"});
  { const std::string ready = program.readLine(); ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready; }
  std::vector<kernel::HANDLE> events;
  // Opens window 3's seven status events in kind order, so the index returned by a wait on any of
  // them is the kind.
  for (int kind = 0; kind < kStatusKinds; ++kind) {
    kernel::HANDLE h = kernel::openEvent(statusEventName(8, kind, 3));
    ASSERT_NE(h, 0u) << statusEventName(8, kind, 3);
    events.push_back(h);
  }
  struct Case {
    const char* command;
    int kind;
  } cases[] = {{"load 3 1001", 0},  {"activate 3", 2}, {"minimize 3", 3},
               {"restore 3", 4},    {"unload 3", 1}};
  for (const Case& c : cases) {
    kernel::DWORD got = kernel::WAIT_FAILED;
    // The waiter starts 150 ms before the command so it is already blocked when the event is
    // pulsed; a pulse releases only waiters that are already waiting.
    std::thread waiter([&] {
      got = kernel::waitForMultipleObjects(static_cast<kernel::DWORD>(events.size()),
                                           events.data(), false, 5000);
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(program.ask(c.command), std::string("ok ") + c.command);
    waiter.join();
    // WAIT_OBJECT_0 plus the index of the signalled handle gives the kind; minimize 3, for
    // example, must give kind 3.
    EXPECT_EQ(got, kernel::WAIT_OBJECT_0 + static_cast<kernel::DWORD>(c.kind)) << c.command;
  }
  // A command for the other window does not reach window 3's events.
  kernel::DWORD got = kernel::WAIT_FAILED;
  std::thread waiter([&] {
    // A short 700 ms limit, because a timeout is the expected outcome: window 4's load must pulse
    // none of window 3's events.
    got = kernel::waitForMultipleObjects(static_cast<kernel::DWORD>(events.size()), events.data(),
                                         false, 700);
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(program.ask("load 4 1002"), "ok load 4 1002");
  waiter.join();
  EXPECT_EQ(got, kernel::WAIT_TIMEOUT);
  for (kernel::HANDLE h : events) kernel::closeHandle(h);
}

TEST(ChartProgramProcess, HeaderWaitsForTheCompletionEventAndKeepsServingCalls) {
  ChartProcess program({"--line", "7", "--windows", "1", "--header-wait-ms", "1500"});
  { const std::string ready = program.readLine(); ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready; }
  kernel::HANDLE status = kernel::openEvent(statusEventName(7, 6, 1));
  kernel::HANDLE completion = kernel::openEvent(completionEventName(7, 1));
  ASSERT_NE(status, 0u);
  ASSERT_NE(completion, 0u);
  com::ComPtr<com::IDispatch> root;
  ASSERT_EQ(bind("KW732_VX_1", root), S_OK);

  // Answered: whoever sees the header update signals completion.
  kernel::DWORD seen = kernel::WAIT_FAILED;
  // Plays the companion: it waits for the header-updated status event and, only once that fires,
  // pulses the completion event that the program's header thread is waiting on.
  std::thread tray([&] {
    seen = kernel::waitForSingleObject(status, 5000);
    if (seen == kernel::WAIT_OBJECT_0) kernel::pulseEvent(completion);
  });
  // The tray thread must be waiting before the command is sent, because the status event is pulsed
  // rather than left set.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(program.ask("header 1"), "ok header 1");
  tray.join();
  EXPECT_EQ(seen, kernel::WAIT_OBJECT_0);
  EXPECT_EQ(program.readLine(), "completed 1");

  // Not answered: calls are served while the program waits, then it gives up.
  const auto start = Clock::now();
  EXPECT_EQ(program.ask("header 1"), "ok header 1");
  // Answered while the header thread still waits its 1500 ms plus 100 ms margin, which shows the
  // wait runs apart from call serving.
  EXPECT_EQ(numberOf(call(root.get(), u"KWVersion")), 8);
  EXPECT_LT(Clock::now() - start, 1s) << "the call waited for the header wait";
  // No one pulses the completion event this time, so after about 1.6 s the thread prints "not
  // completed 1".
  EXPECT_EQ(program.readLine(), "not completed 1");
  kernel::closeHandle(status);
  kernel::closeHandle(completion);
}

// --help prints the options and every command with its arguments, and ends without
// publishing anything.
TEST(ChartProgramProcess, HelpListsTheOptionsAndTheCommandsWithTheirArguments) {
  // Both spellings of help are tried. Placing --windows 5 before them shows the help still prints
  // and window 5 is never published.
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    ChartProcess program({"--windows", "5", option});
    const std::string text = program.readAll();
    EXPECT_EQ(program.wait(), 0);
    EXPECT_EQ(text.rfind("Usage: chart-program [--line 8]", 0), 0u) << text;
    for (const char* shown :
         {"--windows W,...", "--patients FILE", "--header-wait-ms N", "load W PIDNUM",
          "unload W", "header W", "refuse-link W on|off", "raise W MEMBER",
          "answer W MEMBER N", "last W", "-> last W Class.Member(arguments)", "refs", "quit"}) {
      EXPECT_NE(text.find(shown), std::string::npos) << shown;
    }
    EXPECT_EQ(text.find("ready"), std::string::npos) << text;
    com::ComPtr<com::IDispatch> root;
    EXPECT_EQ(bind("KW832_VX_5", root), com::MK_E_UNAVAILABLE) << "nothing was published";
  }
}

TEST(ChartProgramProcess, RefusesBadOptionsAndPatientFilesInWords) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"--windows", "0"}, "--windows wants window numbers 1-10"},
      {{"--patients", (kFolder / "missing.txt").string()}, "cannot open the patient file"},
  };
  // A bad option and an unreadable patient file each end the program with status 2, with the
  // explanation on its first output line.
  for (const Case& c : cases) {
    ChartProcess program(c.args);
    EXPECT_NE(program.readLine().find(c.expected), std::string::npos);
    EXPECT_EQ(program.wait(), 2);
  }
  // A second program for a window that is already published gives way to the first.
  ChartProcess first({"--windows", "6"});
  { const std::string ready = first.readLine(); ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready; }
  // The second program lists 7 before 6. Exiting with status 3 leaves window 7 unpublished as
  // well, so a publication failure for one window withdraws the others.
  ChartProcess second({"--windows", "7,6"});
  EXPECT_NE(second.readLine().find("KW832_VX_6 is already published"), std::string::npos);
  EXPECT_EQ(second.wait(), 3);
  com::ComPtr<com::IDispatch> root;
  EXPECT_EQ(bind("KW832_VX_7", root), com::MK_E_UNAVAILABLE) << "nothing of the second is left";
  // The first program still owns window 6 and keeps serving both calls and commands.
  ASSERT_EQ(bind("KW832_VX_6", root), S_OK);
  EXPECT_EQ(first.ask("load 6 9"), "ok load 6 9");
  EXPECT_EQ(numberOf(call(root.get(), u"Pidnum", {}, com::DISPATCH_PROPERTYGET)), 9);
}

}  // namespace
}  // namespace qor::chart
