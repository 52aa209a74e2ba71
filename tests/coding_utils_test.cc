// The coding utilities end to end: the library registered with `regsvr` into a private
// registry, both classes created by ProgID and called through IDispatch by name and by
// dispatch id as a script client calls them, and the disease-name lookup through the
// registered provider against a real table server holding the sample disease tables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "coding_utils/disease_lookup.h"
#include "coding_utils/qor_util_com.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/runtime.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "tests/support/dispatch_object.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using com::ComPtr;
using com::DISPID;
using com::IDispatch;
using com::Variant;
using testing::runProgram;

fs::path sourceDir() {
  const char* env = std::getenv("QOR_SOURCE_DIR");
  return env != nullptr ? fs::path(env) : fs::path(QOR_SOURCE_DIR_FALLBACK);
}

// Shift-JIS bytes of a UTF-8 literal, for readable expectations.
std::string sjis(const char* utf8) { return text::utf8ToSjis(utf8); }

// A private registry with both libraries, a table server with the sample disease table and
// master, and a working directory whose oledb.ini names their indexes.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    testing::isolateRuntimeDir();
    work_ = std::make_unique<testing::TempDir>("qor-coding");
    registry_ = work_->path() / "registry.ini";
    ::setenv("QOR_REGISTRY", registry_.c_str(), 1);
    for (const char* library : {"librowgate.so", "libqorutilcom.so"}) {
      const auto r = runProgram("regsvr", {"-s", (testing::binDir() / library).string()});
      ASSERT_EQ(r.status, 0) << library << ": " << r.err;
    }
    // A registry that knows the coding utilities but not the provider.
    withoutProvider_ = work_->path() / "without-provider.ini";
    ::setenv("QOR_REGISTRY", withoutProvider_.c_str(), 1);
    const auto r = runProgram("regsvr", {"-s", (testing::binDir() / "libqorutilcom.so").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    ::setenv("QOR_REGISTRY", registry_.c_str(), 1);

    server_ = std::make_unique<testing::ServerProcess>();
    ::setenv("QOR_DATA_DIR", server_->dataDir().c_str(), 1);
    const std::string fields = "BY_ID:B:1,BY_NCODE:I:2,BY_NAME:C:40,BY_KANA:C:40";
    const fs::path samples = sourceDir() / "samples";
    // The clinic's table of the samples, with a disease of kind 0 besides.
    const fs::path clinic = work_->path() / "byoumei.csv";
    {
      std::ifstream in(samples / "byoumei.csv", std::ios::binary);
      std::ofstream out(clinic, std::ios::binary);
      out << in.rdbuf() << "0x00,5," << kKindZeroName << ",ｼｭﾍﾞﾂ0\n";
    }
    auto imported =
        runProgram("tabur-admin", {"import", "BYOUMEI.DBF", clinic.string(), "--fields", fields,
                                   "--index", "BYID.NDX:BY_ID+BY_NCODE"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    imported =
        runProgram("tabur-admin", {"import", "BY_MASTE.DBF", (samples / "by_maste.csv").string(),
                                   "--fields", fields, "--index", "BMID.NDX:BY_ID+BY_NCODE"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    std::ofstream(work_->path() / "oledb.ini")
        << "[BYOUMEI]\r\nNdx1=BYID.NDX\r\n[BY_MASTE]\r\nNdx1=BMID.NDX\r\n";
    ASSERT_EQ(::chdir(work_->path().c_str()), 0);
  }
  void TearDown() override {
    if (::chdir("/") != 0) std::perror("chdir");
    server_.reset();
    work_.reset();
  }

  static constexpr const char* kKindZeroName = "種別ゼロの病名";
  static inline std::unique_ptr<testing::TempDir> work_;
  static inline std::unique_ptr<testing::ServerProcess> server_;
  static inline fs::path registry_;
  static inline fs::path withoutProvider_;
};

const bool kEnvironment = [] {
  ::testing::AddGlobalTestEnvironment(new Environment);
  return true;
}();

// One object reached only through IDispatch, its members called as methods.
class Script : public testing::DispatchObject {
 public:
  explicit Script(const char* progId) : DispatchObject(progId) {}

  // Calls a member by its number.
  Variant call(DISPID id, std::vector<Variant> args, std::uint16_t flags = com::DISPATCH_METHOD) {
    return invoke(id, std::move(args), flags);
  }
  // Calls a member by name, as a script does: the name first, then the number.
  Variant call(const char* name, std::vector<Variant> args) {
    return call(id(name), std::move(args));
  }
  std::string text(const char* name, std::vector<Variant> args) {
    return sjisOf(call(name, std::move(args)));
  }

  static std::string sjisOf(const Variant& v) {
    EXPECT_EQ(v.type(), com::VT_BSTR);
    return v.type() == com::VT_BSTR ? text::utf16ToSjis(v.string()) : std::string("<not text>");
  }
};

Variant s(const char* utf8) { return Variant(text::utf8ToUtf16(utf8)); }
Variant i2(int v) { return Variant::i2(static_cast<std::int16_t>(v)); }

class CodingUtilsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The unit mode is process-wide: leave it as the next test expects it.
    Script util(kQorUtil);
    util.call(util.id("HalvoMode"), {i2(0)}, com::DISPATCH_PROPERTYPUT);
  }
  static constexpr const char* kQorCom = "QorUtilCom.QorCom";
  static constexpr const char* kQorUtil = "QorUtilCom.QorUtil";
};

TEST_F(CodingUtilsTest, MembersHaveTheirFixedDispatchIds) {
  const std::vector<std::string> common = {
      "QORSetTanniMode", "QORGetTanniCount", "QORGetTanniChar", "QORGetTanniCharByLoc",
      "GetKensaOyaCode", "GetSecFromTIME",   "GetMinFromTIME",  "GetHourFromTIME",
      "GetMdayFromTIME", "GetMonFromTIME",   "GetYearFromTIME", "GetWdayFromTIME",
      "GetYdayFromTIME", "GetIsdstFromTIME", "ConvertTmToTIME", "IsDecodeRequired",
      "Decode",          "DecodeDate",       "DecodeMonth",     "DecodeDay",
      "DecodeTime",      "DecodeAFAMILY",    "DecodeBY_CODE",   "DecodeHO_JIKORIT",
      "DecodeVisit"};
  for (const char* progId : {"QorUtilCom.QorCom.1", kQorCom, "QorUtilCom.QorUtil.1", kQorUtil}) {
    Script object(progId);
    ASSERT_TRUE(object);
    const bool com = std::string(progId).find("QorCom") != std::string::npos;
    EXPECT_EQ(object.id("HalvoMode"), 1) << progId;
    EXPECT_EQ(object.id("halvomode"), 1) << progId;  // names without regard to case
    for (std::size_t i = 0; i < common.size(); ++i) {
      const std::string name = common[i] + (com ? "Com" : "");
      EXPECT_EQ(object.id(name.c_str()), static_cast<DISPID>(i + 2)) << progId << " " << name;
    }
    DISPID unknown = 0;
    if (com) {
      EXPECT_EQ(object.id("QORGetTanniCharCom2"), 27);
      EXPECT_EQ(object.id("GetBY_NAMECom"), 28);
      EXPECT_EQ(object.object()->GetIDsOfNames(u"GetBY_NAME", &unknown), com::DISP_E_UNKNOWNNAME);
      EXPECT_EQ(object.object()->GetIDsOfNames(u"Decode", &unknown), com::DISP_E_UNKNOWNNAME);
      EXPECT_TRUE(object.object().as<coding::IQorCom>());
    } else {
      EXPECT_EQ(object.id("GetBY_NAME"), 27);
      EXPECT_EQ(object.object()->GetIDsOfNames(u"GetBY_NAMECom", &unknown),
                com::DISP_E_UNKNOWNNAME);
      EXPECT_EQ(object.object()->GetIDsOfNames(u"QORGetTanniCharCom2", &unknown),
                com::DISP_E_UNKNOWNNAME);
      EXPECT_TRUE(object.object().as<coding::IQorUtil>());
    }
  }
}

TEST_F(CodingUtilsTest, UnitNamesInBothModesThroughEitherClass) {
  Script com(kQorCom);
  Script util(kQorUtil);
  struct Case {
    int mode;
    int code;
    std::string expected;
  };
  const Case cases[] = {
      {0, 1, "T"},         {0, 6, "ml"},        {1, 1, sjis("錠")}, {1, 6, "\xF7\x9D"},
      {1, 17, "\xF9\x61"}, {1, 31, "\xF3\x5C"}, {0, 31, "cm"},      {1, 50, sjis("c㎡")},
      {2, 1, "T"},         {0, 19, ""},         {0, 73, ""},        {1, 0, sjis("単位なし")},
  };
  for (const Case& c : cases) {
    Variant mode = i2(c.mode);
    EXPECT_EQ(com.call("QORSetTanniModeCom", {Variant::byRef(&mode)}).integer(), c.mode);
    Variant code = i2(c.code);
    Variant length = i2(16);
    EXPECT_EQ(Script::sjisOf(
                  com.call("QORGetTanniCharCom", {Variant::byRef(&code), Variant::byRef(&length)})),
              c.expected)
        << c.mode << "/" << c.code;
    EXPECT_EQ(com.text("QORGetTanniCharCom2", {i2(c.code), i2(16)}), c.expected);
    EXPECT_EQ(util.text("QORGetTanniChar", {i2(c.code), i2(16)}), c.expected);
    // By number, as clients that bind early call.
    EXPECT_EQ(Script::sjisOf(util.call(4, {i2(c.code), i2(16)})), c.expected);
  }
  EXPECT_EQ(com.call("QORGetTanniCountCom", {}).integer(), 73);
  EXPECT_EQ(util.call(3, {}).integer(), 73);
}

TEST_F(CodingUtilsTest, TheUnitModeIsSharedByAllObjectsOfBothClasses) {
  Script first(kQorCom);
  Script second(kQorCom);
  Script util(kQorUtil);
  first.call(1, {i2(1)}, com::DISPATCH_PROPERTYPUT);
  EXPECT_EQ(util.call(1, {}, com::DISPATCH_PROPERTYGET).integer(), 1);
  EXPECT_EQ(second.text("QORGetTanniCharCom2", {i2(1), i2(16)}), sjis("錠"));
  EXPECT_EQ(util.text("QORGetTanniChar", {i2(6), i2(16)}), "\xF7\x9D");
  EXPECT_EQ(util.call("QORSetTanniMode", {i2(0)}).integer(), 0);
  EXPECT_EQ(first.call(1, {}, com::DISPATCH_PROPERTYGET).integer(), 0);
  EXPECT_EQ(second.text("QORGetTanniCharCom2", {i2(1), i2(16)}), "T");
}

TEST_F(CodingUtilsTest, TruncatedNamesAndPositions) {
  Script com(kQorCom);
  Script util(kQorUtil);
  util.call("QORSetTanniMode", {i2(1)});
  // Half a double-byte character cannot travel as wide text: it arrives as one replacement
  // character (the library itself returns the lead byte, see its unit tests).
  EXPECT_EQ(util.call("QORGetTanniChar", {i2(1), i2(2)}).string(), u"\uFFFD");
  EXPECT_EQ(util.text("QORGetTanniChar", {i2(29), i2(5)}), sjis("国際"));
  EXPECT_EQ(util.text("QORGetTanniChar", {i2(29), i2(32767)}), sjis("国際単位"));
  EXPECT_EQ(util.text("QORGetTanniChar", {i2(29), i2(1)}), "");

  struct Case {
    int position;
    int code;
    std::string expected;
  };
  const Case cases[] = {
      {73, 0, ""}, {19, 19, ""}, {72, 72, sjis("ｼｰﾄ")}, {-1, 0, ""}, {1, 1, sjis("錠")}};
  for (const Case& c : cases) {
    // IQorCom: every argument by reference; the code comes back in the caller's variable.
    Variant position = i2(c.position);
    Variant code = i2(99);
    Variant length = i2(16);
    EXPECT_EQ(Script::sjisOf(com.call(
                  "QORGetTanniCharByLocCom",
                  {Variant::byRef(&position), Variant::byRef(&code), Variant::byRef(&length)})),
              c.expected)
        << c.position;
    EXPECT_EQ(code.integer(), c.code) << c.position;
    // IQorUtil: the position and length by value, the code out.
    Variant out = i2(99);
    EXPECT_EQ(util.text("QORGetTanniCharByLoc", {i2(c.position), Variant::byRef(&out), i2(16)}),
              c.expected);
    EXPECT_EQ(out.integer(), c.code);
  }
}

TEST_F(CodingUtilsTest, KensaParentCodes) {
  Script com(kQorCom);
  Script util(kQorUtil);
  struct Case {
    int id3;
    std::int32_t ncode;
    int parentId3;
    std::int32_t parentCode;
  };
  const Case cases[] = {{271, 12345, 171, 12200},
                        {171, 9900, 71, 4600},
                        {171, 10650, 71, 4400},
                        {172, 10650, 72, 10600}};
  for (const Case& c : cases) {
    Variant id3 = i2(c.id3), ncode(c.ncode), parentId3, parentCode;
    EXPECT_EQ(
        com.call("GetKensaOyaCodeCom", {Variant::byRef(&id3), Variant::byRef(&ncode),
                                        Variant::byRef(&parentId3), Variant::byRef(&parentCode)})
            .integer(),
        0);
    EXPECT_EQ(parentId3.integer(), c.parentId3);
    EXPECT_EQ(parentCode.integer(), c.parentCode);
    Variant outId3, outCode;
    util.call(6, {i2(c.id3), Variant(c.ncode), Variant::byRef(&outId3), Variant::byRef(&outCode)});
    EXPECT_EQ(outId3.integer(), c.parentId3);
    EXPECT_EQ(outCode.integer(), c.parentCode);
  }
}

TEST_F(CodingUtilsTest, DecodersByNameAndById) {
  Script com(kQorCom);
  Script util(kQorUtil);
  struct Case {
    const char* member;  // the IQorUtil name; IQorCom adds "Com"
    DISPID id;
    std::vector<const char*> args;
    std::string expected;
  };
  const Case cases[] = {
      {"DecodeDate", 19, {"0x680407", ""}, "2004/04/07"},
      {"DecodeDate", 19, {"0x680407", "yy.m.d"}, " 4.4.7"},
      {"DecodeDate", 19, {"0x000000", ""}, "   0/00/00"},
      {"DecodeDate", 19, {"0x680407", "yyyy年m月d日"}, sjis("2004年4月7日")},
      {"DecodeMonth", 20, {"0x6804", ""}, "2004/04"},
      {"DecodeDay", 21, {"0x07", ""}, "07"},
      {"DecodeTime", 22, {"0x0D05", "h:mm (am/pm)"}, "1:05 pm"},
      {"DecodeAFAMILY",
       23,
       {"0x0100012C02010000000000000000000000000000000000000000000000000000000000000000000000", ""},
       sjis("世帯主300妻65536")},
      {"DecodeBY_CODE", 24, {"0x120159", ""}, "120159"},
      {"DecodeHO_JIKORIT", 25, {"0x9E", ""}, "30%"},
      {"DecodeVisit", 26, {"0x39E700", ""}, "2004/04/07"},
      {"DecodeVisit", 26, {"", ""}, ""},
      {"Decode", 18, {"PERSON", "PSEX", "0x01", ""}, sjis("女")},
      {"Decode", 18, {"", "PSEX", "0x01", ""}, sjis("女")},
      {"Decode", 18, {"PERSON", "PBIRTH", "0x680407", ""}, "2004/04/07"},
      {"Decode", 18, {"DEAL", "PSEX", "0x01", ""}, ""},
      {"Decode", 18, {"PERSON", "PKIND", "200", ""}, "/200"},
      {"Decode", 18, {"COMEH", "CKIND", "0x1F", ""}, sjis("共")},
  };
  for (const Case& c : cases) {
    std::vector<Variant> args;
    for (const char* a : c.args) args.push_back(s(a));
    const std::string comName = std::string(c.member) + "Com";
    EXPECT_EQ(util.text(c.member, args), c.expected) << c.member << " " << c.args[0];
    EXPECT_EQ(com.text(comName.c_str(), args), c.expected) << comName;
    EXPECT_EQ(Script::sjisOf(util.call(c.id, args)), c.expected) << c.id;
  }
  EXPECT_EQ(util.call("IsDecodeRequired", {s("PERSON"), s("PBIRTH")}).integer(), 1);
  EXPECT_EQ(com.call("IsDecodeRequiredCom", {s(""), s("dvisit")}).integer(), 1);
  EXPECT_EQ(com.call(17, {s("DEAL"), s("PSEX")}).integer(), 0);
}

TEST_F(CodingUtilsTest, TimeConversionsInTheLocalZone) {
  std::optional<std::string> previous;
  if (const char* tz = ::getenv("TZ")) previous = tz;
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  Script com(kQorCom);
  Script util(kQorUtil);
  const std::int32_t t = 1081267323;  // 2004-04-07 01:02:03 in the zone, a Wednesday
  const std::pair<const char*, std::int32_t> fields[] = {
      {"GetSecFromTIME", 3},  {"GetMinFromTIME", 2},   {"GetHourFromTIME", 1},
      {"GetMdayFromTIME", 7}, {"GetMonFromTIME", 3},   {"GetYearFromTIME", 104},
      {"GetWdayFromTIME", 3}, {"GetYdayFromTIME", 97}, {"GetIsdstFromTIME", 0}};
  DISPID id = 7;
  for (const auto& [name, expected] : fields) {
    Variant value(t);
    const std::string comName = std::string(name) + "Com";
    EXPECT_EQ(com.call(comName.c_str(), {Variant::byRef(&value)}).integer(), expected) << name;
    EXPECT_EQ(util.call(name, {Variant(t)}).integer(), expected) << name;
    EXPECT_EQ(util.call(id++, {Variant(t)}).integer(), expected) << name;
  }
  // Fields to time: 32 January rolls into February; weekday and day of year are ignored.
  std::vector<Variant> values = {Variant(0),  Variant(0), Variant(0),   Variant(32), Variant(0),
                                 Variant(70), Variant(6), Variant(300), Variant(-1)};
  std::vector<Variant> refs;
  for (Variant& v : values) refs.push_back(Variant::byRef(&v));
  EXPECT_EQ(com.call("ConvertTmToTIMECom", refs).integer(), 2646000);
  EXPECT_EQ(util.call(16, values).integer(), 2646000);
  values[5] = Variant(200);  // the year 2100 does not fit
  EXPECT_EQ(util.call("ConvertTmToTIME", values).integer(), -1);
  if (previous) {
    ::setenv("TZ", previous->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The other half of the dual interfaces: the same operations through their function tables.
TEST_F(CodingUtilsTest, FunctionTablesOfBothInterfaces) {
  ComPtr<coding::IQorCom> com;
  ComPtr<coding::IQorUtil> util;
  ASSERT_EQ(com::createInstance("QorUtilCom.QorCom", com), S_OK);
  ASSERT_EQ(com::createInstance("QorUtilCom.QorUtil.1", util), S_OK);
  // One object whichever interface asks: IDispatch and the dual interface meet in IUnknown.
  EXPECT_EQ(com.as<IDispatch>().as<com::IUnknown>().get(), com.as<com::IUnknown>().get());
  EXPECT_TRUE(com.as<IDispatch>().as<coding::IQorCom>());
  EXPECT_FALSE(com.as<coding::IQorUtil>());

  std::u16string text;
  std::int16_t mode = 1, result16 = -1, code = 1, length = 16;
  ASSERT_EQ(com->QORSetTanniModeCom(&mode, &result16), S_OK);
  EXPECT_EQ(result16, 1);
  ASSERT_EQ(util->get_HalvoMode(&result16), S_OK);  // shared with the other class
  EXPECT_EQ(result16, 1);
  ASSERT_EQ(com->QORGetTanniCharCom(&code, &length, text), S_OK);
  EXPECT_EQ(text::utf16ToSjis(text), sjis("錠"));
  ASSERT_EQ(util->put_HalvoMode(0), S_OK);
  ASSERT_EQ(com->QORGetTanniCharCom2(6, 16, text), S_OK);
  EXPECT_EQ(text, u"ml");
  std::int16_t position = 73, outCode = 5;
  ASSERT_EQ(com->QORGetTanniCharByLocCom(&position, &outCode, &length, text), S_OK);
  EXPECT_EQ(outCode, 0);
  EXPECT_EQ(text, u"");
  ASSERT_EQ(util->QORGetTanniCharByLoc(72, &outCode, 16, text), S_OK);
  EXPECT_EQ(outCode, 72);
  EXPECT_EQ(text::utf16ToSjis(text), sjis("ｼｰﾄ"));
  EXPECT_EQ(util->QORGetTanniCharByLoc(72, nullptr, 16, text), com::E_POINTER);

  std::int16_t id3 = 171, parentId3 = 0;
  std::int32_t ncode = 9900, parentCode = 0;
  ASSERT_EQ(com->GetKensaOyaCodeCom(&id3, &ncode, &parentId3, &parentCode, &result16), S_OK);
  EXPECT_EQ(std::make_tuple(parentId3, parentCode, result16),
            std::make_tuple(std::int16_t{71}, 4600, std::int16_t{0}));
  ASSERT_EQ(util->GetKensaOyaCode(271, 12345, &parentId3, &parentCode, &result16), S_OK);
  EXPECT_EQ(std::make_tuple(parentId3, parentCode), std::make_tuple(std::int16_t{171}, 12200));

  ASSERT_EQ(util->DecodeTime(u"0x0D05", u"h:mm (am/pm)", text), S_OK);
  EXPECT_EQ(text, u"1:05 pm");
  ASSERT_EQ(com->DecodeCom(u"PERSON", u"PSEX", u"0x01", u"", text), S_OK);
  EXPECT_EQ(text::utf16ToSjis(text), sjis("女"));
  std::int32_t required = -1;
  ASSERT_EQ(util->IsDecodeRequired(u"DEAL", u"DVISIT", &required), S_OK);
  EXPECT_EQ(required, 1);
  ASSERT_EQ(util->GetBY_NAME(u"0x12000D", u"", text), S_OK);
  EXPECT_EQ(text::utf16ToSjis(text), sjis("インフルエンザ肺炎"));
  ASSERT_EQ(com->GetBY_NAMECom(u"0x120159", u"", text), S_OK);
  EXPECT_EQ(text::utf16ToSjis(text), sjis("急性気管支炎"));
}

// The lookup, through both classes: the clinic's table first, then the master.
TEST_F(CodingUtilsTest, DiseaseNamesThroughTheProvider) {
  Script com(kQorCom);
  Script util(kQorUtil);
  struct Case {
    const char* code;
    std::string expected;
  };
  const Case cases[] = {
      {"0x120159", sjis("急性気管支炎")},        // in both: the clinic's name
      {"0x12000D", sjis("インフルエンザ肺炎")},  // only in the master
      {"0x7F0FA1", sjis("花粉症")},              // only in the master
      {"0x1203E7", ""},                          // in neither
      {"0x000005", sjis(Environment::kKindZeroName)},  // kind 0, in the clinic's table
      {"0x000007", ""},                                // kind 0, in neither
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util.text("GetBY_NAME", {s(c.code), s("")}), c.expected) << c.code;
    EXPECT_EQ(Script::sjisOf(com.call(28, {s(c.code), s("ignored")})), c.expected) << c.code;
  }
}

// The same lookup inside this process, where its message boxes can be watched.
TEST_F(CodingUtilsTest, LookupMessagesOnlyForFailures) {
  {
    shell::MessageBoxCapture boxes;
    EXPECT_EQ(coding::diseaseName("0x120159"), sjis("急性気管支炎"));
    EXPECT_EQ(coding::diseaseName("0x12000D"), sjis("インフルエンザ肺炎"));
    EXPECT_EQ(coding::diseaseName("0x1203E7"), "");
    EXPECT_TRUE(boxes.calls().empty()) << boxes.textsUtf8().front();
  }
  {
    // Kind 0 is a kind like any other: found, or missing without a message.
    shell::MessageBoxCapture boxes;
    EXPECT_EQ(coding::diseaseName("0x000005"), sjis(Environment::kKindZeroName));
    EXPECT_EQ(coding::diseaseName("0x000007"), "");
    EXPECT_TRUE(boxes.calls().empty()) << boxes.textsUtf8().front();
  }
  // With the provider not registered the connection cannot open: one box without a title
  // that says why, and no name.
  ::setenv("QOR_REGISTRY", Environment::withoutProvider_.c_str(), 1);
  shell::MessageBoxCapture boxes;
  EXPECT_EQ(coding::diseaseName("0x120159"), "");
  ::setenv("QOR_REGISTRY", Environment::registry_.c_str(), 1);
  ASSERT_EQ(boxes.calls().size(), 1u);
  EXPECT_EQ(boxes.calls()[0].caption, "");
  EXPECT_EQ(boxes.calls()[0].text, "CO_E_CLASSSTRING");
}

// A failing first query still goes on to the master; a failing master query ends the lookup
// with the empty text. The failures come from working directories whose oledb.ini names an
// index that does not exist.
TEST_F(CodingUtilsTest, LookupFailuresOfEitherQuery) {
  struct Case {
    const char* name;
    const char* ini;
    const char* code;
    std::string expected;
    std::size_t boxes;
  };
  const char* brokenClinic = "[BYOUMEI]\r\nNdx1=NOSUCH.NDX\r\n[BY_MASTE]\r\nNdx1=BMID.NDX\r\n";
  const char* brokenMaster = "[BYOUMEI]\r\nNdx1=BYID.NDX\r\n[BY_MASTE]\r\nNdx1=NOSUCH.NDX\r\n";
  const char* brokenBoth = "[BYOUMEI]\r\nNdx1=NOSUCH.NDX\r\n[BY_MASTE]\r\nNdx1=NOSUCH.NDX\r\n";
  const Case cases[] = {
      {"clinic", brokenClinic, "0x120159", sjis("急性気管支炎（マスター）"), 1},
      {"master", brokenMaster, "0x120159", sjis("急性気管支炎"), 0},  // never asked
      {"master-asked", brokenMaster, "0x12000D", "", 1},
      {"both", brokenBoth, "0x120159", "", 2},
  };
  const fs::path home = fs::current_path();
  for (const Case& c : cases) {
    const fs::path dir = Environment::work_->path() / c.name;
    fs::create_directories(dir);
    std::ofstream(dir / "oledb.ini") << c.ini;
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    shell::MessageBoxCapture boxes;
    EXPECT_EQ(coding::diseaseName(c.code), c.expected) << c.name;
    EXPECT_EQ(boxes.calls().size(), c.boxes) << c.name;
    for (const shell::MessageBoxCall& box : boxes.calls()) {
      EXPECT_EQ(box.caption, "") << c.name;
      EXPECT_FALSE(box.text.empty()) << c.name;
    }
  }
  ASSERT_EQ(::chdir(home.c_str()), 0);
}

// The statements carry only the two numbers of the code.
TEST(LookupStatementTest, OnlyTheNumbersOfTheCodeAreFormatted) {
  EXPECT_EQ(coding::clinicQuery(0x12, 345),
            "select by_name from byoumei__dbf where by_id=0x12 and by_ncode=345");
  EXPECT_EQ(coding::masterQuery(0x12, 13),
            "select by_name from by_maste__dbf where by_id=0x12 and by_ncode=13");
  EXPECT_EQ(coding::clinicQuery(0, 7),
            "select by_name from byoumei__dbf where by_id=0x00 and by_ncode=7");
  EXPECT_EQ(coding::masterQuery(0x05, 0),
            "select by_name from by_maste__dbf where by_id=0x05 and by_ncode=0");
  EXPECT_EQ(coding::masterQuery(0xAB, 65535),
            "select by_name from by_maste__dbf where by_id=0xab and by_ncode=65535");
}

// A script host process: the lookup by ProgID with the provider missing shows its message
// (the default sink writes it to standard error) and answers the empty text.
TEST_F(CodingUtilsTest, ScriptClientWithoutTheProvider) {
  ::setenv("QOR_REGISTRY", Environment::withoutProvider_.c_str(), 1);
  const auto r = runProgram("autocall", {"QorUtilCom.QorUtil", "GetBY_NAME(\"0x120159\", \"\")",
                                         "DecodeDate(\"0x680407\", \"\")"});
  ::setenv("QOR_REGISTRY", Environment::registry_.c_str(), 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"\"\n\"2004/04/07\"\n");
  EXPECT_EQ(r.err.rfind(": ", 0), 0u) << r.err;  // no title before the description
  EXPECT_NE(r.err.find("CO_E_CLASSSTRING"), std::string::npos) << r.err;

  const auto found =
      runProgram("autocall", {"QorUtilCom.QorCom", "GetBY_NAMECom(\"0x120159\", \"\")"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "\"急性気管支炎\"\n");
  EXPECT_EQ(found.err, "");
}

}  // namespace
}  // namespace qor
