/*
 * Drives a program of the build as a child: the constructor forks it with pipes on its standard
 * input and output, send writes newline-ended commands, readLine collects the reply one byte at a
 * time under a deadline, and answer and ask pair the two; kill and wait reap the child and set
 * pid_ to -1. The free functions look a dispatch member up by name and invoke it, and intOf,
 * textOf and objectOf check the type of the result. RuntimeDirEnvironment makes one temporary
 * folder for the whole test program and points the runtime and configuration variables into it.
 */
#include "tests/support/chart_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/automation/testing/process.h"
#include "platform/text/text.h"

namespace qor::bridge::testing {

using namespace std::chrono_literals;
using namespace com;
using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // When a pipe cannot be made, no process is started and pid_, in_ and out_ stay -1.
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  const std::string exe = (com::testing::binDir() / argv[0]).string();
  pid_ = ::fork();
  // In the child the pipe ends become standard input and output, and all four originals are closed
  // so the child does not hold the input's write end open itself; 127 is the exit status when
  // execv fails.
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    std::vector<char*> args{const_cast<char*>(exe.c_str())};
    for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    ::execv(exe.c_str(), args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  kill();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::string ChildProcess::readLine(std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{out_, POLLIN, 0};
    // Each poll waits at most 50 ms, so the deadline is checked at least that often; a read that
    // gets no byte (end of file or error) ends the wait.
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    if (::read(out_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  // A partial line left at the deadline is dropped, and an empty line from the program gives the
  // same "" as a timeout.
  return {};
}

void ChildProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string ChildProcess::answer(const std::string& line) {
  send(line);
  return readLine();
}

std::string ChildProcess::ask(const std::string& line) {
  send(line);
  std::string report;
  // Reading stops at a line starting with "ok " or at an empty result; e.g. "rows 3" then "ok
  // COUNT" gives "rows 3", and an "ok" line first gives "".
  for (std::string got = readLine(); !got.empty(); got = readLine()) {
    if (got.rfind("ok ", 0) == 0) return report;
    report = got;
  }
  return report;
}

void ChildProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // An exit gives its code and a signal gives 128 plus its number, e.g. 137 for SIGKILL (9).
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

Call call(IDispatch* object, const std::u16string& name, std::vector<Variant> args,
          std::uint16_t flags) {
  Call c;
  DISPID id = DISPID_UNKNOWN;
  c.hr = object->GetIDsOfNames(name, &id);
  // A name the object does not know returns here with the lookup's code and an empty result.
  if (failed(c.hr)) return c;
  std::uint32_t argError = 0;
  c.hr = object->Invoke(id, flags, args, &c.result, &c.exception, &argError);
  return c;
}

std::int32_t intOf(IDispatch* object, const std::u16string& name, std::vector<Variant> args) {
  const Call c = call(object, name, std::move(args));
  EXPECT_EQ(c.hr, S_OK) << text::utf16ToUtf8(name) << ": " << text::utf16ToUtf8(c.exception.description);
  // The caller gets -12345 when the result does not convert to a 32-bit integer.
  std::int32_t n = -12345;
  EXPECT_TRUE(c.result.toInt32(n)) << text::utf16ToUtf8(name);
  return n;
}

std::string textOf(IDispatch* object, const std::u16string& name, std::vector<Variant> args) {
  const Call c = call(object, name, std::move(args));
  EXPECT_EQ(c.hr, S_OK) << text::utf16ToUtf8(name);
  return c.result.type() == VT_BSTR ? text::utf16ToUtf8(c.result.string()) : "<not a string>";
}

ComPtr<IDispatch> objectOf(IDispatch* object, const std::u16string& name,
                           std::vector<Variant> args) {
  const Call c = call(object, name, std::move(args));
  EXPECT_EQ(c.hr, S_OK) << text::utf16ToUtf8(name);
  EXPECT_EQ(c.result.type(), VT_DISPATCH) << text::utf16ToUtf8(name);
  return c.result.type() == VT_DISPATCH ? ComPtr<IDispatch>(c.result.dispatch()) : nullptr;
}

void RuntimeDirEnvironment::SetUp() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the folder actually made.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  folder_ = pattern;
  ::setenv("QOR_RUNTIME_DIR", (folder_ / "rt").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
}

void RuntimeDirEnvironment::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace qor::bridge::testing
