// automation-peer: a server and client for the cross-process tests.
//
//   automation-peer serve NAME      publishes a root object under NAME in the running-object
//                                   table, prints "ready PID", serves until Quit
//   automation-peer serve-on-thread NAME
//                                   the same from a second thread, while the main thread
//                                   only sleeps (it serves nothing)
//   automation-peer serve-plain NAME
//                                   the same with a plain message loop that does nothing
//                                   but wait and dispatch, printing "released NAME" when a
//                                   child object goes
//   automation-peer hold NAME N     binds NAME, keeps N children of it, prints "holding",
//                                   and waits to be killed
//   automation-peer --regserver | --unregserver | -Embedding
//                                   the local server of class "QorTest.Peer"
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/member_table.h"
#include "platform/automation/running_objects.h"
#include "platform/automation/testing/peer.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"

namespace qor::peer {
namespace {

using namespace com;

// Raised by each Child constructor and lowered by its destructor; LiveChildren reads it. It is
// atomic so that an update on one thread and a read on another do not race.
std::atomic<int> gLiveChildren{0};
// Set by Quit and polled by serve(); servePlain() ends on the quit message that Quit posts
// instead.
bool gQuit = false;
// Set only for serve-plain, before serving starts, so that Child destructors print their release
// line.
bool gReportReleases = false;

// Declared ahead because Root's constructor takes its module reference from it, and the definition
// needs Root.
Module& peerModule();

// Name lookup shared by both classes: names compared without regard to ASCII case.
HRESULT lookUp(const std::vector<std::u16string>& names, const std::u16string& name, DISPID* id) {
  // The output pointer is checked before any name is compared, so a null id fails even for a known
  // name.
  if (id == nullptr) return E_POINTER;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::u16string& n = names[i];
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; same && k < n.size(); ++k) {
      // Folds only ASCII lowercase letters, so "echo" matches "Echo" but other letters must match
      // exactly.
      auto fold = [](char16_t c) {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
      };
      same = fold(n[k]) == fold(name[k]);
    }
    if (same) {
      *id = static_cast<DISPID>(i + 1);
      return S_OK;
    }
  }
  *id = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// Calls `member` of `object` by name as a method with one argument.
HRESULT callByName(IDispatch* object, const char16_t* member, const Variant& arg, Variant* result) {
  // A null object, for example a missing callback argument or nothing held, gives E_POINTER rather
  // than a crash.
  if (object == nullptr) return E_POINTER;
  DISPID id = DISPID_UNKNOWN;
  if (HRESULT hr = object->GetIDsOfNames(member, &id); failed(hr)) return hr;
  std::vector<Variant> args{arg};
  EXCEPINFO exception;
  std::uint32_t argError = 0;
  // Only the HRESULT and *result reach the caller; the exception details and argument index are
  // dropped.
  return object->Invoke(id, DISPATCH_METHOD, args, result, &exception, &argError);
}

class Root;

class Child final : public Object<IDispatch> {
 public:
  // Every child is counted from its construction, whatever name it gets, including the empty one.
  Child(std::u16string name, IDispatch* parent) : name_(std::move(name)), parent_(parent) {
    ++gLiveChildren;
  }
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override {
    return lookUp({u"Name", u"Parent"}, name, id);
  }
  // Flags and arguments are ignored, so Name and Parent answer however they are invoked.
  HRESULT Invoke(DISPID id, std::uint16_t, std::span<Variant>, Variant* result, EXCEPINFO*,
                 std::uint32_t*) override {
    if (result == nullptr) return E_POINTER;
    if (id == kChildName) *result = Variant(name_);
    else if (id == kChildParent) *result = Variant(parent_.get());
    else return DISP_E_MEMBERNOTFOUND;
    return S_OK;
  }

 private:
  // Private, so outside code can neither delete a child directly nor make one on the stack; the
  // count falls only when a child really ends.
  ~Child() override {
    --gLiveChildren;
    if (gReportReleases) {
      std::printf("released %s\n", text::utf16ToUtf8(name_).c_str());
      std::fflush(stdout);
    }
  }
  std::u16string name_;
  ComPtr<IDispatch> parent_;
};

class Root final : public Object<IDispatch> {
 public:
  // Each root carries a module reference for its whole lifetime.
  Root() : module_(peerModule()) {}

  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override {
    return lookUp({u"Echo", u"TypeOf", u"Swap", u"Value", u"Fail", u"MakeChild", u"CallBack",
                   u"RefCount", u"IsSelf", u"Quit", u"LiveChildren", u"Pid", u"Hold",
                   u"CallHeld", u"Take", u"ThreadId"},
                  name, id);
  }

  HRESULT Invoke(DISPID id, std::uint16_t flags, std::span<Variant> args, Variant* result,
                 EXCEPINFO* exception, std::uint32_t* argError) override {
    Variant ignored;
    // Members write to out unconditionally; when the caller passed no result slot, the value lands
    // in a local and is discarded.
    Variant& out = result != nullptr ? *result : ignored;
    // Each member requires an exact argument count; too many is refused just like too few.
    auto need = [&](std::size_t n) { return args.size() == n; };
    switch (id) {
      case kEcho:
        if (!need(1)) return DISP_E_BADPARAMCOUNT;
        out = args[0].deref();
        return S_OK;
      case kTypeOf:
        if (!need(1)) return DISP_E_BADPARAMCOUNT;
        // The type is read without deref, so a by-reference argument reports VT_BYREF |
        // VT_VARIANT, the type as it arrived.
        out = Variant(static_cast<std::int32_t>(args[0].type()));
        return S_OK;
      case kSwap: {
        if (!need(2)) return DISP_E_BADPARAMCOUNT;
        for (std::uint32_t i = 0; i < 2; ++i) {
          // Both arguments must be by-reference variants; on a mismatch argError names the first
          // bad position, 0 or 1.
          if (args[i].type() != (VT_BYREF | VT_VARIANT)) {
            if (argError != nullptr) *argError = i;
            return DISP_E_TYPEMISMATCH;
          }
        }
        // The first value is copied out before it is overwritten, then both writes go through
        // deref into the caller's own variables.
        Variant first = args[0].deref();
        args[0].deref() = args[1].deref();
        args[1].deref() = std::move(first);
        out = Variant(1);
        return S_OK;
      }
      case kValue:
        // A property put stores the dereferenced value; any other call kind reads it back, an
        // empty variant until a put.
        if (flags & DISPATCH_PROPERTYPUT) {
          if (!need(1)) return DISP_E_BADPARAMCOUNT;
          value_ = args[0].deref();
          return S_OK;
        }
        out = value_;
        return S_OK;
      case kFail: {
        // The failure is reported twice: in the caller's EXCEPINFO when one is given, and as the
        // thread's error info. Both carry the same code and source, and the text argument as the
        // description, or empty when the argument count is not one.
        if (exception != nullptr) {
          exception->wCode = 0;
          exception->source = kPeerSource;
          exception->description = need(1) ? args[0].deref().string() : u"";
          exception->scode = kPeerFailure;
        }
        ErrorInfo info;
        info.code = kPeerFailure;
        info.source = kPeerSource;
        info.description = need(1) ? args[0].deref().string() : u"";
        setErrorInfo(std::move(info));
        return DISP_E_EXCEPTION;
      }
      case kMakeChild: {
        // The Variant made from child adds its own reference, so the child outlives the local
        // pointer. The root is stored as its parent, and an argument count other than one gives an
        // empty name.
        ComPtr<IDispatch> child = ComPtr<IDispatch>::attach(
            new Child(need(1) ? args[0].deref().string() : u"", this));
        out = Variant(child.get());
        return S_OK;
      }
      case kCallBack:
        if (!need(2)) return DISP_E_BADPARAMCOUNT;
        // Calls Take on the object passed in, so a peer in another process answers, and its reply
        // becomes this call's result.
        return callByName(args[0].deref().dispatch(), u"Take", args[1].deref(), &out);
      case kRefCount: {
        // AddRef answers the count after its own increment; with 3 references it answers 4,
        // Release restores 3, and 4 - 1 = 3 is reported.
        ULONG n = AddRef();
        Release();
        out = Variant(static_cast<std::int32_t>(n - 1));
        return S_OK;
      }
      case kIsSelf:
        if (!need(1)) return DISP_E_BADPARAMCOUNT;
        out = Variant(args[0].deref().dispatch() == static_cast<IDispatch*>(this));
        return S_OK;
      case kQuit:
        // The flag ends serve() at its next check, and the posted quit message ends servePlain's
        // getMessage loop.
        gQuit = true;
        winmsg::postQuitMessage(0);
        return S_OK;
      case kLiveChildren:
        out = Variant(static_cast<std::int32_t>(gLiveChildren.load()));
        return S_OK;
      case kPid:
        out = Variant(static_cast<std::int32_t>(::getpid()));
        return S_OK;
      case kHold:
        if (!need(1)) return DISP_E_BADPARAMCOUNT;
        // Replaces any object held before. The new one stays held until another Hold or the root's
        // end.
        held_ = ComPtr<IDispatch>(args[0].deref().dispatch());
        return S_OK;
      case kCallHeld:
        if (!need(1)) return DISP_E_BADPARAMCOUNT;
        return callByName(held_.get(), u"Take", args[0].deref(), &out);
      case kTake: {
        if (!need(1)) return DISP_E_BADPARAMCOUNT;
        std::u16string text;
        // A value that cannot become text leaves text empty. With process id 4242 and argument 7,
        // the answer is "4242 took 7".
        args[0].deref().toString(text);
        out = Variant(text::utf8ToUtf16(std::to_string(::getpid()) + " took ") + text);
        return S_OK;
      }
      case kThreadId:
        out = Variant(static_cast<std::int32_t>(::gettid()));
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  ModuleReference module_;
  Variant value_;
  ComPtr<IDispatch> held_;
};

// A function-local static, built on its first call, with one class entry that creates Root
// objects.
Module& peerModule() {
  static Module module({{kPeerClsid, kPeerProgId, kPeerIndependentProgId,
                         "Cross-process test peer", &createObject<Root>}});
  return module;
}

// Serves messages until Quit.
void serve() {
  while (!gQuit) {
    winmsg::MSG msg;
    while (winmsg::peekMessage(msg, 0, 0, 0, winmsg::PM_REMOVE)) winmsg::dispatchMessage(msg);
    // Runs on each pass after the queue is drained, which is why this loop polls instead of
    // blocking in getMessage.
    dropReferencesOfEndedClients();
    // Checks the flag again so that a Quit handled during the drain ends the loop without one more
    // wait.
    if (!gQuit) winmsg::waitMessage(50);
  }
}

// A plain loop: waits and dispatches, nothing else.
void servePlain() {
  // Unlike serve(), it never drops the references of ended clients. It runs until getMessage
  // answers zero or less, as after the quit message from Quit.
  winmsg::MSG msg;
  while (winmsg::getMessage(msg, 0, 0, 0) > 0) winmsg::dispatchMessage(msg);
}

int serveInTable(const std::string& name, bool plain = false) {
  ComPtr<IRunningObjectTable> table;
  ComPtr<IMoniker> moniker;
  // Both the table and the item moniker for NAME are required; without either, the program exits
  // with 2.
  if (failed(getRunningObjectTable(table.put())) ||
      failed(createItemMoniker(text::utf8ToUtf16(name), moniker.put()))) {
    std::fprintf(stderr, "automation-peer: no running-object table\n");
    return 2;
  }
  // The root is created only after the table is reached, and it is released when this function
  // returns, after Revoke.
  ComPtr<IDispatch> root = ComPtr<IDispatch>::attach(new Root);
  DWORD cookie = 0;
  HRESULT hr = table->Register(0, root.get(), moniker.get(), &cookie);
  // Anything but exactly S_OK, a success code included, counts as a failure and gives exit status
  // 3.
  if (hr != S_OK) {
    std::fprintf(stderr, "automation-peer: Register gave 0x%08X\n", static_cast<unsigned>(hr));
    return 3;
  }
  // Printed and flushed only after Register succeeds, so a test that reads "ready" can bind NAME
  // at once.
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  if (plain) {
    servePlain();
  } else {
    serve();
  }
  // The name is withdrawn only after the loop ends, so it stays bound for the whole time the peer
  // serves.
  table->Revoke(cookie);
  return 0;
}

int hold(const std::string& name, int count) {
  ComPtr<IBindCtx> context;
  ComPtr<IMoniker> moniker;
  ULONG eaten = 0;
  // The display name is parsed in a fresh bind context. A parse failure gives exit status 2, a
  // bind failure 3, and a failed child creation 4.
  createBindCtx(context.put());
  if (failed(mkParseDisplayName(context.get(), text::utf8ToUtf16(name), &eaten, moniker.put()))) {
    return 2;
  }
  ComPtr<IDispatch> root;
  if (failed(moniker->BindToObject(context.get(), nullptr, IDispatch::kIid, root.putVoid()))) {
    std::fprintf(stderr, "automation-peer: cannot bind %s\n", name.c_str());
    return 3;
  }
  // The children stay referenced in this vector; the loop below never returns, so they are never
  // released by this process.
  std::vector<Variant> kept;
  for (int i = 0; i < count; ++i) {
    std::vector<Variant> args{Variant(u"held")};
    Variant child;
    EXCEPINFO exception;
    std::uint32_t argError = 0;
    // Invokes by the known id kMakeChild without a name lookup, naming every child "held".
    if (failed(root->Invoke(kMakeChild, DISPATCH_METHOD, args, &child, &exception, &argError))) {
      return 4;
    }
    kept.push_back(child);
  }
  std::printf("holding\n");
  std::fflush(stdout);
  // Waits forever; the process only ends when it is killed, which leaves its references to be
  // dropped by the server.
  for (;;) winmsg::waitMessage(1000);
}

}  // namespace
}  // namespace qor::peer

int main(int argc, char** argv) {
  // Arguments are matched by exact count and word; any other command line goes to the local server
  // below.
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return qor::peer::serveInTable(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "serve-plain") == 0) {
    // Set before serving starts, so every child released while serving is reported.
    qor::peer::gReportReleases = true;
    return qor::peer::serveInTable(argv[2], true);
  }
  if (argc == 3 && std::strcmp(argv[1], "serve-on-thread") == 0) {
    int status = 0;
    // The whole table registration and message loop run on this thread; status carries its exit
    // code back after join.
    std::thread server([&] { status = qor::peer::serveInTable(argv[2]); });
    server.join();  // the main thread waits without serving any message
    return status;
  }
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) {
    // atoi reads a count that is not a number as 0, which holds no children.
    return qor::peer::hold(argv[2], std::atoi(argv[3]));
  }
  // Handles --regserver, --unregserver and -Embedding for the "QorTest.Peer" class of this module.
  return qor::com::runLocalServer(qor::peer::peerModule(), argc, argv);
}
