// The bridge's record classes across processes: libvxhlp.so created by ProgID in this
// process and bound by display name to chart-program in another process. Values are read
// from the chart program's patient, changed, written back, and read again through a fresh
// bridge; what the chart program was sent is taken from its "last" command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/dispatch.h"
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

// One runtime directory for the whole program (the window layer settles on it at first use).
const auto* const kRuntimeDir =
    ::testing::AddGlobalTestEnvironment(new testing::RuntimeDirEnvironment("qor-bridge-classes"));

// Each test builds its own fixture: a private registry with libvxhlp.so registered in it, a
// working directory under that registry's folder, and a chart-program child with windows 1 and 2,
// where window 1 holds patient record 1001. Later tests expect PRecno and ARecno to read 1001.
class BridgeClassesTest : public ::testing::Test {
 protected:
  // The library is registered first, so that createInstance of VXHlp.VXHlp can find the class. The
  // working directory is changed before chart-program starts, so the child starts in it.
  void SetUp() override {
    std::string message;
    // A registration that does not answer S_OK stops the test and prints the message the entry
    // point gave back.
    ASSERT_EQ(callRegistrationEntry((com::testing::binDir() / "libvxhlp.so").string(), false,
                                    message),
              S_OK)
        << message;
    // The current directory is saved here because TearDown puts it back, and later tests in the
    // same run depend on that.
    previous_ = fs::current_path();
    // The work directory lives inside the registry's folder, so it lasts as long as registry_
    // does.
    work_ = registry_.folder() / "work";
    fs::create_directories(work_);
    fs::current_path(work_);
    // chart-program serves windows 1 and 2. Every bridge here is bound to window 1, and every
    // command sent to the child names window 1.
    program_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"chart-program", "--windows", "1,2"});
    // Commands are sent only after the child announces "ready". The rfind at position 0 is a
    // prefix test, so extra words after "ready" are allowed.
    const std::string ready = program_->readLine();
    ASSERT_EQ(ready.rfind("ready", 0), 0u) << ready;
    // chart-program echoes each command with "ok" in front. Loading record 1001 into window 1
    // gives the reads below a patient to find.
    ASSERT_EQ(program_->answer("load 1 1001"), "ok load 1 1001");
  }
  // The child is stopped before the directory is restored, so it never outlives the directory it
  // was started in.
  void TearDown() override {
    program_.reset();
    fs::current_path(previous_);
  }

  // A fresh bridge bound to window 1.
  static ComPtr<IDispatch> bridge() {
    // A fresh root for each call. Tests create a second root after a write, so that what they read
    // comes from chart-program and not from an object that already holds the value.
    ComPtr<IDispatch> root;
    EXPECT_EQ(createInstance("VXHlp.VXHlp", root), S_OK);
    // When creation fails, the null root is returned without calling into it. The failed EXPECT
    // has already been recorded, and callers assert on the objects they take from it.
    if (root) {
      EXPECT_EQ(intOf(root.get(), u"InitVxHlp", {Variant(u""), Variant(u"KW832_VX_1")}), 1);
    }
    return root;
  }
  // The last chart call of window 1, as chart-program describes it.
  std::string lastCall() {
    // The "last 1 " prefix is 7 bytes long and is cut off, so tests compare only the call text.
    // Any other reply is returned whole, so a mismatch shows what the child actually said.
    const std::string line = program_->answer("last 1");
    return line.rfind("last 1 ", 0) == 0 ? line.substr(7) : line;
  }
  // A property put with the indexes first and the value last; for example, APacode {63, 7} puts 7
  // at index 63. A failure is reported under the property's name and the test goes on.
  static void put(IDispatch* object, const std::u16string& name, std::vector<Variant> args) {
    const Call c = call(object, name, std::move(args), DISPATCH_PROPERTYPUT);
    EXPECT_EQ(c.hr, S_OK) << text::utf16ToUtf8(name);
  }

  // Members are destroyed in reverse order, so program_ ends first and registry_ last, after the
  // work directory's users are gone.
  com::testing::TempRegistry registry_;
  fs::path previous_;
  fs::path work_;
  std::unique_ptr<ChildProcess> program_;
};

// ---- CVXHlpPerson

TEST_F(BridgeClassesTest, PersonReadsTheLoadedPatient) {
  // A read through the root's person object, then checks of single values against what
  // chart-program holds for patient 1001.
  ComPtr<IDispatch> root = bridge();
  ComPtr<IDispatch> person = objectOf(root.get(), u"GetPerson");
  ASSERT_TRUE(person);
  EXPECT_EQ(intOf(person.get(), u"GetInfo"), 1);
  EXPECT_EQ(textOf(person.get(), u"PName"), "山田　太郎");
  EXPECT_EQ(textOf(person.get(), u"PIni"), "YT");
  EXPECT_EQ(intOf(person.get(), u"PSex"), 0);
  EXPECT_EQ(intOf(person.get(), u"PRecno"), 1001);
  // The birth date by the property with an index and by its Get method; outside the range -1.
  EXPECT_EQ(intOf(person.get(), u"PBirth", {Variant::i2(0)}), 1958);
  EXPECT_EQ(intOf(person.get(), u"GetVXPBirth", {Variant::i2(1)}), 4);
  EXPECT_EQ(intOf(person.get(), u"GetVXPBirth", {Variant::i2(2)}), 12);
  EXPECT_EQ(intOf(person.get(), u"GetVXPBirth", {Variant::i2(3)}), -1);
  // The memo's quotes, doubled in the tag text, come back as they were written.
  EXPECT_EQ(textOf(person.get(), u"PMemo"), "\"ペニシリン\"にアレルギー");
  // Members by their fixed numbers: 1 is PName, 14 GetInfo.
  Variant name;
  // Invoke is called with the dispatch numbers themselves, which skips name lookup. The exception
  // and argument-error outputs are not checked, but the call requires them.
  EXCEPINFO exception;
  std::uint32_t argError = 0;
  ASSERT_EQ(person->Invoke(1, DISPATCH_PROPERTYGET, {}, &name, &exception, &argError), S_OK);
  EXPECT_EQ(text::utf16ToUtf8(name.string()), "山田　太郎");
  Variant got;
  ASSERT_EQ(person->Invoke(14, DISPATCH_METHOD, {}, &got, &exception, &argError), S_OK);
  // GetInfo called by its number answers the same short 1 that it answers by name.
  EXPECT_EQ(got, Variant::i2(1));
}

// Each SetInfo here sends, as its tag text, only the properties put since the last accepted write.
TEST_F(BridgeClassesTest, PersonSendsOnlyChangedPropertiesAndKeepsFlagsOnARefusal) {
  ComPtr<IDispatch> root = bridge();
  ComPtr<IDispatch> person = objectOf(root.get(), u"GetPerson");
  ASSERT_EQ(intOf(person.get(), u"GetInfo"), 1);
  // Right after a read nothing is sent.
  EXPECT_EQ(intOf(person.get(), u"SetInfo"), 1);
  EXPECT_EQ(lastCall(), "Person.SetInfo(\"\")");
  // PMode can be set but is never sent.
  put(person.get(), u"PMode", {Variant::i2(3)});
  put(person.get(), u"PName", {Variant(u"山田　次郎")});
  // The scripted answer covers only the next SetInfo of window 1. The bridge turns the chart's 0
  // into -1, and the call after it answers 1 again.
  ASSERT_EQ(program_->answer("answer 1 SetInfo 0"), "ok answer 1 SetInfo 0");
  EXPECT_EQ(intOf(person.get(), u"SetInfo"), -1);
  EXPECT_EQ(lastCall(), "Person.SetInfo(\"TG_P_PNAME=\"山田　次郎\"\")");
  // The refused change is sent again.
  EXPECT_EQ(intOf(person.get(), u"SetInfo"), 1);
  EXPECT_EQ(lastCall(), "Person.SetInfo(\"TG_P_PNAME=\"山田　次郎\"\")");
  // Once a write is accepted, the flags are cleared, so an immediate second SetInfo sends nothing.
  EXPECT_EQ(intOf(person.get(), u"SetInfo"), 1);
  EXPECT_EQ(lastCall(), "Person.SetInfo(\"\")");
  // FlagClear drops changes without touching values; TagClear empties values, keeps flags.
  put(person.get(), u"PIni", {Variant(u"ZZ")});
  EXPECT_EQ(intOf(person.get(), u"FlagClear"), 1);
  EXPECT_EQ(textOf(person.get(), u"PIni"), "ZZ");
  EXPECT_EQ(intOf(person.get(), u"SetInfo"), 1);
  EXPECT_EQ(lastCall(), "Person.SetInfo(\"\")");
  // TagClear comes after the PSex put, so the flag survives but the value does not. The write
  // therefore sends PSex as 0, not 2.
  put(person.get(), u"PSex", {Variant::i2(2)});
  EXPECT_EQ(intOf(person.get(), u"TagClear"), 1);
  EXPECT_EQ(textOf(person.get(), u"PName"), "");
  EXPECT_EQ(intOf(person.get(), u"SetInfo"), 1);
  EXPECT_EQ(lastCall(), "Person.SetInfo(\"TG_P_PSEX=0\")");
}

// The memo is over 900 bytes long and contains double quotes and a comma, so the check covers both
// long text and the way quoting survives a write and a fresh read.
TEST_F(BridgeClassesTest, PersonWidthsAndALongMemoRoundTrip) {
  const std::string memo = std::string(900, 'm') + " \"quoted\" ,end";
  {
    ComPtr<IDispatch> root = bridge();
    ComPtr<IDispatch> person = objectOf(root.get(), u"GetPerson");
    ASSERT_EQ(intOf(person.get(), u"GetInfo"), 1);
    // An 8-bit property keeps its low 8 bits, without sign.
    put(person.get(), u"PBunrui", {Variant::i2(-1)});
    EXPECT_EQ(intOf(person.get(), u"PBunrui"), 255);
    put(person.get(), u"PRelation", {Variant::i2(258)});
    EXPECT_EQ(intOf(person.get(), u"PRelation"), 2);
    // SetVXPShokai stores an element; an index outside 0-2 is ignored.
    const Call set = call(person.get(), u"SetVXPShokai", {Variant::i2(1), Variant::i2(9)},
                          DISPATCH_METHOD);
    EXPECT_EQ(set.hr, S_OK);
    EXPECT_EQ(call(person.get(), u"SetVXPShokai", {Variant::i2(3), Variant::i2(9)},
                   DISPATCH_METHOD).hr, S_OK);
    put(person.get(), u"PMemo", {Variant(text::utf8ToUtf16(memo))});
    // SetInfo runs inside the block, so this root is released before the fresh bridge below reads
    // the values back.
    ASSERT_EQ(intOf(person.get(), u"SetInfo"), 1);
  }
  // The second bridge has nothing cached, so every value it reads back must have passed through
  // chart-program.
  ComPtr<IDispatch> root = bridge();
  ComPtr<IDispatch> person = objectOf(root.get(), u"GetPerson");
  ASSERT_EQ(intOf(person.get(), u"GetInfo"), 1);
  EXPECT_EQ(intOf(person.get(), u"PBunrui"), 255);
  EXPECT_EQ(intOf(person.get(), u"PRelation"), 2);
  EXPECT_EQ(intOf(person.get(), u"GetVXPShokai", {Variant::i2(0)}), 2020);
  EXPECT_EQ(intOf(person.get(), u"GetVXPShokai", {Variant::i2(1)}), 9);
  // Quotes and commas inside survive the round trip unchanged (not doubled again).
  EXPECT_EQ(textOf(person.get(), u"PMemo"), memo);
}

// ---- CVXHlpAddress

TEST_F(BridgeClassesTest, AddressWritesInItsOwnOrderAndReadsBackThroughAFreshBridge) {
  {
    ComPtr<IDispatch> root = bridge();
    ComPtr<IDispatch> address = objectOf(root.get(), u"GetAddress");
    ASSERT_TRUE(address);
    ASSERT_EQ(intOf(address.get(), u"GetInfo"), 1);
    EXPECT_EQ(textOf(address.get(), u"ANum"), "100-0005");
    EXPECT_EQ(intOf(address.get(), u"ARecno"), 1001);
    // Changed in read order; sent in the address's own order, AMode never.
    put(address.get(), u"APacode", {Variant::i2(63), Variant::i2(7)});
    put(address.get(), u"APacode", {Variant::i2(64), Variant::i2(9)});
    EXPECT_EQ(intOf(address.get(), u"GetVXAPacode", {Variant::i2(64)}), -1);
    // 300 in 8 bits reads 44, since 300 - 256 = 44.
    put(address.get(), u"AFrelation", {Variant::i2(0), Variant::i2(300)});
    EXPECT_EQ(intOf(address.get(), u"GetVXAFrelation", {Variant::i2(0)}), 44);
    // 70000 comes back unchanged through the fresh bridge, so FIDNUM elements hold more than 16
    // bits. Master.IsKusuri below cuts the same number to 4464.
    EXPECT_EQ(call(address.get(), u"SetVXAFidnum", {Variant::i2(9), Variant(70000)},
                   DISPATCH_METHOD).hr, S_OK);
    // ARecno is put to the value it already had, and TG_A_ARECNO is still expected in the text: a
    // put marks a property as changed even when the value stays the same.
    put(address.get(), u"ARecno", {Variant(1001)});
    put(address.get(), u"APtoa", {Variant(5)});
    put(address.get(), u"AMode", {Variant::i2(1)});
    put(address.get(), u"ATel", {Variant(u"03-9999-0000")});
    put(address.get(), u"AJushomoji", {Variant(u"東京都")});
    ASSERT_EQ(intOf(address.get(), u"SetInfo"), 1);
    const std::string sent = lastCall();
    std::vector<std::size_t> at;
    // The tags are listed in the address's own order, which is the reverse of the order of the
    // puts above. If a tag is missing, find gives npos, which may still sort, so the EXPECT_NE
    // inside the loop is what catches it.
    for (const char* tag : {"TG_A_AJUSHO_MOJI=", "TG_A_ATEL=", "TG_A_PTOA=", "TG_A_ARECNO=",
                            "TG_A_FIDNUM=", "TG_A_FRELATION=", "TG_A_PACODE="}) {
      at.push_back(sent.find(tag));
      EXPECT_NE(at.back(), std::string::npos) << tag << " in " << sent;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << sent;
    // ANum was only read, never put, so it must not appear in the text.
    EXPECT_EQ(sent.find("TG_A_ANUM"), std::string::npos) << "unchanged: " << sent;
    EXPECT_EQ(sent.find("TG_A_AMODE"), std::string::npos) << "never sent: " << sent;
    // 64 values, the last one 7.
    const std::size_t pacode = sent.find("TG_A_PACODE=");
    // APacode is sent last: its values run to the end of the text.
    ASSERT_EQ(sent.substr(sent.size() - 2), "\")") << sent;
    // 12 is the length of "TG_A_PACODE=", and the 2 bytes cut from the end are the closing quote
    // and parenthesis. That leaves the 64 values, separated by 63 spaces, with the one put at
    // index 63 last.
    const std::string values = sent.substr(pacode + 12, sent.size() - 2 - pacode - 12);
    EXPECT_EQ(std::count(values.begin(), values.end(), ' '), 63) << values;
    EXPECT_EQ(values.substr(values.size() - 2), " 7") << values;
  }
  // The second bridge reads every changed value back, including the 8-bit wrap (44) and the
  // element at index 63.
  ComPtr<IDispatch> root = bridge();
  ComPtr<IDispatch> address = objectOf(root.get(), u"GetAddress");
  ASSERT_EQ(intOf(address.get(), u"GetInfo"), 1);
  EXPECT_EQ(textOf(address.get(), u"AJushomoji"), "東京都");
  EXPECT_EQ(textOf(address.get(), u"ATel"), "03-9999-0000");
  EXPECT_EQ(intOf(address.get(), u"GetVXAFidnum", {Variant::i2(9)}), 70000);
  EXPECT_EQ(intOf(address.get(), u"APacode", {Variant::i2(63)}), 7);
  EXPECT_EQ(intOf(address.get(), u"AFrelation", {Variant::i2(0)}), 44);
  EXPECT_EQ(intOf(address.get(), u"APtoa"), 5);
}

// ---- what is written through one bridge is read by the next

TEST_F(BridgeClassesTest, WrittenValuesAreReadBackThroughAFreshBridge) {
  // Each case names the member that gives the object, the read and write members with the record
  // index they share, and the property with any element index and the value to write.
  struct Case {
    const char16_t* getter;      // root member giving the object
    const char16_t* read;        // read member
    const char16_t* write;       // write member
    std::vector<Variant> index;  // the record's index for both
    const char16_t* property;
    std::vector<Variant> element;  // the element of an indexed property
    Variant value;
  };
  const Case cases[] = {
      {u"GetPerson", u"GetInfo", u"SetInfo", {}, u"PKana", {}, Variant(u"ヤマダ ジロウ")},
      {u"GetAddress", u"GetInfo", u"SetInfo", {}, u"ANum", {}, Variant(u"999-0001")},
      {u"GetHoken", u"GetInfo", u"SetInfo", {Variant::i2(1)}, u"HOLogic", {Variant::i2(9)},
       Variant(-123456)},
      {u"GetKeika", u"GetInfo", u"SetInfo", {Variant::i2(0)}, u"BByname", {},
       Variant(u"糖尿病")},
      {u"GetSuitou", u"GetInfo", u"SetInfo", {Variant::i2(0)}, u"UMishu", {}, Variant(-500)},
  };
  // Each case writes through one bridge that is released at the end of the block, then reads
  // through a new one.
  for (const Case& c : cases) {
    SCOPED_TRACE(text::utf16ToUtf8(c.property));
    {
      ComPtr<IDispatch> root = bridge();
      ComPtr<IDispatch> object = objectOf(root.get(), c.getter);
      ASSERT_TRUE(object);
      ASSERT_EQ(intOf(object.get(), c.read, c.index), 1);
      // The element index goes before the value, the same order the property put takes in put().
      std::vector<Variant> args = c.element;
      args.push_back(c.value);
      put(object.get(), c.property, args);
      ASSERT_EQ(intOf(object.get(), c.write, c.index), 1);
    }
    ComPtr<IDispatch> root = bridge();
    ComPtr<IDispatch> object = objectOf(root.get(), c.getter);
    ASSERT_EQ(intOf(object.get(), c.read, c.index), 1);
    const Call got = call(object.get(), c.property, c.element);
    ASSERT_EQ(got.hr, S_OK);
    Variant expected;
    // The written value is converted to the type the property answers with, so the comparison
    // checks the value and not the type of the Variant; for example, the short-or-long result of
    // HOLogic against the long -123456.
    ASSERT_EQ(c.value.changeType(got.result.type(), expected), S_OK);
    EXPECT_EQ(got.result, expected);
  }
  // The receipt text and the payment received are the chart's own values.
  {
    // No write member is called for these two. The Set method and the put reach chart-program at
    // once, which the fresh root below then reads.
    ComPtr<IDispatch> root = bridge();
    ComPtr<IDispatch> etc = objectOf(root.get(), u"GetEtc");
    EXPECT_EQ(call(etc.get(), u"SetShokenText", {Variant(u"S1"), Variant(u"所見です")},
                   DISPATCH_METHOD).hr, S_OK);
    put(objectOf(root.get(), u"GetKaikei").get(), u"Nyukin", {Variant(3750)});
  }
  ComPtr<IDispatch> root = bridge();
  EXPECT_EQ(textOf(objectOf(root.get(), u"GetEtc").get(), u"GetShokenText", {Variant(u"S1")}),
            "所見です");
  EXPECT_EQ(intOf(objectOf(root.get(), u"GetKaikei").get(), u"Nyukin"), 3750);
}

// ---- CVXHlpHoken

TEST_F(BridgeClassesTest, InsuranceWidthsSignsAndPropertiesNeverSent) {
  ComPtr<IDispatch> root = bridge();
  ComPtr<IDispatch> hoken = objectOf(root.get(), u"GetHoken");
  // Window 1's patient has two insurance records; InsertHoken below makes it three.
  ASSERT_EQ(intOf(hoken.get(), u"CountHoken"), 2);
  ASSERT_EQ(intOf(hoken.get(), u"GetInfo", {Variant::i2(0)}), 1);
  EXPECT_EQ(textOf(hoken.get(), u"HONo"), "06130012");
  EXPECT_EQ(intOf(hoken.get(), u"HOShurui"), 1);
  // Signed 8-bit elements keep their sign, unsigned ones do not.
  const Call reserve = call(hoken.get(), u"SetVXHOReserve", {Variant::i2(0), Variant::i2(-1)},
                            DISPATCH_METHOD);
  EXPECT_EQ(reserve.hr, S_OK);
  EXPECT_EQ(intOf(hoken.get(), u"GetVXHOReserve", {Variant::i2(0)}), -1);
  EXPECT_EQ(intOf(hoken.get(), u"GetVXHOReserve", {Variant::i2(8)}), -1) << "out of range";
  put(hoken.get(), u"HOGenmen", {Variant::i2(-1)});
  EXPECT_EQ(intOf(hoken.get(), u"HOGenmen"), 255);
  // A long kept in 16 bits without sign.
  put(hoken.get(), u"HOShurui", {Variant(65537)});
  EXPECT_EQ(intOf(hoken.get(), u"HOShurui"), 1);
  put(hoken.get(), u"HOShurui", {Variant(-1)});
  EXPECT_EQ(intOf(hoken.get(), u"HOShurui"), 65535);
  // HOJsname and HOSeq are put but are missing from the expected text. The text is in the record's
  // own order, SHURUI, GENMEN, KANSAN, RESERVE, and 0.5 is written as ".5".
  put(hoken.get(), u"HOKansan", {Variant(0.5)});
  put(hoken.get(), u"HOJsname", {Variant(u"事業所")});
  put(hoken.get(), u"HOSeq", {Variant::i2(9)});
  ASSERT_EQ(intOf(hoken.get(), u"SetInfo", {Variant::i2(0)}), 1);
  EXPECT_EQ(lastCall(),
            "Hoken.SetInfo(0, \"TG_H_HO_SHURUI=65535,TG_H_HO_GENMEN=255,TG_H_HO_KANSAN=.5,"
            "TG_H_HO_RESERVE=-1 0 0 0 0 0 0 0\")");
  // The flags of the properties never sent were cleared with the others.
  ASSERT_EQ(intOf(hoken.get(), u"InsertHoken", {Variant::i2(1)}), 1);
  EXPECT_EQ(lastCall(), "Hoken.InsertHoken(1, \"\")");
  EXPECT_EQ(intOf(hoken.get(), u"CountHoken"), 3);
  // The chart's short answer becomes a truth value.
  const Call used = call(hoken.get(), u"IsHokenUsed", {Variant(hoken.get()), Variant::i2(0)},
                         DISPATCH_METHOD);
  ASSERT_EQ(used.hr, S_OK);
  EXPECT_EQ(used.result, Variant(false));
  // A read of a record that is not there is refused: its required tags are absent.
  EXPECT_EQ(intOf(hoken.get(), u"GetInfo", {Variant::i2(7)}), -1);
  EXPECT_EQ(textOf(hoken.get(), u"HONo"), "");
}

// ---- CVXHlpKeika

TEST_F(BridgeClassesTest, DiagnosisCodesAreSentUnderTheirOtherNameCountedByGroups) {
  struct Case {
    std::vector<int> values;  // the first values of BNewbycode
    std::string sent;         // what follows "TG_B_BYNEWCODE="
  };
  // Twelve groups of "3 0 0 1", joined by single spaces, give the 48-value text that the third
  // case expects.
  std::string all48;
  for (int g = 0; g < 12; ++g) all48 += std::string(g == 0 ? "" : " ") + "3 0 0 1";
  std::vector<int> twelve;
  for (int g = 0; g < 12; ++g) twelve.insert(twelve.end(), {3, 0, 0, 1});
  const Case cases[] = {
      {{1, 0, 5, 6, 0, 2, 0, 0, 0, 0, 7, 7}, "1 0 5 6 0 2 0 0"},
      {{0, 0, 5, 6, 1, 1, 1, 1}, ""},
      {twelve, all48},
      {{65535, 1, 0, 0}, "65535 1 0 0"},
  };
  ComPtr<IDispatch> root = bridge();
  ComPtr<IDispatch> keika = objectOf(root.get(), u"GetKeika");
  // Each case reads record 0 again and writes all 48 elements, with zeros after the given values,
  // so no case inherits an earlier case's elements. The expected text gives the length of list
  // that each shape of values sends.
  for (const Case& c : cases) {
    ASSERT_EQ(intOf(keika.get(), u"GetInfo", {Variant::i2(0)}), 1);
    for (std::size_t i = 0; i < 48; ++i) {
      const int v = i < c.values.size() ? c.values[i] : 0;
      EXPECT_EQ(call(keika.get(), u"SetVXBNewbycode",
                     {Variant::i2(static_cast<std::int16_t>(i)), Variant(v)}, DISPATCH_METHOD).hr,
                S_OK);
    }
    ASSERT_EQ(intOf(keika.get(), u"SetInfo", {Variant::i2(0)}), 1);
    EXPECT_EQ(lastCall(), "Keika.SetInfo(0, \"TG_B_BYNEWCODE=" + c.sent + "\")") << c.sent;
  }
  // Read back under the reading name, through a fresh bridge.
  ComPtr<IDispatch> fresh = objectOf(bridge().get(), u"GetKeika");
  ASSERT_EQ(intOf(fresh.get(), u"GetInfo", {Variant::i2(0)}), 1);
  // The last case written was 65535 1 0 0, and the fresh bridge reads it back under BNewbycode.
  // There are 48 elements, so index 48 answers -1.
  EXPECT_EQ(intOf(fresh.get(), u"GetVXBNewbycode", {Variant::i2(0)}), 65535);
  EXPECT_EQ(intOf(fresh.get(), u"BNewbycode", {Variant::i2(1)}), 1);
  EXPECT_EQ(intOf(fresh.get(), u"BNewbycode", {Variant::i2(48)}), -1);
  // Only the changed property goes, to the member called, with its index.
  ASSERT_EQ(intOf(fresh.get(), u"GetInfo", {Variant::i2(1)}), 1);
  // Only element 1 of BKaishi is put, yet all three values go, with the chart's 2024 and 15 around
  // the 2. BBymode does not appear in the text.
  put(fresh.get(), u"BKaishi", {Variant::i2(1), Variant::i2(2)});
  put(fresh.get(), u"BBymode", {Variant::i2(2)});
  intOf(fresh.get(), u"InsertKeika", {Variant::i2(3)});
  EXPECT_EQ(lastCall(), "Keika.InsertKeika(3, \"TG_B_KAISHI=2024 2 15\")");
}

// ---- CVXHlpKaikei, CVXHlpSuitou, CVXHlpMaster

TEST_F(BridgeClassesTest, AccountingIsReadOnlyAndItsGroupsAreSeparate) {
  ComPtr<IDispatch> root = bridge();
  ComPtr<IDispatch> kaikei = objectOf(root.get(), u"GetKaikei");
  // The totals come from GetKaikei, the per-insurance share from GetHokenStruct; the two groups
  // are checked apart below.
  ASSERT_EQ(intOf(kaikei.get(), u"GetKaikei"), 1);
  EXPECT_EQ(intOf(kaikei.get(), u"TSotensuu"), 1250);
  ASSERT_EQ(intOf(kaikei.get(), u"GetHokenStruct", {Variant::i2(0)}), 1);
  EXPECT_EQ(intOf(kaikei.get(), u"OTen"), 1250);
  // Puts are accepted and change nothing.
  put(kaikei.get(), u"TSotensuu", {Variant(5)});
  EXPECT_EQ(intOf(kaikei.get(), u"TSotensuu"), 1250);
  // A share that is not there: -1, and the totals are untouched.
  EXPECT_EQ(intOf(kaikei.get(), u"GetHokenStruct", {Variant::i2(4)}), -1);
  EXPECT_EQ(intOf(kaikei.get(), u"OTen"), 0);
  EXPECT_EQ(intOf(kaikei.get(), u"TSotensuu"), 1250);
  EXPECT_EQ(intOf(kaikei.get(), u"KaikeiTagClear"), 1);
  EXPECT_EQ(intOf(kaikei.get(), u"TSotensuu"), 0);
  // The totals have no required tag: with no patient loaded the read still gives 1.
  ASSERT_EQ(program_->answer("unload 1"), "ok unload 1");
  EXPECT_EQ(intOf(kaikei.get(), u"GetKaikei"), 1);
}

TEST_F(BridgeClassesTest, ForwardedMembersCallTheChartUnderItsOwnNamesAndTypes) {
  ComPtr<IDispatch> root = bridge();
  struct Case {
    const char16_t* getter;
    const char16_t* member;
    std::vector<Variant> args;
    const char* chartCall;
  };
  // Each member forwards its arguments under the chart's name for it. NyuShutsuSet reaches the
  // chart as NyuShutsu_Set, the short -2 keeps its sign, and IsKusuri's long 70000 arrives as its
  // low 16 bits, 70000 - 65536 = 4464.
  const Case cases[] = {
      {u"GetMaster", u"IsKusuri", {Variant::i2(1), Variant(70000), Variant::i2(2)},
       "Master.IsKusuri(1, 4464, 2)"},
      {u"GetMaster", u"ReloadIshi", {}, "Master.ReloadIshi()"},
      {u"GetSuitou", u"NyuShutsuSet",
       {Variant(u"入金"), Variant::i2(1), Variant::i2(-2), Variant::i2(3)},
       "Suitou.NyuShutsu_Set(\"入金\", 1, -2, 3)"},
      {u"GetSuitou", u"ShowRyoushu", {Variant::i2(2)}, "Suitou.ShowRyoushu(2)"},
      {u"GetErrorNo", u"GetErrorMessage", {Variant::i2(0)}, "ErrorNo.GetErrorMessage(0)"},
      {u"GetCheckResult", u"GetID3andNCODE", {Variant::i2(1)},
       "CheckResult.GetID3andNCODE(1)"},
  };
  for (const Case& c : cases) {
    ComPtr<IDispatch> object = objectOf(root.get(), c.getter);
    const Call result = call(object.get(), c.member, c.args, DISPATCH_METHOD);
    EXPECT_EQ(result.hr, S_OK) << c.chartCall;
    EXPECT_EQ(lastCall(), c.chartCall);
  }
  // The receipt's result comes back as a short.
  ComPtr<IDispatch> suitou = objectOf(root.get(), u"GetSuitou");
  // The call is made without a dispatch flag, and the result still comes back as a short.
  const Call set = call(suitou.get(), u"NyuShutsuSet",
                        {Variant(u""), Variant::i2(0), Variant::i2(0), Variant::i2(0)});
  EXPECT_EQ(set.result.type(), VT_I2);
}

// ---- visits and prescriptions

// The objects under the root's visit collection: its visit, the visit's header, parts and
// prescription.
struct VisitTree {
  ComPtr<IDispatch> root, collection, visit, comeh, parts, shohou;
};
// The tree holds its own reference to the root, so a root made by a temporary bridge() call stays
// alive for as long as the tree does.
VisitTree visitTree(ComPtr<IDispatch> root) {
  VisitTree t;
  t.root = std::move(root);
  t.collection = objectOf(t.root.get(), u"GetRaiinCollection");
  t.visit = objectOf(t.collection.get(), u"GetRaiin");
  t.comeh = objectOf(t.visit.get(), u"GetComeh");
  t.parts = objectOf(t.visit.get(), u"GetKarteParts");
  t.shohou = objectOf(t.parts.get(), u"GetShohou");
  return t;
}

TEST_F(BridgeClassesTest, VisitCollectionIsReadOnlyAndTheHeaderIsWritten) {
  {
    VisitTree t = visitTree(bridge());
    ASSERT_TRUE(t.shohou);
    // After a put, CCvisit still reads the value taken from GetInfo; the collection accepts puts
    // and keeps its values.
    ASSERT_EQ(intOf(t.collection.get(), u"GetInfo", {Variant::i2(0)}), 1);
    const std::int32_t cvisit = intOf(t.collection.get(), u"CCvisit");
    EXPECT_NE(cvisit, 0);
    put(t.collection.get(), u"CCvisit", {Variant(5)});
    EXPECT_EQ(intOf(t.collection.get(), u"CCvisit"), cvisit) << "a put changes nothing";
    EXPECT_EQ(intOf(t.collection.get(), u"GetVXCJikoku", {Variant::i2(1)}), 30);
    // CKind has elements 0 to 4, so index 5 answers -1. The header's TG_C_KIND below also sends
    // five values.
    EXPECT_EQ(intOf(t.collection.get(), u"CKind", {Variant::i2(5)}), -1);
    // The header: one changed element sends the whole list.
    ASSERT_EQ(intOf(t.comeh.get(), u"GetInfo"), 1);
    EXPECT_EQ(textOf(t.comeh.get(), u"CCshinryoMoji"), "内科");
    // Only element 1 is set to 4, yet all five values are sent, with the rest as read from the
    // chart.
    EXPECT_EQ(call(t.comeh.get(), u"SetVXCKind", {Variant::i2(1), Variant::i2(4)},
                   DISPATCH_METHOD).hr, S_OK);
    ASSERT_EQ(intOf(t.comeh.get(), u"SetInfo"), 1);
    EXPECT_EQ(lastCall(), "Comeh.SetInfo(\"TG_C_KIND=0 4 0 0 0\")");
  }
  VisitTree t = visitTree(bridge());
  ASSERT_EQ(intOf(t.comeh.get(), u"GetInfo"), 1);
  EXPECT_EQ(intOf(t.comeh.get(), u"GetVXCKind", {Variant::i2(1)}), 4);
}

TEST_F(BridgeClassesTest, PrescriptionGroupsAreLoadedSentAndClearedApart) {
  VisitTree t = visitTree(bridge());
  IDispatch* shohou = t.shohou.get();
  // An element value put before a header read stays set and changed.
  EXPECT_EQ(call(shohou, u"SetVXKStatus2", {Variant::i2(3), Variant::i2(-1)}, DISPATCH_METHOD).hr,
            S_OK);
  ASSERT_EQ(intOf(shohou, u"GetInfo"), 1);
  EXPECT_EQ(intOf(shohou, u"SShohouTen"), 68);
  EXPECT_EQ(intOf(shohou, u"GetVXSHoken", {Variant::i2(0)}), 1);
  EXPECT_EQ(intOf(shohou, u"GetVXKStatus2", {Variant::i2(3)}), -1);
  ASSERT_EQ(intOf(shohou, u"InsertElement", {Variant::i2(0)}), 1);
  EXPECT_EQ(lastCall(), "Shohou.InsertElement(0, \"TG_K_STATUS2=0 0 0 -1\")");
  // The header's points go under their writing name; the disease list as far as its first 0.
  put(shohou, u"SShohouTen", {Variant(70)});
  EXPECT_EQ(call(shohou, u"SetVXSPbyouki", {Variant::i2(0), Variant(300)}, DISPATCH_METHOD).hr,
            S_OK);
  EXPECT_EQ(call(shohou, u"SetVXSPbyouki", {Variant::i2(1), Variant(34)}, DISPATCH_METHOD).hr,
            S_OK);
  EXPECT_EQ(call(shohou, u"SetVXSPbyouki", {Variant::i2(3), Variant(56)}, DISPATCH_METHOD).hr,
            S_OK);
  EXPECT_EQ(call(shohou, u"SetVXSPbyouki", {Variant::i2(255), Variant(1)}, DISPATCH_METHOD).hr,
            S_OK);
  EXPECT_EQ(intOf(shohou, u"GetVXSPbyouki", {Variant::i2(0)}), 300);
  EXPECT_EQ(intOf(shohou, u"GetVXSPbyouki", {Variant::i2(255)}), -1);
  ASSERT_EQ(intOf(shohou, u"SetInfo"), 1);
  EXPECT_EQ(lastCall(), "Shohou.SetInfo(\"TG_S_SHOHOU=70,TG_S_PBYOUKI=300 34\")");
  // Order information: every tag required; a record that is not there fails the read.
  ASSERT_EQ(intOf(shohou, u"GetOrderInfo", {Variant::i2(0)}), 1);
  // GetOrderInfo(5) answers -1 because record 5 is not there and its tags are required.
  EXPECT_EQ(intOf(shohou, u"OLdate"), 20260101);
  EXPECT_EQ(intOf(shohou, u"GetOrderInfo", {Variant::i2(5)}), -1);
  // An element that is not there reads as cleared, and the header is untouched.
  ASSERT_EQ(intOf(shohou, u"GetElement", {Variant::i2(0)}), 1);
  EXPECT_EQ(textOf(shohou, u"KYohovalue"), "１日１回朝食後");
  // GetElement(5) answers 1 even though there is no element 5, and the 70 put into the header
  // earlier survives both element reads. InfoClear then empties the header.
  EXPECT_EQ(intOf(shohou, u"GetElement", {Variant::i2(5)}), 1);
  EXPECT_EQ(textOf(shohou, u"KName"), "");
  EXPECT_EQ(intOf(shohou, u"SShohouTen"), 70);
  EXPECT_EQ(intOf(shohou, u"InfoClear"), 1);
  EXPECT_EQ(intOf(shohou, u"SShohouTen"), 0);
}

TEST_F(BridgeClassesTest, FullDiseaseListRoundTripsThroughAFreshBridge) {
  {
    VisitTree t = visitTree(bridge());
    ASSERT_EQ(intOf(t.shohou.get(), u"GetInfo"), 1);
    // All 255 elements are nonzero, so the list is sent whole, and the fresh bridge reads back the
    // first, a middle one and the last.
    for (int i = 0; i < 255; ++i) {
      EXPECT_EQ(call(t.shohou.get(), u"SetVXSPbyouki",
                     {Variant::i2(static_cast<std::int16_t>(i)), Variant(1000 + i)},
                     DISPATCH_METHOD).hr,
                S_OK);
    }
    ASSERT_EQ(intOf(t.shohou.get(), u"SetInfo"), 1);
  }
  VisitTree t = visitTree(bridge());
  ASSERT_EQ(intOf(t.shohou.get(), u"GetInfo"), 1);
  for (int i : {0, 1, 128, 254}) {
    EXPECT_EQ(intOf(t.shohou.get(), u"SPbyouki", {Variant::i2(static_cast<std::int16_t>(i))}),
              1000 + i);
  }
}

TEST_F(BridgeClassesTest, StagedElementIsAddedUnlessTheChartAnswersMinusOne) {
  VisitTree t = visitTree(bridge());
  IDispatch* parts = t.parts.get();
  EXPECT_EQ(intOf(parts, u"DefByouin"), 1);
  put(parts, u"KName", {Variant(u"ロキソプロフェン錠")});
  // KStatus element 1 is set to -2 and read back at once, before anything is sent.
  EXPECT_EQ(call(parts, u"SetVXKStatus", {Variant::i2(1), Variant::i2(-2)}, DISPATCH_METHOD).hr,
            S_OK);
  EXPECT_EQ(intOf(parts, u"KStatus", {Variant::i2(1)}), -2);
  const std::string staged =
      "Parts.AddElement(\"TG_K_NAME=\"ロキソプロフェン錠\",TG_K_STATUS=0 -2\")";
  // For AddElement, -1 is the refusal. The bridge answers -1 and keeps the flags.
  ASSERT_EQ(program_->answer("answer 1 AddElement -1"), "ok answer 1 AddElement -1");
  EXPECT_EQ(intOf(parts, u"AddElement"), -1);
  EXPECT_EQ(lastCall(), staged);
  // Here the chart answers 0, and AddElement still gives 1: unlike SetInfo, 0 is not a refusal for
  // this member.
  ASSERT_EQ(program_->answer("answer 1 AddElement 0"), "ok answer 1 AddElement 0");
  EXPECT_EQ(intOf(parts, u"AddElement"), 1);
  EXPECT_EQ(lastCall(), staged) << "the changes kept by the refusal are sent again";
  EXPECT_EQ(intOf(parts, u"AddElement"), 1);
  EXPECT_EQ(lastCall(), "Parts.AddElement(\"\")");
  EXPECT_EQ(textOf(parts, u"KName"), "ロキソプロフェン錠") << "values stay staged";
  // InsertOyaElement refuses on 0.
  put(parts, u"KMayaku", {Variant::i2(1)});
  ASSERT_EQ(program_->answer("answer 1 InsertOyaElement 0"), "ok answer 1 InsertOyaElement 0");
  // After the refusal the next call is accepted and sends the kept TG_K_MAYAKU=1.
  EXPECT_EQ(intOf(parts, u"InsertOyaElement", {Variant::i2(0)}), -1);
  EXPECT_EQ(intOf(parts, u"InsertOyaElement", {Variant::i2(0)}), 1);
  EXPECT_EQ(lastCall(), "Parts.InsertOyaElement(0, \"TG_K_MAYAKU=1\")");
  // DeleteShohou reaches the chart as an indexed property read.
  EXPECT_EQ(intOf(parts, u"CountShohou"), 2);
  // The result is not checked; the count falling from 2 to 1 shows that the chart removed the
  // prescription.
  intOf(parts, u"DeleteShohou", {Variant::i2(1)});
  EXPECT_EQ(intOf(parts, u"CountShohou"), 1);
}

// ---- examinations and the calendar

TEST_F(BridgeClassesTest, ExaminationResultIsWrittenAndTheTimeSeriesIsTheChartsOwn) {
  {
    ComPtr<IDispatch> root = bridge();
    ComPtr<IDispatch> kensa = objectOf(objectOf(root.get(), u"GetKensaCollection").get(),
                                       u"GetKensa");
    ASSERT_TRUE(kensa);
    ASSERT_EQ(intOf(kensa.get(), u"GetElement", {Variant::i2(1)}), 1);
    EXPECT_EQ(textOf(kensa.get(), u"MName"), "ＨｂＡ１ｃ");
    // MNcode's 70000 is sent as 4464, its low 16 bits. The text lists NCODE before KEKKA, the
    // reverse of the order of the puts.
    put(kensa.get(), u"MKekka", {Variant(u"6.1")});
    put(kensa.get(), u"MNcode", {Variant(70000)});
    ASSERT_EQ(intOf(kensa.get(), u"SetElement", {Variant::i2(1)}), 1);
    EXPECT_EQ(lastCall(), "Kensa.SetElement(1, \"TG_M_NCODE=4464,TG_M_KEKKA=\"6.1\"\")");
    EXPECT_EQ(intOf(kensa.get(), u"GetElement", {Variant::i2(9)}), -1);
  }
  ComPtr<IDispatch> root = bridge();
  ComPtr<IDispatch> collection = objectOf(root.get(), u"GetKensaCollection");
  ComPtr<IDispatch> kensa = objectOf(collection.get(), u"GetKensa");
  ASSERT_EQ(intOf(kensa.get(), u"GetElement", {Variant::i2(1)}), 1);
  EXPECT_EQ(textOf(kensa.get(), u"MKekka"), "6.1");
  // The time series comes from the collection, not from GetKensa, and the count is answered by
  // chart-program's object.
  ComPtr<IDispatch> series = objectOf(collection.get(), u"GetKensaTimeSeries");
  ASSERT_TRUE(series);
  EXPECT_EQ(intOf(series.get(), u"CountSeries"), 2) << "the chart's object itself";
}

TEST_F(BridgeClassesTest, CalendarGroupsShareTheirClearing) {
  ComPtr<IDispatch> root = bridge();
  ComPtr<IDispatch> calendar = objectOf(root.get(), u"GetCalendar");
  ASSERT_TRUE(calendar);
  ASSERT_EQ(intOf(calendar.get(), u"GetMonthInfo"), 1);
  EXPECT_EQ(intOf(calendar.get(), u"LYear"), 38);
  // The month's indexed properties take a long index of which the low 16 bits count.
  put(calendar.get(), u"LMatrix", {Variant(65536 + 2), Variant(-7)});
  EXPECT_EQ(intOf(calendar.get(), u"LMatrix", {Variant(2)}), -7);
  EXPECT_EQ(intOf(calendar.get(), u"GetVXLMatrix", {Variant::i2(2)}), -7);
  // Reading a date discards the month.
  ASSERT_EQ(intOf(calendar.get(), u"GetDateInfo", {Variant::i2(3)}), 1);
  EXPECT_EQ(intOf(calendar.get(), u"LYear"), 0);
  EXPECT_EQ(intOf(calendar.get(), u"LDateWidth"), 20);
  // A cell's shared tag names are its own 8-bit values; its count is sent before its insurance.
  ASSERT_EQ(intOf(calendar.get(), u"GetCellInfo", {Variant::i2(0), Variant::i2(1)}), 1);
  EXPECT_EQ(intOf(calendar.get(), u"LCellDoctor"), 1);
  EXPECT_EQ(intOf(calendar.get(), u"LDoctor"), 0) << "the date's doctor was cleared";
  // LCellDoctor's 300 is sent as 44 under TG_L_DOCTOR. The text lists KAISUU first, then HOKEN,
  // then DOCTOR, whatever the order of the puts.
  put(calendar.get(), u"LHoken", {Variant::i2(2)});
  put(calendar.get(), u"LKaisuu", {Variant::i2(3)});
  put(calendar.get(), u"LCellDoctor", {Variant::i2(300)});
  ASSERT_EQ(program_->answer("answer 1 SetCellInfo 0"), "ok answer 1 SetCellInfo 0");
  EXPECT_EQ(intOf(calendar.get(), u"SetCellInfo", {Variant::i2(0), Variant::i2(1)}), -1);
  const char* cellText =
      "Calendar.SetCellInfo(0, 1, \"TG_L_KAISUU=3,TG_L_HOKEN=2,TG_L_DOCTOR=44\")";
  EXPECT_EQ(lastCall(), cellText);
  ASSERT_EQ(intOf(calendar.get(), u"SetCellInfo", {Variant::i2(0), Variant::i2(1)}), 1);
  EXPECT_EQ(lastCall(), cellText) << "kept after the refusal";
  // A successful write of another group drops a cell's pending changes.
  put(calendar.get(), u"LKaisuu", {Variant::i2(4)});
  put(calendar.get(), u"LYear", {Variant::i2(39)});
  ASSERT_EQ(intOf(calendar.get(), u"SetMonthInfo"), 1);
  EXPECT_EQ(lastCall(), "Calendar.SetMonthInfo(\"TG_L_YEAR=39\")");
  ASSERT_EQ(intOf(calendar.get(), u"SetCellInfo", {Variant::i2(0), Variant::i2(1)}), 1);
  EXPECT_EQ(lastCall(), "Calendar.SetCellInfo(0, 1, \"\")");
  // What was written is read by a fresh bridge.
  ComPtr<IDispatch> fresh = objectOf(bridge().get(), u"GetCalendar");
  ASSERT_EQ(intOf(fresh.get(), u"GetCellInfo", {Variant::i2(0), Variant::i2(1)}), 1);
  EXPECT_EQ(intOf(fresh.get(), u"LKaisuu"), 3);
  EXPECT_EQ(intOf(fresh.get(), u"LCellDoctor"), 44);
  ASSERT_EQ(intOf(fresh.get(), u"GetMonthInfo"), 1);
  EXPECT_EQ(intOf(fresh.get(), u"LYear"), 39);
  // The month read clears the cell's values, so LKaisuu reads 0 there.
  EXPECT_EQ(intOf(fresh.get(), u"LKaisuu"), 0);
}

// ---- event waiting

TEST_F(BridgeClassesTest, EventIsWaitedForThroughTheGate) {
  // The event gate is registered into this test's own registry; the root below needs it for its
  // event members.
  ChildProcess registration({"event-gate", "--regserver"});
  ASSERT_EQ(registration.wait(20s), 0);
  ComPtr<IDispatch> root;
  ASSERT_EQ(createInstance("VXHlp.VXHlp", root), S_OK);
  ComPtr<IDispatch> event = objectOf(root.get(), u"GetEvent");
  ASSERT_TRUE(event);
  // GetEvent gives back the same object each time it is called on one root.
  EXPECT_EQ(objectOf(root.get(), u"GetEvent").get(), event.get()) << "one object per root";

  ASSERT_EQ(intOf(event.get(), u"RegisterEventName", {Variant(u"ABC")}), 1);
  EXPECT_EQ(intOf(event.get(), u"GetEventStatus"), 0);
  ASSERT_EQ(intOf(event.get(), u"WaitStart"), 1);
  // The pause gives the wait started by WaitStart time to report something false; the status must
  // still be 0.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(intOf(event.get(), u"GetEventStatus"), 0) << "nothing signalled yet";
  // This process signals the event under the chart program's name for it.
  const kernel::HANDLE signal = kernel::createEvent(true, false, "P_ABC/");
  ASSERT_NE(signal, 0u);
  ASSERT_TRUE(kernel::setEvent(signal));
  int status = 0;
  // The wait runs apart from the calls, so the status is polled every 50 ms for up to 10 s. The
  // loop ends as soon as it reads 1.
  for (const auto deadline = Clock::now() + 10s; status != 1 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    status = intOf(event.get(), u"GetEventStatus");
  }
  EXPECT_EQ(status, 1);
  // ResetEvent clears the status that was seen, so the next read answers 0.
  EXPECT_EQ(intOf(event.get(), u"ResetEvent"), 1);
  EXPECT_EQ(intOf(event.get(), u"GetEventStatus"), 0);
  // A wait without a signal reports nothing and ends on WaitStop.
  ASSERT_EQ(intOf(event.get(), u"WaitStop"), 1);
  ASSERT_EQ(intOf(event.get(), u"WaitStart"), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(intOf(event.get(), u"GetEventStatus"), 0);
  EXPECT_EQ(intOf(event.get(), u"WaitStop"), 1);
  // The handle is closed only at the end, after both waits have been stopped.
  kernel::closeHandle(signal);
}

// Without the gate registered, event members say so and name the command that registers
// it; running that command mends it.
TEST_F(BridgeClassesTest, EventMembersSayWhenTheGateCannotBeCreated) {
  // This fixture's registry has no event gate, because the registration in the test above was made
  // in that test's own registry.
  ComPtr<IDispatch> root;
  ASSERT_EQ(createInstance("VXHlp.VXHlp", root), S_OK);
  ComPtr<IDispatch> event = objectOf(root.get(), u"GetEvent");
  ASSERT_TRUE(event);
  // The path is canonical so that it matches the command text that the description names.
  const fs::path bin = fs::canonical(com::testing::binDir());
  const std::string command = (bin / "regsvr").string() + " " + (bin / "event-gate").string();
  for (const char16_t* member : {u"WaitStart", u"GetEventStatus"}) {
    // Both members fail with an exception whose description names the gate, the failing code and
    // the exact command to run.
    const Call c = call(event.get(), member, {}, DISPATCH_METHOD);
    EXPECT_EQ(c.hr, DISP_E_EXCEPTION);
    const std::string description = text::utf16ToUtf8(c.exception.description);
    EXPECT_NE(description.find("The event gate evgate.GateWait could not be created (0x800401F3)"),
              std::string::npos)
        << description;
    EXPECT_NE(description.find("register it with: " + command), std::string::npos)
        << description;
  }
  EXPECT_EQ(call(event.get(), u"RegisterEventName", {Variant(u"X")}, DISPATCH_METHOD).hr,
            DISP_E_EXCEPTION);

  // Running the command named in the message registers the gate, after which a new root's event
  // object works.
  ChildProcess registration({(bin / "regsvr").string(), (bin / "event-gate").string()});
  ASSERT_EQ(registration.wait(20s), 0);
  ComPtr<IDispatch> fresh;
  ASSERT_EQ(createInstance("VXHlp.VXHlp", fresh), S_OK);
  ComPtr<IDispatch> mended = objectOf(fresh.get(), u"GetEvent");
  ASSERT_TRUE(mended);
  EXPECT_EQ(intOf(mended.get(), u"RegisterEventName", {Variant(u"X")}), 1);
  EXPECT_EQ(intOf(mended.get(), u"GetEventStatus"), 0);
}

// ---- autocall

TEST_F(BridgeClassesTest, AutocallReachesMembersOfReturnedObjects) {
  // autocall prints one line per expression, the first one for InitVxHlpReadOnly. The form
  // "GetAddress . GetInfo()", with spaces and no parentheses on GetAddress, must also work. An
  // object result prints as "[object]".
  ChildProcess client({"autocall", "VXHlp.VXHlp", "InitVxHlpReadOnly(\"KW832_VX_1\")",
                       "GetPerson().GetInfo()", "GetPerson().PName", "GetAddress . GetInfo()",
                       "GetAddress().ANum", "GetPerson().GetErrorNo().GetDispatch()"});
  EXPECT_EQ(client.readLine(), "1");
  EXPECT_EQ(client.readLine(), "1");
  EXPECT_EQ(client.readLine(), "\"山田　太郎\"");
  EXPECT_EQ(client.readLine(), "1");
  EXPECT_EQ(client.readLine(), "\"100-0005\"");
  EXPECT_EQ(client.readLine(), "[object]");
  EXPECT_EQ(client.wait(20s), 0);
}

TEST_F(BridgeClassesTest, AutocallReachesAMemberOfEveryClass) {
  // One member of each class, each with the line autocall must print for it. The visit chain is
  // reached both through GetRaiin and through GetCurrentRaiin.
  const std::pair<const char*, const char*> cases[] = {
      {"GetHoken().CountHoken()", "2"},
      {"GetKeika().GetInfo(0)", "1"},
      {"GetKaikei().GetKaikei()", "1"},
      {"GetErrorNo().CountError()", "0"},
      {"GetCheckResult().CountCheckResult()", "0"},
      {"GetRaiinCollection().CountRaiin()", "3"},
      {"GetRaiinCollection().GetRaiin().GetComeh().GetInfo()", "1"},
      {"GetRaiinCollection().GetCurrentRaiin().GetKarteParts().CountShohou()", "2"},
      {"GetRaiinCollection().GetRaiin().GetKarteParts().GetShohou().GetInfo()", "1"},
      {"GetKensaCollection().GetKensa().GetElement(0)", "1"},
      {"GetMaster().ReloadEhosp()", "1"},
      {"GetCalendar().GetMonthInfo()", "1"},
      {"GetSuitou().GetInfo(0)", "1"},
      {"GetEtc().CheckConsistency()", "1"},
  };
  // The initialisation comes first, so the first line read is its 1, followed by one line per case
  // in order.
  std::vector<std::string> argv{"autocall", "VXHlp.VXHlp", "InitVxHlpReadOnly(\"KW832_VX_1\")"};
  for (const auto& [expression, expected] : cases) argv.push_back(expression);
  ChildProcess client(argv);
  EXPECT_EQ(client.readLine(), "1");
  for (const auto& [expression, expected] : cases) {
    EXPECT_EQ(client.readLine(), expected) << expression;
  }
  EXPECT_EQ(client.wait(20s), 0);
}

// Pidnum is not a member that gives an object, so after the initialisation's 1, autocall exits
// with status 1.
TEST_F(BridgeClassesTest, AutocallSaysWhichPartReturnedNoObject) {
  ChildProcess client({"autocall", "VXHlp.VXHlp", "InitVxHlpReadOnly(\"KW832_VX_1\")",
                       "Pidnum.GetInfo()"});
  EXPECT_EQ(client.readLine(), "1");
  EXPECT_EQ(client.wait(20s), 1);
}

}  // namespace
}  // namespace qor::bridge
