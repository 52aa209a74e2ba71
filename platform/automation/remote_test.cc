// Objects across processes: `automation-peer` serves a root object in the running-object
// table (or as a local server started on demand); this program binds to it by display name
// and calls it, passes its own objects to it, and kills either side to see what is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/member_table.h"
#include "platform/automation/running_objects.h"
#include "platform/automation/runtime.h"
#include "platform/automation/testing/peer.h"
#include "platform/automation/testing/process.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"

namespace qor::com {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program of the build running beside the test, its standard output read line by line.
class PeerProcess {
 public:
  // Forks and runs automation-peer from the build's binary directory with `args`, the child's
  // standard output going into a pipe that only the parent reads. The peer starts at once, so
  // callers read its first line before relying on it. Because `pid_` and `out_` start at -1, an
  // early return after a failed pipe() leaves an object whose kill() does nothing and whose
  // destructor closes nothing.
  PeerProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string exe = (testing::binDir() / "automation-peer").string();
    pid_ = ::fork();
    // In the child, stdout becomes the pipe's write end and both original descriptors are closed.
    // This keeps the child from holding the read end, and its output reaches the parent in full.
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      // argv[0] is the program path, then the caller's arguments, then the null terminator execv
      // needs. The const_casts are needed only because execv takes char*; the strings outlive the
      // call.
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closes its own write end above, so read() returns 0 (EOF) once the child and
    // anything it started have exited.
    out_ = fds[0];
  }
  // Kills and reaps any child still running before closing the pipe, so a test that fails early
  // leaves no peer process behind.
  ~PeerProcess() {
    kill();
    if (out_ >= 0) ::close(out_);
  }
  // Copying is deleted because two copies would kill and close the same pid and descriptor.
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line of output ("" when the program ended or 20 s passed).
  std::string readLine() {
    // Reads one byte at a time so that nothing after the newline is taken from the pipe; the next
    // call starts exactly at the next line.
    std::string line;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // A poll timeout of 100 ms with nothing ready just loops again, so the 20 s deadline is
      // checked about ten times a second.
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      // EOF or a read error ends the loop, and the function then returns "" even if part of a line
      // was already read.
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // Resetting `pid_` makes later kill() calls, and the destructor, do nothing once the process
      // has been reaped.
      pid_ = -1;
    }
  }
  // SIGKILL without reaping: the process stays a zombie until wait().
  void killOnly() { ::kill(pid_, SIGKILL); }
  // The exit status, waiting up to `limit`; -1 when it did not end.
  int wait(std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
      // WNOHANG polls without blocking, so the limit is kept by the loop rather than by waitpid.
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        // A normal exit gives its exit code; death by signal gives 128 plus the signal number, as
        // shells report it. For example, SIGKILL (9) gives 137. `pid_` is cleared so the
        // destructor does not signal a reaped pid.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // 5 ms between polls gives fine timing for the short limits some callers pass, at little CPU
      // cost.
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Holds everything one IDispatch::Invoke reports. `hr` starts as E_FAIL, so a Call that was never
// filled in does not read as success.
struct Call {
  HRESULT hr = E_FAIL;
  Variant result;
  EXCEPINFO exception;
  std::uint32_t argError = 0;
};

// Passes `args` by value, so the callee gets its own vector that it may write by-reference results
// through. The outcome, result, exception details and failing argument index all come back
// together.
Call invoke(IDispatch* object, DISPID id, std::uint16_t flags, std::vector<Variant> args = {}) {
  Call call;
  call.hr = object->Invoke(id, flags, args, &call.result, &call.exception, &call.argError);
  return call;
}

// Reads an integer property and records a test failure if the get fails or does not yield an
// int32. In that case it returns -1, which no pid, count or thread id compared against can equal.
std::int32_t intOf(IDispatch* object, DISPID id) {
  Call call = invoke(object, id, DISPATCH_PROPERTYGET);
  std::int32_t n = -1;
  EXPECT_EQ(call.hr, S_OK);
  EXPECT_TRUE(call.result.toInt32(n));
  return n;
}

// Waits until `condition` holds or `limit` passes, serving messages meanwhile.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  // The condition is checked before the deadline, so a condition that already holds returns true
  // even with a zero limit.
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    // Waiting on messages for up to 20 ms, rather than sleeping, lets this thread serve incoming
    // calls to its own objects and process disconnect notices while it polls.
    winmsg::waitMessage(20);
  }
  return true;
}

// Whether process `pid` has ended (a zombie counts as ended: whoever reaps it may be slow).
bool ended(pid_t pid) {
  // kill with signal 0 only checks that the pid exists. Failure means it is gone entirely, already
  // reaped.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state field comes two characters after the last ')', because the command name in
  // parentheses may itself contain ')' or spaces. For example, "812 (automation-peer) Z 1 ..."
  // puts 'Z' at close + 2. An unreadable file gives an empty string, so the result is false.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// An object of this process that the peer calls back: Take(v) answers "took " + v and
// counts its calls.
class Taker final : public Object<IDispatch> {
 public:
  // Only the exact name "Take" is known and maps to DISPID 7. The comparison is case-sensitive
  // here, unlike the running-object names.
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override {
    if (name != u"Take") return DISP_E_UNKNOWNNAME;
    *id = 7;
    return S_OK;
  }
  HRESULT Invoke(DISPID id, std::uint16_t, std::span<Variant> args, Variant* result, EXCEPINFO*,
                 std::uint32_t*) override {
    // Any other DISPID or argument count is refused before `calls` changes, so `calls` counts only
    // accepted Take calls. The call flags are ignored.
    if (id != 7 || args.size() != 1) return DISP_E_MEMBERNOTFOUND;
    ++calls;
    std::u16string text;
    // The result of toString is not checked; a non-string argument is answered with whatever text
    // it left.
    args[0].toString(text);
    // A caller may pass no result slot, and the call still counts.
    if (result != nullptr) *result = Variant(u"took " + text);
    return S_OK;
  }
  int calls = 0;
};

// One runtime directory for the whole program: the window layer settles on its directory at
// first use. Names differ per test, so the tests do not meet.
class RuntimeDirEnvironment : public ::testing::Environment {
 public:
  // mkdtemp replaces the XXXXXX in `pattern` in place, which is why the buffer is writable
  // std::string data. The runtime directory is the "rt" path inside this folder and is exported
  // through QOR_RUNTIME_DIR, overwriting any inherited value. It must be set before any test
  // touches the window layer.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qor-remote-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ::setenv("QOR_RUNTIME_DIR", (folder_ / "rt").c_str(), 1);
  }
  void TearDown() override {
    // Errors during cleanup are collected in `ec` and ignored, so a leftover file cannot fail the
    // whole test run.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

 private:
  fs::path folder_;
};
// Registered during static initialization, so gtest sets this environment up before the first test
// and tears it down after the last. The pointer is kept only so the call has a place to run.
const auto* const kRuntimeDir = ::testing::AddGlobalTestEnvironment(new RuntimeDirEnvironment);

class RemoteTest : public ::testing::Test {
 protected:

  // Starts a peer serving under `name` and binds to it.
  std::unique_ptr<PeerProcess> startServer(const std::string& name) {
    // The peer's first output line must start with "ready ", which is read here as the sign that
    // its name is registered. rfind(..., 0) == 0 is a prefix test. This is an EXPECT, not an
    // ASSERT, so the server is returned even if the line was wrong.
    auto server = std::make_unique<PeerProcess>(std::vector<std::string>{"serve", name});
    const std::string line = server->readLine();
    EXPECT_EQ(line.rfind("ready ", 0), 0u) << line;
    return server;
  }

  // Parses `name` into a moniker, checks that the whole name was consumed, and binds it to
  // IDispatch with no left moniker. Returns null on failure, and puts the parse or bind HRESULT
  // into `hr` when it is given.
  ComPtr<IDispatch> bind(const std::u16string& name, HRESULT* hr = nullptr) {
    ComPtr<IBindCtx> context;
    EXPECT_EQ(createBindCtx(context.put()), S_OK);
    ComPtr<IMoniker> moniker;
    ULONG eaten = 0;
    ComPtr<IDispatch> object;
    HRESULT result = mkParseDisplayName(context.get(), name, &eaten, moniker.put());
    if (succeeded(result)) {
      EXPECT_EQ(eaten, name.size());
      result = moniker->BindToObject(context.get(), nullptr, IDispatch::kIid, object.putVoid());
    }
    if (hr != nullptr) *hr = result;
    return object;
  }

  // Builds an item moniker for `name` and asks the running-object table directly without binding.
  // S_OK means registered; S_FALSE means not registered.
  HRESULT isRunning(const std::u16string& name) {
    ComPtr<IRunningObjectTable> table;
    EXPECT_EQ(getRunningObjectTable(table.put()), S_OK);
    ComPtr<IMoniker> moniker;
    EXPECT_EQ(createItemMoniker(name, moniker.put()), S_OK);
    return table->IsRunning(moniker.get());
  }

  // A private registry for the fixture, whose folder is also used by the local-server tests for
  // registration programs and scripts.
  testing::TempRegistry registry_;
};

TEST_F(RemoteTest, BindsByDisplayNameAndCarriesEveryValueType) {
  auto server = startServer("KW832_VX_1");
  EXPECT_EQ(isRunning(u"KW832_VX_1"), S_OK);
  // The lower-case query and the mixed-case bind below both reach the server registered in upper
  // case.
  EXPECT_EQ(isRunning(u"kw832_vx_1"), S_OK) << "names compare without regard to case";
  ComPtr<IDispatch> root = bind(u"kw832_VX_1");
  ASSERT_TRUE(root);
  // The root reports its process id, which proves the bound object lives in the spawned peer and
  // not in this process.
  EXPECT_EQ(intOf(root.get(), peer::kPid), server->pid());

  // By name.
  DISPID id = DISPID_UNKNOWN;
  EXPECT_EQ(root->GetIDsOfNames(u"echo", &id), S_OK);
  EXPECT_EQ(id, peer::kEcho);
  EXPECT_EQ(root->GetIDsOfNames(u"NoSuchMember", &id), DISP_E_UNKNOWNNAME);
  // DISPID 999 is not one of the root's members, so invoking it gives a distinct error from an
  // unknown name.
  EXPECT_EQ(invoke(root.get(), 999, DISPATCH_METHOD).hr, DISP_E_MEMBERNOTFOUND);

  // By number, a value of every type through Echo, and the type the server saw.
  std::u16string awkward = u"\u60a3\u8005 A";
  // An embedded NUL and a character outside the BMP (a surrogate pair in UTF-16) check that
  // strings travel by length, not up to a terminator or code point by code point.
  awkward.push_back(u'\0');
  awkward += u"\U0001F600 end";
  // 70000 bytes exceeds 65535, so any 16-bit length field would wrap. The values i * 31 truncated
  // to a byte vary, for example i = 9 gives 279 & 0xFF = 23.
  std::vector<std::uint8_t> bytes(70000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  // Each entry sits at an edge of its type: minimums, maximums, an error code, and empty and
  // non-empty strings and byte arrays. The long's minimum is written as -2147483647 - 1 because
  // the literal 2147483648 does not fit an int. The 64-bit value has magnitude 2^53 + 1, which a
  // double cannot hold exactly, so routing it through floating point would change it.
  const std::vector<std::pair<const char*, Variant>> values = {
      {"empty", Variant()},
      {"null", Variant::null()},
      {"short", Variant::i2(-32768)},
      {"long", Variant(std::int32_t{-2147483647 - 1})},
      {"64-bit", Variant::i8(-9007199254740993LL)},
      {"byte", Variant::ui1(255)},
      {"unsigned long", Variant::ui4(4294967295u)},
      {"float", Variant::r4(-1.5e-7f)},
      {"double", Variant(3.141592653589793)},
      {"double nan-free extreme", Variant(-1.7976931348623157e308)},
      {"true", Variant(true)},
      {"false", Variant(false)},
      {"error", Variant::error(static_cast<HRESULT>(0x80020004u))},
      {"empty string", Variant(u"")},
      {"string with NUL and non-BMP", Variant(awkward)},
      {"bytes", Variant(bytes)},
      {"no bytes", Variant(std::vector<std::uint8_t>{})},
  };
  for (const auto& [what, value] : values) {
    Call echo = invoke(root.get(), peer::kEcho, DISPATCH_METHOD, {value});
    ASSERT_EQ(echo.hr, S_OK) << what;
    // The type is compared separately because two values of different types could compare equal.
    EXPECT_EQ(echo.result.type(), value.type()) << what;
    EXPECT_TRUE(echo.result == value) << what;
    // TypeOf reports the type as the server received it, so a type changed on the way out and
    // changed back on the way in would still be caught.
    Call type = invoke(root.get(), peer::kTypeOf, DISPATCH_METHOD, {value});
    ASSERT_EQ(type.hr, S_OK) << what;
    EXPECT_EQ(type.result.integer(), value.type()) << what;
  }

  // Property put and get.
  EXPECT_EQ(invoke(root.get(), peer::kValue, DISPATCH_PROPERTYPUT, {Variant(u"kept")}).hr, S_OK);
  // The value put in one call is read back in another, so the server object keeps state between
  // calls.
  Call got = invoke(root.get(), peer::kValue, DISPATCH_PROPERTYGET);
  EXPECT_EQ(got.hr, S_OK);
  EXPECT_EQ(got.result.string(), u"kept");
}

TEST_F(RemoteTest, NamesThatRunNothing) {
  // Nothing has registered KW832_VX_9, so the table answers S_FALSE and binding fails as
  // unavailable rather than with a syntax error.
  EXPECT_EQ(isRunning(u"KW832_VX_9"), S_FALSE);
  HRESULT hr = S_OK;
  EXPECT_FALSE(bind(u"KW832_VX_9", &hr));
  EXPECT_EQ(hr, MK_E_UNAVAILABLE);
  // An empty display name fails at parsing, so `hr` reports the parse error and no bind is tried.
  EXPECT_FALSE(bind(u"", &hr));
  EXPECT_EQ(hr, MK_E_SYNTAX);

  // A server that quits withdraws its name; one that is killed leaves nothing bindable.
  {
    auto server = startServer("quits");
    ComPtr<IDispatch> root = bind(u"quits");
    ASSERT_TRUE(root);
    // Quit makes the server leave on its own. wait() then confirms exit status 0, after which its
    // name is gone from the table.
    EXPECT_EQ(invoke(root.get(), peer::kQuit, DISPATCH_METHOD).hr, S_OK);
    EXPECT_EQ(server->wait(), 0);
    EXPECT_EQ(isRunning(u"quits"), S_FALSE);
  }
  {
    auto server = startServer("killed");
    EXPECT_EQ(isRunning(u"killed"), S_OK);
    // Only the table's view is tested here. The registration must drop out while the process is
    // still an unreaped zombie, so the check is polled, not expected at once.
    server->killOnly();  // not reaped yet: the entry must still count as gone
    EXPECT_TRUE(eventually([&] { return isRunning(u"killed") == S_FALSE; }));
    EXPECT_FALSE(bind(u"killed", &hr));
    EXPECT_EQ(hr, MK_E_UNAVAILABLE);
  }
  // A second live registration under a taken name does not replace the first.
  auto first = startServer("taken");
  // The second server is not started with startServer, because it is expected to exit instead of
  // announcing readiness; exit status 3 is its report.
  PeerProcess second({"serve", "taken"});
  EXPECT_EQ(second.wait(), 3) << "Register reported MK_S_MONIKERALREADYREGISTERED";
  ComPtr<IDispatch> root = bind(u"taken");
  ASSERT_TRUE(root);
  // The name still binds to the first server's root, as its pid shows.
  EXPECT_EQ(intOf(root.get(), peer::kPid), first->pid());
}

// An object registered from this process must come back from a bind as the very same pointer, not
// a proxy.
TEST_F(RemoteTest, ObjectsOfThisProcessBindDirectly) {
  ComPtr<IRunningObjectTable> table;
  ASSERT_EQ(getRunningObjectTable(table.put()), S_OK);
  ComPtr<IMoniker> moniker;
  ASSERT_EQ(createItemMoniker(u"own", moniker.put()), S_OK);
  // attach takes ownership of the new object's initial reference instead of adding one.
  ComPtr<IDispatch> taker = ComPtr<IDispatch>::attach(new Taker);
  DWORD cookie = 0;
  ASSERT_EQ(table->Register(0, taker.get(), moniker.get(), &cookie), S_OK);
  // Registered as "own" and bound as "OWN", which again exercises case-insensitive names.
  ComPtr<IDispatch> found = bind(u"OWN");
  EXPECT_EQ(found.get(), taker.get());
  // The test's extra reference is dropped before revoking, so nothing from the bind outlives the
  // registration.
  found.reset();
  EXPECT_EQ(table->Revoke(cookie), S_OK);
  // A cookie already revoked is refused, so a cookie cannot remove an entry twice.
  EXPECT_EQ(table->Revoke(cookie), E_INVALIDARG);
  EXPECT_EQ(isRunning(u"own"), S_FALSE);
  // After revocation nothing of this process remains exported for other processes.
  EXPECT_EQ(exportedObjectCount(), 0u);
}

TEST_F(RemoteTest, ByReferenceArgumentsAreWrittenBack) {
  auto server = startServer("byref");
  ComPtr<IDispatch> root = bind(u"byref");
  ASSERT_TRUE(root);
  Variant a(u"left");
  Variant b(std::int32_t{42});
  // Swap gets pointers to `a` and `b`. Its results must be written back into those variables here,
  // including a change of type: `a` goes from a string to VT_I4.
  Call swap = invoke(root.get(), peer::kSwap, DISPATCH_METHOD, {Variant::byRef(&a), Variant::byRef(&b)});
  ASSERT_EQ(swap.hr, S_OK);
  EXPECT_EQ(a.type(), VT_I4);
  EXPECT_EQ(a.integer(), 42);
  EXPECT_EQ(b.string(), u"left");
  // A by-value argument where one by reference is needed: the argument's index comes back.
  Variant c(1);
  // The second argument is by value where a reference is required. The call fails with a type
  // mismatch, argError names index 1, and `c` is left untouched.
  Call wrong = invoke(root.get(), peer::kSwap, DISPATCH_METHOD, {Variant::byRef(&c), Variant(2)});
  EXPECT_EQ(wrong.hr, DISP_E_TYPEMISMATCH);
  EXPECT_EQ(wrong.argError, 1u);
  EXPECT_EQ(c.integer(), 1);
}

TEST_F(RemoteTest, ExceptionsComeBackWithCodeSourceAndDescription) {
  auto server = startServer("raises");
  ComPtr<IDispatch> root = bind(u"raises");
  ASSERT_TRUE(root);
  // Cleared first so that takeErrorInfo below can only return error information set by this
  // failing call.
  clearErrorInfo();
  // The description is the text sent in, including non-ASCII characters, so the exception's text
  // crosses the process boundary intact.
  Call fail = invoke(root.get(), peer::kFail, DISPATCH_METHOD, {Variant(u"\u75c5\u540d missing")});
  EXPECT_EQ(fail.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(fail.exception.scode, peer::kPeerFailure);
  EXPECT_EQ(fail.exception.source, peer::kPeerSource);
  EXPECT_EQ(fail.exception.description, u"\u75c5\u540d missing");
  ErrorInfo info;
  // Besides the EXCEPINFO, the failure is also recorded as per-thread error information on the
  // calling side.
  ASSERT_TRUE(takeErrorInfo(info));
  EXPECT_EQ(info.code, peer::kPeerFailure);
  EXPECT_EQ(info.description, u"\u75c5\u540d missing");
  // The call after it is unaffected.
  EXPECT_EQ(intOf(root.get(), peer::kPid), server->pid());
}

TEST_F(RemoteTest, DispatchReferencesTravelBothWays) {
  auto server = startServer("objects");
  ComPtr<IDispatch> root = bind(u"objects");
  ASSERT_TRUE(root);

  // A returned object is a proxy that can itself be called, and returns its parent: the
  // same proxy as the root.
  Call made = invoke(root.get(), peer::kMakeChild, DISPATCH_METHOD, {Variant(u"first")});
  ASSERT_EQ(made.hr, S_OK);
  ASSERT_EQ(made.result.type(), VT_DISPATCH);
  // The child proxy is taken from the result, and the result is then emptied so that `child` is
  // the test's handle to it.
  ComPtr<IDispatch> child(made.result.dispatch());
  made.result = Variant();
  Call name = invoke(child.get(), peer::kChildName, DISPATCH_PROPERTYGET);
  EXPECT_EQ(name.result.string(), u"first");
  Call parent = invoke(child.get(), peer::kChildParent, DISPATCH_PROPERTYGET);
  // The parent comes back as the same pointer as `root`, so proxies for one remote object are
  // shared rather than duplicated.
  EXPECT_EQ(parent.result.dispatch(), root.get());

  // A proxy passed back to its owner is the original object there.
  Call self = invoke(root.get(), peer::kIsSelf, DISPATCH_METHOD, {Variant(root.get())});
  EXPECT_TRUE(self.result.boolean());
  Call notSelf = invoke(root.get(), peer::kIsSelf, DISPATCH_METHOD, {Variant(child.get())});
  EXPECT_FALSE(notSelf.result.boolean());

  // An object of ours passed to the server is called back while we wait, and when kept
  // there, later; passed back to us it is our own object again.
  ComPtr<Taker> taker = ComPtr<Taker>::attach(new Taker);
  // CallBack makes the server call Take on our object while this Invoke is still waiting, so this
  // thread must serve that nested call during the outbound one.
  Call back = invoke(root.get(), peer::kCallBack, DISPATCH_METHOD,
                     {Variant(static_cast<IDispatch*>(taker.get())), Variant(u"one")});
  ASSERT_EQ(back.hr, S_OK);
  EXPECT_EQ(back.result.string(), u"took one");
  // Hold keeps the object in the server after the call returns. CallHeld later calls it with 2,
  // and `calls` then totals the two calls made.
  EXPECT_EQ(invoke(root.get(), peer::kHold, DISPATCH_METHOD,
                   {Variant(static_cast<IDispatch*>(taker.get()))}).hr, S_OK);
  Call held = invoke(root.get(), peer::kCallHeld, DISPATCH_METHOD, {Variant(std::int32_t{2})});
  EXPECT_EQ(held.result.string(), u"took 2");
  EXPECT_EQ(taker->calls, 2);
  // Our object sent to the server and echoed straight back must arrive as the original pointer,
  // not as a proxy to a proxy.
  Call echoed = invoke(root.get(), peer::kEcho, DISPATCH_METHOD,
                       {Variant(static_cast<IDispatch*>(taker.get()))});
  EXPECT_EQ(echoed.result.dispatch(), static_cast<IDispatch*>(taker.get()));
  echoed.result = Variant();

  // The server's reference to our object goes when it lets go of it.
  EXPECT_EQ(exportedObjectCount(), 1u);
  // Holding 0 replaces the held object, and the resulting release reaches us later. The export
  // count is therefore polled until it drops to zero.
  EXPECT_EQ(invoke(root.get(), peer::kHold, DISPATCH_METHOD, {Variant(std::int32_t{0})}).hr, S_OK);
  EXPECT_TRUE(eventually([] { return exportedObjectCount() == 0; }));

  child.reset();
  // Once our only child proxy is released, the server reports no live children, so releasing the
  // proxy reached the server.
  EXPECT_EQ(intOf(root.get(), peer::kLiveChildren), 0);
}

TEST_F(RemoteTest, AProxyPassedToAThirdProcessReachesTheOwner) {
  auto owner = startServer("owner");
  auto other = startServer("other");
  ComPtr<IDispatch> ownerRoot = bind(u"owner");
  ComPtr<IDispatch> otherRoot = bind(u"other");
  ASSERT_TRUE(ownerRoot && otherRoot);
  // The owner root's reference count before any other process holds it. Later checks compare
  // against it to see references added by "other" and then removed.
  const std::int32_t baseline = intOf(ownerRoot.get(), peer::kRefCount);

  // "other" calls the owner's root directly, now and after keeping it.
  const std::u16string took = text::utf8ToUtf16(std::to_string(owner->pid()) + " took ");
  // Our proxy of the owner's root is handed to "other", which must call the owner directly; the
  // answer carries the owner's pid.
  Call back = invoke(otherRoot.get(), peer::kCallBack, DISPATCH_METHOD,
                     {Variant(ownerRoot.get()), Variant(u"a")});
  ASSERT_EQ(back.hr, S_OK);
  EXPECT_EQ(back.result.string(), took + u"a");
  EXPECT_EQ(invoke(otherRoot.get(), peer::kHold, DISPATCH_METHOD, {Variant(ownerRoot.get())}).hr,
            S_OK);
  // Dropping and re-binding our own proxy shows that the reference kept by "other" does not depend
  // on ours.
  ownerRoot.reset();  // ours goes; the one "other" keeps still works
  ownerRoot = bind(u"owner");
  Call held = invoke(otherRoot.get(), peer::kCallHeld, DISPATCH_METHOD, {Variant(u"b")});
  EXPECT_EQ(held.result.string(), took + u"b");
  // The count stays above baseline while "other" holds the root.
  EXPECT_GT(intOf(ownerRoot.get(), peer::kRefCount), baseline);

  // When "other" dies holding it, the owner drops what "other" held.
  other->killOnly();
  // Killing "other" without reaping it must make the owner release what "other" held, so the count
  // returns exactly to baseline.
  EXPECT_TRUE(eventually([&] { return intOf(ownerRoot.get(), peer::kRefCount) == baseline; }));
}

TEST_F(RemoteTest, CallsAreServedByTheThreadThatHandedTheObjectOut) {
  // serve-on-thread hands the root out from a thread other than the peer's main thread.
  auto server = std::make_unique<PeerProcess>(std::vector<std::string>{"serve-on-thread", "worker"});
  ASSERT_EQ(server->readLine().rfind("ready ", 0), 0u);
  ComPtr<IDispatch> root = bind(u"worker");
  ASSERT_TRUE(root);
  const std::int32_t pid = intOf(root.get(), peer::kPid);
  const std::int32_t thread = intOf(root.get(), peer::kThreadId);
  // On Linux the main thread's id equals the process id, so a different thread id shows the call
  // ran elsewhere.
  EXPECT_NE(thread, pid) << "not the main thread, which never serves";
  // A second call is served by the same thread as the first.
  EXPECT_EQ(intOf(root.get(), peer::kThreadId), thread);
  EXPECT_EQ(invoke(root.get(), peer::kQuit, DISPATCH_METHOD).hr, S_OK);
  EXPECT_EQ(server->wait(), 0);
}

// Requests are read as untrusted bytes: a malformed one gets an error reply, never a crash
// or a call. (Layout: u8 operation, u32 caller pid, u64 object number, then the operation's
// fields; the reply starts with the i32 result.)
TEST_F(RemoteTest, MalformedRequestsGetAnErrorReply) {
  auto server = startServer("malformed");
  ComPtr<IDispatch> root = bind(u"malformed");
  ASSERT_TRUE(root);
  // The peer's first window is its apartment window, and its root its first object (1).
  const winmsg::HWND apartment = (static_cast<winmsg::HWND>(server->pid()) << 24) | 1;
  winmsg::DWORD owner = 0;
  // The window's owner and class name are checked before any raw bytes are sent, so they can only
  // reach the peer's apartment window.
  winmsg::getWindowThreadProcessId(apartment, &owner);
  ASSERT_EQ(owner, static_cast<winmsg::DWORD>(server->pid()));
  ASSERT_EQ(winmsg::getClassName(apartment), "QorApartmentWindow");
  // Builds the request header: the operation byte, this process's pid, then the object number. The
  // integers are copied in host byte order.
  auto header = [](std::uint8_t op, std::uint64_t id) {
    std::vector<std::uint8_t> out{op};
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&pid),
               reinterpret_cast<const std::uint8_t*>(&pid) + 4);
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&id),
               reinterpret_cast<const std::uint8_t*>(&id) + 8);
    return out;
  };
  // Takes the vector by value, so each case builds its own request from a fresh header.
  auto with = [](std::vector<std::uint8_t> bytes, std::initializer_list<std::uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return bytes;
  };
  const HRESULT invalid = RPC_E_INVALID_DATA;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> request;
    HRESULT expected;
  };
  // Cases naming object 0xFFFFFFFF or an unknown operation are expected to fail as disconnected;
  // the rest are expected to fail as invalid data.
  const std::vector<Case> cases = {
      {"empty", {}, invalid},
      {"cut in the header", {4, 1, 2}, invalid},
      {"unknown object", with(header(3, 0xFFFFFFFF), {0, 0, 0, 0}), RPC_E_DISCONNECTED},
      {"unknown operation", header(99, 0xFFFFFFFF), RPC_E_DISCONNECTED},
      {"release without count", header(2, 1), invalid},
      {"add reference for no process", with(header(1, 1), {0, 0, 0, 0}), invalid},
      {"create without class", header(5, 0), invalid},
      {"name longer than the data", with(header(3, 1), {0xFF, 0xFF, 0xFF, 0x7F, 'A', 0}), invalid},
      {"call without its fields", with(header(4, 1), {1, 0, 0, 0}), invalid},
      {"call with too many arguments",
       with(header(4, 1), {1, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0x7F}), invalid},
      {"argument missing", with(header(4, 1), {1, 0, 0, 0, 1, 0, 1, 0, 0, 0}), invalid},
      {"argument of an unknown type",
       with(header(4, 1), {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0x77, 0x77}), invalid},
      {"string longer than the data",
       with(header(4, 1), {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 8, 0, 9, 0, 0, 0, 'a', 0}), invalid},
      {"bytes longer than the data",
       with(header(4, 1), {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0x11, 0x20, 0xFF, 0, 0, 0, 1}),
       invalid},
      {"object reference cut short",
       with(header(4, 1), {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 9, 0, 1, 7, 7}), invalid},
  };
  for (const Case& c : cases) {
    winmsg::LRESULT answered = 0;
    std::vector<std::uint8_t> reply;
    // Each request is sent with a 5 s timeout. The send must succeed and the reply must be at
    // least four bytes long before its result is read.
    ASSERT_TRUE(winmsg::sendMessageData(apartment, winmsg::WM_USER + 0x7A01, 0, c.request, 5000,
                                        &answered, &reply))
        << c.what;
    ASSERT_GE(reply.size(), 4u) << c.what;
    HRESULT hr = S_OK;
    // The first four reply bytes are copied into the HRESULT in host byte order. memcpy avoids an
    // unaligned read.
    std::memcpy(&hr, reply.data(), 4);
    EXPECT_EQ(hr, c.expected) << c.what;
  }
  // Well-formed calls are still served.
  Call echo = invoke(root.get(), peer::kEcho, DISPATCH_METHOD, {Variant(u"after")});
  EXPECT_EQ(echo.result.string(), u"after");
}

TEST_F(RemoteTest, KilledServerMakesCallsFailWithoutHanging) {
  auto server = startServer("dies");
  ComPtr<IDispatch> root = bind(u"dies");
  ASSERT_TRUE(root);
  // A child proxy is made before the kill, so both a bound root and a returned object are checked
  // afterwards.
  Call made = invoke(root.get(), peer::kMakeChild, DISPATCH_METHOD, {Variant(u"orphan")});
  ComPtr<IDispatch> child(made.result.dispatch());
  made.result = Variant();
  ASSERT_TRUE(child);

  server->killOnly();  // a zombie until reaped: still answers kill(pid, 0)
  // Each call and name lookup on a dead server must fail as disconnected. Each object's pair of
  // calls has 5 s, which shows the failure does not wait for a long timeout.
  for (IDispatch* object : {root.get(), child.get()}) {
    const auto start = Clock::now();
    Call call = invoke(object, peer::kPid, DISPATCH_PROPERTYGET);
    EXPECT_EQ(call.hr, RPC_E_DISCONNECTED);
    DISPID id = 0;
    EXPECT_EQ(object->GetIDsOfNames(u"Pid", &id), RPC_E_DISCONNECTED);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  // The peer is reaped before the releases are timed, so the timing covers only the proxies.
  server->kill();
  const auto start = Clock::now();
  child.reset();
  root.reset();  // releasing proxies of a dead server returns at once
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(RemoteTest, ServerCountReturnsToItsBaselineAfterManyBinds) {
  auto server = startServer("cycles");
  // `watcher` is kept for the whole loop so the server's root never drops to zero references
  // between iterations.
  ComPtr<IDispatch> watcher = bind(u"cycles");
  ASSERT_TRUE(watcher);
  const std::int32_t baseline = intOf(watcher.get(), peer::kRefCount);
  // Each iteration's root, child result and Calls are released at the end of the loop body. 300
  // rounds would show a reference leaked per bind or per child.
  for (int i = 0; i < 300; ++i) {
    // The upper-case name must reach the same root: parent equals `watcher`, so each bind returns
    // the already known proxy.
    ComPtr<IDispatch> root = bind(u"CYCLES");
    ASSERT_TRUE(root) << i;
    Call made = invoke(root.get(), peer::kMakeChild, DISPATCH_METHOD, {Variant(u"c")});
    ASSERT_EQ(made.hr, S_OK) << i;
    Call parent = invoke(made.result.dispatch(), peer::kChildParent, DISPATCH_PROPERTYGET);
    ASSERT_EQ(parent.result.dispatch(), watcher.get()) << i;
  }
  // After all iterations the root's count and the live child count are back to where they started.
  EXPECT_EQ(intOf(watcher.get(), peer::kRefCount), baseline);
  EXPECT_EQ(intOf(watcher.get(), peer::kLiveChildren), 0);
}

TEST_F(RemoteTest, ReferencesOfAKilledClientAreDropped) {
  auto server = startServer("held");
  ComPtr<IDispatch> root = bind(u"held");
  ASSERT_TRUE(root);
  const std::int32_t baseline = intOf(root.get(), peer::kRefCount);
  // The hold client binds "held" and keeps 5 children, then prints "holding" once it has them.
  PeerProcess client({"hold", "held", "5"});
  ASSERT_EQ(client.readLine(), "holding");
  EXPECT_EQ(intOf(root.get(), peer::kLiveChildren), 5);
  EXPECT_GT(intOf(root.get(), peer::kRefCount), baseline);
  // killOnly leaves the client an unreaped zombie. The server must drop its references anyway,
  // which is checked by polling.
  client.killOnly();  // dropped even before the client is reaped
  EXPECT_TRUE(eventually([&] { return intOf(root.get(), peer::kLiveChildren) == 0; }));
  EXPECT_EQ(intOf(root.get(), peer::kRefCount), baseline);
  // The client is reaped only now, after the checks.
  client.kill();
}

TEST_F(RemoteTest, ReferencesOfAKilledClientGoWithoutAnyFurtherCall) {
  // The server only waits in a plain message loop and reports each child released.
  auto server = std::make_unique<PeerProcess>(std::vector<std::string>{"serve-plain", "plain"});
  ASSERT_EQ(server->readLine().rfind("ready ", 0), 0u);
  {
    PeerProcess client({"hold", "plain", "3"});
    ASSERT_EQ(client.readLine(), "holding");
    // The client is killed and reaped inside this scope, so its destructor finds nothing left to
    // do.
    client.kill();
  }
  // Each of the 3 children must be reported released; readLine waits up to 20 s per line.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server->readLine(), "released held") << i;
}

// ---- local servers --------------------------------------------------------------------------

class LocalServerTest : public RemoteTest {
 protected:
  void registerPeer() {
    // The canonical path is what regsvr is given, and the registration must hold exactly that
    // path.
    const std::string program = fs::canonical(testing::binDir() / "automation-peer").string();
    // regsvr runs against the fixture's private registry folder, so nothing outside the test is
    // registered.
    testing::RunResult r = testing::runProgram("regsvr", {program}, registry_.folder());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ClassRegistration registration;
    ASSERT_EQ(findClass(peer::kPeerClsid, registration), S_OK);
    EXPECT_EQ(registration.localServerPath, program);
    // An empty library path means the class is registered only as a local server program.
    EXPECT_TRUE(registration.libraryPath.empty());
  }
};

TEST_F(LocalServerTest, StartsTheServerOnDemandAndReachesTheRunningOne) {
  registerPeer();
  ComPtr<IDispatch> first;
  // No server is running yet, so the first request starts one. Its pid differs from this process's
  // pid.
  ASSERT_EQ(createInstance(peer::kPeerIndependentProgId, first), S_OK);
  const std::int32_t pid = intOf(first.get(), peer::kPid);
  EXPECT_NE(pid, ::getpid());
  ComPtr<IDispatch> second;
  // A second ProgId reaches the same running server, which creates a new object for it.
  ASSERT_EQ(createInstance(peer::kPeerProgId, second), S_OK);
  EXPECT_NE(second.get(), first.get()) << "a new object of the class";
  EXPECT_EQ(intOf(second.get(), peer::kPid), pid) << "in the running server";
  // Asking for the class factory's interface is refused, so only objects of the class are handed
  // out.
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(createInstance(peer::kPeerProgId, IClassFactory::kIid, unknown.putVoid()),
            E_NOINTERFACE);

  // The server ends once its last object is released.
  first.reset();
  // `second` still holds an object, so the server must keep running.
  EXPECT_FALSE(ended(pid));
  second.reset();
  // ended() counts a zombie as ended, because the server may exit before anything reaps it.
  EXPECT_TRUE(eventually([&] { return ended(pid); }));

  // And is started again on the next request.
  ComPtr<IDispatch> third;
  // A new request after the server ended starts a fresh process with a new pid.
  ASSERT_EQ(createInstance(peer::kPeerProgId, third), S_OK);
  EXPECT_NE(intOf(third.get(), peer::kPid), pid);

  // regsvr -u removes the class.
  testing::RunResult r = testing::runProgram(
      "regsvr", {"-u", (testing::binDir() / "automation-peer").string()}, registry_.folder());
  // Unregistering uses the non-canonical path, and findClass then no longer finds the class.
  EXPECT_EQ(r.status, 0) << r.err;
  ClassRegistration registration;
  EXPECT_EQ(findClass(peer::kPeerClsid, registration), REGDB_E_CLASSNOTREG);
}

TEST_F(LocalServerTest, RegsvrReportsAProgramThatFailsToRegister) {
  const fs::path fails = registry_.folder() / "fails";
  // The script exits 3 when given --regserver and 9 for anything else, so each message can be
  // matched to the option that produced it.
  std::ofstream(fails) << "#!/bin/sh\n[ \"$1\" = --regserver ] && exit 3\nexit 9\n";
  fs::permissions(fails, fs::perms::owner_all);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // regsvr exits 5 in every case. With -s it prints nothing on standard error, while the other
  // cases must name the option and the script's exit status.
  const std::vector<Case> cases = {
      {{fails.string()}, 5, "--regserver failed with exit status 3"},
      {{"-u", fails.string()}, 5, "--unregserver failed with exit status 9"},
      {{"-s", fails.string()}, 5, ""},
  };
  for (const Case& c : cases) {
    testing::RunResult r = testing::runProgram("regsvr", c.args, registry_.folder());
    EXPECT_EQ(r.status, c.status) << c.args.back();
    // An empty expected message means standard error must be empty, rather than merely containing
    // some text.
    if (*c.message == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
}

TEST_F(LocalServerTest, ServerThatNeverRegistersGivesAClearError) {
  // One script exits at once, one sleeps far longer than the start timeout, and a third path does
  // not exist at all.
  const fs::path ends = registry_.folder() / "ends.sh";
  const fs::path sleeps = registry_.folder() / "sleeps.sh";
  std::ofstream(ends) << "#!/bin/sh\nexit 0\n";
  std::ofstream(sleeps) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(ends, fs::perms::owner_all);
  fs::permissions(sleeps, fs::perms::owner_all);
  struct Case {
    const char* what;
    std::string program;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"ends at once", ends.string(), "ended without registering class"},
      {"cannot be run", (registry_.folder() / "missing").string(), "ended without registering"},
      {"never registers", sleeps.string(), "did not register class"},
  };
  ::setenv("QOR_SERVER_START_TIMEOUT_MS", "700", 1);
  for (const Case& c : cases) {
    ClassRegistration r;
    // Each case registers the same made-up class and ProgId, pointing at that case's program.
    r.clsid = CLSID{0x0BADC0DE, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    r.progId = "QorTest.Broken.1";
    r.localServerPath = c.program;
    ASSERT_EQ(registerClass(r), S_OK);
    const auto start = Clock::now();
    ComPtr<IDispatch> object;
    // Cleared so the error information checked below comes from this createInstance.
    clearErrorInfo();
    EXPECT_EQ(createInstance("QorTest.Broken.1", object), CO_E_SERVER_EXEC_FAILURE) << c.what;
    // Every failure, including the timeout, must come back within 5 s.
    EXPECT_LT(Clock::now() - start, 5s) << c.what;
    ErrorInfo info;
    ASSERT_TRUE(takeErrorInfo(info)) << c.what;
    // Each UTF-16 code unit is narrowed to one char, which keeps ASCII messages and paths intact
    // for the searches below.
    const std::string text(info.description.begin(), info.description.end());
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.what << ": " << text;
    // The message must name the program that failed as well as the reason.
    EXPECT_NE(text.find(c.program), std::string::npos) << c.what << ": " << text;
  }
  ::unsetenv("QOR_SERVER_START_TIMEOUT_MS");
}

}  // namespace
}  // namespace qor::com
