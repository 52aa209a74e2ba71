// Writes to the clinical families end to end: INSERT and UPDATE statements and rowset edits
// (SetData, InsertRow, Update) through the provider's OLE DB interfaces, against a real
// table server holding the tables `clinic-fixture` writes. What was written is read back
// through the record object itself, created by ProgID and driven by member names; the other
// visits are compared record by record with `tabur-admin dump`, and every index is checked
// with `tabur-admin check`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/automation/com.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/runtime.h"
#include "platform/oledb/oledb.h"
#include "platform/text/text.h"
#include "tests/support/dispatch_object.h"
#include "tests/support/provider_client.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using com::ComPtr;
using com::Variant;
using namespace oledb;

constexpr const char* kRecordObject = "QorDealObjectDll.Document";
constexpr const char* kWholeTable = "0x00000000000000-0xFFFFFFFFFFFFFF";

Variant s(const std::string& utf8) { return Variant(text::utf8ToUtf16(utf8)); }
Variant i2(int v) { return Variant::i2(static_cast<std::int16_t>(v)); }

std::string keyOf(long patient, long visit) {
  char key[40];
  std::snprintf(key, sizeof key, "0x%08lx%06lx-0x%08lx%06lx", patient, visit, patient, visit);
  return key;
}

// One element as the record object shows it.
struct Element {
  long patient = 0;
  long visit = 0;
  long id = 0;
  long ncode = 0;
  long prescription = 0;
  double vol = 0;
  long times = 0;
  std::string text;  // an examination item's text
  bool operator==(const Element&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Element& e) {
  return out << "{" << e.patient << "/" << e.visit << " id " << e.id << " ncode " << e.ncode
             << " no " << e.prescription << " vol " << e.vol << " times " << e.times << "}";
}

// Where an element's prescription stands in its visit's history.
struct Version {
  long changeFlag = 0;  // 0 as first stored, 1 superseded, 2 replacement, 3 deleted
  long inputPerson = 0;
  long days = 0;

  bool inForce() const { return changeFlag != 1 && changeFlag != 3; }
};

const char* indexOfKind(int kind) {
  switch (kind) {
    case 2: return "SNUM.NDX";
    case 3: return "TNUM.NDX";
    case 5: return "MKENSA.NDX";
    default: return "DNUM.NDX";
  }
}

// The record object reached only through IDispatch, by member names.
class RecordObject : public testing::DispatchObject {
 public:
  RecordObject() : DispatchObject(kRecordObject) {}

  long n(const char* name, std::vector<Variant> args = {}) {
    return heldLong(call(name, std::move(args)));
  }
  double real(const char* name) {
    return invoke(name, {}, com::DISPATCH_PROPERTYGET).real();
  }

  // Every element of the visits of `keys` in table kind `kind`, each visit's own elements;
  // with `versions`, what each element's prescription is in the visit's history.
  std::vector<Element> elements(const std::string& keys, int kind = 1,
                                std::vector<Version>* versions = nullptr) {
    invoke("dbfName", {i2(kind)}, com::DISPATCH_PROPERTYPUT);
    const char* index = indexOfKind(kind);
    EXPECT_EQ(n("CreateRowset", {s(index)}), 0);
    std::vector<Element> out;
    if (n("ReadFromDB", {s(keys)}) <= 0) return out;
    invoke("MoveTop", {}, com::DISPATCH_METHOD);
    do {
      Element e;
      e.patient = n("didnum");
      e.visit = n("dvisit");
      e.id = n("id");
      e.ncode = n("ncode");
      e.prescription = n("shohouNo");
      e.vol = real("vol");
      e.times = kind == 5 ? n("time_h") : n("times");
      if (kind == 5) {
        const Variant item = invoke("kdata", {}, com::DISPATCH_PROPERTYGET);
        e.text = item.type() == com::VT_BSTR ? text::utf16ToUtf8(item.string()) : "";
      }
      out.push_back(e);
      if (versions != nullptr) {
        versions->push_back({n("changeFlag"), n("nyuryokushaNo"), n("Day2")});
      }
    } while (n("MoveNext") > 0);
    n("ReleaseRowset");
    return out;
  }
};

class ClinicalWritesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = testing::privateWorkspace("qor-clinical-writes");
    auto r = testing::runProgram("regsvr",
                                 {"-s", (testing::binDir() / "libvistore.so").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = testing::registerProvider();
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    work_.reset();
  }

  // Each test has a clinic of its own.
  void SetUp() override {
    server_ = std::make_unique<testing::ServerProcess>();
    ::setenv("QOR_DATA_DIR", server_->dataDir().c_str(), 1);
    const auto r = testing::runProgram(
        "clinic-fixture",
        {"--data", server_->dataDir().string(), "--visits", "40", "--seed", "7"});
    ASSERT_EQ(r.status, 0) << r.err;
    previousDir_ = fs::current_path();
    fs::current_path(work_->path());
    ASSERT_EQ(provider_.open(), S_OK);
  }
  void TearDown() override {
    fs::current_path(previousDir_);
    server_.reset();
  }

  HRESULT run(const std::string& statement, ComPtr<IRowset>* rowset = nullptr,
              oledb::DBROWCOUNT* affected = nullptr) {
    return provider_.run(text::utf8ToUtf16(statement), rowset, affected);
  }

  // Every record of a table through its index, one CSV line each (the header first).
  std::vector<std::string> dump(const std::string& table, const std::string& index) {
    const auto r = testing::runProgram("tabur-admin", {"--data", server_->dataDir().string(),
                                                       "dump", table, "--index", index});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void expectIndexConsistent(const std::string& table, const std::string& index) {
    const auto r = testing::runProgram("tabur-admin", {"--data", server_->dataDir().string(),
                                                       "check", table, "--index", index});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  static inline std::unique_ptr<testing::TempDir> work_;
  std::unique_ptr<testing::ServerProcess> server_;
  fs::path previousDir_;
  testing::ProviderSession provider_;
};

// The lines of `before` missing from `after` and the lines of `after` missing from `before`.
std::pair<std::vector<std::string>, std::vector<std::string>> difference(
    std::vector<std::string> before, std::vector<std::string> after) {
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  std::vector<std::string> gone;
  std::vector<std::string> added;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  return {gone, added};
}

// A dump line's first two fields: the patient number and the visit code.
std::string visitOfLine(const std::string& line) {
  const auto first = line.find(',');
  const auto second = line.find(',', first + 1);
  return line.substr(0, second);
}

TEST_F(ClinicalWritesTest, InsertAddsTheElementAndLeavesEveryOtherVisitAsItWas) {
  RecordObject object;
  const std::vector<Element> all = object.elements(kWholeTable);
  ASSERT_FALSE(all.empty());
  const Element target = all.front();
  const auto before = dump("DEAL.DBF", "DNUM.NDX");

  // A medicine in a prescription of its own; the text column is not written.
  char statement[256];
  std::snprintf(statement, sizeof statement,
                "insert into deal.dbf (didnum, dvisit, shohouNo, id, ncode, vol, times, "
                "tagRefKey) values (%ld, %ld, 9, 33, 4321, 2.5, 3, \"0x01\")",
                target.patient, target.visit);
  ASSERT_EQ(run(statement), S_OK);

  const auto visit = object.elements(keyOf(target.patient, target.visit));
  const auto added = std::find_if(visit.begin(), visit.end(),
                                  [](const Element& e) { return e.ncode == 4321; });
  ASSERT_NE(added, visit.end());
  EXPECT_EQ(added->id, 33);
  EXPECT_EQ(added->prescription, 9);
  EXPECT_DOUBLE_EQ(added->vol, 2.5);
  EXPECT_EQ(added->times, 3);
  // The visit's other elements are still there, unchanged; besides the new element only
  // the headers of its new prescription (kind 199) were added.
  for (const Element& e : all) {
    if (e.patient == target.patient && e.visit == target.visit) {
      EXPECT_NE(std::find(visit.begin(), visit.end(), e), visit.end()) << e;
    }
  }
  for (const Element& e : visit) {
    if (std::find(all.begin(), all.end(), e) != all.end() || e.ncode == 4321) continue;
    EXPECT_EQ(e.id, 199) << e;
    EXPECT_EQ(e.prescription, 9) << e;
  }

  // Every other visit's records are as they were, byte for byte.
  const auto [gone, appeared] = difference(before, dump("DEAL.DBF", "DNUM.NDX"));
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "%ld,%ld", target.patient, target.visit);
  for (const auto& line : gone) EXPECT_EQ(visitOfLine(line), prefix) << line;
  for (const auto& line : appeared) EXPECT_EQ(visitOfLine(line), prefix) << line;
  EXPECT_FALSE(appeared.empty());
  expectIndexConsistent("DEAL.DBF", "DNUM.NDX");
}

TEST_F(ClinicalWritesTest, InsertMakesANewVisit) {
  ASSERT_EQ(run("insert into deal.dbf (didnum, dvisit, id, ncode, vol) values "
                "(77, 4660, 33, 55, 1.25)"),
            S_OK);
  RecordObject object;
  const auto visit = object.elements(keyOf(77, 4660));
  ASSERT_EQ(visit.size(), 1u);
  EXPECT_EQ(visit[0].ncode, 55);
  EXPECT_DOUBLE_EQ(visit[0].vol, 1.25);
  expectIndexConsistent("DEAL.DBF", "DNUM.NDX");
  // The set menu table takes its elements the same way, through its own rows.
  ASSERT_EQ(run("insert into setmenu.dbf (didnum, dvisit, id, ncode) values (78, 4661, 33, 56)"),
            S_OK);
  const auto menu = object.elements(keyOf(78, 4661), 2);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].ncode, 56);
}

TEST_F(ClinicalWritesTest, RefusedWritesChangeNothing) {
  RecordObject object;
  const Element target = object.elements(kWholeTable).front();
  const std::string where =
      " where didnum = " + std::to_string(target.patient);
  struct Case {
    std::string statement;
    HRESULT expected;
  };
  const Case cases[] = {
      // An insert names its visit.
      {"insert into deal.dbf (didnum, vol) values (5, 1)", DB_E_NOINDEX},
      {"insert into deal.dbf values (5, 6, 7)", DB_E_NOINDEX},
      {"insert into deal.dbf (didnum, dvisit, nosuch) values (5, 6, 1)", DB_E_NOTFOUND},
      // Values that are no numbers, or do not fit, are not written as 0 or cut.
      {"insert into deal.dbf (didnum, dvisit, vol) values (5, 6, abc)", E_FAIL},
      {"insert into deal.dbf (didnum, dvisit, times) values (5, 6, 70000)", E_FAIL},
      // Columns the object computes.
      {"insert into deal.dbf (didnum, dvisit, byoukiHandle1) values (5, 6, 1)", E_FAIL},
      {"update deal.dbf set dvisityear = 2001" + where, E_FAIL},
      // The visit of an element does not change.
      {"update deal.dbf set didnum = 9" + where, E_FAIL},
      {"update deal.dbf set vol = 1, dvisit = 9" + where, E_FAIL},
      {"update deal.dbf set nosuch = 1" + where, DB_E_NOTFOUND},
      {"update deal.dbf set vol = 1 where nosuch = 3", DB_E_BADCOLUMNID},
      {"update deal.dbf set vol = 1 where tagRefKey = 3", DB_E_BADCOLUMNID},
      // The history and examination tables take no UPDATE.
      {"update hdeal.dbf set vol = 1" + where, DB_E_NOTSUPPORTED},
      {"update mkensa.dbf set seq = 1" + where, DB_E_NOTSUPPORTED},
  };
  const auto deal = dump("DEAL.DBF", "DNUM.NDX");
  const auto exams = dump("MKENSA.DBF", "MKENSA.NDX");
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.statement), c.expected) << c.statement;
  }
  EXPECT_EQ(dump("DEAL.DBF", "DNUM.NDX"), deal);
  EXPECT_EQ(dump("MKENSA.DBF", "MKENSA.NDX"), exams);
}

// The same element apart from its prescription number (a stored change keeps the
// prescription read as superseded and adds its replacement under a new number).
bool sameButNumber(Element a, const Element& b) {
  a.prescription = b.prescription;
  return a == b;
}

// The elements of `patient` (or of everyone else). Of the patient's own only the medicines
// (kind 33) are kept: the headers and dosage packets of a replacement prescription carry
// its new number in the bytes their other properties read.
std::vector<Element> ofPatient(const std::vector<Element>& all, long patient, bool theirs) {
  std::vector<Element> out;
  for (const Element& e : all) {
    if ((e.patient == patient) != theirs) continue;
    if (!theirs || e.id == 33) out.push_back(e);
  }
  return out;
}

TEST_F(ClinicalWritesTest, UpdateChangesTheMatchingElementsOnly) {
  RecordObject object;
  const std::vector<Element> all = object.elements(kWholeTable);
  // A patient and one of the medicine codes of their elements.
  const auto found = std::find_if(all.begin(), all.end(), [](const Element& e) {
    return e.id == 33 && e.ncode != 0;
  });
  ASSERT_NE(found, all.end());
  const Element target = *found;

  oledb::DBROWCOUNT affected = -1;
  ASSERT_EQ(run("update deal.dbf set vol = 7.5, times = 2 where didnum = " +
                    std::to_string(target.patient) + " and ncode = " + std::to_string(target.ncode),
                nullptr, &affected),
            S_OK);

  const std::vector<Element> after = object.elements(kWholeTable);
  // Other patients' elements are untouched.
  EXPECT_EQ(ofPatient(after, target.patient, false), ofPatient(all, target.patient, false));
  // Each matching element now reads with the new values; every other element of the
  // patient reads as before.
  const std::vector<Element> mine = ofPatient(after, target.patient, true);
  std::size_t matched = 0;
  for (Element e : ofPatient(all, target.patient, true)) {
    if (e.ncode == target.ncode) {
      ++matched;
      e.vol = 7.5;
      e.times = 2;
    }
    EXPECT_TRUE(std::any_of(mine.begin(), mine.end(),
                            [&](const Element& x) { return sameButNumber(x, e); }))
        << e;
  }
  EXPECT_GE(matched, 1u);
  // The command reports the elements it changed, as a plain UPDATE reports its records.
  EXPECT_EQ(affected, static_cast<oledb::DBROWCOUNT>(matched));
  for (const Element& e : mine) {
    if (e.ncode == target.ncode && e.vol == 7.5 && e.times == 2) continue;
    EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                            [&](const Element& x) { return sameButNumber(x, e); }))
        << "an element of the patient that was not asked for changed: " << e;
  }
  expectIndexConsistent("DEAL.DBF", "DNUM.NDX");

  // An UPDATE that matches nothing writes nothing.
  const auto settled = dump("DEAL.DBF", "DNUM.NDX");
  ASSERT_EQ(run("update deal.dbf set vol = 1 where didnum = 4000000"), S_OK);
  ASSERT_EQ(run("update deal.dbf set vol = 1 where didnum = " + std::to_string(target.patient) +
                " and ncode = 4000000"),
            S_OK);
  EXPECT_EQ(dump("DEAL.DBF", "DNUM.NDX"), settled);
}

// ---- rowset writes ----------------------------------------------------------------------

// A buffer for bindings made with testing::binding(): one 64-byte slot per bound column.
struct Slots {
  explicit Slots(std::size_t n) : bytes(64 * n, 0) {}
  void real(std::size_t slot, double value) {
    std::memcpy(&bytes[64 * slot], &value, sizeof value);
    setLength(slot, sizeof value);
  }
  void text(std::size_t slot, const std::string& value) {
    std::memcpy(&bytes[64 * slot], value.data(), value.size());
    bytes[64 * slot + value.size()] = 0;
    setLength(slot, value.size());
  }
  void integer(std::size_t slot, std::int32_t value) {
    std::memcpy(&bytes[64 * slot], &value, sizeof value);
    setLength(slot, sizeof value);
  }
  void setLength(std::size_t slot, std::size_t length) {
    const DBLENGTH n = length;
    std::memcpy(&bytes[64 * slot + 40], &n, sizeof n);
    const DBSTATUS ok = DBSTATUS_S_OK;
    std::memcpy(&bytes[64 * slot + 48], &ok, sizeof ok);
  }
  std::vector<char> bytes;
};

DBORDINAL ordinalOf(IRowset* rowset, const std::u16string& name) {
  std::vector<DBCOLUMNINFO> columns;
  EXPECT_EQ(ComPtr<IRowset>(rowset).as<IColumnsInfo>()->GetColumnInfo(columns), S_OK);
  for (const auto& c : columns) {
    if (text::equalsNoCase(text::utf16ToUtf8(c.name), text::utf16ToUtf8(name))) {
      return c.iOrdinal;
    }
  }
  ADD_FAILURE() << "no column " << text::utf16ToUtf8(name);
  return 0;
}

HROW firstRow(IRowset* rowset) {
  std::vector<HROW> rows;
  EXPECT_EQ(rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 1, rows), S_OK);
  return rows.empty() ? DB_NULL_HROW : rows[0];
}

// Sets `column` of the first row of `rowset` to `value` and applies the change.
HRESULT changeFirstRow(IRowset* rowset, const std::u16string& column, double value) {
  auto change = ComPtr<IRowset>(rowset).as<IRowsetChange>();
  auto update = ComPtr<IRowset>(rowset).as<IRowsetUpdate>();
  EXPECT_TRUE(change && update);
  if (!change || !update) return E_FAIL;
  EXPECT_EQ(rowset->RestartPosition(DB_NULL_HCHAPTER), S_OK);
  HROW row = firstRow(rowset);
  EXPECT_NE(row, DB_NULL_HROW);
  const HACCESSOR accessor =
      testing::accessorFor(rowset, {testing::binding(ordinalOf(rowset, column), DBTYPE_R8, 0)});
  Slots slots(1);
  slots.real(0, value);
  EXPECT_EQ(change->SetData(row, accessor, slots.bytes.data()), S_OK);
  std::vector<HROW> updated;
  std::vector<DBROWSTATUS> statuses;
  const HRESULT hr = update->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, statuses);
  rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);
  return hr;
}

TEST_F(ClinicalWritesTest, AChangedRowRewritesItsElement) {
  RecordObject object;
  const std::vector<Element> all = object.elements(kWholeTable);
  // The first medicine in key order: one of a patient's first visit, which repeats no other.
  const auto found =
      std::find_if(all.begin(), all.end(), [](const Element& e) { return e.id == 33; });
  ASSERT_NE(found, all.end());
  const Element target = *found;
  const std::string patient = std::to_string(target.patient);
  ComPtr<IRowset> rowset;
  ASSERT_EQ(run("select didnum, dvisit, id, ncode, vol from deal__dbf where didnum = " + patient +
                    " and dvisit = " + std::to_string(target.visit) +
                    " and id = 33 and ncode = " + std::to_string(target.ncode),
                &rowset),
            S_OK);
  ASSERT_TRUE(rowset);
  ASSERT_EQ(changeFirstRow(rowset.get(), u"vol", 6.25), S_OK);

  // The element the row showed reads with the new quantity; other patients are untouched.
  const std::vector<Element> after = object.elements(kWholeTable);
  Element expected = target;
  expected.vol = 6.25;
  EXPECT_TRUE(std::any_of(after.begin(), after.end(),
                          [&](const Element& x) { return sameButNumber(x, expected); }));
  EXPECT_EQ(ofPatient(after, target.patient, false), ofPatient(all, target.patient, false));
  expectIndexConsistent("DEAL.DBF", "DNUM.NDX");

  // Someone else changes an element of another patient after it was read: its row no
  // longer finds it, and nothing is written.
  const Element other = *std::find_if(all.rbegin(), all.rend(), [](const Element& e) {
    return e.id == 33 && e.ncode != 0;
  });
  const std::string otherPatient = std::to_string(other.patient);
  ComPtr<IRowset> stale;
  ASSERT_EQ(run("select * from deal__dbf where didnum = " + otherPatient +
                    " and id = 33 and ncode = " + std::to_string(other.ncode),
                &stale),
            S_OK);
  ASSERT_TRUE(stale);
  ASSERT_EQ(run("update deal.dbf set times = 9 where didnum = " + otherPatient +
                " and ncode = " + std::to_string(other.ncode)),
            S_OK);
  const auto settled = dump("DEAL.DBF", "DNUM.NDX");
  EXPECT_EQ(changeFirstRow(stale.get(), u"vol", 4.0), E_FAIL);
  EXPECT_EQ(dump("DEAL.DBF", "DNUM.NDX"), settled);
}

// The versions of one element (patient, visit, code) in a visit's history: the quantities
// of those in force and of those kept as history, each in stream order.
struct Versions {
  std::vector<double> inForce;
  std::vector<double> history;
};

Versions versionsOf(RecordObject& object, int kind, const Element& target) {
  std::vector<Version> versions;
  const std::vector<Element> visit =
      object.elements(keyOf(target.patient, target.visit), kind, &versions);
  Versions out;
  for (std::size_t i = 0; i < visit.size(); ++i) {
    if (visit[i].ncode != target.ncode || visit[i].id != target.id) continue;
    (versions[i].inForce() ? out.inForce : out.history).push_back(visit[i].vol);
  }
  return out;
}

// An ordinary element of a prescription that records who entered it (a stored change keeps
// such a prescription's history), first stored and never changed, its code alone in its
// visit, its day count in one packet. Null when there is none.
const Element* changeableElement(const std::vector<Element>& all,
                                 const std::vector<Version>& versions) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Element& e = all[i];
    if ((e.id != 33 && e.id != 65 && e.id != 66 && e.id != 80) || e.ncode == 0 ||
        versions[i].inputPerson == 0 || versions[i].changeFlag != 0 || versions[i].days > 126) {
      continue;
    }
    const auto same = std::count_if(all.begin(), all.end(), [&](const Element& x) {
      return x.patient == e.patient && x.visit == e.visit && x.ncode == e.ncode;
    });
    if (same == 1) return &e;
  }
  return nullptr;
}

// A stored change keeps the prescription it replaced as superseded. Writes change only the
// prescriptions in force: an UPDATE passes over the history (and does not count it), a
// rowset row showing history is refused, so an UPDATE repeated stores nothing new and a
// replaced or deleted prescription never comes back into force. The same for every family
// that keeps a history.
TEST_F(ClinicalWritesTest, WritesLeaveTheHistoryOfChangedPrescriptionsAlone) {
  struct Family {
    const char* table;
    const char* file;
    int kind;
    bool rowset;  // its rows are elements (the tag dictionary shows tag records)
  };
  const Family families[] = {{"deal", "DEAL.DBF", 1, true},
                             {"setmenu", "SETMENU.DBF", 2, true},
                             {"tagdic", "TAGDIC.DBF", 3, false}};
  for (const Family& f : families) {
    SCOPED_TRACE(f.table);
    const std::string table = std::string(f.table) + ".dbf";
    const std::string file = f.file;
    const std::string index = indexOfKind(f.kind);
    RecordObject object;
    std::vector<Version> versions;
    const std::vector<Element> all = object.elements(kWholeTable, f.kind, &versions);
    const Element* target = changeableElement(all, versions);
    ASSERT_NE(target, nullptr) << "the fixture holds no element to change";
    const std::string where = " where didnum = " + std::to_string(target->patient) +
                              " and dvisit = " + std::to_string(target->visit) +
                              " and ncode = " + std::to_string(target->ncode);

    DBROWCOUNT affected = -1;
    ASSERT_EQ(run("update " + table + " set vol = 3.25" + where, nullptr, &affected), S_OK);
    EXPECT_EQ(affected, 1);
    const auto once = dump(file, index);
    Versions v = versionsOf(object, f.kind, *target);
    EXPECT_EQ(v.inForce, std::vector<double>{3.25});
    EXPECT_EQ(v.history, std::vector<double>{target->vol});

    // The same UPDATE again: one element in force matches, and the stored records stay as
    // the first one left them (rewritten in place, so the index may list records of one
    // visit in another order).
    ASSERT_EQ(run("update " + table + " set vol = 3.25" + where, nullptr, &affected), S_OK);
    EXPECT_EQ(affected, 1);
    const auto [gone, added] = difference(once, dump(file, index));
    EXPECT_TRUE(gone.empty() && added.empty()) << gone.size() << " records gone, " << added.size()
                                               << " added";
    v = versionsOf(object, f.kind, *target);
    EXPECT_EQ(v.inForce, std::vector<double>{3.25});
    EXPECT_EQ(v.history.size(), 1u);

    // Another value replaces the version in force; both earlier ones are history.
    ASSERT_EQ(run("update " + table + " set vol = 4.5" + where, nullptr, &affected), S_OK);
    EXPECT_EQ(affected, 1);
    v = versionsOf(object, f.kind, *target);
    EXPECT_EQ(v.inForce, std::vector<double>{4.5});
    EXPECT_EQ(v.history, (std::vector<double>{target->vol, 3.25}));
    expectIndexConsistent(file, index);

    if (f.rowset) {
      // The history still shows in a read as it is; a changed row of it is refused and
      // nothing is written. A row in force is written.
      const std::string select = "select * from " + std::string(f.table) + "__dbf" + where;
      ComPtr<IRowset> history;
      ASSERT_EQ(run(select + " and changeFlag = 1", &history), S_OK);
      ASSERT_TRUE(history);
      const auto settled = dump(file, index);
      EXPECT_EQ(changeFirstRow(history.get(), u"vol", 9.0), E_FAIL);
      EXPECT_EQ(dump(file, index), settled);
      ComPtr<IRowset> current;
      ASSERT_EQ(run(select + " and changeFlag = 2", &current), S_OK);
      ASSERT_TRUE(current);
      EXPECT_EQ(changeFirstRow(current.get(), u"vol", 5.75), S_OK);
      v = versionsOf(object, f.kind, *target);
      EXPECT_EQ(v.inForce, std::vector<double>{5.75});
      EXPECT_EQ(v.history.size(), 3u);
    }
  }

  // A prescription deleted whole stays deleted: an UPDATE of its elements changes nothing.
  RecordObject object;
  std::vector<Version> versions;
  const std::vector<Element> all = object.elements(kWholeTable, 1, &versions);
  ASSERT_NE(changeableElement(all, versions), nullptr);
  const Element target = *changeableElement(all, versions);
  {
    RecordObject editor;
    editor.invoke("dbfName", {i2(1)}, com::DISPATCH_PROPERTYPUT);
    ASSERT_EQ(editor.n("CreateRowset", {s("DNUM.NDX")}), 0);
    ASSERT_EQ(editor.n("ReadFromDB", {s(keyOf(target.patient, target.visit))}), 1);
    editor.invoke("MoveTop", {}, com::DISPATCH_METHOD);
    while (editor.n("ncode") != target.ncode || editor.n("id") != target.id) {
      ASSERT_GT(editor.n("MoveNext"), 0);
    }
    editor.invoke("DeleteShohouBy199", {i2(7), i2(1), i2(400), i2(1500)}, com::DISPATCH_METHOD);
    ASSERT_EQ(editor.n("StoreToDB", {s(""), s("")}), 0);
    editor.n("ReleaseRowset");
  }
  const Versions deleted = versionsOf(object, 1, target);
  ASSERT_TRUE(deleted.inForce.empty());
  ASSERT_EQ(deleted.history.size(), 1u);
  const auto settled = dump("DEAL.DBF", "DNUM.NDX");
  DBROWCOUNT affected = -1;
  ASSERT_EQ(run("update deal.dbf set vol = 8.5 where didnum = " + std::to_string(target.patient) +
                    " and dvisit = " + std::to_string(target.visit) +
                    " and ncode = " + std::to_string(target.ncode),
                nullptr, &affected),
            S_OK);
  EXPECT_EQ(affected, 0);
  EXPECT_EQ(dump("DEAL.DBF", "DNUM.NDX"), settled);
}

TEST_F(ClinicalWritesTest, TagRowsTakeNoRowsetWrites) {
  ComPtr<IRowset> rowset;
  ASSERT_EQ(run("select * from tagdic__dbf", &rowset), S_OK);
  ASSERT_TRUE(rowset);
  const auto before = dump("TAGDIC.DBF", "TNUM.NDX");
  auto change = rowset.as<IRowsetChange>();
  auto update = rowset.as<IRowsetUpdate>();
  HROW row = firstRow(rowset.get());
  ASSERT_NE(row, DB_NULL_HROW);
  std::vector<DBCOLUMNINFO> columns;
  ASSERT_EQ(rowset.as<IColumnsInfo>()->GetColumnInfo(columns), S_OK);
  DBORDINAL numeric = 0;
  for (const auto& c : columns) {
    if (c.wType == DBTYPE_I4 && c.iOrdinal > 0) {
      numeric = c.iOrdinal;
      break;
    }
  }
  ASSERT_NE(numeric, 0u);
  const HACCESSOR accessor =
      testing::accessorFor(rowset.get(), {testing::binding(numeric, DBTYPE_I4, 0)});
  Slots slots(1);
  slots.integer(0, 5);
  // Refused when the value is set or, at the latest, when the change is applied.
  if (succeeded(change->SetData(row, accessor, slots.bytes.data()))) {
    std::vector<HROW> updated;
    std::vector<DBROWSTATUS> statuses;
    EXPECT_TRUE(failed(update->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, statuses)));
  }
  rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);
  EXPECT_EQ(dump("TAGDIC.DBF", "TNUM.NDX"), before);
}

TEST_F(ClinicalWritesTest, NewRowsBecomeElements) {
  // A new row of a deal rowset is a new element of the visit it names.
  ComPtr<IRowset> rowset;
  ASSERT_EQ(run("select didnum, dvisit, id, ncode, vol from deal__dbf where didnum = 1", &rowset),
            S_OK);
  ASSERT_TRUE(rowset);
  auto change = rowset.as<IRowsetChange>();
  auto update = rowset.as<IRowsetUpdate>();
  ASSERT_TRUE(change && update);
  const HACCESSOR accessor = testing::accessorFor(
      rowset.get(), {testing::binding(ordinalOf(rowset.get(), u"didnum"), DBTYPE_I4, 0),
                     testing::binding(ordinalOf(rowset.get(), u"dvisit"), DBTYPE_I4, 64),
                     testing::binding(ordinalOf(rowset.get(), u"id"), DBTYPE_I4, 128),
                     testing::binding(ordinalOf(rowset.get(), u"ncode"), DBTYPE_I4, 192),
                     testing::binding(ordinalOf(rowset.get(), u"vol"), DBTYPE_R8, 256)});
  Slots values(5);
  values.integer(0, 88);
  values.integer(1, 4662);
  values.integer(2, 33);
  values.integer(3, 57);
  values.real(4, 0.5);
  HROW row = DB_NULL_HROW;
  ASSERT_EQ(change->InsertRow(DB_NULL_HCHAPTER, accessor, values.bytes.data(), &row), S_OK);
  std::vector<HROW> updated;
  std::vector<DBROWSTATUS> statuses;
  ASSERT_EQ(update->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, statuses), S_OK);
  rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);
  RecordObject object;
  const auto visit = object.elements(keyOf(88, 4662));
  ASSERT_EQ(visit.size(), 1u);
  EXPECT_EQ(visit[0].ncode, 57);
  EXPECT_DOUBLE_EQ(visit[0].vol, 0.5);
  expectIndexConsistent("DEAL.DBF", "DNUM.NDX");
}

TEST_F(ClinicalWritesTest, ANewExaminationRowIsANewItem) {
  ComPtr<IRowset> rowset;
  ASSERT_EQ(run("select * from mkensa__dbf where didnum = 99", &rowset), S_OK);
  ASSERT_TRUE(rowset);
  const HACCESSOR accessor = testing::accessorFor(
      rowset.get(), {testing::binding(ordinalOf(rowset.get(), u"didnum"), DBTYPE_I4, 0),
                     testing::binding(ordinalOf(rowset.get(), u"dvisit"), DBTYPE_I4, 64),
                     testing::binding(ordinalOf(rowset.get(), u"id3"), DBTYPE_I4, 128),
                     testing::binding(ordinalOf(rowset.get(), u"kdata"), DBTYPE_STR, 192, 32)});
  Slots values(4);
  values.integer(0, 99);
  values.integer(1, 4664);
  values.integer(2, 1);
  values.text(3, "&HB=12.5");
  HROW row = DB_NULL_HROW;
  ASSERT_EQ(rowset.as<IRowsetChange>()->InsertRow(DB_NULL_HCHAPTER, accessor,
                                                 values.bytes.data(), &row),
            S_OK);
  std::vector<HROW> updated;
  std::vector<DBROWSTATUS> statuses;
  ASSERT_EQ(rowset.as<IRowsetUpdate>()->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, statuses),
            S_OK);
  rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);
  RecordObject object;
  const auto items = object.elements(keyOf(99, 4664), 5);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "&HB=12.5       ");  // an item's text field is blank-padded
  expectIndexConsistent("MKENSA.DBF", "MKENSA.NDX");

  // A changed examination row finds its item again.
  ComPtr<IRowset> items99;
  ASSERT_EQ(run("select * from mkensa__dbf where didnum = 99", &items99), S_OK);
  ASSERT_TRUE(items99);
  {
    auto change = items99.as<IRowsetChange>();
    HROW first = firstRow(items99.get());
    ASSERT_NE(first, DB_NULL_HROW);
    const HACCESSOR hour = testing::accessorFor(
        items99.get(), {testing::binding(ordinalOf(items99.get(), u"time_h"), DBTYPE_I4, 0)});
    Slots slot(1);
    slot.integer(0, 8);
    ASSERT_EQ(change->SetData(first, hour, slot.bytes.data()), S_OK);
    ASSERT_EQ(items99.as<IRowsetUpdate>()->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, statuses),
              S_OK);
    items99->ReleaseRows(1, &first, nullptr, nullptr, nullptr);
  }
  const auto changed = object.elements(keyOf(99, 4664), 5);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].times, 8);
  EXPECT_EQ(changed[0].text, items[0].text);

  // An item text longer than the item holds is refused, not cut.
  ASSERT_EQ(rowset.as<IRowsetChange>()->InsertRow(DB_NULL_HCHAPTER, accessor,
                                                 values.bytes.data(), &row),
            S_OK);
  values.integer(1, 4665);
  values.text(3, "&HBA1C=6.5 percent");
  ASSERT_EQ(rowset.as<IRowsetChange>()->SetData(row, accessor, values.bytes.data()), S_OK);
  EXPECT_EQ(rowset.as<IRowsetUpdate>()->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, statuses),
            E_FAIL);
  rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);
  EXPECT_TRUE(object.elements(keyOf(99, 4665), 5).empty());
}

// Without the record object's library registered nothing can be written, and the client is
// told so (an INSERT that did nothing is not reported as done).
TEST_F(ClinicalWritesTest, WithoutTheRecordObjectWritesFailAndSaySo) {
  const std::string library = (testing::binDir() / "libvistore.so").string();
  ASSERT_EQ(testing::runProgram("regsvr", {"-s", "-u", library}).status, 0);
  struct Register {
    std::string library;
    ~Register() { testing::runProgram("regsvr", {"-s", library}); }
  } again{library};
  const auto before = dump("DEAL.DBF", "DNUM.NDX");
  for (const char* statement :
       {"insert into deal.dbf (didnum, dvisit, id) values (5, 6, 33)",
        "update deal.dbf set vol = 1 where didnum = 10001"}) {
    com::clearErrorInfo();
    EXPECT_EQ(run(statement), E_FAIL) << statement;
    com::ErrorInfo info;
    ASSERT_TRUE(com::takeErrorInfo(info)) << statement;
    EXPECT_NE(text::utf16ToUtf8(info.description).find("libvistore.so"), std::string::npos)
        << text::utf16ToUtf8(info.description);
  }
  EXPECT_EQ(dump("DEAL.DBF", "DNUM.NDX"), before);
}

// A failing write says in which step it stopped: the label the client hears is that of the
// step that failed, never one a read left behind (the read that produced a rowset ends in
// "AddToRowsetForDeal", its walk in "GETDEALPROPERTIES").
TEST_F(ClinicalWritesTest, AFailureCarriesTheLabelOfTheStepThatFailed) {
  RecordObject object;
  const Element first = object.elements(kWholeTable).front();
  const std::string patient = std::to_string(first.patient);
  // A rowset of deal rows and one of every examination row (the table holds visits in the
  // old format, which the record object does not store).
  ComPtr<IRowset> deals;
  ASSERT_EQ(run("select * from deal__dbf where didnum = " + patient, &deals), S_OK);
  ComPtr<IRowset> exams;
  ASSERT_EQ(run("select * from mkensa__dbf", &exams), S_OK);
  ASSERT_TRUE(deals && exams);

  struct Case {
    const char* what;
    std::function<HRESULT()> act;
    HRESULT code;
    const char* label;
  };
  const auto statement = [&](const std::string& text) {
    return [this, text] { return run(text); };
  };
  const Case cases[] = {
      {"a rowset row changing its visit",
       [&] { return changeFirstRow(deals.get(), u"didnum", 9); }, E_FAIL, "CheckDealField"},
      {"an examination row whose visits cannot be stored",
       [&] { return changeFirstRow(exams.get(), u"time_h", 9); }, E_FAIL, "STOREDEALDB"},
      {"an UPDATE changing the visit",
       statement("update deal.dbf set didnum = 9 where didnum = " + patient), E_FAIL,
       "CheckDealField"},
      {"an UPDATE on an unknown column",
       statement("update deal.dbf set vol = 1 where nosuch = 3"), DB_E_BADCOLUMNID,
       "CheckDealField"},
      {"an UPDATE whose key list is not supported",
       statement("update deal.dbf set vol = 1 where didnum > 10 and didnum = 3"),
       DB_E_NOTSUPPORTED, "READDEALDB"},
      {"an INSERT without its visit",
       statement("insert into deal.dbf (didnum, vol) values (5, 1)"), DB_E_NOINDEX,
       "CheckDealField"},
      {"a tag dictionary read with a deal column",
       statement("select * from TAGDIC__DBF where didnum = 3"), DB_E_BADCOLUMNID,
       "CheckDealField"},
      {"a history read with a deal column",
       statement("select * from HDEAL__DBF where didnum = 3"), DB_E_BADCOLUMNID,
       "CheckDealField"},
  };
  const auto deal = dump("DEAL.DBF", "DNUM.NDX");
  const auto examinations = dump("MKENSA.DBF", "MKENSA.NDX");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    com::clearErrorInfo();
    EXPECT_EQ(c.act(), c.code);
    com::ErrorInfo info;
    ASSERT_TRUE(com::takeErrorInfo(info));
    const std::string description = text::utf16ToUtf8(info.description);
    EXPECT_EQ(description.substr(0, description.find(": ")), c.label) << description;
  }
  // None of them wrote anything.
  EXPECT_EQ(dump("DEAL.DBF", "DNUM.NDX"), deal);
  EXPECT_EQ(dump("MKENSA.DBF", "MKENSA.NDX"), examinations);
}


// ---- writes that stay inside the visits they name -------------------------------------

// The description of the error the last failing call left, or "" when it left none.
std::string lastErrorText() {
  com::ErrorInfo info;
  if (!com::takeErrorInfo(info)) return "";
  return text::utf16ToUtf8(info.description);
}

// Adds one deal row (patient, visit, kind, code) through a rowset of `select` and applies it.
using Runner = std::function<HRESULT(const std::string&, ComPtr<IRowset>*)>;
HRESULT insertDealRow(const Runner& run, const std::string& select, std::int32_t patient,
                      std::int32_t visit, std::int32_t id, std::int32_t ncode) {
  ComPtr<IRowset> rowset;
  if (const HRESULT hr = run(select, &rowset); failed(hr) || !rowset) {
    ADD_FAILURE() << select;
    return E_UNEXPECTED;
  }
  const HACCESSOR accessor = testing::accessorFor(
      rowset.get(), {testing::binding(ordinalOf(rowset.get(), u"didnum"), DBTYPE_I4, 0),
                     testing::binding(ordinalOf(rowset.get(), u"dvisit"), DBTYPE_I4, 64),
                     testing::binding(ordinalOf(rowset.get(), u"id"), DBTYPE_I4, 128),
                     testing::binding(ordinalOf(rowset.get(), u"ncode"), DBTYPE_I4, 192)});
  Slots values(4);
  values.integer(0, patient);
  values.integer(1, visit);
  values.integer(2, id);
  values.integer(3, ncode);
  HROW row = DB_NULL_HROW;
  EXPECT_EQ(rowset.as<IRowsetChange>()->InsertRow(DB_NULL_HCHAPTER, accessor, values.bytes.data(),
                                                 &row),
            S_OK);
  std::vector<HROW> updated;
  std::vector<DBROWSTATUS> statuses;
  com::clearErrorInfo();
  const HRESULT hr =
      rowset.as<IRowsetUpdate>()->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, statuses);
  if (row != DB_NULL_HROW) rowset->ReleaseRows(1, &row, nullptr, nullptr, nullptr);
  return hr;
}

// A visit whose tag element names its owner in a key layout no table has (6) is read, but
// cannot be stored again. A write elsewhere never reads or stores it: an INSERT reads only
// the visit it adds to, and so does a rowset's new row, whatever visits the rowset showed.
TEST_F(ClinicalWritesTest, AMalformedVisitDoesNotStopWritesToOtherVisits) {
  // A tag element of a visit's own pool, made malformed in place.
  long sickPatient = 0;
  long sickVisit = 0;
  {
    RecordObject object;
    object.invoke("dbfName", {i2(1)}, com::DISPATCH_PROPERTYPUT);
    ASSERT_EQ(object.n("CreateRowset", {s("DNUM.NDX")}), 0);
    ASSERT_GT(object.n("ReadFromDB", {s(kWholeTable)}), 0);
    object.invoke("MoveTop", {}, com::DISPATCH_METHOD);
    bool found = false;
    do {
      if (object.n("tagRefKeyLen") == 7 && object.n("isTagMaster") == 0) {
        found = true;
        break;
      }
    } while (object.n("MoveNext") > 0);
    ASSERT_TRUE(found) << "the fixture holds no visit with a tag of its own";
    sickPatient = object.n("didnum");
    sickVisit = object.n("dvisit");
    object.put("tagRefKeyLen", i2(6));
    ASSERT_EQ(object.n("tagRefKeyLen"), 6);
    ASSERT_EQ(object.n("WriteTheVisit"), 0);
    object.n("ReleaseRowset");
  }
  RecordObject reader;
  ASSERT_FALSE(reader.elements(keyOf(sickPatient, sickVisit)).empty());
  const std::vector<Element> all = reader.elements(kWholeTable);
  const auto other = std::find_if(all.begin(), all.end(), [&](const Element& e) {
    return e.patient != sickPatient && e.id == 33;
  });
  ASSERT_NE(other, all.end());
  const auto before = dump("DEAL.DBF", "DNUM.NDX");

  // An INSERT for another patient's visit; a rowset of the sick patient's visits takes a
  // new row for a new visit of that patient.
  ASSERT_EQ(run("insert into deal.dbf (didnum, dvisit, id, ncode) values (" +
                std::to_string(other->patient) + ", " + std::to_string(other->visit) +
                ", 33, 4322)"),
            S_OK)
      << lastErrorText();
  const long newVisit = 4670;
  const Runner runner = [this](const std::string& st, ComPtr<IRowset>* r) { return run(st, r); };
  ASSERT_EQ(insertDealRow(runner,
                          "select didnum, dvisit, id, ncode from deal__dbf where didnum = " +
                              std::to_string(sickPatient),
                          static_cast<std::int32_t>(sickPatient), newVisit, 33, 4323),
            S_OK)
      << lastErrorText();

  const auto visit = reader.elements(keyOf(other->patient, other->visit));
  EXPECT_TRUE(std::any_of(visit.begin(), visit.end(),
                          [](const Element& e) { return e.ncode == 4322; }));
  const auto made = reader.elements(keyOf(sickPatient, newVisit));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].ncode, 4323);
  // Only the two visits written changed; the malformed one is byte for byte as it was.
  const auto [gone, appeared] = difference(before, dump("DEAL.DBF", "DNUM.NDX"));
  const std::string written = std::to_string(other->patient) + "," + std::to_string(other->visit);
  const std::string added = std::to_string(sickPatient) + "," + std::to_string(newVisit);
  for (const auto& line : gone) EXPECT_EQ(visitOfLine(line), written) << line;
  for (const auto& line : appeared) {
    EXPECT_TRUE(visitOfLine(line) == written || visitOfLine(line) == added) << line;
  }
  // (The table is not checked: the check rightly reports the malformed visit.)
}

// The TagMaster's key (patient 3, the all-ones visit code) holds the tag pool every visit
// shares, and a visit code or patient number the table's key fields cannot hold would be
// cut into another visit's. Writes there are refused, say why, and change no record.
TEST_F(ClinicalWritesTest, WritesAtTheTagMasterOrBeyondTheKeyFieldsAreRefused) {
  RecordObject object;
  const std::vector<Element> all = object.elements(kWholeTable);
  ASSERT_FALSE(all.empty());
  const Element target = all.front();
  // The visit code that a 3-byte field would cut into the target's visit.
  const std::string beyond = std::to_string(target.visit + (1L << 24));
  const std::string patient = std::to_string(target.patient);
  const auto statement = [this](const std::string& text) {
    return [this, text] {
      com::clearErrorInfo();
      return run(text);
    };
  };
  const Runner runner = [this](const std::string& st, ComPtr<IRowset>* r) { return run(st, r); };
  const auto newRow = [runner](std::int32_t p, std::int32_t v) {
    return [runner, p, v] {
      return insertDealRow(runner, "select didnum, dvisit, id, ncode from deal__dbf where didnum = 1",
                           p, v, 33, 77);
    };
  };
  struct Case {
    std::string what;
    std::function<HRESULT()> act;
    std::string words;  // what the refusal must name
  };
  const Case cases[] = {
      {"an INSERT at the TagMaster's key",
       statement("insert into deal.dbf (didnum, dvisit, id, ncode) values (3, 16777215, 33, 5)"),
       "TagMaster"},
      {"a set menu INSERT there",
       statement("insert into setmenu.dbf (didnum, dvisit, id, ncode) values (3, 16777215, 33, 5)"),
       "TagMaster"},
      {"a tag dictionary INSERT there",
       statement("insert into tagdic.dbf (didnum, dvisit, id, ncode) values (3, 16777215, 33, 5)"),
       "TagMaster"},
      {"an UPDATE of the TagMaster's visit",
       statement("update deal.dbf set vol = 1 where didnum = 3 and dvisit = 16777215"),
       "TagMaster"},
      {"a new rowset row at the TagMaster's key", newRow(3, 16777215), "TagMaster"},
      {"a visit code beyond 24 bits",
       statement("insert into deal.dbf (didnum, dvisit, id, ncode) values (" + patient + ", " +
                 beyond + ", 33, 5)"),
       beyond},
      {"a negative visit code",
       statement("insert into deal.dbf (didnum, dvisit, id, ncode) values (" + patient +
                 ", -1, 33, 5)"),
       "-1"},
      {"a negative patient number",
       statement("insert into deal.dbf (didnum, dvisit, id, ncode) values (-5, 4660, 33, 5)"),
       "-5"},
      {"a new rowset row beyond 24 bits",
       newRow(static_cast<std::int32_t>(target.patient),
              static_cast<std::int32_t>(target.visit + (1L << 24))),
       beyond},
  };
  const auto deal = dump("DEAL.DBF", "DNUM.NDX");
  const auto menu = dump("SETMENU.DBF", "SNUM.NDX");
  const auto tags = dump("TAGDIC.DBF", "TNUM.NDX");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.act(), E_FAIL);
    const std::string said = lastErrorText();
    EXPECT_NE(said.find(c.words), std::string::npos) << said;
  }
  EXPECT_EQ(dump("DEAL.DBF", "DNUM.NDX"), deal);
  EXPECT_EQ(dump("SETMENU.DBF", "SNUM.NDX"), menu);
  EXPECT_EQ(dump("TAGDIC.DBF", "TNUM.NDX"), tags);
}

// An UPDATE reports the elements it changed. A value the elements refuse (the prescription
// number of a stored element) or could only hold cut (a day count of 300 in one byte) makes
// the statement fail with words and store nothing, as does a rowset row whose element takes
// none of its values; elements that take no value at all (the headers of a prescription have
// no quantity) are passed over and not counted.
TEST_F(ClinicalWritesTest, AnUpdateCountsOnlyTheElementsThatTookItsValues) {
  RecordObject object;
  std::vector<Version> versions;
  const std::vector<Element> all = object.elements(kWholeTable, 1, &versions);
  const Element* medicine = changeableElement(all, versions);
  ASSERT_NE(medicine, nullptr);
  const Element target = *medicine;
  const std::string visit = " where didnum = " + std::to_string(target.patient) +
                            " and dvisit = " + std::to_string(target.visit);
  struct Case {
    std::string statement;
    std::string words;
  };
  const Case refused[] = {
      {"update deal.dbf set shohouNo = 200" + visit, "shohouNo"},
      {"update deal.dbf set times = 300" + visit + " and ncode = " + std::to_string(target.ncode),
       "times"},
  };
  const auto before = dump("DEAL.DBF", "DNUM.NDX");
  for (const Case& c : refused) {
    SCOPED_TRACE(c.statement);
    DBROWCOUNT affected = -1;
    com::clearErrorInfo();
    EXPECT_EQ(run(c.statement, nullptr, &affected), E_FAIL);
    const std::string said = lastErrorText();
    EXPECT_NE(said.find(c.words), std::string::npos) << said;
    EXPECT_EQ(dump("DEAL.DBF", "DNUM.NDX"), before);
  }
  // A rowset row is refused the same way when its element takes none of the values: a
  // prescription's header has no quantity.
  {
    ComPtr<IRowset> headers;
    ASSERT_EQ(run("select * from deal__dbf" + visit + " and id = 199", &headers), S_OK);
    ASSERT_TRUE(headers);
    com::clearErrorInfo();
    EXPECT_EQ(changeFirstRow(headers.get(), u"vol", 9.0), E_FAIL);
    const std::string said = lastErrorText();
    EXPECT_NE(said.find("vol"), std::string::npos) << said;
    EXPECT_EQ(dump("DEAL.DBF", "DNUM.NDX"), before);
  }

  // Every element of the visit matches; only those with a quantity take one.
  std::vector<Version> visitVersions;
  const std::vector<Element> elements =
      object.elements(keyOf(target.patient, target.visit), 1, &visitVersions);
  std::size_t inForce = 0;
  for (const Version& v : visitVersions) inForce += v.inForce() ? 1 : 0;
  DBROWCOUNT affected = -1;
  ASSERT_EQ(run("update deal.dbf set vol = 2" + visit, nullptr, &affected), S_OK)
      << lastErrorText();
  visitVersions.clear();
  const std::vector<Element> after =
      object.elements(keyOf(target.patient, target.visit), 1, &visitVersions);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (visitVersions[i].inForce() && after[i].vol == 2.0) ++taken;
  }
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, inForce) << "every element of the visit takes a quantity";
  EXPECT_EQ(affected, static_cast<DBROWCOUNT>(taken));
  expectIndexConsistent("DEAL.DBF", "DNUM.NDX");
}

}  // namespace
}  // namespace qor
