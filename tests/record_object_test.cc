// The record object end to end: the library registered with `regsvr` into a private
// registry, objects created by ProgID and driven only by member names through IDispatch,
// against a real table server holding the clinic tables that `clinic-fixture` writes and the
// visits each test writes for itself through the link.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/conversation.h"
#include "link/group_write.h"
#include "link/table_ops.h"
#include "platform/automation/dispatch.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "record_object/deal_dbf.h"
#include "tests/support/dispatch_object.h"
#include "tests/support/server_fixture.h"
#include "tools/clinic_fixture/clinic_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using com::DISPID;
using com::Variant;
using record::COneShoho;
using record::COneVisit;
using record::CDealElement;
using record::Packet;
using record::PrescriptionFields;
using record::TagRecord;
using record::VisitKey;
using testing::runProgram;

constexpr const char* kProgId = "QorDealObjectDll.Document";
constexpr std::size_t kFixtureVisits = 40;
constexpr std::size_t kFixturePatients = kFixtureVisits / 5;

std::string sjis(const char* utf8) { return text::utf8ToSjis(utf8); }

// A private registry with the library and a working directory for the link's log.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    work_ = testing::privateWorkspace("qor-record-object");
    const auto r = runProgram("regsvr", {"-s", (testing::binDir() / "libvistore.so").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::chdir(work_->path().c_str()), 0);
  }
  void TearDown() override {
    if (::chdir("/") != 0) std::perror("chdir");
    work_.reset();
  }
  static inline std::unique_ptr<testing::TempDir> work_;
};

const bool kEnvironment = [] {
  ::testing::AddGlobalTestEnvironment(new Environment);
  return true;
}();

Variant s(const char* utf8) { return Variant(text::utf8ToUtf16(utf8)); }
Variant s(const std::string& utf8) { return Variant(text::utf8ToUtf16(utf8)); }
Variant i2(int v) { return Variant::i2(static_cast<std::int16_t>(v)); }
Variant i4(long v) { return Variant(static_cast<std::int32_t>(v)); }

// One record object reached only through IDispatch, by member names.
class DealObject : public testing::DispatchObject {
 public:
  explicit DealObject(const char* progId = kProgId) : DispatchObject(progId) {}

  long n(const char* name, std::vector<Variant> args = {}) {
    return heldLong(call(name, std::move(args)));
  }
  double real(const char* name) { return call(name).real(); }
  std::string text(const char* name, std::vector<Variant> args = {}) {
    const Variant v = call(name, std::move(args));
    return v.type() == com::VT_BSTR ? text::utf16ToUtf8(v.string()) : "<not text>";
  }

  // dbfName, CreateRowset and a read.
  long open(const std::string& request, int kind = 1, const char* index = "DNUM.NDX") {
    put("dbfName", i2(kind));
    EXPECT_EQ(n("CreateRowset", {s(index)}), 0);
    return n("ReadFromDB", {s(request)});
  }

  // The ids met from MoveTop on, one per element the cursor stops on.
  std::vector<long> walkIds() {
    std::vector<long> ids;
    call("MoveTop");
    if (n("id") == 0) return ids;
    do {
      ids.push_back(n("id"));
    } while (n("MoveNext") == 1);
    return ids;
  }
};

// ---- visits written by the tests -----------------------------------------------------------

Packet packetOf(std::initializer_list<int> bytes) {
  Packet p{};
  std::size_t i = 0;
  for (int b : bytes) p[i++] = static_cast<std::uint8_t>(b);
  return p;
}

Packet medicine(int code, float volume, int days, int number, int seq = 1) {
  Packet p = packetOf({33, code >> 8, code & 0xFF, 0, 0, 0, 0, 3, days, 0, 4, number, seq});
  record::setElementVolume(p, volume);
  return p;
}

CDealElement elementOf(const Packet& p) {
  CDealElement e;
  e.setPacket(p);
  e.dayTotal = p[8] & 0x7F;
  return e;
}

COneShoho groupOf(std::uint8_t number, PrescriptionFields fields, const std::vector<Packet>& packets) {
  COneShoho g;
  g.number = number;
  fields.prescriptionNo = number;
  for (const auto& h : record::buildHeaders(fields, number)) g.elements.push_back(elementOf(h));
  for (const auto& p : packets) {
    CDealElement e = elementOf(p);
    e.prescription = fields;
    g.elements.push_back(e);
  }
  return g;
}

std::uint32_t visitCode(int year, int month, int day, int times = 1) {
  std::uint32_t code = 0;
  EXPECT_EQ(record::encodeVisitCode({year, month, day, times}, &code), 0);
  return code;
}

std::string key(std::uint32_t patient, std::uint32_t visit) {
  return record::keyString(VisitKey{patient, visit});
}

// A tag element of `kind` (120 or 197) for tag `serial` of owner (patient, visit).
Packet tagElement(int kind, int serial, int number, std::uint32_t patient, std::uint32_t visit) {
  Packet p = packetOf({kind, serial >> 8, serial & 0xFF, number});
  record::encodeTagOwner(record::TagOwner{1, 1, 7, patient, visit}, &p);
  return p;
}

PrescriptionFields withInput() {
  PrescriptionFields f;
  f.department = 2;
  f.doctor = 7;
  f.order = true;
  f.inputPerson = 11;
  f.terminal = 3;
  f.inputYearMonth = 470;
  f.inputDayHourMinute = 900;
  return f;
}

class RecordObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::ServerProcess>();
    const auto r = runProgram("clinic-fixture", {"--data", server_->dataDir().string(), "--visits",
                                                 std::to_string(kFixtureVisits), "--seed", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override { server_.reset(); }

  // Writes visits into the table of `kind` through this test's own link.
  void writeVisits(int kind, std::vector<COneVisit> visits) {
    ASSERT_TRUE(link::openLink(link::kProviderClassName));
    record::CDealDBF table;
    ASSERT_EQ(table.open(link::providerWindow(), kind), link::kLinkOk);
    for (auto& v : visits) EXPECT_EQ(table.writeVisit(link::providerWindow(), &v), 0);
    table.close(link::providerWindow());
    link::closeLink();
  }

  // Every record of DEAL.DBF, deleted ones included.
  std::uint32_t dealRecordCount() {
    EXPECT_TRUE(link::openLink(link::kProviderClassName));
    link::TableHandle h;
    std::vector<std::uint16_t> numbers;
    EXPECT_EQ(link::openTable(link::providerWindow(), "DEAL.DBF", {"DNUM.NDX"}, &h, &numbers), 0);
    std::uint32_t count = 0;
    EXPECT_EQ(link::countRecords(link::providerWindow(), h, &count), 0);
    link::closeTable(link::providerWindow(), &h);
    link::closeLink();
    return count;
  }

  void expectIndexesConsistent() {
    const auto r = runProgram("tabur-admin", {"--data", server_->dataDir().string(), "check",
                                              "DEAL.DBF", "--index", "DNUM.NDX"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  std::unique_ptr<testing::ServerProcess> server_;
};

// ---- the interface --------------------------------------------------------------------------

TEST_F(RecordObjectTest, MembersHaveTheirPositionsAndDefaults) {
  DealObject o("QorDealObjectDLL.Document");  // ProgIDs without regard to case
  ASSERT_TRUE(o);
  struct Case {
    const char* name;
    DISPID id;
  };
  const Case cases[] = {
      {"didnum", 1},          {"vol", 3},           {"format", 10},        {"tagData", 18},
      {"tagShozokuKeyValue", 25}, {"dbfName", 29},  {"ndxName", 30},       {"expandDO", 33},
      {"shohouNo", 38},       {"id", 47},           {"dealPacket", 56},    {"ncode", 60},
      {"Flush", 69},          {"SelectOrg", 75},    {"ReadFromDB", 79},    {"GetData", 81},
      {"IsDoPAcketType1", 84}, {"AppendBlank", 93}, {"CreateRowset", 99},  {"MoveNext", 100},
      {"MoveTop", 102},       {"ReadFromDB3", 108}, {"DeleteVisitByAPI", 115}, {"StoreToDB", 120},
      {"byoukiHandle", 121},  {"nomiString", 122},  {"GetDCONTInfoEx", 125}, {"GetVolTanniHosei", 129},
      {"GetTagData_shozoku_key_FromPool", 136}, {"day2", 137}, {"DealCacheSize", 140},
      {"kdata_val", 146},     {"id3", 149},         {"MkmeisaiByte", 150},
      // clients spell names as they like
      {"movenext", 100},      {"nomistring", 122},  {"GetdvisitTimes", 97}, {"Day2", 137},
      {"kamoKuId", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(o.id(c.name), c.id) << c.name;

  EXPECT_EQ(o.n("dbfName"), 1);
  EXPECT_EQ(o.text("ndxName"), "");
  EXPECT_EQ(o.n("expandDO"), 0);
  EXPECT_EQ(o.n("DoLookupMode"), 0);
  EXPECT_EQ(o.n("TagMasterCacheMode"), 0);
  EXPECT_EQ(o.n("DealCacheSize"), 0);
  EXPECT_EQ(o.n("recnum"), 0);
  // Values other than 0 and 1 store 0.
  o.put("DoLookupMode", i2(5));
  EXPECT_EQ(o.n("DoLookupMode"), 0);
  o.put("TagMasterCacheMode", i2(1));
  EXPECT_EQ(o.n("TagMasterCacheMode"), 1);

  // Without a current element every property reads 0 or empty and puts change nothing.
  shell::MessageBoxCapture boxes;
  EXPECT_EQ(o.n("id"), 0);
  EXPECT_EQ(o.real("vol"), 0.0);
  EXPECT_EQ(o.text("tagString"), "");
  EXPECT_TRUE(o.call("dealPacket").isEmpty());
  o.put("vol", Variant(2.5));
  o.put("didnum", i4(5));
  EXPECT_EQ(o.n("MoveNext"), 0);
  EXPECT_EQ(o.n("didnum"), 0);
  EXPECT_TRUE(boxes.calls().empty());
}

TEST_F(RecordObjectTest, FixtureVisitsReadAndWalked) {
  DealObject o;
  const VisitKey first = fixture::visitKeyOf(0, kFixturePatients);
  const std::string range = record::rangeString({first.patient, 0}, {first.patient, 0xFFFFFF});
  EXPECT_EQ(o.open(range), 5);
  EXPECT_EQ(o.text("GetDescription"), "No Error");
  EXPECT_EQ(o.n("dvisitLength"), 3);
  EXPECT_EQ(o.n("didnumLength"), 4);
  EXPECT_EQ(o.n("dcontsNum"), 6);

  // The cursor starts on the first element that is no header; MoveNext stops on the headers
  // of the following groups and visits.
  o.call("MoveTop");
  EXPECT_EQ(o.n("IsOne99Packet"), 0);
  long headers = 0, elements = 0, visitsSeen = 1, lastVisit = 0;
  do {
    ++elements;
    EXPECT_EQ(o.n("didnum"), static_cast<long>(first.patient));
    if (o.n("IsOne99Packet") == 1) {
      ++headers;
      EXPECT_EQ(o.n("vxKind"), 3);
      EXPECT_NE(o.n("format"), 0);
    } else {
      EXPECT_EQ(o.n("format"), 0);
    }
    if (o.n("iVisit") != lastVisit) {
      ++visitsSeen;
      lastVisit = o.n("iVisit");
      EXPECT_EQ(o.n("IsOne99Packet"), 1) << "a new visit starts with its headers";
      EXPECT_EQ(o.n("iShoho"), 0);
      EXPECT_EQ(o.n("iVX"), 0);
    }
  } while (o.n("MoveNext") == 1);
  EXPECT_EQ(visitsSeen, 5);
  EXPECT_GT(headers, 5);
  EXPECT_GT(elements, headers);
  // At the end the cursor stays; MovePrev walks back past where MoveTop put it, over the
  // first visit's leading headers, which MoveTop skipped.
  EXPECT_EQ(o.n("MoveNext"), 0);
  long moves = 0;
  while (o.n("MovePrev") == 1) ++moves;
  EXPECT_GE(moves, elements);
  EXPECT_EQ(o.n("iVisit"), 0);
  EXPECT_EQ(o.n("iShoho"), 0);
  EXPECT_EQ(o.n("iVX"), 0);
  EXPECT_EQ(o.n("IsOne99Packet"), 1);

  // NextClt... skip headers: every stop is on an element.
  o.call("MoveTop");
  EXPECT_EQ(o.n("NextCltVisit"), 1);
  EXPECT_EQ(o.n("IsOne99Packet"), 0);
  EXPECT_EQ(o.n("PrevCltVisit"), 0);
  EXPECT_EQ(o.n("PrevCltVisit"), -1);
  EXPECT_EQ(o.n("PrevCltVX"), -1);  // only headers before the first element
  o.call("ReleaseRowset");
  EXPECT_EQ(o.n("id"), 0);
}

TEST_F(RecordObjectTest, KeyListsUpToAHundredKeys) {
  DealObject o;
  std::string list;
  for (std::size_t i = 0; i < 100; ++i) {
    if (!list.empty()) list += ",";
    // The fixture's visits, then keys of nobody.
    list += i < kFixtureVisits ? record::keyString(fixture::visitKeyOf(i, kFixturePatients))
                               : key(50000 + static_cast<std::uint32_t>(i), 100);
  }
  EXPECT_EQ(o.open(list), static_cast<long>(kFixtureVisits));
  EXPECT_EQ(o.n("ReadFromDB", {s(list + "," + key(60000, 1))}), -1);
  EXPECT_EQ(o.text("GetDescription"), "KeyValue が長すぎます");

  // A visit limit (recnum, or ReadFromDB2's argument) and the numeric forms.
  o.put("recnum", i2(3));
  EXPECT_EQ(o.n("ReadFromDB", {s(list)}), 3);
  EXPECT_EQ(o.n("ReadFromDB2", {s(list), i2(7)}), 7);
  const VisitKey k = fixture::visitKeyOf(1, kFixturePatients);
  EXPECT_EQ(o.n("ReadFromDB4", {i4(k.patient), i4(k.patient), i4(0), i4(0xFFFFFF)}), 5);
  EXPECT_EQ(o.n("SelectOrg", {i4(k.patient), i4(k.patient + 1), i4(0), i4(0xFFFFFF), i2(0), i2(0)}), 10);
  const record::VisitDate d = record::decodeVisitCode(k.visit);
  EXPECT_EQ(o.n("ReadFromDB3", {i4(k.patient), i2(d.year), i2(d.month), i2(d.day), i2(d.times),
                                i4(k.patient), i2(d.year), i2(d.month), i2(d.day), i2(d.times)}),
            1);
  o.call("MoveTop");
  EXPECT_EQ(o.n("GetDvisitYear"), d.year);
  EXPECT_EQ(o.n("GetDvisitMonth"), d.month);
  EXPECT_EQ(o.n("GetDvisitDay"), d.day);
  EXPECT_EQ(o.n("GetDvisitTimes"), d.times);
}

TEST_F(RecordObjectTest, RowsetRulesAndRefusals) {
  shell::MessageBoxCapture boxes;
  DealObject o;
  // AppendBlank before CreateRowset.
  EXPECT_EQ(o.n("AppendBlank"), 0);
  ASSERT_EQ(boxes.calls().size(), 1u);
  EXPECT_EQ(boxes.textsUtf8()[0], "CreateRowset()が呼ばれていない");
  EXPECT_EQ(text::sjisToUtf8(boxes.calls()[0].caption), "QorDealObject::AppendBlank");

  o.put("dbfName", i2(1));
  EXPECT_EQ(o.n("CreateRowset", {s("DNUM.NDX")}), 0);
  EXPECT_EQ(o.n("CreateRowset", {s("DNUM.NDX")}), 0);  // replaces the rowset
  EXPECT_EQ(o.text("GetDescription"), "No Error");
  EXPECT_EQ(o.n("GetNumber"), 0);
  EXPECT_EQ(o.text("ndxName"), "DNUM.NDX");
  o.put("dbfName", i2(2));
  o.put("ndxName", s("SNUM.NDX"));
  EXPECT_EQ(o.n("dbfName"), 1);
  EXPECT_EQ(o.text("ndxName"), "DNUM.NDX");
  const auto texts = boxes.textsUtf8();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "DealObjectが既にCreateRowsetしたため、DBF名を変えることはできない");
  EXPECT_EQ(texts[2], "DealObjectが既にCreateRowsetしたため、Ndx名を変えることはできない");

  // GetData with a non-zero second argument.
  EXPECT_TRUE(o.call("GetData", {i4(0), i4(1)}).isEmpty());
  EXPECT_EQ(boxes.textsUtf8().back(), "Accessorの機能はまだ実装されていません");

  // The three keys of an element cannot change while reading.
  const VisitKey k = fixture::visitKeyOf(0, kFixturePatients);
  ASSERT_EQ(o.n("ReadFromDB", {s(key(k.patient, k.visit))}), 1);
  o.call("MoveTop");
  const long shohou = o.n("shohouNo");
  o.put("didnum", i4(1));
  o.put("dvisit", i4(1));
  o.put("shohouNo", i2(9));
  EXPECT_EQ(o.n("didnum"), static_cast<long>(k.patient));
  EXPECT_EQ(o.n("dvisit"), static_cast<long>(k.visit));
  EXPECT_EQ(o.n("shohouNo"), shohou);
  const auto after = boxes.textsUtf8();
  EXPECT_EQ(std::vector<std::string>(after.end() - 3, after.end()),
            (std::vector<std::string>{"患者番号を変更することができない",
                                      "来院番号を変更することができない",
                                      "処方番号を変更することができない"}));

  // Puts to read-only properties are accepted and change nothing.
  for (const char* name : {"format", "isParent", "tagDataLen", "tagKeyLen", "tagShozokuKeyValue", "dx",
                           "iVisit", "iShoho", "iVX", "nMaxTag", "didnumLength", "dvisitLength",
                           "dcontsNum", "dhoken", "vxKind", "byoukiHandleCount", "mk_flag"}) {
    const long before = o.n(name);
    o.put(name, i2(77));
    EXPECT_EQ(o.n(name), before) << name;
  }
  o.put("tagData", s("x"));
  o.put("kdata_tag", s("x"));

  // An object's table names stay in the data directory.
  const std::size_t shown = boxes.calls().size();
  EXPECT_LT(o.n("StoreToDB", {s("../ESCAPE"), s("")}), 0);
  ASSERT_EQ(boxes.calls().size(), shown + 1);
  EXPECT_EQ(boxes.textsUtf8().back(), "新しいCDealDBFを生成できません。");
  EXPECT_FALSE(fs::exists(server_->dataDir().parent_path() / "ESCAPE.DBF"));

  // A name longer than the link carries is refused before anything is made: no table named
  // after its first characters is left behind, by a store or a dump.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(server_->dataDir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> files = listing();
  const std::string longName(300, 'L');
  for (const char* member : {"StoreToDB", "DumpTheVisit"}) {
    const std::size_t before = boxes.calls().size();
    std::vector<Variant> args = {s(longName)};
    if (std::string(member) == "StoreToDB") args.push_back(s(""));
    EXPECT_EQ(o.n(member, std::move(args)), -1) << member;
    ASSERT_EQ(boxes.calls().size(), before + 1) << member;
    EXPECT_EQ(boxes.textsUtf8().back(), "新しいCDealDBFを生成できません。") << member;
    EXPECT_EQ(listing(), files) << member;
  }
}

// ---- DO expansion and the cursor ------------------------------------------------------------

class DoVisits : public RecordObjectTest {
 protected:
  static constexpr std::uint32_t kPatient = 777;
  void SetUp() override {
    RecordObjectTest::SetUp();
    source_ = visitCode(2024, 3, 1);
    visit_ = visitCode(2024, 4, 1);
    PrescriptionFields f;
    f.department = 5;
    COneVisit a;
    a.patient = kPatient;
    a.visit = source_;
    a.groups.push_back(groupOf(1, f, {medicine(501, 1.5f, 7, 1), medicine(502, 2.0f, 7, 1)}));
    a.groups.push_back(groupOf(2, f, {medicine(503, 3.0f, 7, 2)}));
    COneVisit b;
    b.patient = kPatient;
    b.visit = visit_;
    record::DoPacket d;
    d.code = 2;
    d.formerVisit = source_;
    d.formerDepartment = 5;
    d.formerPrescription = 1;
    d.days = 0;
    d.department = 9;
    d.prescription = 1;
    record::DoPacket never = d;
    never.code = 1;  // never expanded
    b.groups.push_back(groupOf(1, f, {medicine(601, 1.0f, 3, 1), record::encodeDo(d),
                                      record::encodeDo(never)}));
    writeVisits(1, {a, b});
  }
  std::uint32_t source_ = 0;
  std::uint32_t visit_ = 0;
};

TEST_F(DoVisits, TheCursorStopsAsTheDoModeSays) {
  DealObject o;
  ASSERT_EQ(o.open(key(kPatient, visit_)), 1);
  struct Case {
    int mode;
    std::vector<long> codes;  // ncode of every stop from MoveTop
  };
  const Case cases[] = {
      {0, {601, 2, 1}},             // the DO packets themselves
      {1, {601, 501, 502, 1}},      // the copies; the DO packet without copies stays
      {2, {601, 2, 501, 502, 1}},   // both
  };
  for (const auto& c : cases) {
    o.put("expandDO", i2(c.mode));
    std::vector<long> codes;
    do {
      codes.push_back(o.n("ncode"));
    } while (o.n("MoveNext") == 1);
    EXPECT_EQ(codes, c.codes) << "mode " << c.mode;
    // MovePrev walks back over the same stops.
    std::vector<long> back;
    do {
      back.push_back(o.n("ncode"));
    } while (o.n("MovePrev") == 1 && o.n("IsOne99Packet") == 0);
    EXPECT_EQ(std::vector<long>(back.rbegin(), back.rend()), c.codes) << "mode " << c.mode;
  }

  // The copies: the DO packet's prescription number, department and days (1 for 0).
  o.put("expandDO", i2(2));
  ASSERT_EQ(o.n("NextCltVX"), 2);  // 601 at 1, the DO packet at 2
  EXPECT_EQ(o.n("IsDO"), 1);
  EXPECT_EQ(o.n("IsDoPAcketType1"), 0);
  EXPECT_EQ(o.n("formerCvisit"), static_cast<long>(source_));
  EXPECT_EQ(o.n("formerShono"), 1);
  EXPECT_EQ(o.n("IsTenkaiMoto"), 0);
  o.call("NextCltVX");
  EXPECT_EQ(o.n("IsTenkaiMoto"), 1);
  EXPECT_EQ(o.n("kamokuID"), 9);
  EXPECT_EQ(o.n("day"), 1);
  EXPECT_EQ(o.n("shohouNo"), 1);
  EXPECT_EQ(o.n("dvisit"), static_cast<long>(visit_));
  EXPECT_FLOAT_EQ(static_cast<float>(o.real("vol")), 1.5f);
  o.call("NextCltVX");
  o.call("NextCltVX");
  EXPECT_EQ(o.n("IsDoPAcketType1"), 1);
  EXPECT_EQ(o.n("NextCltVX"), 0);  // the end of the group: the cursor stays
  EXPECT_EQ(o.n("IsDoPAcketType1"), 1);

  // The export rows: the DO packet as it is, replaced by its source rows, or both.
  struct Export {
    int doType;
    std::vector<int> codes;
  };
  for (const auto& e : {Export{0, {601, 2, 1}}, Export{1, {601, 501, 502, 1}},
                        Export{2, {601, 2, 501, 502, 1}}}) {
    Variant count(static_cast<std::int32_t>(0));
    EXPECT_EQ(o.n("GetNextDcontRows", {i4(0), i4(0), Variant::byRef(&count), i2(2), i2(e.doType)}),
              static_cast<long>(e.codes.size()));
    EXPECT_EQ(count.integer(), static_cast<long>(e.codes.size()));
    const auto bytes = o.call("GetDcontData").bytes();
    ASSERT_EQ(bytes.size(), 30 * e.codes.size());
    std::vector<int> codes;
    for (std::size_t r = 0; r < e.codes.size(); ++r) {
      const std::uint8_t* row = &bytes[30 * r];
      codes.push_back(row[1] * 256 + row[2]);
      EXPECT_EQ(record::getBE(row + 15, 4), kPatient);
      EXPECT_EQ(record::getBE(row + 19, 4), visit_);
    }
    EXPECT_EQ(codes, e.codes) << "DO type " << e.doType;
  }
  // The DO mode in force is kept over the export.
  EXPECT_EQ(o.n("expandDO"), 2);
}

TEST_F(DoVisits, TheRecordCacheServesRepeatedReadsAndDoSources) {
  DealObject o;
  o.put("DealCacheSize", i2(4));
  ASSERT_EQ(o.open(key(kPatient, visit_)), 1);
  o.put("expandDO", i2(1));
  EXPECT_EQ(o.walkIds().size(), 4u);
  // A repeated read adopts the cached rowset, with its unstored change.
  o.call("MoveTop");
  o.put("vol", Variant(9.0));
  EXPECT_EQ(o.n("ReadFromDB", {s(key(kPatient, visit_))}), 1);
  o.call("MoveTop");
  EXPECT_EQ(o.real("vol"), 9.0);
  // With DoLookupMode 1 a cached DO source is taken from the rowset when it holds it.
  o.put("DoLookupMode", i2(1));
  EXPECT_EQ(o.n("ReadFromDB", {s(key(kPatient, source_) + "," + key(kPatient, visit_))}), 2);
  o.put("expandDO", i2(2));
  // 501, 502, the second group's header, 503; the visit's header, 601, the DO packet, its
  // two copies, the DO packet of code 1.
  EXPECT_EQ(o.walkIds().size(), 10u);
  // A new cache size discards the entries: the read comes from the table again.
  o.put("DealCacheSize", i2(0));
  EXPECT_EQ(o.n("DealCacheSize"), 0);
  EXPECT_EQ(o.n("ReadFromDB", {s(key(kPatient, visit_))}), 1);
  o.call("MoveTop");
  EXPECT_EQ(o.real("vol"), 1.0);
}

// ---- tags -----------------------------------------------------------------------------------

TEST_F(RecordObjectTest, TagTextsWithTheirPrefixesRoundTrip) {
  constexpr std::uint32_t kPatient = 901;
  const std::uint32_t v = visitCode(2024, 5, 2);
  COneVisit visit;
  visit.patient = kPatient;
  visit.visit = v;
  TagRecord comment;
  comment.dataType = 1;
  comment.tagNo = 196;
  comment.ownerKind = 1;
  comment.refCount = 1;
  comment.key = TagRecord::keyBytes(visit.pool.nextKey());
  comment.text = sjis("abc");
  visit.pool.append(comment);
  TagRecord wide = comment;  // a 5-byte key
  wide.tagNo = 197;
  wide.key = std::string("\xE9\x03\0\0\0", 5);
  wide.text = sjis("指示");
  visit.pool.append(wide);
  visit.groups.push_back(groupOf(1, {}, {medicine(700, 1.0f, 1, 1), tagElement(197, 1000, 1, kPatient, v),
                                         tagElement(120, 1001, 1, kPatient, v),
                                         tagElement(197, 1004, 1, 3, 0xFFFFFF)}));
  writeVisits(1, {visit});

  DealObject o;
  ASSERT_EQ(o.open(key(kPatient, v)), 1);
  o.call("MoveTop");
  ASSERT_EQ(o.n("NextCltVX"), 2);
  EXPECT_EQ(o.n("vxKind"), 5);
  EXPECT_EQ(o.text("tagString"), "コ)abc");
  EXPECT_EQ(o.n("IsCommentBun"), 1);
  EXPECT_EQ(o.n("tagKeyLen"), 2);
  EXPECT_EQ(o.n("tagShozokuKeyValue"), 1000);
  EXPECT_EQ(o.text("tagRefKey"), key(kPatient, v));
  EXPECT_EQ(o.n("tagRefPidnum"), static_cast<long>(kPatient));
  EXPECT_EQ(o.n("isTagMaster"), 0);
  EXPECT_EQ(o.n("nMaxTag"), 2);
  EXPECT_EQ(o.n("IsTagHontaiAry"), -1);  // TRUE
  o.call("NextCltVX");
  EXPECT_EQ(o.n("isParent"), 1);
  EXPECT_EQ(o.n("IsSidouBun"), 1);
  EXPECT_EQ(o.text("tagString"), "指)指示");
  EXPECT_EQ(o.n("tagKeyLen"), 5);
  EXPECT_EQ(o.n("tagShozokuKeyValue"), -1);
  o.call("NextCltVX");
  EXPECT_EQ(o.n("isTagMaster"), 1);
  EXPECT_FALSE(o.text("tagString").empty()) << "a text of the TagMaster's pool";

  // The tag-addressed members of the visit's pool.
  EXPECT_EQ(o.text("tagData"), "abc");
  EXPECT_EQ(o.n("GetTagHeaderDataLen"), 15 + 2 + 3 + 1);
  EXPECT_EQ(o.n("NextTag"), 1);
  EXPECT_EQ(o.text("tagData"), "指示");
  EXPECT_EQ(o.n("NextTag"), 0);
  EXPECT_EQ(o.n("PrevTag"), 0);
  EXPECT_EQ(o.n("PrevTag"), -1);
  EXPECT_EQ(o.call("tagDCONT", {i2(0)}).bytes().size(), 23u);

  // A new text with its prefix is stored without it and read back with it.
  o.call("MoveTop");
  o.call("NextCltVX");
  o.put("tagString", s("コ)xyz"));
  ASSERT_EQ(o.n("StoreToDB", {s(""), s("")}), 0);
  ASSERT_EQ(o.n("ReadFromDB", {s(key(kPatient, v))}), 1);
  o.call("MoveTop");
  o.call("NextCltVX");
  EXPECT_EQ(o.text("tagString"), "コ)xyz");
  EXPECT_EQ(o.text("tagData"), "xyz");
  // Pool enumeration: the TagMaster's records, then the visit's.
  const long count = o.n("GetTagCountFromPool");
  std::vector<std::string> pool;
  for (long i = 0; i < count; ++i) pool.push_back(o.text("GetTagStrFromPool", {i2(static_cast<int>(i))}));
  ASSERT_GE(pool.size(), 3u);
  EXPECT_EQ(pool[pool.size() - 2], "xyz");
  EXPECT_EQ(pool.back(), "指示");
  EXPECT_EQ(o.n("GetTagData_tagno_FromPool", {i2(static_cast<int>(count - 2))}), 196);
  EXPECT_EQ(o.n("GetTagData_key_len_FromPool", {i2(static_cast<int>(count - 1))}), 5);
  EXPECT_EQ(o.call("GetTagData_shozoku_key_FromPool", {i2(static_cast<int>(count - 2))}).bytes(),
            (std::vector<std::uint8_t>{0xE8, 0x03, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(o.text("GetTagStrFromPool", {i2(static_cast<int>(count))}), "");

  // An owner key text that cannot be read changes nothing.
  shell::MessageBoxCapture boxes;
  o.put("tagRefKey", s("00000385"));
  o.put("tagRefKeyLen", i2(6));
  o.put("tagRefKey", s("0x00000385000001"));
  const auto texts = boxes.textsUtf8();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Keyは16進の文字列ではない\n設定しない");
  EXPECT_EQ(texts[1], "keylenを正しく設定して下さい");
  o.put("tagRefKeyLen", i2(7));
  EXPECT_EQ(o.text("tagRefKey"), key(kPatient, v));
  expectIndexesConsistent();
}

// ---- changes and their history --------------------------------------------------------------

class ChangedVisit : public RecordObjectTest {
 protected:
  static constexpr std::uint32_t kPatient = 950;
  void SetUp() override {
    RecordObjectTest::SetUp();
    visit_ = visitCode(2024, 6, 3);
    COneVisit v;
    v.patient = kPatient;
    v.visit = visit_;
    v.groups.push_back(groupOf(1, withInput(), {medicine(801, 1.5f, 7, 1), medicine(802, 2.0f, 14, 1)}));
    v.groups.push_back(groupOf(2, withInput(), {medicine(803, 4.0f, 5, 2), medicine(804, 1.0f, 5, 2)}));
    writeVisits(1, {v});
  }

  // Every group of the visit as (number, change flag, source, doctor, codes and volumes).
  struct Group {
    long number, flag, source, doctor;
    std::vector<std::pair<long, float>> elements;
    bool operator==(const Group&) const = default;
  };
  std::vector<Group> groups(DealObject& o) {
    EXPECT_EQ(o.n("ReadFromDB", {s(key(kPatient, visit_))}), 1);
    std::vector<Group> out;
    o.call("MoveTop");
    do {
      if (o.n("IsOne99Packet") == 1) continue;
      if (out.empty() || out.back().number != o.n("shohouNo")) {
        out.push_back({o.n("shohouNo"), o.n("changeFlag"), o.n("motoShohou"), o.n("ishiNo"), {}});
      }
      out.back().elements.emplace_back(o.n("ncode"), static_cast<float>(o.real("vol")));
    } while (o.n("MoveNext") == 1);
    return out;
  }

  std::uint32_t visit_ = 0;
};

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two objects read the same visit and change it: the first store wins, the second is refused
// with words and writes nothing, and after reading again the second change goes on top.
TEST_F(ChangedVisit, AStoreOverAnotherClientsChangeIsRefusedUntilReadAgain) {
  DealObject first, second;
  ASSERT_EQ(first.open(key(kPatient, visit_)), 1);
  ASSERT_EQ(second.open(key(kPatient, visit_)), 1);
  first.call("MoveTop");
  first.put("vol", Variant(2.5));
  second.call("MoveTop");
  second.put("vol", Variant(9.0));
  ASSERT_EQ(first.n("StoreToDB", {s(""), s("")}), 0);

  const std::uint32_t records = dealRecordCount();
  const std::string table = fileBytes(server_->dataDir() / "DEAL.DBF");
  EXPECT_EQ(second.n("StoreToDB", {s(""), s("")}), -1);
  EXPECT_EQ(second.n("GetNumber"), static_cast<long>(link::kGroupChanged));
  const std::string words = second.text("GetDescription");
  EXPECT_NE(words.find("他のクライアントが変更しました"), std::string::npos) << words;
  EXPECT_NE(words.find("読み直して"), std::string::npos) << words;
  EXPECT_NE(words.find(key(kPatient, visit_)), std::string::npos) << words;
  EXPECT_EQ(dealRecordCount(), records) << "nothing of the refused visit is written";
  EXPECT_TRUE(fileBytes(server_->dataDir() / "DEAL.DBF") == table) << "the table file changed";

  DealObject reader;
  const std::vector<Group> firstWins = {
      {1, 1, 1, 7, {{801, 1.5f}, {802, 2.0f}}},
      {2, 0, 0, 7, {{803, 4.0f}, {804, 1.0f}}},
      {3, 2, 1, 7, {{801, 2.5f}, {802, 2.0f}}},
  };
  EXPECT_EQ(groups(reader), firstWins);

  // Read again, the second client's change is stored over the first's.
  ASSERT_EQ(second.n("ReadFromDB", {s(key(kPatient, visit_))}), 1);
  second.call("MoveTop");
  second.call("NextCltShoho");
  EXPECT_EQ(second.n("ncode"), 803);
  second.put("vol", Variant(9.0));
  ASSERT_EQ(second.n("StoreToDB", {s(""), s("")}), 0) << second.text("GetDescription");
  std::vector<Group> both = firstWins;
  both[1] = {2, 1, 2, 7, {{803, 4.0f}, {804, 1.0f}}};
  both.push_back({4, 2, 2, 7, {{803, 9.0f}, {804, 1.0f}}});
  EXPECT_EQ(groups(reader), both);
  expectIndexesConsistent();
}

// A refused store empties the record cache: reading again reads the table, and the change
// then goes through.
TEST_F(ChangedVisit, ReadingAgainAfterARefusalPassesTheRecordCache) {
  DealObject first, second;
  second.put("DealCacheSize", i2(4));
  ASSERT_EQ(first.open(key(kPatient, visit_)), 1);
  ASSERT_EQ(second.open(key(kPatient, visit_)), 1);
  first.call("MoveTop");
  first.put("vol", Variant(2.5));
  ASSERT_EQ(first.n("StoreToDB", {s(""), s("")}), 0);
  second.call("MoveTop");
  second.call("NextCltShoho");
  second.put("vol", Variant(9.0));
  EXPECT_EQ(second.n("StoreToDB", {s(""), s("")}), -1);
  EXPECT_EQ(second.n("GetNumber"), static_cast<long>(link::kGroupChanged));

  ASSERT_EQ(second.n("ReadFromDB", {s(key(kPatient, visit_))}), 1);
  second.call("MoveTop");
  second.call("NextCltShoho");
  EXPECT_EQ(second.n("ncode"), 803);
  EXPECT_FLOAT_EQ(static_cast<float>(second.real("vol")), 4.0f) << "read from the table";
  second.put("vol", Variant(9.0));
  ASSERT_EQ(second.n("StoreToDB", {s(""), s("")}), 0) << second.text("GetDescription");
  DealObject reader;
  const std::vector<Group> both = {
      {1, 1, 1, 7, {{801, 1.5f}, {802, 2.0f}}},
      {2, 1, 2, 7, {{803, 4.0f}, {804, 1.0f}}},
      {3, 2, 1, 7, {{801, 2.5f}, {802, 2.0f}}},
      {4, 2, 2, 7, {{803, 9.0f}, {804, 1.0f}}},
  };
  EXPECT_EQ(groups(reader), both);
}

// An object that read several visits writes back only those it changed: a store with nothing
// changed writes nothing, and another client's change of a visit it read but left alone
// survives its store.
TEST_F(ChangedVisit, AStoreWritesBackOnlyTheVisitsThatChanged) {
  constexpr std::uint32_t kOther = 951;
  COneVisit v;
  v.patient = kOther;
  v.visit = visit_;
  v.groups.push_back(groupOf(1, withInput(), {medicine(811, 1.0f, 3, 1)}));
  writeVisits(1, {v});
  const std::string both = key(kPatient, visit_) + "," + key(kOther, visit_);

  DealObject wide;
  ASSERT_EQ(wide.open(both), 2);
  const std::uint32_t records = dealRecordCount();
  const std::string table = fileBytes(server_->dataDir() / "DEAL.DBF");
  ASSERT_EQ(wide.n("StoreToDB", {s(""), s("")}), 0);
  EXPECT_EQ(dealRecordCount(), records);
  EXPECT_TRUE(fileBytes(server_->dataDir() / "DEAL.DBF") == table) << "an unchanged store wrote";

  // Another client changes the other patient's visit; the wide object then changes only its
  // first visit, and its store leaves the other visit as the other client stored it.
  DealObject other;
  ASSERT_EQ(other.open(key(kOther, visit_)), 1);
  other.call("MoveTop");
  other.put("vol", Variant(6.0));
  ASSERT_EQ(other.n("StoreToDB", {s(""), s("")}), 0);
  ASSERT_EQ(wide.n("StoreToDB", {s(""), s("")}), 0) << "a visit left alone is not written";
  wide.call("MoveTop");
  EXPECT_EQ(wide.n("ncode"), 801);
  wide.put("vol", Variant(2.5));
  ASSERT_EQ(wide.n("StoreToDB", {s(""), s("")}), 0) << wide.text("GetDescription");

  DealObject reader;
  ASSERT_EQ(reader.open(key(kOther, visit_)), 1);
  std::vector<std::pair<long, float>> seen;
  reader.call("MoveTop");
  do {
    if (reader.n("IsOne99Packet") == 0) seen.emplace_back(reader.n("ncode"), static_cast<float>(reader.real("vol")));
  } while (reader.n("MoveNext") == 1);
  const std::vector<std::pair<long, float>> otherStored = {{811, 1.0f}, {811, 6.0f}};
  EXPECT_EQ(seen, otherStored) << "the other client's change survives";
  const std::vector<Group> mine = {
      {1, 1, 1, 7, {{801, 1.5f}, {802, 2.0f}}},
      {2, 0, 0, 7, {{803, 4.0f}, {804, 1.0f}}},
      {3, 2, 1, 7, {{801, 2.5f}, {802, 2.0f}}},
  };
  EXPECT_EQ(groups(reader), mine);
  expectIndexesConsistent();
}

TEST_F(ChangedVisit, AVolumeChangedTwiceKeepsTheFirstCopyInTheHistory) {
  DealObject o;
  ASSERT_EQ(o.open(key(kPatient, visit_)), 1);
  o.call("MoveTop");
  o.put("vol", Variant(2.5));
  o.put("vol", Variant(3.5));
  EXPECT_FLOAT_EQ(static_cast<float>(o.real("vol")), 3.5f);
  ASSERT_EQ(o.n("StoreToDB", {s(""), s("")}), 0);
  ASSERT_EQ(o.n("StoreToDB", {s(""), s("")}), 0) << "a second store changes nothing more";
  const std::vector<Group> expected = {
      {1, 1, 1, 7, {{801, 1.5f}, {802, 2.0f}}},  // superseded, as read
      {2, 0, 0, 7, {{803, 4.0f}, {804, 1.0f}}},
      {3, 2, 1, 7, {{801, 3.5f}, {802, 2.0f}}},  // its replacement: groups + 1
  };
  EXPECT_EQ(groups(o), expected);
  expectIndexesConsistent();
}

TEST_F(ChangedVisit, ADoctorChangeSupersedesTheWholePrescription) {
  DealObject o;
  ASSERT_EQ(o.open(key(kPatient, visit_)), 1);
  o.call("MoveTop");
  o.call("NextCltShoho");
  o.put("ishiNo", i2(12));
  o.call("NextCltVX");
  EXPECT_EQ(o.n("ishiNo"), 12) << "a prescription field changes on every element of the group";
  ASSERT_EQ(o.n("StoreToDB", {s(""), s("")}), 0);
  const std::vector<Group> expected = {
      {1, 0, 0, 7, {{801, 1.5f}, {802, 2.0f}}},
      {2, 1, 2, 7, {{803, 4.0f}, {804, 1.0f}}},
      {3, 2, 2, 12, {{803, 4.0f}, {804, 1.0f}}},
  };
  EXPECT_EQ(groups(o), expected);
  expectIndexesConsistent();
}

TEST_F(ChangedVisit, DeletionsBy199AndByApi) {
  const std::uint32_t before = dealRecordCount();
  DealObject o;
  ASSERT_EQ(o.open(key(kPatient, visit_)), 1);
  o.call("MoveTop");
  // Every element of group 1 by 199: the group is stored as deleted, its elements kept.
  o.call("DeleteShohouBy199", {i2(21), i2(4), i2(470), i2(901)});
  // One element of group 2 by API: dropped, with history records marked deleted.
  o.call("NextCltShoho");
  o.call("NextCltVX");
  EXPECT_EQ(o.n("ncode"), 804);
  o.call("DeleteVXByAPI");
  ASSERT_EQ(o.n("StoreToDB", {s(""), s("")}), 0);
  ASSERT_EQ(o.n("StoreToDB", {s(""), s("")}), 0);
  const std::vector<Group> expected = {
      {1, 3, 1, 7, {{801, 1.5f}, {802, 2.0f}}},
      {2, 0, 0, 7, {{803, 4.0f}}},
  };
  EXPECT_EQ(groups(o), expected);
  o.call("MoveTop");
  EXPECT_EQ(o.n("nyuryokushaNo"), 21);
  // The history: records written and marked deleted, invisible to reads.
  EXPECT_GT(dealRecordCount(), before);
  expectIndexesConsistent();
}

TEST_F(ChangedVisit, PrescriptionsAndVisitsDeletedByApiGoWithTheirHeaders) {
  DealObject o;
  ASSERT_EQ(o.open(key(kPatient, visit_)), 1);
  o.call("MoveTop");
  o.call("NextCltShoho");
  o.call("DeleteShohouByAPI");
  ASSERT_EQ(o.n("StoreToDB", {s(""), s("")}), 0);
  const std::vector<Group> expected = {{1, 0, 0, 7, {{801, 1.5f}, {802, 2.0f}}}};
  EXPECT_EQ(groups(o), expected);
  o.call("MoveTop");
  const long headersBefore = o.n("iVX");
  EXPECT_EQ(o.n("MoveNext"), 1);
  EXPECT_EQ(o.n("MoveNext"), 0) << "no headers of the deleted prescription are left";
  EXPECT_GT(headersBefore, 0);

  o.call("DeleteVisitByAPI");
  ASSERT_EQ(o.n("StoreToDB", {s(""), s("")}), 0);
  EXPECT_EQ(o.n("ReadFromDB", {s(key(kPatient, visit_))}), 0);
  expectIndexesConsistent();
}

TEST_F(ChangedVisit, AppendedElementsAreMergedAtStore) {
  DealObject o;
  // The visit that receives an element is read first; the other element makes a visit of
  // its own.
  ASSERT_EQ(o.open(key(kPatient, visit_)), 1);
  EXPECT_EQ(o.n("AppendBlank"), 0);
  o.put("didnum", i4(960));
  EXPECT_EQ(o.n("SetDvisit2", {i2(2024), i2(6), i2(31), i2(1)}), 8);  // June has 30 days
  EXPECT_EQ(o.n("SetDvisit2", {i2(2024), i2(7), i2(31), i2(2)}), 0);
  o.put("id", i2(33));
  o.put("ncode", i4(1234));
  o.put("vol", Variant(2.5));
  o.put("shohouNo", i2(1));
  o.put("ishiNo", i2(4));
  o.put("byoukiHandle", i2(30), {i2(3)});
  EXPECT_EQ(o.n("byoukiHandleCount"), 3);
  EXPECT_EQ(o.n("IsTenkaiMoto"), 0);
  // And one more medicine into prescription 2 of the visit read above.
  EXPECT_EQ(o.n("AppendBlank"), 1);
  o.put("didnum", i4(kPatient));
  o.put("dvisit", i4(visit_));
  o.put("id", i2(33));
  o.put("ncode", i4(805));
  o.put("vol", Variant(0.5));
  o.put("shohouNo", i2(2));
  const PrescriptionFields f = withInput();
  o.put("shinryoukaNo", i2(f.department));
  o.put("ishiNo", i2(f.doctor));
  o.put("order", i2(1));
  o.put("nyuryokushaNo", i2(f.inputPerson));
  o.put("tammatsuNo", i2(f.terminal));
  o.put("nyuryokuNengetsu", i4(f.inputYearMonth));
  o.put("nyuryokuHijifun", i4(f.inputDayHourMinute));
  ASSERT_EQ(o.n("StoreToDB", {s(""), s("")}), 0);
  o.call("ReleaseRowset");

  DealObject reader;
  const std::uint32_t july = visitCode(2024, 7, 31, 2);
  ASSERT_EQ(reader.open(key(960, july)), 1);
  reader.call("MoveTop");
  EXPECT_EQ(reader.n("ncode"), 1234);
  EXPECT_FLOAT_EQ(static_cast<float>(reader.real("vol")), 2.5f);
  EXPECT_EQ(reader.n("ishiNo"), 4);
  EXPECT_EQ(reader.n("byoukiHandle", {i2(3)}), 30);
  EXPECT_EQ(reader.n("GetDvisitTimes"), 2);
  EXPECT_EQ(reader.n("MovePrev"), 1);
  EXPECT_EQ(reader.n("IsOne99Packet"), 1);
  // The added medicine: prescription 2 is superseded by a replacement that holds it.
  const std::vector<Group> expected = {
      {1, 0, 0, 7, {{801, 1.5f}, {802, 2.0f}}},
      {2, 1, 2, 7, {{803, 4.0f}, {804, 1.0f}}},
      {3, 2, 2, 7, {{803, 4.0f}, {804, 1.0f}, {805, 0.5f}}},
  };
  EXPECT_EQ(groups(reader), expected);
  expectIndexesConsistent();
}

// ---- the examination table and the date texts -------------------------------------------------

TEST_F(RecordObjectTest, ExaminationItemsAndDateTexts) {
  DealObject o;
  EXPECT_GT(o.open("0x00000000000000-0xfffffffeffffff", 5, "MKENSA.NDX"), 0);
  o.call("MoveTop");
  bool sawNew = false, sawOld = false;
  do {
    if (o.n("mk_flag") == 1) {
      sawNew = true;
      EXPECT_EQ(o.n("MkmeisaiByte", {i2(23)}), o.n("time_m"));
      EXPECT_EQ(o.n("MkmeisaiByte", {i2(24)}), -1);
      EXPECT_EQ(o.n("MkmeisaiByte", {i2(21)}), o.n("seq"));
    } else {
      sawOld = true;
      EXPECT_EQ(o.n("MkmeisaiByte", {i2(21)}), -1);
      EXPECT_EQ(o.n("time_h"), 0);
    }
  } while (o.n("MoveNext") == 1);
  EXPECT_TRUE(sawNew);
  EXPECT_TRUE(sawOld);
  // The rowset holds old-format items: a store is refused.
  shell::MessageBoxCapture boxes;
  EXPECT_EQ(o.n("StoreToDB", {s(""), s("")}), -1);
  ASSERT_EQ(boxes.calls().size(), 1u);
  EXPECT_EQ(boxes.textsUtf8()[0],
            "please convert data to new format before Inserting, updating and deleting data");

  // A tagged item text, written into a new-format item and split.
  DealObject n;
  EXPECT_GT(n.open("0x00000000000000-0xfffffffeffffff", 5, "MKENSA.NDX"), 0);
  n.call("MoveTop");
  while (n.n("mk_flag") != 1) ASSERT_EQ(n.n("MoveNext"), 1);
  n.put("kdata", s("&HbA1c = 6.1"));
  EXPECT_EQ(n.text("kdata_tag"), "HbA1c");
  EXPECT_EQ(n.text("kdata_val"), "6.1");
  n.put("kdata", s("plain text"));
  EXPECT_EQ(n.text("kdata_tag"), "");

  // Dates of kinds 194, 106 and 107 in an ordinary visit.
  constexpr std::uint32_t kPatient = 970;
  const std::uint32_t v = visitCode(2024, 2, 9);
  const std::uint32_t when = visitCode(2005, 11, 20);  // 16 bits, for kind 107
  COneVisit visit;
  visit.patient = kPatient;
  visit.visit = v;
  visit.groups.push_back(groupOf(
      1, {},
      {packetOf({194, 0, 0, 124, 2, 9, 10, 30, 0, 0, 0, 1}),
       packetOf({106, 0, 0, 0, static_cast<int>(when >> 16), static_cast<int>(when & 0xFF),
                 static_cast<int>((when >> 8) & 0xFF), 0, 0, 0, 0, 1}),
       packetOf({107, 0xEB, 0x03, static_cast<int>(when & 0xFF), static_cast<int>((when >> 8) & 0xFF),
                 0, 0, 0, 0, 0, 0, 1}),
       packetOf({33, 0xEB, 0x03, static_cast<int>(when & 0xFF), static_cast<int>((when >> 8) & 0xFF),
                 0, 0, 0, 0, 0, 0, 1})}));
  writeVisits(1, {visit});
  DealObject d;
  ASSERT_EQ(d.open(key(kPatient, v)), 1);
  d.call("MoveTop");
  EXPECT_EQ(d.text("GetDCONTInfoEx", {i2(2)}), "2024/2/9");
  EXPECT_EQ(d.n("shushokuHour"), 10);
  EXPECT_EQ(d.n("shushokuMin"), 30);
  EXPECT_EQ(d.text("GetDCONTInfoEx", {i2(1)}), "");
  d.call("NextCltVX");
  EXPECT_EQ(d.text("GetDCONTInfoEx", {i2(1)}), "2005/11/20");
  d.call("NextCltVX");
  EXPECT_EQ(d.text("GetDCONTInfoEx", {i2(3)}), "2005/11/20");
  d.call("NextCltVX");
  EXPECT_EQ(d.text("GetDCONTInfoEx", {i2(3)}), "") << "code 1003 of a kind other than 107";
}

// ---- export filters ------------------------------------------------------------------------

TEST_F(RecordObjectTest, ExportRowsFollowThePrescriptionFlags) {
  constexpr std::uint32_t kPatient = 980;
  const std::uint32_t v = visitCode(2024, 8, 8);
  PrescriptionFields plain;
  PrescriptionFields ordered;
  ordered.order = true;
  PrescriptionFields executed;
  executed.order = true;
  executed.executed = true;
  PrescriptionFields superseded;
  superseded.changeFlag = 1;
  COneVisit visit;
  visit.patient = kPatient;
  visit.visit = v;
  visit.groups.push_back(groupOf(1, plain, {medicine(1, 1, 1, 1)}));
  visit.groups.push_back(groupOf(2, ordered, {medicine(2, 1, 1, 2)}));
  visit.groups.push_back(groupOf(3, executed, {medicine(3, 1, 1, 3)}));
  visit.groups.push_back(groupOf(4, superseded, {medicine(4, 1, 1, 4)}));
  writeVisits(1, {visit});

  DealObject o;
  ASSERT_EQ(o.open(key(kPatient, v)), 1);
  struct Case {
    int filter;
    std::vector<int> codes;
  };
  for (const auto& c : {Case{0, {1, 3}}, Case{1, {1, 2}}, Case{2, {1, 2, 3}}}) {
    Variant count(static_cast<std::int32_t>(0));
    o.call("GetNextDcontRows", {i4(0), i4(0), Variant::byRef(&count), i2(c.filter), i2(0)});
    const auto bytes = o.call("GetData", {i4(0), i4(0)}).bytes();
    std::vector<int> codes;
    for (std::size_t r = 0; r * 30 < bytes.size(); ++r) codes.push_back(bytes[30 * r + 2]);
    EXPECT_EQ(codes, c.codes) << "filter " << c.filter;
    EXPECT_EQ(count.integer(), static_cast<long>(c.codes.size()));
  }
  // Element rows: every element, with order, executed, excluded and pool flags.
  Variant count(static_cast<std::int32_t>(0));
  Variant unused(static_cast<std::int32_t>(0));
  EXPECT_EQ(o.n("GetNextRows", {i4(0), i4(0), Variant::byRef(&count), Variant::byRef(&unused), i2(0),
                                i2(0), i2(0)}),
            4);
  const auto rows = o.call("GetDcontData").bytes();
  ASSERT_EQ(rows.size(), 4u * 35);
  const std::vector<std::vector<int>> flags = {{0, 0, 0, 0}, {1, 0, 1, 0}, {1, 1, 0, 0}, {0, 0, 1, 0}};
  for (std::size_t r = 0; r < 4; ++r) {
    const std::vector<int> got(rows.begin() + 35 * r + 28, rows.begin() + 35 * r + 32);
    EXPECT_EQ(got, flags[r]) << "row " << r;
  }
  // Only pool rows: none.
  EXPECT_EQ(o.n("GetNextRows", {i4(0), i4(0), Variant::byRef(&count), Variant::byRef(&unused), i2(0),
                                i2(0), i2(1)}),
            0);
  o.call("ReleaseRowset");
  EXPECT_EQ(o.n("GetNextDcontRows", {i4(0), i4(0), Variant::byRef(&count), i2(0), i2(0)}), 0);
}

// ---- dosage texts, day counts, disease handles, other tables --------------------------------

TEST_F(RecordObjectTest, ElementFieldsReadWrittenAndStored) {
  constexpr std::uint32_t kPatient = 990;
  const std::uint32_t v = visitCode(2024, 9, 1);
  Packet dose = packetOf({198, 0, 5, 1});
  ASSERT_TRUE(record::encodeDosageValues({{2, 25}, {1, 3}}, &dose));
  CDealElement long_ = elementOf(medicine(910, 1.0f, 0, 1));
  long_.dayTotal = 300;
  PrescriptionFields f;
  f.diseases = {101, 102, 103};
  COneShoho g = groupOf(1, f, {dose, medicine(911, 1.0f, 10, 1)});
  long_.prescription = g.elements.back().prescription;
  g.elements.push_back(long_);
  COneVisit visit;
  visit.patient = kPatient;
  visit.visit = v;
  visit.groups.push_back(g);
  writeVisits(1, {visit});

  DealObject o;
  ASSERT_EQ(o.open(key(kPatient, v)), 1);
  o.call("MoveTop");
  // The dosage text: 25 through a conversion of width 4 and 1 decimal is 2.5, and back.
  EXPECT_EQ(o.n("IsNomikata"), 1);
  EXPECT_EQ(o.n("vxKind"), 4);
  EXPECT_EQ(o.text("nomiString", {s("%4.1i x%c")}), "2.5 x3");
  o.put("nomiString", s("3.5 x2"), {s("%4.1i x%c")});
  EXPECT_EQ(o.text("nomiString", {s("%i %c")}), "35 2");
  {
    shell::MessageBoxCapture boxes;
    o.put("nomiString", s("-4 x2"), {s("%i x%c")});
    ASSERT_EQ(boxes.calls().size(), 1u);
    EXPECT_EQ(boxes.textsUtf8()[0], "NomikataStringとそのformatは合わない");
    EXPECT_EQ(text::sjisToUtf8(boxes.calls()[0].caption), "DealObject:SetNomiString");
    EXPECT_EQ(o.text("nomiString", {s("%i %c")}), "35 2") << "a refused text changes nothing";
  }
  // Disease handles, numbered from 1; beyond the list they read 0 and a put while reading
  // does not grow it.
  EXPECT_EQ(o.n("byoukiHandleCount"), 3);
  EXPECT_EQ(o.n("byoukiHandle", {i2(1)}), 101);
  EXPECT_EQ(o.n("byoukiHandle", {i2(3)}), 103);
  EXPECT_EQ(o.n("byoukiHandle", {i2(4)}), 0);
  o.put("byoukiHandle", i2(99), {i2(5)});
  EXPECT_EQ(o.n("byoukiHandleCount"), 3);
  // Bytes: the packet and its bytes.
  EXPECT_EQ(o.n("dcontByte", {i2(0)}), 198);
  EXPECT_EQ(o.n("dcontByte", {i2(15)}), -1);
  EXPECT_EQ(o.call("dealPacket").bytes().size(), 15u);
  // Day counts: a total of 300 days read as one element and changed.
  o.call("NextCltVX");
  EXPECT_EQ(o.n("day"), 10);
  o.call("NextCltVX");
  EXPECT_EQ(o.n("day2"), 300);
  EXPECT_EQ(o.n("day"), 300 % 128);
  o.put("day2", i2(200));
  EXPECT_EQ(o.n("day2"), 200);
  EXPECT_EQ(o.n("WriteTheVisit"), 0);  // the visit as it is, without a history
  ASSERT_EQ(o.n("ReadFromDB", {s(key(kPatient, v))}), 1);
  o.call("MoveTop");
  EXPECT_EQ(o.text("nomiString", {s("%i %c")}), "35 2");
  o.call("NextCltVX");
  o.call("NextCltVX");
  EXPECT_EQ(o.n("day2"), 200);
  EXPECT_EQ(o.n("changeFlag"), 0);
  // The quantity in billing units: no current element gives 0.
  o.call("ReleaseRowset");
  EXPECT_EQ(o.real("GetVolTanniHosei"), 0.0);

  // The current visit into a table of its own, in the data directory.
  ASSERT_EQ(o.open(key(kPatient, v)), 1);
  o.call("MoveTop");
  EXPECT_EQ(o.n("DumpTheVisit", {s("VISITOUT")}), 0);
  const auto r = runProgram("tabur-admin", {"--data", server_->dataDir().string(), "check",
                                            "VISITOUT.DBF", "--index", "VISITOUT.NDX"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("1 live records"), std::string::npos) << r.err;
  expectIndexesConsistent();
}

// A day count put through `day2` on an element of every shape, stored through StoreToDB, is
// found in the table as the encoder writes a total: 127-day packets and the remainder.
TEST_F(RecordObjectTest, DayCountsPutAreStoredAsTotals) {
  struct Case {
    const char* what;
    int storedDays;  // the element as written: its total (above 127: continued packets)
    int put;
    std::vector<int> dayBytes;  // byte 8 of the element's packets in the table afterwards
  };
  const Case cases[] = {
      {"a first put of 300 on a plain day byte", 10, 300, {127, 127, 46}},
      {"a first put of 128", 10, 128, {127, 1}},
      {"a first put of twice 127", 5, 254, {127, 127}},
      {"a put of 300 on a day byte of 127", 127, 300, {127, 127, 46}},
      {"a put of 200 on a total of 300", 300, 200, {127, 73}},
      {"a put of 127 on a total of 300", 300, 127, {127}},
      {"a put of 40 on a total of 300", 300, 40, {40}},
      {"a put of 90 on a plain day byte", 10, 90, {90}},
  };
  constexpr int kCode = 930;
  const std::uint32_t v = visitCode(2024, 9, 2);
  std::vector<COneVisit> visits;
  std::uint32_t patient = 1200;
  for (const Case& c : cases) {
    CDealElement long_ = elementOf(medicine(kCode, 1.0f, std::min(c.storedDays, 127), 1));
    long_.dayTotal = static_cast<std::uint32_t>(c.storedDays);
    COneShoho g = groupOf(1, {}, {medicine(931, 1.0f, 127, 1)});
    long_.prescription = g.elements.back().prescription;
    // The element between two others: a neighbour with a day byte of 127 and another code
    // before it, and one of the same kind and code but another sequence after it.
    g.elements.push_back(long_);
    CDealElement after = elementOf(medicine(kCode, 2.0f, 3, 1, 2));
    after.prescription = long_.prescription;
    g.elements.push_back(after);
    COneVisit visit;
    visit.patient = patient++;
    visit.visit = v;
    visit.groups.push_back(g);
    visits.push_back(visit);
  }
  writeVisits(1, visits);

  // Byte 8 of the stored packets of code kCode and sequence 1, in stream order.
  auto storedDayBytes = [&](std::uint32_t p) {
    std::vector<int> out;
    EXPECT_TRUE(link::openLink(link::kProviderClassName));
    record::CDealDBF table;
    EXPECT_EQ(table.open(link::providerWindow(), 1), link::kLinkOk);
    EXPECT_EQ(table.read(link::providerWindow(), {record::KeyRange{{p, v}, {p, v}}}), 1);
    table.close(link::providerWindow());
    link::closeLink();
    if (table.visits.size() != 1) return out;
    for (const auto& r : table.visits[0].records) {
      if (r.isTagPool()) continue;
      for (std::string_view slot : r.slots) {
        const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(slot[i]); };
        if (b(0) == 33 && b(1) * 256 + b(2) == kCode && b(12) == 1) out.push_back(b(8));
      }
    }
    return out;
  };

  patient = 1200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t p = patient++;
    DealObject o;
    ASSERT_EQ(o.open(key(p, v)), 1);
    o.call("MoveTop");
    ASSERT_GT(o.n("NextCltVX"), 0);
    ASSERT_EQ(o.n("ncode"), kCode);
    EXPECT_EQ(o.n("day2"), c.storedDays);
    o.put("day2", i2(c.put));
    EXPECT_EQ(o.n("day2"), c.put);
    ASSERT_EQ(o.n("StoreToDB", {s(""), s("")}), 0);
    EXPECT_EQ(storedDayBytes(p), c.dayBytes);
    ASSERT_EQ(o.n("ReadFromDB", {s(key(p, v))}), 1);
    o.call("MoveTop");
    ASSERT_GT(o.n("NextCltVX"), 0);
    EXPECT_EQ(o.n("day2"), c.put);
    EXPECT_EQ(o.n("day"), c.put % 128);
    // The neighbours are as they were.
    ASSERT_GT(o.n("NextCltVX"), 0);
    EXPECT_EQ(o.n("idSeq"), 2);
    EXPECT_EQ(o.n("day2"), 3);
    o.call("MoveTop");
    EXPECT_EQ(o.n("ncode"), 931);
    EXPECT_EQ(o.n("day2"), 127);
  }

  // An appended element: its first put of 300 days is stored as a total too.
  {
    SCOPED_TRACE("an appended element");
    const std::uint32_t p = patient++;
    DealObject o;
    o.put("dbfName", i2(1));
    ASSERT_EQ(o.n("CreateRowset", {s("DNUM.NDX")}), 0);
    EXPECT_EQ(o.n("AppendBlank"), 0);
    o.put("didnum", i4(static_cast<long>(p)));
    o.put("dvisit", i4(static_cast<long>(v)));
    o.put("id", i2(33));
    o.put("ncode", i4(kCode));
    o.put("idSeq", i2(1));
    o.put("shohouNo", i2(1));
    o.put("day2", i2(300));
    EXPECT_EQ(o.n("day2"), 300);
    ASSERT_EQ(o.n("StoreToDB", {s(""), s("")}), 0);
    EXPECT_EQ(storedDayBytes(p), (std::vector<int>{127, 127, 46}));
    ASSERT_EQ(o.n("ReadFromDB", {s(key(p, v))}), 1);
    o.call("MoveTop");
    EXPECT_EQ(o.n("ncode"), kCode);
    EXPECT_EQ(o.n("day2"), 300);
  }
  expectIndexesConsistent();
}

// The TagMaster read by its key: its pool is one pool of the directory (its texts listed
// once, however it was reached), and the tag-addressed members read it by tag index although
// the TagMaster's visit has no element for the cursor to stand on.
TEST_F(RecordObjectTest, TheTagMasterReadByItsKeyIsOnePool) {
  const COneVisit master = fixture::makeTagMaster();
  std::vector<std::string> shared;
  for (std::size_t i = 0; i < master.pool.count(); ++i) {
    shared.push_back(text::sjisToUtf8(master.pool.record(i)->text));
  }
  ASSERT_GE(shared.size(), 2u);
  const std::string tagMaster = key(3, 0xFFFFFF);
  const VisitKey k = fixture::visitKeyOf(0, kFixturePatients);
  const std::string visit = key(k.patient, k.visit);

  auto poolTexts = [](DealObject& o) {
    std::vector<std::string> texts;
    const long count = o.n("GetTagCountFromPool");
    for (long i = 0; i < count; ++i) {
      texts.push_back(o.text("GetTagStrFromPool", {i2(static_cast<int>(i))}));
    }
    return texts;
  };
  DealObject o;
  // What a read of the visit alone lists: the TagMaster's texts, then the visit's own.
  ASSERT_EQ(o.open(visit), 1);
  const std::vector<std::string> withVisit = poolTexts(o);
  ASSERT_GE(withVisit.size(), shared.size());
  EXPECT_EQ(std::vector<std::string>(withVisit.begin(), withVisit.begin() + static_cast<long>(shared.size())),
            shared);

  struct Case {
    std::string request;
    long visits;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {tagMaster, 1, shared},
      {"0x00000003ffff00-" + tagMaster, 1, shared},
      {visit + "," + tagMaster, 2, withVisit},
      {tagMaster + "," + visit, 2, withVisit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_EQ(o.n("ReadFromDB", {s(c.request)}), c.visits);
    EXPECT_EQ(poolTexts(o), c.texts);
  }

  // The TagMaster's visit: no element under the cursor, its pool by tag index.
  ASSERT_EQ(o.n("ReadFromDB", {s(tagMaster)}), 1);
  o.call("MoveTop");
  EXPECT_EQ(o.n("id"), 0);
  EXPECT_EQ(o.n("nMaxTag"), static_cast<long>(shared.size()));
  for (std::size_t i = 0; i < shared.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(o.text("tagData"), shared[i]);
    const std::string sjisText = text::utf8ToSjis(shared[i]);
    EXPECT_EQ(o.n("GetTagHeaderDataLen"), static_cast<long>(15 + 2 + sjisText.size() + 1));
    const std::vector<std::uint8_t> header = o.call("GetTagHeaderData").bytes();
    ASSERT_EQ(header.size(), 15 + 2 + sjisText.size() + 1);
    EXPECT_EQ(std::string(header.begin() + 17, header.end() - 1), sjisText);
    EXPECT_EQ(o.call("tagDCONT", {i2(static_cast<int>(i))}).bytes().size(), 23u);
    EXPECT_EQ(o.n("NextTag"), i + 1 < shared.size() ? static_cast<long>(i + 1) : 0);
  }
  // While appending there is no visit to read from.
  o.call("AppendBlank");
  EXPECT_EQ(o.text("tagData"), "");
  EXPECT_EQ(o.n("nMaxTag"), 0);
}

TEST_F(RecordObjectTest, OpenDbfKeepsTheTableAndOtherKindsFindTheTagMasterInDeal) {
  // A set menu whose tag lives in the TagMaster of DEAL.DBF.
  constexpr std::uint32_t kPatient = 995;
  const std::uint32_t v = visitCode(2024, 10, 1);
  COneVisit menu;
  menu.patient = kPatient;
  menu.visit = v;
  menu.groups.push_back(groupOf(1, {}, {medicine(920, 1.0f, 1, 1), tagElement(197, 1000, 1, 3, 0xFFFFFF)}));
  writeVisits(2, {menu});

  DealObject o;
  o.put("dbfName", i2(2));
  o.put("ndxName", s("SNUM.NDX"));
  EXPECT_EQ(o.n("IsOpenDbf"), 0);
  EXPECT_EQ(o.n("OpenDbf"), 1);
  EXPECT_EQ(o.n("IsOpenDbf"), 1);
  EXPECT_EQ(o.n("CreateRowset", {s("SNUM.NDX")}), 0);
  ASSERT_EQ(o.n("ReadFromDB", {s(key(kPatient, v))}), 1);
  o.call("MoveTop");
  o.call("NextCltVX");
  EXPECT_EQ(o.n("isTagMaster"), 1);
  EXPECT_FALSE(o.text("tagString").empty());
  EXPECT_GT(o.n("GetTagCountFromPool"), 0);
  // The held table serves every read until CloseDbf.
  ASSERT_EQ(o.n("ReadFromDB", {s(key(kPatient, v))}), 1);
  EXPECT_EQ(o.n("CloseDbf"), 0);
  EXPECT_EQ(o.n("IsOpenDbf"), 0);
  ASSERT_EQ(o.n("ReadFromDB", {s(key(kPatient, v))}), 1);
  // Flush drops the visits and keeps the table.
  o.call("Flush");
  EXPECT_EQ(o.n("id"), 0);
  EXPECT_EQ(o.n("dbfName"), 2);
  EXPECT_EQ(o.n("AppendBlank"), 0);
}

TEST_F(RecordObjectTest, ANewTagOfTheTagMasterFromASetMenu) {
  shell::MessageBoxCapture boxes;
  DealObject o;
  o.put("TagMasterCacheMode", i2(1));
  o.put("dbfName", i2(2));
  ASSERT_EQ(o.n("CreateRowset", {s("SNUM.NDX")}), 0);
  EXPECT_EQ(o.n("AppendBlank"), 0);
  o.put("didnum", i4(996));
  EXPECT_EQ(o.n("SetDvisit2", {i2(2024), i2(11), i2(1), i2(1)}), 0);
  o.put("id", i2(197));
  o.put("shohouNo", i2(1));
  o.put("tagRefKeyLen", i2(7));
  o.put("isTagMaster", i2(1));
  EXPECT_EQ(o.n("isTagMaster"), 1);
  EXPECT_EQ(o.text("tagRefKey"), "0x00000003ffffff");
  o.put("tagNo", i2(196));
  o.put("tagString", s("コ)新しい共有コメント"));
  // Into new files the set menu goes, the TagMaster of DEAL.DBF does not.
  EXPECT_EQ(o.n("StoreToDB", {s("OUTMENU"), s("")}), -1);
  ASSERT_EQ(boxes.calls().size(), 1u);
  EXPECT_EQ(boxes.textsUtf8()[0], "新しいファイルに出力する時，deal.dbfのTagMasterを変更できない");
  const auto out = runProgram("tabur-admin", {"--data", server_->dataDir().string(), "check",
                                              "OUTMENU.DBF", "--index", "OUTMENU.NDX"});
  EXPECT_EQ(out.status, 0) << out.err;
  // Into the set menu table itself, with the TagMaster into DEAL.DBF.
  EXPECT_EQ(o.n("StoreToDB", {s(""), s("")}), 0);
  for (const char* t : {"SETMENU:SNUM", "DEAL:DNUM"}) {
    const std::string name(t);
    const auto r = runProgram("tabur-admin", {"--data", server_->dataDir().string(), "check",
                                              name.substr(0, name.find(':')) + ".DBF", "--index",
                                              name.substr(name.find(':') + 1) + ".NDX"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const std::uint32_t v = visitCode(2024, 11, 1);
  ASSERT_EQ(o.n("ReadFromDB", {s(key(996, v))}), 1);  // the TagMaster from the cache
  o.call("MoveTop");
  EXPECT_EQ(o.n("isTagMaster"), 1);
  EXPECT_EQ(o.text("tagString"), "コ)新しい共有コメント");
  DealObject deal;
  ASSERT_EQ(deal.open(key(996, v), 2, "SNUM.NDX"), 1);  // the TagMaster read afresh
  deal.call("MoveTop");
  EXPECT_EQ(deal.text("tagString"), "コ)新しい共有コメント");
  EXPECT_GE(deal.n("tagShozokuKeyValue"), 1000);
}

// ---- the shared link and the command line ---------------------------------------------------

TEST_F(RecordObjectTest, ObjectsShareOneLinkAndAutocallDrivesTheObject) {
  const VisitKey k = fixture::visitKeyOf(3, kFixturePatients);
  {
    auto first = std::make_unique<DealObject>();
    DealObject second;
    first.reset();  // the link lives on with the second object
    EXPECT_EQ(second.open(key(k.patient, k.visit)), 1);
  }
  DealObject again;  // a new link after the last object ended the old one
  EXPECT_EQ(again.open(key(k.patient, k.visit)), 1);

  const auto r = runProgram("autocall", {kProgId, "dbfName=1", "CreateRowset(\"DNUM.NDX\")",
                                         "ReadFromDB(\"" + key(k.patient, k.visit) + "\")",
                                         "MoveTop()", "didnum", "IsOne99Packet()", "iVisit"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n0\n1\n\n" + std::to_string(k.patient) + "\n0\n0\n");
}

}  // namespace
}  // namespace qor
