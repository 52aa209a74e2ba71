// bridge-test-chart: a small chart object for the bridge's cross-process tests.
//
//   bridge-test-chart NAME   publishes a root object under NAME in the running-object table,
//                            prints "ready PID" and serves until "quit"
//
// The root answers the link members, the property Pidnum, the getters of the tree (each
// object's children are made once and kept), Echo(text), SaveToDB, and
// GetKensaKekkaByNCodeComeHRange, which describes the arguments it received, and
// SetMemoText/GetMemoText, which keep a text as it arrived. Every object
// answers Name. Commands on standard input, one a line:
//   refuse-link on|off   the link members answer -5 instead of 1
//   raise MEMBER         the next call of MEMBER (on any object) raises an exception
//   empty GETTER         GETTER returns nothing from now on
//   pidnum N             sets Pidnum
//   refs                 prints "refs ROOT ALL LIVE": the root's reference count, the sum
//                        over every object and the number of objects alive
//   links                prints "links N": the link calls answered so far
//   quit                 ends
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/member_table.h"
#include "platform/automation/running_objects.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"

namespace {

using namespace qor;
using namespace qor::com;

bool gQuit = false;
bool gRefuseLink = false;
std::set<std::string> gRaise;
std::set<std::string> gEmpty;
std::int32_t gPidnum = 0;
std::u16string gMemo;
int gLinks = 0;

class Node;
std::vector<Node*> gNodes;

const std::vector<std::string> kNames = {
    "Name", "BeginLink", "BeginReadOnlyLink", "ReleaseLink", "ReleaseReadOnlyLink", "Pidnum",
    "Echo", "SaveToDB", "GetKensaKekkaByNCodeComeHRange", "GetPerson", "GetAddress",
    "GetHoken", "GetKeika", "GetKaikei", "GetErrorNo", "GetCheckResult", "GetRaiinCollection",
    "GetKensaCollection", "GetMaster", "GetCalendar", "GetSuitou", "GetEtc", "GetRaiin",
    "GetCurrentRaiin", "GetKarteParts", "GetComeh", "GetShohou", "GetKensa", "SetMemoText",
    "GetMemoText"};

std::string typeName(VARTYPE t) {
  switch (t) {
    case VT_I2: return "short";
    case VT_I4: return "long";
    case VT_BSTR: return "string";
    default: return "type" + std::to_string(t);
  }
}

class Node final : public Object<IDispatch> {
 public:
  explicit Node(std::string name) : name_(std::move(name)) { gNodes.push_back(this); }

  ULONG refs() {
    const ULONG n = AddRef();
    Release();
    return n - 1;
  }

  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override {
    const std::string wanted = text::utf16ToUtf8(name);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (text::equalsNoCase(kNames[i], wanted)) {
        *id = static_cast<DISPID>(i + 1);
        return S_OK;
      }
    }
    return DISP_E_UNKNOWNNAME;
  }

  HRESULT Invoke(DISPID id, std::uint16_t flags, std::span<Variant> args, Variant* result,
                 EXCEPINFO* exception, std::uint32_t*) override {
    if (id < 1 || static_cast<std::size_t>(id) > kNames.size()) return DISP_E_MEMBERNOTFOUND;
    const std::string& member = kNames[static_cast<std::size_t>(id - 1)];
    Variant ignored;
    Variant& out = result != nullptr ? *result : ignored;
    if (gRaise.erase(member) > 0) {
      if (exception != nullptr) {
        exception->scode = static_cast<HRESULT>(0x80040301u);
        exception->source = u"ChartStub";
        exception->description = text::utf8ToUtf16(member + " failed on request");
      }
      return DISP_E_EXCEPTION;
    }
    if (member == "Name") {
      out = Variant(text::utf8ToUtf16(name_));
    } else if (member == "BeginLink" || member == "BeginReadOnlyLink") {
      ++gLinks;
      out = Variant(std::int32_t{gRefuseLink ? -5 : 1});
    } else if (member == "ReleaseLink" || member == "ReleaseReadOnlyLink") {
      out = Variant(std::int32_t{2});
    } else if (member == "Pidnum") {
      if (flags & DISPATCH_PROPERTYPUT) {
        std::int32_t n = 0;
        if (args.empty() || !args.back().deref().toInt32(n)) return DISP_E_TYPEMISMATCH;
        gPidnum = n;
      } else {
        out = Variant(gPidnum);
      }
    } else if (member == "Echo") {
      out = args.empty() ? Variant() : args[0].deref();
    } else if (member == "SetMemoText") {
      if (args.size() != 1 || args[0].deref().type() != VT_BSTR) return DISP_E_TYPEMISMATCH;
      gMemo = args[0].deref().string();
      out = Variant::i2(1);
    } else if (member == "GetMemoText") {
      out = Variant(gMemo);
    } else if (member == "SaveToDB") {
      out = Variant::i2(7);
    } else if (member == "GetKensaKekkaByNCodeComeHRange") {
      std::string seen;
      for (const Variant& a : args) {
        std::u16string value;
        a.deref().toString(value);
        if (!seen.empty()) seen += ',';
        seen += typeName(a.deref().type()) + ' ' + text::utf16ToUtf8(value);
      }
      out = Variant(text::utf8ToUtf16(seen));
    } else {
      // A getter: the child named after it (without "Get"), made once.
      if (gEmpty.count(member) > 0) {
        out = Variant();
        return S_OK;
      }
      auto& child = children_[member];
      if (!child) child = ComPtr<IDispatch>::attach(new Node(member.substr(3)));
      out = Variant(child.get());
    }
    return S_OK;
  }

 private:
  ~Node() override {
    for (std::size_t i = 0; i < gNodes.size(); ++i) {
      if (gNodes[i] == this) {
        gNodes.erase(gNodes.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  std::string name_;
  std::map<std::string, ComPtr<IDispatch>> children_;
};

void command(const std::string& line, Node* root) {
  const std::size_t blank = line.find(' ');
  const std::string verb = line.substr(0, blank);
  const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
  if (verb == "refuse-link") {
    gRefuseLink = rest == "on";
  } else if (verb == "raise") {
    gRaise.insert(rest);
  } else if (verb == "empty") {
    gEmpty.insert(rest);
  } else if (verb == "pidnum") {
    gPidnum = std::stoi(rest);
  } else if (verb == "refs") {
    unsigned long all = 0;
    for (Node* n : gNodes) all += n->refs();
    std::printf("refs %lu %lu %zu\n", static_cast<unsigned long>(root->refs()), all,
                gNodes.size());
  } else if (verb == "links") {
    std::printf("links %d\n", gLinks);
  } else if (verb == "quit") {
    gQuit = true;
  }
  std::printf("ok %s\n", verb.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bridge-test-chart NAME\n");
    return 2;
  }
  ComPtr<IRunningObjectTable> table;
  ComPtr<IMoniker> moniker;
  if (failed(getRunningObjectTable(table.put())) ||
      failed(createItemMoniker(text::utf8ToUtf16(argv[1]), moniker.put()))) {
    std::fprintf(stderr, "bridge-test-chart: no running-object table\n");
    return 2;
  }
  Node* root = new Node("Root");
  ComPtr<IDispatch> rootRef = ComPtr<IDispatch>::attach(root);
  DWORD cookie = 0;
  if (table->Register(0, rootRef.get(), moniker.get(), &cookie) != S_OK) {
    std::fprintf(stderr, "bridge-test-chart: cannot publish %s\n", argv[1]);
    return 3;
  }
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  std::string pending;
  while (!gQuit) {
    winmsg::MSG msg;
    while (winmsg::peekMessage(msg, 0, 0, 0, winmsg::PM_REMOVE)) winmsg::dispatchMessage(msg);
    dropReferencesOfEndedClients();
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char buffer[256];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        command(pending.substr(0, end), root);
        pending.erase(0, end + 1);
      }
    }
    if (!gQuit) winmsg::waitMessage(20);
  }
  table->Revoke(cookie);
  return 0;
}
