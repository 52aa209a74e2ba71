// The chart automation bridge across processes: libvxhlp.so registered in a private
// registry and created by ProgID in this process, bound by display name to a chart object
// served by `bridge-test-chart` in another process, which is told on its standard input to
// refuse links, raise failures or return nothing, and reports its reference counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chart_bridge/binder.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/running_objects.h"
#include "platform/automation/runtime.h"
#include "platform/automation/testing/process.h"
#include "platform/kernel/kernel.h"
#include "platform/text/text.h"
#include "tests/support/chart_process.h"

namespace qor::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace com;
using Clock = std::chrono::steady_clock;

using testing::call;
using testing::Call;
using testing::ChildProcess;
using testing::intOf;
using testing::objectOf;
using testing::textOf;

// Reads the file's raw bytes whole. A path that cannot be opened yields an empty string instead of
// an error, so a missing log shows up as a failed comparison.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One runtime directory for the whole program (the window layer settles on it at first use).
const auto* const kRuntimeDir =
    ::testing::AddGlobalTestEnvironment(new testing::RuntimeDirEnvironment("qor-bridge"));

// Each test registers libvxhlp.so in a fresh TempRegistry and runs with the process's current
// directory set to a "work" folder under that registry's folder. The bridge's log from one test
// therefore never reaches another.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string message;
    // This must come before any newRoot call, because createInstance finds the ProgID through this
    // registration. On failure, message carries the reason into the assertion output.
    ASSERT_EQ(callRegistrationEntry((com::testing::binDir() / "libvxhlp.so").string(), false,
                                    message),
              S_OK)
        << message;
    // "ruvoda.log" goes to the current directory: a fresh one per test.
    previous_ = fs::current_path();
    work_ = registry_.folder() / "work";
    fs::create_directories(work_);
    // Changing the current path affects the whole process. TearDown puts it back before the
    // members, registry_ among them, are destroyed.
    fs::current_path(work_);
  }
  void TearDown() override { fs::current_path(previous_); }

  // A chart object served under a name of this test.
  std::unique_ptr<ChildProcess> startChart(const std::string& name) {
    // readLine blocks until the chart process prints its first line, so the object is served under
    // the name before the test tries to bind. It is an EXPECT rather than an ASSERT because this
    // function returns a value; a wrong line is reported and the test goes on.
    auto chart = std::make_unique<ChildProcess>(std::vector<std::string>{"bridge-test-chart", name});
    const std::string line = chart->readLine();
    EXPECT_EQ(line.rfind("ready ", 0), 0u) << line;
    return chart;
  }
  // Joins the process id and the running test's name, for example
  // "KW832_VX_4242_BindsByNameAndForwards". Parallel runs and separate tests therefore never serve
  // two charts under one name.
  static std::string uniqueName(const char* base) {
    return std::string(base) + "_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  static ComPtr<IDispatch> newRoot() {
    ComPtr<IDispatch> root;
    // If creation fails, the returned pointer is null. Callers check it with ASSERT_TRUE or let
    // their later calls fail.
    EXPECT_EQ(createInstance("VXHlp.VXHlp", root), S_OK);
    return root;
  }
  fs::path logPath() const { return work_ / "ruvoda.log"; }

  com::testing::TempRegistry registry_;
  fs::path previous_;
  fs::path work_;
};

// An unbound root answers each getter with its type's empty value: a long 0, a short 0, an empty
// text or false. The members that would bind return 0 and create no children.
TEST_F(BridgeTest, UnboundRootGivesEmptyValues) {
  ComPtr<IDispatch> root = newRoot();
  ASSERT_TRUE(root);
  EXPECT_EQ(call(root.get(), u"Pidnum").result, Variant(std::int32_t{0}));
  EXPECT_EQ(call(root.get(), u"SaveToDB").result, Variant::i2(0));
  EXPECT_EQ(call(root.get(), u"XmlFileName").result, Variant(u""));
  EXPECT_EQ(call(root.get(), u"SetTabCurCel", {Variant::i2(1)}).result, Variant(false));
  EXPECT_EQ(call(root.get(), u"Pidnum", {Variant(5)}, DISPATCH_PROPERTYPUT).hr, S_OK);
  EXPECT_FALSE(objectOf(root.get(), u"GetPerson"));
  EXPECT_FALSE(objectOf(root.get(), u"GetDispatch"));
  EXPECT_FALSE(objectOf(root.get(), u"GetDirectDispatch", {Variant(u"Person")}));
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp3", {Variant(u"x"), Variant::i2(1), Variant::i2(2), Variant(u"y")}), 0);
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp3ReadOnly"), 0);
  EXPECT_EQ(intOf(root.get(), u"UpdateMonikerInfo", {Variant::i2(1), Variant(u"n")}), 0);
  EXPECT_EQ(textOf(root.get(), u"GetMonikerInfo"), "");
  // Checked again after InitVxHlp3 and the other do-nothing members, which must not have built the
  // tree as a side effect.
  EXPECT_FALSE(objectOf(root.get(), u"GetPerson")) << "the members that do nothing bind nothing";

  // Without a moniker the tree is built around empty references.
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u"")}), 1);
  // InitVxHlp with an empty ProgID and no moniker still returns 1. The wrapper children exist, but
  // their chart references are null.
  ComPtr<IDispatch> person = objectOf(root.get(), u"GetPerson");
  ASSERT_TRUE(person);
  EXPECT_FALSE(objectOf(person.get(), u"GetDispatch"));
  // GetErrorNo still gives an object even with no chart behind the tree.
  EXPECT_TRUE(objectOf(person.get(), u"GetErrorNo"));
  EXPECT_EQ(call(root.get(), u"Pidnum").result, Variant(std::int32_t{0}));
  // Nothing failed here, so no log file may be created.
  EXPECT_FALSE(fs::exists(logPath()));
}

TEST_F(BridgeTest, BindsByNameAndForwards) {
  const std::string name = uniqueName("KW832_VX");
  auto chart = startChart(name);
  chart->ask("pidnum 1234");
  ComPtr<IDispatch> root = newRoot();
  // The moniker is the second argument. The chart's "links 1" confirms that exactly one link was
  // made on its side.
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), Variant(text::utf8ToUtf16(name))}), 1);
  EXPECT_EQ(chart->ask("links"), "links 1");
  EXPECT_EQ(intOf(root.get(), u"Pidnum"), 1234);
  EXPECT_EQ(call(root.get(), u"Pidnum", {Variant(77)}, DISPATCH_PROPERTYPUT).hr, S_OK);
  // The lower-case name reaches the same member, so the root's name lookup ignores case.
  // GetDirectDispatch below does not: "person" gives null there.
  EXPECT_EQ(intOf(root.get(), u"pidnum"), 77);
  // Bound, SaveToDB now returns the chart's value, still typed as a short, where the unbound root
  // returned a short 0.
  EXPECT_EQ(call(root.get(), u"SaveToDB").result, Variant::i2(7));
  EXPECT_EQ(call(root.get(), u"ReleaseLink").result, Variant(std::int32_t{2}));
  // The root knows KWVersion but the chart object does not, so the call succeeds with the member's
  // empty value instead of failing.
  EXPECT_EQ(call(root.get(), u"KWVersion").result, Variant::i2(0))
      << "a member the chart object does not know gives the empty value";
  EXPECT_EQ(call(root.get(), u"GetKarteSheetName", {Variant::i2(1)}).result, Variant(u""));

  // The members' numbers are fixed.
  struct Number {
    const char16_t* name;
    DISPID id;
  };
  // The root's GetIDsOfNames is asked directly, so renumbering any member in the bridge breaks
  // this table and any client that calls by number.
  for (const Number& n : {Number{u"JidoKeisan", 1}, Number{u"Pidnum", 6}, Number{u"InitVxHlp", 17},
                          Number{u"GetPerson", 18}, Number{u"GetAddress", 19},
                          Number{u"GetDispatch", 43}, Number{u"ReleaseReadOnlyLink", 54},
                          Number{u"GetKensaKekkaByNCodeComeHRange", 60},
                          Number{u"StartTanoYakuzai", 70}, Number{u"InitVxHlpReadOnly", 81},
                          Number{u"GetDirectDispatch", 105}, Number{u"GetIdwnd", 107}}) {
    // The id starts at DISPID_UNKNOWN, so a lookup that returns without writing is also caught by
    // the id check.
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(root->GetIDsOfNames(n.name, &id), S_OK);
    EXPECT_EQ(id, n.id) << text::utf16ToUtf8(n.name);
  }

  // Children: the same object every time, standing in front of the chart's own.
  ComPtr<IDispatch> person = objectOf(root.get(), u"GetPerson");
  ASSERT_TRUE(person);
  // The second call returns the same pointer, so the child is kept in the tree and not rebuilt on
  // each get.
  EXPECT_EQ(objectOf(root.get(), u"GetPerson").get(), person.get());
  // The wrapper's GetDispatch exposes the chart's own object, which names itself "Person".
  ComPtr<IDispatch> chartPerson = objectOf(person.get(), u"GetDispatch");
  ASSERT_TRUE(chartPerson);
  EXPECT_EQ(textOf(chartPerson.get(), u"Name"), "Person");
  ComPtr<IDispatch> visits = objectOf(root.get(), u"GetRaiinCollection");
  ComPtr<IDispatch> current = objectOf(visits.get(), u"GetCurrentRaiin");
  ASSERT_TRUE(current);
  // CurrentRaiin is reached through the collection wrapper, one level below the root.
  EXPECT_EQ(textOf(objectOf(current.get(), u"GetDispatch").get(), u"Name"), "CurrentRaiin");
  ComPtr<IDispatch> chartRoot = objectOf(root.get(), u"GetDispatch");
  ASSERT_TRUE(chartRoot);
  EXPECT_EQ(textOf(chartRoot.get(), u"Name"), "Root");

  // Arguments take the chart member's types: the long 70000 reaches it as a short.
  EXPECT_EQ(textOf(root.get(), u"GetKensaKekkaByNCodeComeHRange",
                   {Variant(1), Variant(70000), Variant::i2(2), Variant(3)}),
            "long 1,short 4464,long 2,long 3");

  // Texts go through the code page both ways.
  EXPECT_EQ(intOf(root.get(), u"SetMemoText", {Variant(u"カルテ\u00e9\U0001F600")}), 1);
  EXPECT_EQ(textOf(root.get(), u"GetMemoText"), "カルテ??");
}

// A refused link gives -1 from both InitVxHlp forms. The chart's "links 2" shows that each refused
// attempt still reached it.
TEST_F(BridgeTest, FailedBindingsGiveMinusOne) {
  const std::string name = uniqueName("KW832_VX");
  auto chart = startChart(name);
  chart->ask("refuse-link on");
  ComPtr<IDispatch> root = newRoot();
  const Variant moniker(text::utf8ToUtf16(name));
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), moniker}), -1);
  EXPECT_EQ(intOf(root.get(), u"InitVxHlpReadOnly", {moniker}), -1);
  EXPECT_EQ(chart->ask("links"), "links 2");
  // An empty display name does not parse, so the bind fails before the chart is asked at all.
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), Variant(u"")}), -1)
      << "an empty name does not parse";
  // The name parses but nothing serves it, so the result is again -1.
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), Variant(u"KW899_VX_9")}), -1);
  EXPECT_FALSE(objectOf(root.get(), u"GetPerson"));
  // Refusals write no log, unlike the raised failures in the next test.
  EXPECT_FALSE(fs::exists(logPath())) << "refusals are not failures";
  chart->ask("refuse-link off");

  // The binder's own codes.
  ComPtr<IDispatch> object;
  EXPECT_EQ(getCVXSafe(name, object, BindMode::readOnly, true), kBound);
  EXPECT_TRUE(object);
  EXPECT_EQ(getCVXSafe("KW899_VX_9", object, BindMode::link, true), kNotBindable);
  EXPECT_FALSE(object);
  chart->ask("refuse-link on");
  EXPECT_EQ(getCVXSafe(name, object, BindMode::link, false), kLinkRefused);
  EXPECT_FALSE(object);

  // A ProgID that names nothing: -1 and an error naming it.
  clearErrorInfo();
  // clearErrorInfo ran first, so the error taken here must come from this call. The description
  // must contain the unknown ProgID in double quotes.
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u"No.SuchChart")}), -1);
  ErrorInfo error;
  ASSERT_TRUE(takeErrorInfo(error));
  EXPECT_NE(text::utf16ToUtf8(error.description).find("\"No.SuchChart\""), std::string::npos)
      << text::utf16ToUtf8(error.description);
}

// Each raised failure leaves one entry that names the failing step. The label is 2008 for a link
// and 2009 for a read-only link, whether the bind came through the root or through getCVXSafe.
TEST_F(BridgeTest, FailureDuringTheLinkIsLoggedWithItsStep) {
  const std::string name = uniqueName("KW832_VX");
  auto chart = startChart(name);
  ComPtr<IDispatch> root = newRoot();
  const Variant moniker(text::utf8ToUtf16(name));
  chart->ask("raise BeginLink");
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), moniker}), -1);
  chart->ask("raise BeginReadOnlyLink");
  EXPECT_EQ(intOf(root.get(), u"InitVxHlpReadOnly", {moniker}), -1);
  ComPtr<IDispatch> object;
  chart->ask("raise BeginLink");
  EXPECT_EQ(getCVXSafe(name, object, BindMode::link, true), kLinkFailed);

  const std::string log = slurp(logPath());
  // Each entry is "\r\n", the date and time, the chart's description, then the label with no space
  // before it, then "0(==0x0000)". Group 1 is the chart's step and group 2 is the label.
  const std::regex entry(
      "\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (BeginLink|BeginReadOnlyLink) failed on "
      "request(BindToMoniker 200[89]) 0\\(==0x0000\\)");
  std::vector<std::string> labels;
  std::string rest = log;
  std::smatch match;
  // Each match must start at position 0 of what is left, so entries sit back to back with nothing
  // between them. rest must end up empty, so the file ends right after the last entry.
  while (std::regex_search(rest, match, entry)) {
    EXPECT_EQ(match.position(0), 0) << "entries follow each other: " << log;
    labels.push_back(match[2]);
    rest = match.suffix();
  }
  EXPECT_EQ(rest, "") << "no line break after the last entry";
  EXPECT_EQ(labels, (std::vector<std::string>{"BindToMoniker 2008", "BindToMoniker 2009",
                                              "BindToMoniker 2008"}))
      << log;
  // The binding still works afterwards, and the mutex was given back.
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), moniker}), 1);
}

// The message is 255 'm' bytes followed by 40 two-byte pairs, 335 bytes in all. The pair starting
// at byte 256 does not fit whole, so the entry keeps just the 255 'm' bytes. The label after it is
// not shortened.
TEST_F(BridgeTest, LogEntryCutsOnlyTheMessageAtACharacter) {
  // 255 single bytes then double-byte characters: byte 256 is a lead byte, so the message
  // stops before it.
  std::string message(255, 'm');
  for (int i = 0; i < 40; ++i) message += "\x82\xa0";  // Shift-JIS hiragana
  writeBindLog(message, "GetCVXSafe 1007");
  const std::string log = slurp(logPath());
  // 22 is 2 bytes for "\r\n" plus 20 for "yyyy/mm/dd hh:mm:ss " with its trailing space. The
  // message begins at offset 22.
  ASSERT_GE(log.size(), 22u);
  EXPECT_EQ(log.substr(0, 2), "\r\n");
  EXPECT_EQ(log.substr(22), std::string(255, 'm') + "GetCVXSafe 1007 0(==0x0000)");

  // A log that cannot be opened: the entry is dropped.
  fs::remove(logPath());
  // A directory at the log's path makes opening the log fail. writeBindLog must then drop the
  // entry without throwing and without replacing the directory.
  fs::create_directory(logPath());
  writeBindLog("lost", "GetCVXSafe 1001");
  EXPECT_TRUE(fs::is_directory(logPath()));
}

// The chart's GetAddress returns nothing and its GetKeika raises. The raised error reaches the
// caller of InitVxHlp unchanged: the same scode, source and description.
TEST_F(BridgeTest, TreeBuildStopsAtAFailingGetter) {
  const std::string name = uniqueName("KW832_VX");
  auto chart = startChart(name);
  chart->ask("empty GetAddress");
  chart->ask("raise GetKeika");
  ComPtr<IDispatch> root = newRoot();
  const Call init = call(root.get(), u"InitVxHlp", {Variant(u""), Variant(text::utf8ToUtf16(name))});
  EXPECT_EQ(init.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(init.exception.scode, static_cast<HRESULT>(0x80040301u));
  EXPECT_EQ(init.exception.source, u"ChartStub");
  EXPECT_EQ(init.exception.description, u"GetKeika failed on request");
  ComPtr<IDispatch> person = objectOf(root.get(), u"GetPerson");
  // Person, Address and Hoken were built before GetKeika and remain; Keika and RaiinCollection,
  // built after it, are absent. The order of building matters for which children survive.
  ASSERT_TRUE(person) << "children built before the failure stay";
  EXPECT_TRUE(objectOf(person.get(), u"GetDispatch"));
  ComPtr<IDispatch> address = objectOf(root.get(), u"GetAddress");
  ASSERT_TRUE(address) << "a getter that returned nothing still has its child";
  EXPECT_FALSE(objectOf(address.get(), u"GetDispatch"));
  EXPECT_TRUE(objectOf(root.get(), u"GetHoken"));
  EXPECT_FALSE(objectOf(root.get(), u"GetKeika"));
  EXPECT_FALSE(objectOf(root.get(), u"GetRaiinCollection"));
}

// A read-only bind is enough for GetDirectDispatch. Names are matched exactly, and "Address",
// "CurrentComeh" and unknown names give null even while bound. Both Parts collection names lead to
// the chart's "KarteParts" object.
TEST_F(BridgeTest, DirectDispatchNames) {
  const std::string name = uniqueName("KW832_VX");
  auto chart = startChart(name);
  ComPtr<IDispatch> root = newRoot();
  ASSERT_EQ(intOf(root.get(), u"InitVxHlpReadOnly", {Variant(text::utf8ToUtf16(name))}), 1);
  struct Case {
    const char16_t* name;
    const char* chartName;  // null: a null reference
  };
  const std::vector<Case> cases = {
      {u"Person", "Person"}, {u"Hoken", "Hoken"}, {u"ErrorNo", "ErrorNo"},
      {u"RaiinCollection", "RaiinCollection"}, {u"Address", nullptr}, {u"person", nullptr},
      {u"Raiin", "Raiin"}, {u"Comeh", "Comeh"}, {u"PartsShohouCollection", "KarteParts"},
      {u"Shohou", "Shohou"}, {u"CurrentRaiin", "CurrentRaiin"},
      {u"CurrentPartsShohouCollection", "KarteParts"}, {u"CurrentShohou", "Shohou"},
      {u"CurrentComeh", nullptr}, {u"Nonsense", nullptr},
  };
  for (const Case& c : cases) {
    ComPtr<IDispatch> object = objectOf(root.get(), u"GetDirectDispatch", {Variant(c.name)});
    if (c.chartName == nullptr) {
      EXPECT_FALSE(object) << text::utf16ToUtf8(c.name);
    } else {
      // Only the expected object's self-reported "Name" is compared, because each name maps to a
      // chart object and not to a bridge wrapper.
      ASSERT_TRUE(object) << text::utf16ToUtf8(c.name);
      EXPECT_EQ(textOf(object.get(), u"Name"), c.chartName) << text::utf16ToUtf8(c.name);
    }
  }
  // The walk stops at the first step that gives nothing.
  chart->ask("empty GetCurrentRaiin");
  // CurrentShohou is walked through GetCurrentRaiin, which now gives nothing, so the result is
  // null rather than an error. Shohou takes another path and is still found.
  EXPECT_FALSE(objectOf(root.get(), u"GetDirectDispatch", {Variant(u"CurrentShohou")}));
  EXPECT_TRUE(objectOf(root.get(), u"GetDirectDispatch", {Variant(u"Shohou")}));
  // A step that fails reaches the caller.
  chart->ask("raise GetKarteParts");
  // Shohou's walk calls GetKarteParts, so the raised error surfaces as DISP_E_EXCEPTION instead of
  // a null object.
  EXPECT_EQ(call(root.get(), u"GetDirectDispatch", {Variant(u"Shohou")}).hr, DISP_E_EXCEPTION);
}

// InitVxHlp2 takes a chart object the caller has already bound. The inner scope drops the caller's
// reference, and the root still answers afterwards, so it must hold a reference of its own.
TEST_F(BridgeTest, InitVxHlp2KeepsItsOwnReference) {
  const std::string name = uniqueName("KW832_VX");
  auto chart = startChart(name);
  chart->ask("pidnum 55");
  ComPtr<IDispatch> root = newRoot();
  {
    ComPtr<IDispatch> chartRoot;
    ASSERT_EQ(getCVXSafe(name, chartRoot, BindMode::link, true), kBound);
    EXPECT_EQ(intOf(root.get(), u"InitVxHlp2", {Variant(chartRoot.get())}), 1);
  }  // the caller's reference goes
  EXPECT_EQ(intOf(root.get(), u"Pidnum"), 55);
  ComPtr<IDispatch> person = objectOf(root.get(), u"GetPerson");
  ASSERT_TRUE(person);
  EXPECT_EQ(textOf(objectOf(person.get(), u"GetDispatch").get(), u"Name"), "Person");
}

TEST_F(BridgeTest, KilledChartProgramMakesCallsFail) {
  const std::string name = uniqueName("KW832_VX");
  auto chart = startChart(name);
  ComPtr<IDispatch> root = newRoot();
  ASSERT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), Variant(text::utf8ToUtf16(name))}), 1);
  ComPtr<IDispatch> person = objectOf(root.get(), u"GetPerson");
  // Calls after the kill must fail within 10s with a failing scode and a description, rather than
  // hang. Both a method and a property get are tried.
  chart->kill();
  const auto start = Clock::now();
  const Call saved = call(root.get(), u"SaveToDB");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(saved.hr, DISP_E_EXCEPTION);
  EXPECT_TRUE(failed(saved.exception.scode));
  EXPECT_FALSE(saved.exception.description.empty());
  EXPECT_TRUE(failed(call(root.get(), u"Pidnum").hr));
  root.reset();  // releasing proxies of a dead program is harmless
  person.reset();
}

// Even cycles link and odd cycles link read-only. Each cycle with i%3==0 binds read-only again on
// top: i=0 links then rebinds, and i=3 does read-only twice.
TEST_F(BridgeTest, ReferencesReturnToTheirBaseline) {
  const std::string name = uniqueName("KW832_VX");
  auto chart = startChart(name);
  const Variant moniker(text::utf8ToUtf16(name));
  auto cycle = [&](int i) {
    ComPtr<IDispatch> root = newRoot();
    const bool readOnly = i % 2 == 1;
    ASSERT_EQ(intOf(root.get(), readOnly ? u"InitVxHlpReadOnly" : u"InitVxHlp",
                    readOnly ? std::vector<Variant>{moniker} : std::vector<Variant>{Variant(u""), moniker}),
              1);
    if (i % 3 == 0) {
      // Binding again replaces the tree.
      ASSERT_EQ(intOf(root.get(), u"InitVxHlpReadOnly", {moniker}), 1);
    }
    // The returned child is released at once; the call makes the tree hand it out before the root
    // goes away.
    objectOf(root.get(), u"GetPerson");
  };
  // The baseline is taken after one full cycle because the chart creates its children on first
  // use, which would otherwise look like a leak.
  cycle(0);  // the chart object makes its children once
  const std::string baseline = chart->ask("refs");
  {
    ComPtr<IDispatch> root = newRoot();
    ASSERT_EQ(intOf(root.get(), u"InitVxHlpReadOnly", {moniker}), 1);
    // This makes sure the count really moves while bound, so the final equality is not met
    // trivially.
    EXPECT_NE(chart->ask("refs"), baseline) << "a bound tree holds references";
  }
  for (int i = 0; i < 200; ++i) {
    cycle(i);
    // An ASSERT inside the lambda only returns from the lambda, so the loop checks for it and
    // stops.
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(chart->ask("refs"), baseline);
}

TEST_F(BridgeTest, SecondBinderWaitsForTheMutex) {
  const std::string name = uniqueName("KW832_VX");
  auto chart = startChart(name);
  // This thread is a binder in the middle of its bind.
  const kernel::HANDLE mutex = kernel::createMutex(true, kBindMutexName);
  ASSERT_NE(mutex, 0u);
  ASSERT_NE(kernel::getLastError(), kernel::ERROR_ALREADY_EXISTS);
  ChildProcess client({"autocall", "VXHlp.VXHlp",
                       "InitVxHlp(\"\", \"" + name + "\")", "Pidnum"});
  // wait returning -1 means the client is still running. "links 0" shows it waits on the mutex
  // before it asks the chart for anything.
  EXPECT_EQ(client.wait(1500ms), -1) << "the second binder waits";
  EXPECT_EQ(chart->ask("links"), "links 0");
  ASSERT_TRUE(kernel::releaseMutex(mutex));
  // autocall prints one line per expression, so "1" is the InitVxHlp result once the release let
  // it through.
  EXPECT_EQ(client.readLine(), "1");
  EXPECT_EQ(client.wait(20s), 0);
  EXPECT_EQ(chart->ask("links"), "links 1");
  kernel::closeHandle(mutex);
}

TEST_F(BridgeTest, BinderKilledHoldingTheMutexDoesNotBlockTheNext) {
  const std::string name = uniqueName("KW832_VX");
  auto chart = startChart(name);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The forked holder owns the mutex in a process of its own, so killing it leaves the mutex
  // abandoned, not released.
  const pid_t holder = ::fork();
  if (holder == 0) {
    const kernel::HANDLE mutex = kernel::createMutex(true, kBindMutexName);
    // It sends '1' only when the handle is valid and the mutex is new. Otherwise it sends '0', so
    // the parent's ASSERT fails instead of waiting on a mutex nobody holds.
    const char state = mutex != 0 && kernel::getLastError() != kernel::ERROR_ALREADY_EXISTS ? '1' : '0';
    // _exit skips the atexit handlers and stream flushing the forked copy inherited from the test
    // program.
    if (::write(ready[1], &state, 1) != 1) ::_exit(1);
    // The holder stays alive, owning the mutex, until SIGKILL.
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  char state = 0;
  // The parent's write end is closed first, so a child that dies without writing makes read return
  // 0 instead of blocking for ever.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(state, '1') << "the holder owns the mutex";
  // This process keeps the mutex open while its owner dies, so the mutex is abandoned.
  const kernel::HANDLE watch = kernel::createMutex(false, kBindMutexName);
  EXPECT_EQ(kernel::getLastError(), kernel::ERROR_ALREADY_EXISTS);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  const auto start = Clock::now();
  ComPtr<IDispatch> object;
  // The bind must take over the abandoned mutex and bind within 10s instead of waiting on a dead
  // owner.
  EXPECT_EQ(getCVXSafe(name, object, BindMode::link, true), kBound);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(object);
  kernel::closeHandle(watch);
  // The mutex was given back: a binder in another process goes straight through.
  ChildProcess client({"autocall", "VXHlp.VXHlp", "InitVxHlpReadOnly(\"" + name + "\")"});
  // The fresh process binds at once, so getCVXSafe released the mutex it took over.
  EXPECT_EQ(client.readLine(), "1");
  EXPECT_EQ(client.wait(20s), 0);
}

// A chart program that stops answering in the middle of a bind keeps "RUVOda Mutex" held for
// as long as it stays stopped. A binder in another process gives up after the set wait with
// -1 and a log entry at the step it waited in, instead of waiting behind it for ever; the
// stopped one's own bind goes on once its chart program answers again.
TEST_F(BridgeTest, BinderGivesUpBehindABindHeldByAStoppedChartProgram) {
  const std::string stoppedName = uniqueName("KW832_VX_stopped");
  const std::string healthyName = uniqueName("KW832_VX_healthy");
  ChildProcess stopped({"bridge-test-chart", stoppedName});
  const std::string ready = stopped.readLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  // The text after "ready " (6 characters) is the chart process's pid, needed for SIGSTOP.
  // startChart is not used because it discards this line.
  const pid_t stoppedPid = static_cast<pid_t>(std::stol(ready.substr(6)));
  auto healthy = startChart(healthyName);
  healthy->ask("pidnum 1001");

  ASSERT_EQ(::kill(stoppedPid, SIGSTOP), 0);
  ChildProcess first({"autocall", "VXHlp.VXHlp", "InitVxHlpReadOnly(\"" + stoppedName + "\")"});
  // Until the first binder holds the mutex (taken here for a moment while it does not yet).
  bool held = false;
  // Each probe opens the mutex and tries to take it without waiting; WAIT_TIMEOUT means another
  // process holds it. A probe that does get it releases it at once and retries every 20ms for up
  // to 20s, so it never keeps the first binder out.
  for (const auto deadline = Clock::now() + 20s; !held && Clock::now() < deadline;) {
    const kernel::HANDLE probe = kernel::createMutex(false, kBindMutexName);
    ASSERT_NE(probe, 0u);
    const kernel::DWORD waited = kernel::waitForSingleObject(probe, 0);
    held = waited == kernel::WAIT_TIMEOUT;
    if (!held) kernel::releaseMutex(probe);
    kernel::closeHandle(probe);
    if (!held) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(held) << "the binder of the stopped chart program holds the mutex";

  ::setenv(kBindWaitSetting, "300", 1);
  // The wait setting is in the environment only while this child is started, so the child inherits
  // it and no other process does. The child prints -1 for the bind, then 0 for Pidnum on the
  // unbound root.
  ChildProcess second({"autocall", "VXHlp.VXHlp", "InitVxHlpReadOnly(\"" + healthyName + "\")",
                       "Pidnum"});
  ::unsetenv(kBindWaitSetting);
  EXPECT_EQ(second.readLine(), "-1");
  EXPECT_EQ(second.readLine(), "0") << "left unbound";
  EXPECT_EQ(second.wait(20s), 0);
  // There is exactly one entry, at the start of the file. It carries the mutex name and ends with
  // the waiting step's label, 1004.
  const std::string log = slurp(logPath());
  EXPECT_EQ(log.rfind("\r\n", 0), 0u) << log;
  EXPECT_EQ(log.find("\r\n", 2), std::string::npos) << "one entry: " << log;
  EXPECT_NE(log.find(kBindMutexName), std::string::npos) << log;
  const std::string ending = "GetCVXSafe 1004 0(==0x0000)";
  ASSERT_GE(log.size(), ending.size());
  EXPECT_EQ(log.substr(log.size() - ending.size()), ending) << log;
  // A zero wait only polls: -1 means the first binder is still running, behind the stopped chart.
  EXPECT_EQ(first.wait(0ms), -1) << "the first binder still waits for its chart program";

  ASSERT_EQ(::kill(stoppedPid, SIGCONT), 0);
  EXPECT_EQ(first.readLine(), "1");
  EXPECT_EQ(first.wait(20s), 0);
  // A later binder gets through and reads 1001, so the first binder gave the mutex back once it
  // completed.
  ChildProcess third({"autocall", "VXHlp.VXHlp", "InitVxHlpReadOnly(\"" + healthyName + "\")",
                      "Pidnum"});
  EXPECT_EQ(third.readLine(), "1");
  EXPECT_EQ(third.readLine(), "1001");
  EXPECT_EQ(third.wait(20s), 0);
}

TEST_F(BridgeTest, AutocallReadsThroughTheBridge) {
  auto chart = startChart("KW832_VX_1");
  chart->ask("pidnum 4711");
  ChildProcess client({"autocall", "VXHlp.VXHlp", "InitVxHlpReadOnly(\"KW832_VX_1\")", "Pidnum",
                       "ReleaseReadOnlyLink()"});
  EXPECT_EQ(client.readLine(), "1");
  EXPECT_EQ(client.readLine(), "4711");
  // autocall prints ReleaseReadOnlyLink's result, 2, on the third line.
  EXPECT_EQ(client.readLine(), "2");
  EXPECT_EQ(client.wait(20s), 0);
}

// ---- against chart-program, the chart program's stand-in --------------------------------
//
// The bridge keeps the numbers of the link members it looked up for the life of the process,
// whatever program it binds to later; chart-program numbers its members otherwise than
// bridge-test-chart, so a process binds only one of the two. CTest runs every test in a
// process of its own; run the program by hand with --gtest_filter='ChartProgram*' or
// --gtest_filter='-ChartProgram*'.

class ChartProgramBridgeTest : public BridgeTest {
 protected:
  // chart-program serves windows 1 and 2 under "KW832_VX_1" and "KW832_VX_2". Its first line
  // starts with "ready", with no trailing space here, unlike bridge-test-chart.
  void SetUp() override {
    BridgeTest::SetUp();
    program_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"chart-program", "--windows", "1,2"});
    const std::string ready = program_->readLine();
    ASSERT_EQ(ready.rfind("ready", 0), 0u) << ready;
  }
  void TearDown() override {
    program_.reset();
    BridgeTest::TearDown();
  }
  std::unique_ptr<ChildProcess> program_;
};

TEST_F(ChartProgramBridgeTest, AutocallReadsTheLoadedPatient) {
  // answer echoes each accepted command after "ok ", which these ASSERTs compare against.
  ASSERT_EQ(program_->answer("load 1 4711"), "ok load 1 4711");
  ChildProcess client({"autocall", "VXHlp.VXHlp", "InitVxHlpReadOnly(\"KW832_VX_1\")", "Pidnum",
                       "ReleaseReadOnlyLink()"});
  EXPECT_EQ(client.readLine(), "1");
  EXPECT_EQ(client.readLine(), "4711");
  const std::string link = client.readLine();
  EXPECT_FALSE(link.empty());
  // Only a negative link value is rejected; the exact number is left to the chart program.
  EXPECT_NE(link[0], '-') << "the link's value: " << link;
  EXPECT_EQ(client.wait(20s), 0);
}

// The README's example of reading a patient through the bridge, run as written there (its
// quoted expressions) against the patient it has loaded: every value it prints is the
// patient's, none is empty.
TEST_F(ChartProgramBridgeTest, TheReadmeExampleReadsThePatient) {
  // The source tree: $QOR_SOURCE_DIR, else two folders above this file (its path as the
  // compiler was given it, relative to the build folder above bin/).
  fs::path sourceDir;
  if (const char* env = std::getenv("QOR_SOURCE_DIR"); env != nullptr && *env != '\0') {
    sourceDir = env;
  } else {
    // A relative __FILE__ is taken as relative to the folder above binDir. The two parent_path
    // calls go from this file to its folder and then to that folder's parent.
    const fs::path file(__FILE__);
    sourceDir = (file.is_absolute() ? file : com::testing::binDir().parent_path() / file)
                    .parent_path()
                    .parent_path();
  }
  std::ifstream readme(sourceDir / "README.md");
  ASSERT_TRUE(readme) << sourceDir;
  std::string line;
  std::vector<std::string> expressions;
  bool inExample = false;
  while (std::getline(readme, line)) {
    // Collection starts at the first line naming "autocall VXHlp.VXHlp" and continues over its
    // continuation lines.
    if (line.find("autocall VXHlp.VXHlp") != std::string::npos) inExample = true;
    if (!inExample) continue;
    for (std::size_t open = line.find('\''); open != std::string::npos;
         open = line.find('\'', line.find('\'', open + 1) + 1)) {
      const std::size_t close = line.find('\'', open + 1);
      // An opening quote with no partner ends the scan of that line.
      if (close == std::string::npos) break;
      expressions.push_back(line.substr(open + 1, close - open - 1));
    }
    // The first line without a backslash ends the shell command, and with it the example.
    if (line.find('\\') == std::string::npos) break;  // the example's last line
  }
  ASSERT_GE(expressions.size(), 3u) << "the README's bridge example";
  ASSERT_EQ(program_->answer("load 1 4711"), "ok load 1 4711");
  std::vector<std::string> argv{"autocall", "VXHlp.VXHlp"};
  argv.insert(argv.end(), expressions.begin(), expressions.end());
  ChildProcess client(argv);
  std::vector<std::string> printed;
  // autocall prints one line per expression, so exactly that many lines are read before waiting
  // for its exit.
  for (std::size_t i = 0; i < expressions.size(); ++i) printed.push_back(client.readLine());
  EXPECT_EQ(client.wait(20s), 0);
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    // autocall prints texts in double quotes, so "\"\"" is how an empty text appears.
    EXPECT_NE(printed[i], "\"\"") << expressions[i] << " printed an empty text";
    if (expressions[i] == "Pidnum") EXPECT_EQ(printed[i], "4711");
    if (expressions[i].find("PName") != std::string::npos) {
      EXPECT_EQ(printed[i], "\"鈴木　健一\"") << expressions[i];
    }
  }
}

TEST_F(ChartProgramBridgeTest, BindsBuildsTheTreeAndForwards) {
  // Window 2 is used here, so the moniker below is "KW832_VX_2" and must show that window's
  // patient, 1001.
  ASSERT_EQ(program_->answer("load 2 1001"), "ok load 2 1001");
  ComPtr<IDispatch> root = newRoot();
  ASSERT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), Variant(u"KW832_VX_2")}), 1);
  EXPECT_EQ(intOf(root.get(), u"Pidnum"), 1001);
  for (const char16_t* getter : {u"GetPerson", u"GetAddress", u"GetHoken", u"GetKeika",
                                 u"GetKaikei", u"GetErrorNo", u"GetCheckResult",
                                 u"GetRaiinCollection", u"GetKensaCollection", u"GetMaster",
                                 u"GetCalendar", u"GetSuitou", u"GetEtc"}) {
    // Every getter here must give a wrapper that also holds a chart object, unlike the
    // bridge-test-chart case with GetAddress.
    ComPtr<IDispatch> child = objectOf(root.get(), getter);
    ASSERT_TRUE(child) << text::utf16ToUtf8(getter);
    EXPECT_TRUE(objectOf(child.get(), u"GetDispatch")) << text::utf16ToUtf8(getter);
  }
  ComPtr<IDispatch> person = objectOf(root.get(), u"GetDirectDispatch", {Variant(u"Person")});
  ASSERT_TRUE(person);
  const Call info = call(person.get(), u"GetInfo");
  ASSERT_EQ(info.hr, S_OK);
  // GetInfo on the person from GetDirectDispatch must return the chart program's text containing
  // the patient-name key.
  EXPECT_NE(text::utf16ToUtf8(info.result.string()).find("TG_P_PNAME="), std::string::npos);
  EXPECT_TRUE(objectOf(root.get(), u"GetDirectDispatch", {Variant(u"CurrentShohou")}));
  EXPECT_GE(intOf(root.get(), u"ReleaseLink"), 0);
}

TEST_F(ChartProgramBridgeTest, RefusedAndFailingLinks) {
  ComPtr<IDispatch> root = newRoot();
  ASSERT_EQ(program_->answer("refuse-link 1 on"), "ok refuse-link 1 on");
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), Variant(u"KW832_VX_1")}), -1);
  EXPECT_EQ(intOf(root.get(), u"InitVxHlpReadOnly", {Variant(u"KW832_VX_1")}), -1);
  EXPECT_FALSE(fs::exists(logPath()));
  ASSERT_EQ(program_->answer("refuse-link 1 off"), "ok refuse-link 1 off");
  ASSERT_EQ(program_->answer("raise 1 BeginLink"), "ok raise 1 BeginLink");
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), Variant(u"KW832_VX_1")}), -1);
  const std::string log = slurp(logPath());
  EXPECT_EQ(log.rfind("\r\n", 0), 0u);
  EXPECT_EQ(log.find("\r\n", 2), std::string::npos) << "one entry: " << log;
  // The entry ends with the link label 2008, and the chart program's description, which names
  // BeginLink, comes before it.
  const std::string ending = "BindToMoniker 2008 0(==0x0000)";
  ASSERT_GE(log.size(), ending.size());
  EXPECT_EQ(log.substr(log.size() - ending.size()), ending) << log;
  EXPECT_NE(log.find("BeginLink"), std::string::npos) << "the chart program's description";
  EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), Variant(u"KW832_VX_1")}), 1);
}

TEST_F(ChartProgramBridgeTest, KilledWhileBoundFailsTheNextCall) {
  ComPtr<IDispatch> root = newRoot();
  ASSERT_EQ(intOf(root.get(), u"InitVxHlpReadOnly", {Variant(u"KW832_VX_1")}), 1);
  // The next call must fail within 10s with a description instead of hanging on the dead chart
  // program.
  program_->kill();
  const auto start = Clock::now();
  const Call pidnum = call(root.get(), u"Pidnum");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(pidnum.hr, DISP_E_EXCEPTION);
  EXPECT_FALSE(pidnum.exception.description.empty());
}

TEST_F(ChartProgramBridgeTest, ReferencesReturnToTheirBaseline) {
  ASSERT_EQ(program_->answer("load 1 1002"), "ok load 1 1002");
  // The baseline is read with patient 1002 already loaded, before any bind.
  const std::string baseline = program_->answer("refs");
  for (int i = 0; i < 200; ++i) {
    ComPtr<IDispatch> root = newRoot();
    // Even cycles link read-only and release, odd cycles link and release. Each root is then
    // dropped at the end of its cycle.
    if (i % 2 == 0) {
      ASSERT_EQ(intOf(root.get(), u"InitVxHlpReadOnly", {Variant(u"KW832_VX_1")}), 1);
      EXPECT_GE(intOf(root.get(), u"ReleaseReadOnlyLink"), 0);
    } else {
      ASSERT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), Variant(u"KW832_VX_1")}), 1);
      EXPECT_GE(intOf(root.get(), u"ReleaseLink"), 0);
    }
    if (i == 0) {
      // While root is still in scope the count must differ, or the final comparison would prove
      // nothing.
      EXPECT_NE(program_->answer("refs"), baseline) << "the bound tree holds references";
    }
  }
  std::string now;
  const auto deadline = Clock::now() + 10s;
  // The count is polled every 50ms for up to 10s instead of being read once, and the last value
  // read is compared.
  while ((now = program_->answer("refs")) != baseline && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(now, baseline);
}

}  // namespace
}  // namespace qor::bridge
