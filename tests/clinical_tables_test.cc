// The clinical tables end to end: `rowgate` against a real table server holding the tables
// that `clinic-fixture` writes, with the provider and the record object library registered
// in a private registry. The rows the provider returns are compared with what the record
// object itself answers when this test drives it by member names; the key lists the provider
// derives from WHERE clauses are checked on parsed statements.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "clinical_tables/clinical_rows.h"
#include "platform/automation/variant.h"
#include "platform/text/text.h"
#include "sql/parser.h"
#include "tests/support/dispatch_object.h"
#include "tests/support/provider_client.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using com::Variant;
using testing::runProgram;

// The prog id RecordObject hands to DispatchObject; the object answers only while libvistore.so is
// registered, which the last test switches off and back on.
constexpr const char* kVistoreProgId = "QorDealObjectDll.Document";
// Passed to clinic-fixture as --visits, so it sets how many visits the fixture writes into the
// tables.
constexpr std::size_t kVisits = 40;
constexpr std::uint32_t kFirstPatient = 10001;  // the fixture's patients are 10001 ...

// A private registry with both libraries, a table server on a fresh data directory holding
// the clinic's tables, and a working directory (its oledb.ini configures nothing).
class Environment : public ::testing::Environment {
 public:
  // Each step depends on the one before it: the provider and the record object library are
  // registered first, then the server starts on a fresh data directory. QOR_DATA_DIR is exported
  // next, and the fixture fills that directory with seed 5, so every run sees the same rows. The
  // process changes into the workspace last. A failed ASSERT returns from SetUp at once, so later
  // steps are skipped.
  void SetUp() override {
    work_ = testing::privateWorkspace("qor-clinical-tables");
    auto r = testing::registerProvider();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(registerVistore(false).status, 0);
    server_ = std::make_unique<testing::ServerProcess>();
    ::setenv("QOR_DATA_DIR", server_->dataDir().c_str(), 1);
    r = runProgram("clinic-fixture", {"--data", server_->dataDir().string(), "--visits",
                                      std::to_string(kVisits), "--seed", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The process only enters the workspace after the fixture has run, so relative paths used by
    // later runs resolve inside the workspace.
    ASSERT_EQ(::chdir(work_->path().c_str()), 0);
  }
  // Runs in reverse order: leave the workspace before deleting it, and stop the server before its
  // directory goes. A failing chdir is only reported, so cleanup still proceeds.
  void TearDown() override {
    if (::chdir("/") != 0) std::perror("chdir");
    server_.reset();
    work_.reset();
  }

  // Runs regsvr -s, adding -u to unregister, on libvistore.so in the binary directory. EXPECT
  // records a failure without returning early, and the result goes back to the caller; SetUp
  // asserts on it, while the last test ignores it.
  static testing::RunResult registerVistore(bool unregister) {
    std::vector<std::string> args = {"-s"};
    if (unregister) args.push_back("-u");
    args.push_back((testing::binDir() / "libvistore.so").string());
    auto r = runProgram("regsvr", args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  // Static so that both the test bodies and the environment reach them; one test reads
  // server_->dataDir() to move a table aside.
  static inline std::unique_ptr<testing::TempDir> work_;
  static inline std::unique_ptr<testing::ServerProcess> server_;
};

// Registering during static initialisation puts the environment in place before RUN_ALL_TESTS;
// gtest owns and deletes the object passed to it.
const bool kEnvironment = [] {
  ::testing::AddGlobalTestEnvironment(new Environment);
  return true;
}();

// ---- rowgate ---------------------------------------------------------------------------------

struct Query {
  // Stays -1 until query() copies in the exit status of rowgate.
  int status = -1;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::string err;

  // Exact, case-sensitive match that returns the first column of that name; -1 means absent, which
  // tests use to prove a column is hidden.
  int column(const std::string& name) const {
    for (std::size_t c = 0; c < header.size(); ++c) {
      if (header[c] == name) return static_cast<int>(c);
    }
    return -1;
  }
  // A missing column records a failure and gives an empty list. A row shorter than the header
  // contributes "" instead of reading out of range.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    const int c = column(name);
    EXPECT_GE(c, 0) << "no column " << name;
    if (c < 0) return out;
    for (const auto& row : rows) {
      out.push_back(static_cast<std::size_t>(c) < row.size() ? row[static_cast<std::size_t>(c)] : "");
    }
    return out;
  }
};

// CSV records; a quoted field may hold line breaks.
std::vector<std::vector<std::string>> csvRecords(const std::string& text) {
  // Each record starts with one empty field, so a bare newline yields a record holding a single
  // empty field.
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes, a doubled quote adds one quote and a single quote ends quoting. As a trace,
    // "x,""y""" followed by a newline gives one field holding x,"y".
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '\n') {
      records.push_back(std::move(fields));
      fields.assign(1, std::string());
    } else {
      fields.back() += c;
    }
  }
  // A last line with no newline is still kept, unless it is one empty field; because of that,
  // empty text gives no records, and trailing newlines add no empty record.
  if (fields.size() > 1 || !fields[0].empty()) records.push_back(std::move(fields));
  return records;
}

// One statement through rowgate, its rows as CSV (UTF-8).
Query query(const std::string& statement) {
  // The statement runs in a separate rowgate process with CSV output, and its stderr is kept in
  // err so that tests can search the error text.
  const auto r = runProgram("rowgate", {"--format", "csv", "-c", statement});
  Query q;
  q.status = r.status;
  q.err = r.err;
  auto records = csvRecords(r.out);
  // The first record is the header and the rest are rows; output with no records leaves both
  // empty.
  if (!records.empty()) {
    q.header = records.front();
    q.rows.assign(records.begin() + 1, records.end());
  }
  // A row whose width differs from the header's is reported along with its statement, but it is
  // still kept.
  for (const auto& row : q.rows) EXPECT_EQ(row.size(), q.header.size()) << statement;
  return q;
}

// A statement that must succeed.
Query rows(const std::string& statement) {
  // The failure is recorded, but the Query still comes back, so callers carry on with whatever
  // rows there are.
  Query q = query(statement);
  EXPECT_EQ(q.status, 0) << statement << "\n" << q.err;
  return q;
}

// patient(0) is "10001" and patient(2) is "10003".
std::string patient(std::uint32_t index) { return std::to_string(kFirstPatient + index); }

// ---- the record object, driven by this test -------------------------------------------------

Variant wide(const std::string& utf8) { return Variant(text::utf8ToUtf16(utf8)); }
// The value is narrowed to 16 bits, and members such as dbfName, expandDO and byoukiHandle take it
// in this form.
Variant i2(int v) { return Variant::i2(static_cast<std::int16_t>(v)); }

// Drives the object by member names through DispatchObject: call invokes a member and put assigns
// a property.
class RecordObject : public testing::DispatchObject {
 public:
  RecordObject() : DispatchObject(kVistoreProgId) {}

  // Calls the member and converts whatever it returns to a long, so counts and field values
  // compare as integers.
  long n(const char* name, std::vector<Variant> args = {}) {
    return convertedLong(call(name, std::move(args)));
  }
  double real(const char* name) { return convertedReal(call(name)); }

  // dbfName, CreateRowset, ReadFromDB.
  void open(int family, const char* index, const std::string& keys) {
    put("dbfName", i2(family));
    EXPECT_EQ(n("CreateRowset", {wide(index)}), 0);
    EXPECT_GE(n("ReadFromDB", {wide(keys)}), 0) << keys;
  }
};

// The elements of DEAL the record object walks over `keys` with DO packets expanded, with
// the properties the differential test filters on.
struct Element {
  // These mirror the columns that the value and differential tests compare with rowgate output.
  long didnum = 0, dvisit = 0, id = 0, shohouNo = 0, id3 = 0;
  double vol = 0;
};

// The walk is a do-while loop, so the current element is read before the first movenext. At least
// one element is therefore always recorded, even when the keys reach no visit. The walk ends once
// movenext returns 0 or less.
std::vector<Element> walkDeal(const std::string& keys) {
  RecordObject o;
  o.open(1, "DNUM.NDX", keys);
  o.put("expandDO", i2(2));
  o.call("MoveTop");
  std::vector<Element> out;
  do {
    Element e;
    e.didnum = o.n("didnum");
    e.dvisit = o.n("dvisit");
    e.id = o.n("id");
    e.shohouNo = o.n("shohouNo");
    e.id3 = o.n("id3");
    // vol is rounded through float, so the value compared is the one a float field holds, not the
    // full double the object returned.
    e.vol = static_cast<float>(o.real("vol"));
    out.push_back(e);
  } while (o.n("movenext") > 0);
  return out;
}

// ---- key lists -------------------------------------------------------------------------------

struct KeyCase {
  const char* where;
  // When keys is null, only the HRESULT is checked, because the key list is not compared.
  const char* keys;  // expected key list, or null when `code` is expected
  HRESULT code = S_OK;
};

// Wraps the condition in a select on deal__dbf, and the parse must succeed before buildKeyList
// sees the statement. The HRESULT comes back through code and the key list as the return value.
std::string keyListOf(const std::string& where, HRESULT* code) {
  sql::ParsedStatement st;
  std::string why;
  const std::string text = "select * from deal__dbf where " + where;
  EXPECT_EQ(sql::parseStatement(text, st, &why), S_OK) << text << ": " << why;
  std::string keys;
  *code = tables::buildKeyList(st, 0, &keys, &why);
  return keys;
}

TEST(ClinicalKeyList, RangesFromPatientAndVisitConditions) {
  // Each range is a 14-hex-digit key: the patient fills the high 8 digits and the visit the low 6.
  // For example, didnum = 5 and dvisit = 100 gives 0x00000005000064 at both ends, since 100 is
  // 0x64. Strict bounds give the same ranges as inclusive ones. Two equalities on didnum, even
  // joined by and, give one range each. A greater-than mixed with an equality on didnum is
  // refused.
  const KeyCase cases[] = {
      {"didnum = 5", "0x00000005000000-0x00000005FFFFFF"},
      {"didnum = 5 and dvisit = 100", "0x00000005000064-0x00000005000064"},
      {"didnum = 5 or didnum = 7", "0x00000005000000-0x00000005FFFFFF,0x00000007000000-0x00000007FFFFFF"},
      {"didnum >= 10 and didnum <= 20", "0x0000000a000000-0x00000014FFFFFF"},
      {"didnum > 10 and didnum < 20", "0x0000000a000000-0x00000014FFFFFF"},
      {"didnum > 10", "0x0000000a000000-0xFFFFFFFFFFFFFF"},
      {"didnum <= 10", "0x00000000000000-0x0000000aFFFFFF"},
      {"didnum <> 10", tables::kWholeKeyRange},
      {"ncode = 100", tables::kWholeKeyRange},
      {"didnum = 5 or ncode = 100", "0x00000005000000-0x00000005FFFFFF"},
      {"didnum = 5 and dvisit = 1 and dvisit = 2",
       "0x00000005000001-0x00000005000001,0x00000005000002-0x00000005000002"},
      {"didnum = 5 and dvisit >= 256", "0x00000005000100-0x00000005FFFFFF"},
      {"didnum = 5 and dvisit <= 100 and dvisit = 7",
       "0x00000005000000-0x00000005000064,0x00000005000007-0x00000005000007"},
      {"didnum = 5 and dvisit > 10 and dvisit < 20 and dvisit = 15", "0x0000000500000a-0x00000005000014"},
      {"didnum >= 1 and didnum <= 3 and didnum = 7 and dvisit = 9",
       "0x00000001000000-0x00000003FFFFFF,0x00000007000000-0x00000007FFFFFF"},
      {"didnum = 5 and didnum = 6", "0x00000005000000-0x00000005FFFFFF,0x00000006000000-0x00000006FFFFFF"},
      {"didnum = 5 and (dvisit = 1 or dvisit = 2)",
       "0x00000005000001-0x00000005000001,0x00000005000002-0x00000005000002"},
      {"(didnum = 5 or didnum = 6) and id = 3",
       "0x00000005000000-0x00000005FFFFFF,0x00000006000000-0x00000006FFFFFF"},
      {"didnum > 10 and didnum = 3", nullptr, DB_E_NOTSUPPORTED},
      {"didnum < 10 and didnum = 3 or didnum = 4", nullptr, DB_E_NOTSUPPORTED},
  };
  // code starts as E_FAIL, so a call that never writes it cannot pass a case that expects S_OK.
  for (const KeyCase& c : cases) {
    HRESULT code = E_FAIL;
    const std::string keys = keyListOf(c.where, &code);
    EXPECT_EQ(code, c.code) << c.where;
    if (c.keys != nullptr) {
      EXPECT_EQ(keys, c.keys) << c.where;
    }
  }
  // 99 ranges are read; the 100th refuses the statement.
  for (int n : {99, 100}) {
    // Builds "didnum = 1 or didnum = 2 ..." up to n terms, which gives one range per term.
    std::string where;
    for (int i = 1; i <= n; ++i) where += (i > 1 ? " or didnum = " : "didnum = ") + std::to_string(i);
    HRESULT code = E_FAIL;
    const std::string keys = keyListOf(where, &code);
    if (n == 99) {
      EXPECT_EQ(code, S_OK);
      // 99 ranges joined by commas leave 98 separators.
      EXPECT_EQ(std::count(keys.begin(), keys.end(), ','), 98);
    } else {
      // One more term refuses the whole statement rather than truncating the list.
      EXPECT_EQ(code, DB_E_ERRORSINCOMMAND);
    }
  }
}

// ---- routing and columns --------------------------------------------------------------------

TEST(ClinicalTables, TableNamesChooseExpandedRawAndRowTables) {
  const std::string p = patient(1);
  // The upper- and lower-case names must route to the same expanded table and return equal rows.
  const Query expandedUpper = rows("select didnum, id3 from DEAL__DBF where didnum = " + p);
  const Query expandedLower = rows("select didnum, id3 from deal__dbf where didnum = " + p);
  EXPECT_EQ(expandedUpper.header, (std::vector<std::string>{"didnum", "id3"}));
  EXPECT_FALSE(expandedUpper.rows.empty());
  EXPECT_EQ(expandedUpper.rows, expandedLower.rows);

  // The row table returns each element's bytes, in the same order: the first byte is the
  // element's packet kind.
  const Query packets = rows("select * from DEALROW__DBF where didnum = " + p);
  EXPECT_EQ(packets.header, std::vector<std::string>{"Packet"});
  ASSERT_EQ(packets.rows.size(), expandedUpper.rows.size());
  // 30 hex digits are 15 bytes. The first byte, at substr(2, 2), is compared with id3 of the
  // expanded row at the same index, so both tables must list the elements in the same order.
  const std::regex packetText("0x[0-9a-f]{30}");
  for (std::size_t i = 0; i < packets.rows.size(); ++i) {
    const std::string& cell = packets.rows[i][0];
    ASSERT_TRUE(std::regex_match(cell, packetText)) << cell;
    EXPECT_EQ(std::stoi(cell.substr(2, 2), nullptr, 16), std::stoi(expandedUpper.rows[i][1])) << cell;
  }

  // Written in lower case the row name is a plain table, and there is none of that name.
  const Query plain = query("select * from dealrow__dbf");
  // This name does not route to the row table, so it is looked up as a file, and the error names
  // DEALROW.DBF.
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(plain.err.find("DEALROW.DBF cannot be opened"), std::string::npos) << plain.err;

  // The raw-table name reads the packed file as a plain table through its own index.
  const Query raw = rows("select * from dealreal__dbf where DIDNUM = " + p);
  // The raw table starts with RecordID and then DIDNUM, and filtering on DIDNUM keeps only rows of
  // that patient.
  ASSERT_GE(raw.header.size(), 3u);
  EXPECT_EQ(raw.header[0], "RecordID");
  EXPECT_EQ(raw.header[1], "DIDNUM");
  for (const auto& didnum : raw.values("DIDNUM")) EXPECT_EQ(didnum, p);
}

TEST(ClinicalTables, SelectStarHidesTheRowNumberWhichCountsAppendedRows) {
  const std::string p = patient(2);
  const Query all = rows("select * from deal__dbf where didnum = " + p);
  // 61 columns are visible, running from didnum to nomistring, and ad is not one of them.
  ASSERT_EQ(all.header.size(), 61u);
  EXPECT_EQ(all.header.front(), "didnum");
  EXPECT_EQ(all.header.back(), "nomistring");
  EXPECT_EQ(all.column("ad"), -1);
  for (const auto& row : all.rows) ASSERT_EQ(row.size(), 61u);

  // The explicit list shows `ad` numbering the rows appended, whatever the filter dropped.
  for (const std::string& where : {"didnum = " + p, "didnum = " + p + " and id3 = 199"}) {
    // ad runs 0, 1, 2, ... over the rows returned, even when the id3 filter drops elements in
    // between.
    const Query numbered = rows("select ad, didnum from deal__dbf where " + where);
    EXPECT_EQ(numbered.header, (std::vector<std::string>{"ad", "didnum"}));
    ASSERT_FALSE(numbered.rows.empty()) << where;
    for (std::size_t i = 0; i < numbered.rows.size(); ++i) {
      EXPECT_EQ(numbered.rows[i][0], std::to_string(i)) << where;
    }
  }
  // Hidden columns serve WHERE and ORDER BY.
  const Query ordered = rows("select didnum from deal__dbf where didnum = " + p +
                             " and ncode > 0 order by ncode");
  // ncode filters and sorts the rows but does not appear in the header.
  EXPECT_EQ(ordered.header, std::vector<std::string>{"didnum"});
  EXPECT_FALSE(ordered.rows.empty());
}

// LIMIT counts the rows that pass, from 1, before sorting, on every family as on a plain table:
// a clinical SELECT may never ignore it.
TEST(ClinicalTables, LimitCountsThePassingRowsOfEveryFamily) {
  // Covers a filtered deal query, the whole examination table and a filtered row table, so that
  // one LIMIT rule is checked on each.
  const std::string p = patient(2);
  for (const std::string& from :
       {"deal__dbf where didnum = " + p, std::string("MKENSA__DBF"),
        "DEALROW__DBF where didnum = " + p}) {
    // The unlimited result is the reference, and it needs at least three rows so that each case
    // picks distinct rows.
    const Query all = rows("select * from " + from);
    ASSERT_EQ(all.status, 0) << from << ": " << all.err;
    ASSERT_GE(all.rows.size(), 3u) << from;
    // Copies at most count rows, starting at 0-based index first and stopping at the end of the
    // result.
    const auto slice = [&](std::size_t first, std::size_t count) {
      std::vector<std::vector<std::string>> out;
      for (std::size_t i = first; i < all.rows.size() && out.size() < count; ++i) {
        out.push_back(all.rows[i]);
      }
      return out;
    };
    struct Case {
      std::string limit;
      std::vector<std::vector<std::string>> expected;
    };
    // The first number is the 1-based position of the first row, and the second counts positions
    // from there. Over rows r0..r4, limit 2, 2 covers positions 2 and 3, giving r1 and r2, while
    // limit 0, 2 covers positions 0 and 1, where only position 1 exists, giving r0.
    const Case cases[] = {
        {"limit 2", slice(1, all.rows.size())},  // from the 2nd match on
        {"limit 2, 2", slice(1, 2)},             // the 2nd and 3rd matches
        {"limit 0, 2", slice(0, 1)},             // 0 counts as below the first: one row
        {"limit 1, 0", {}},                      // no rows
    };
    for (const Case& c : cases) {
      const Query limited = rows("select * from " + from + " " + c.limit);
      EXPECT_EQ(limited.status, 0) << from << " " << c.limit << ": " << limited.err;
      EXPECT_EQ(limited.rows, c.expected) << from << " " << c.limit;
    }
  }
}

TEST(ClinicalTables, ValuesAgreeWithTheRecordObjectAndLargeVolumesAreClamped) {
  // No WHERE clause is used here, and the comparison is done index by index, so rowgate and the
  // walk over the whole key range must agree in both count and order.
  const Query q = rows("select didnum, dvisit, id, shohouNo, vol from deal__dbf");
  const std::vector<Element> walked = walkDeal(tables::kWholeKeyRange);
  ASSERT_EQ(q.rows.size(), walked.size());
  bool clamped = false;
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const Element& e = walked[i];
    const auto& row = q.rows[i];
    EXPECT_EQ(row[0], std::to_string(e.didnum));
    EXPECT_EQ(row[1], std::to_string(e.dvisit));
    EXPECT_EQ(row[2], std::to_string(e.id));
    EXPECT_EQ(row[3], std::to_string(e.shohouNo));
    // A volume at or beyond +9999999 is expected to appear as 999.9, and at or below -9999999 as
    // -999.9. Other volumes must match within a relative 1e-6, or an absolute 1e-6 when the
    // magnitude is below 1.
    double shown = e.vol;
    if (e.vol >= 9999999.0) {
      shown = 999.9;
      clamped = true;
    } else if (e.vol <= -9999999.0) {
      shown = -999.9;
      clamped = true;
    }
    EXPECT_NEAR(std::stod(row[4]), shown, 1e-6 * std::max(1.0, std::fabs(shown))) << i;
  }
  // This relies on the seeded fixture holding at least one out-of-range volume.
  EXPECT_TRUE(clamped) << "the fixture holds a volume beyond the displayable range";
}

TEST(ClinicalTables, DosageTextsAndDiseaseHandlesAsTheRecordObjectGivesThem) {
  // The dosage formats by instruction code, as nomikata.dbf holds them.
  std::map<std::string, std::string> formats;
  // Maps NO_ID to NO_NAME; emplace keeps the first name when an id repeats.
  for (const auto& row : rows("select NO_NAME, NO_ID from nomikata__dbf").rows) {
    formats.emplace(row[1], row[0]);
  }
  ASSERT_FALSE(formats.empty());
  const Query q = rows("select id3, ncode, nomistring, byoukiHandleCount, byoukiHandle1, "
                       "byoukiHandle5, byoukiHandle6 from deal__dbf");
  // Same walk as walkDeal, done inline so that each element can be asked for its dosage text and
  // handles.
  RecordObject o;
  o.open(1, "DNUM.NDX", tables::kWholeKeyRange);
  o.put("expandDO", i2(2));
  o.call("MoveTop");
  std::size_t i = 0;
  bool formatted = false;
  bool longList = false;
  do {
    // Asserting before the index means that extra elements from the object stop the test instead
    // of reading past the rows.
    ASSERT_LT(i, q.rows.size());
    const auto& row = q.rows[i++];
    const long kind = o.n("id3");
    ASSERT_EQ(row[0], std::to_string(kind));
    std::string dosage;
    // Only elements with id3 198 get a text, asked with the format for their ncode, or with ""
    // when none exists; every other element expects an empty cell.
    if (kind == 198) {
      const auto format = formats.find(std::to_string(o.n("ncode")));
      const Variant text =
          o.call("nomistring", {wide(format == formats.end() ? std::string() : format->second)});
      dosage = text::utf16ToUtf8(text.string());
      formatted = formatted || !dosage.empty();
    }
    EXPECT_EQ(row[2], dosage) << "element " << i;
    const long handles = o.n("byoukiHandleCount");
    EXPECT_EQ(row[3], std::to_string(handles));
    // Columns 4 and 5 hold handles 1 and 5, or 0 when the element has fewer handles than that.
    EXPECT_EQ(row[4], std::to_string(handles >= 1 ? o.n("byoukiHandle", {i2(1)}) : 0));
    EXPECT_EQ(row[5], std::to_string(handles >= 5 ? o.n("byoukiHandle", {i2(5)}) : 0));
    // The sixth column lists the handles from the fifth to the last but one.
    std::string list;
    // Runs from index 5 to count - 2. With 8 handles it lists handles 5 and 6, with 7 handles only
    // handle 5, and with fewer the list is empty, so longList needs at least 8.
    for (long a = 5; handles >= 6 && a <= handles - 2; ++a) {
      list += (list.empty() ? "" : ",") + std::to_string(o.n("byoukiHandle", {i2(static_cast<int>(a))}));
    }
    longList = longList || list.find(',') != std::string::npos;
    EXPECT_EQ(row[6], list) << "element " << i;
  } while (o.n("movenext") > 0);
  // Together with the ASSERT above, this proves the object and rowgate yield the same number of
  // elements.
  EXPECT_EQ(i, q.rows.size());
  EXPECT_TRUE(formatted) << "some dosage instruction has a format";
  EXPECT_TRUE(longList) << "some prescription has more than 6 disease handles";
}

TEST(ClinicalTables, WithoutTheDosageFormatsTheTextsAreAskedWithAnEmptyFormat) {
  // The formats table is moved aside for a single query and restored before any ASSERT, since an
  // early return would otherwise leave it renamed for later tests.
  const fs::path table = Environment::server_->dataDir() / "NOMIKATA.DBF";
  const fs::path aside = Environment::server_->dataDir() / "NOMIKATA.OFF";
  ASSERT_TRUE(fs::exists(table));
  fs::rename(table, aside);
  // query() rather than rows(), so the status is checked only after the table is back.
  const Query q = query("select id3, nomistring from deal__dbf where id3 = 198");
  fs::rename(aside, table);
  ASSERT_EQ(q.status, 0) << q.err;
  ASSERT_FALSE(q.rows.empty());
  // The record object formats nothing without a format.
  for (const auto& row : q.rows) EXPECT_EQ(row[1], "") << row[0];
  // With the table back, the formats apply again.
  const auto texts = rows("select id3, nomistring from deal__dbf where id3 = 198").values("nomistring");
  // Once restored, at least one dosage element formats to a non-empty text.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return !t.empty(); }));
}

TEST(ClinicalTables, StatementsTheFamiliesRefuse) {
  // Builds 100 OR terms, one more than the key list accepts.
  std::string hundred = "didnum = 1";
  for (int i = 2; i <= 100; ++i) hundred += " or didnum = " + std::to_string(i);
  struct Case {
    std::string statement;
    const char* code;
    const char* words;
  };
  // Each refusal must exit non-zero and name both the HRESULT and a distinguishing phrase in its
  // error text.
  const Case cases[] = {
      {"select * from deal__dbf where tagRefKey = 5", "DB_E_BADCOLUMNID", "double quotes"},
      {"select * from deal__dbf where didnum like 5", "DB_E_BADCOLUMNID", "takes ="},
      {"select nosuch from deal__dbf", "DB_E_BADCOLUMNID", "no column nosuch"},
      {"select * from deal__dbf order by nosuch", "DB_E_BADCOLUMNID", "no column nosuch"},
      {"select * from deal__dbf where didnum > 10 and didnum = 3", "DB_E_NOTSUPPORTED",
       "at step READDEALDB"},
      {"select * from deal__dbf where " + hundred, "DB_E_ERRORSINCOMMAND", "more than 99"},
      {"select * from TAGDIC__DBF where didnum = 3", "DB_E_BADCOLUMNID", "no column didnum"},
      {"select * from MKENSA__DBF where kdata like \"x\"", "DB_E_BADCOLUMNID", "kdata"},
  };
  for (const Case& c : cases) {
    const Query q = query(c.statement);
    EXPECT_NE(q.status, 0) << c.statement;
    EXPECT_NE(q.err.find(c.code), std::string::npos) << c.statement << "\n" << q.err;
    EXPECT_NE(q.err.find(c.words), std::string::npos) << c.statement << "\n" << q.err;
  }
  // Quoted, the text condition is taken.
  rows("select tagRefKey from deal__dbf where didnum = " + patient(0) + " and tagRefKey = \"\"");
}

TEST(ClinicalTables, AKeyListThatReachesNoVisitYieldsTheEmptyElement) {
  // Patient 99 has no visits: the walk still fetches once, and the object's empty element
  // meets the filter like any row.
  EXPECT_TRUE(rows("select didnum from deal__dbf where didnum = 99").rows.empty());
  // and binds tighter than or, so this reads as didnum = 99 or (ncode = 0 and didnum = 0). Neither
  // patient has visits. The single fetch yields the empty element, whose zero fields pass the
  // second group, giving one row of zeros with ad 0.
  const Query empty =
      rows("select didnum, ncode, ad from deal__dbf where didnum = 99 or ncode = 0 and didnum = 0");
  EXPECT_EQ(empty.rows, (std::vector<std::vector<std::string>>{{"0", "0", "0"}}));
}

TEST(ClinicalTables, DescribesEveryFamily) {
  struct Case {
    const char* name;
    std::size_t count;
    std::vector<std::string> someRows;  // "name,type,length"
  };
  const Case cases[] = {
      {"Deal__dbf", 61, {"didnum,I,3", "dvisityear,I,2", "vol,F,3", "tagRefKey,C,80", "tagString,C,5",
                         "byoukiHandle6,C,100", "nomistring,C,100"}},
      {"SetMenu__dbf", 61, {"didnum,I,3"}},
      {"Tagdic__dbf", 14, {"tag_no,I,3", "tag_data,C,10", "shozoku_key,C,20", "shozoku_key7,I,3"}},
      {"HDeal__dbf", 14, {"tag_no,I,3"}},
      {"MKensa__dbf", 18, {"mk_flag,I,2", "kdata,C,7", "kdata_val,C,7", "time_m,I,2"}},
      {"Dealrow__dbf", 1, {"Packet,B,32"}},
      {"SetMenurow__dbf", 1, {"Packet,B,32"}},
      {"Tagdicrow__dbf", 1, {"Packet,B,32"}},
      {"Mkensarow__dbf", 1, {"Packet,B,64"}},
      {"DealReal__dbf", 11, {"DIDNUM,I,4", "DVISIT,V,3"}},
  };
  for (const Case& c : cases) {
    // Every family answers desc with name, type and length rows, checked against a column count
    // and a sample of lines.
    const Query q = rows(std::string("desc ") + c.name);
    EXPECT_EQ(q.header, (std::vector<std::string>{"FieldName", "FieldType", "FieldLength"}));
    EXPECT_EQ(q.rows.size(), c.count) << c.name;
    std::set<std::string> lines;
    for (const auto& row : q.rows) {
      ASSERT_EQ(row.size(), 3u);
      // Joined as "name,type,length" to match the someRows format.
      lines.insert(row[0] + "," + row[1] + "," + row[2]);
      // The hidden row number is never described.
      EXPECT_NE(row[0], "ad") << c.name;
    }
    for (const auto& expected : c.someRows) EXPECT_TRUE(lines.count(expected)) << c.name << ": " << expected;
  }
}

TEST(ClinicalTables, ExaminationRowsAndTheirBytes) {
  // 18 visible columns, and ad is hidden here as well.
  const Query all = rows("select * from MKENSA__DBF");
  ASSERT_EQ(all.header.size(), 18u);
  EXPECT_EQ(all.column("ad"), -1);
  ASSERT_FALSE(all.rows.empty());
  // A condition on the tag part of the item text is written without quotes.
  std::string tag;
  // Keeps the last non-empty tag, so the filter below is sure to match at least one row.
  for (const auto& t : all.values("kdata_tag")) {
    if (!t.empty()) tag = t;
  }
  ASSERT_FALSE(tag.empty());
  const Query tagged = rows("select kdata_tag, kdata from MKENSA__DBF where kdata_tag = " + tag);
  ASSERT_FALSE(tagged.rows.empty());
  for (const auto& row : tagged.rows) {
    EXPECT_EQ(row[0], tag);
    // rfind(..., 0) == 0 is a starts-with check: each kdata must begin with "&", the tag and "=".
    EXPECT_EQ(row[1].rfind("&" + tag + "=", 0), 0u) << row[1];
  }
  // One packet row per examination row; each packet cell must be exactly 12 hex digits after 0x.
  const Query bytes = rows("select * from MKENSAROW__DBF");
  EXPECT_EQ(bytes.header, std::vector<std::string>{"Packet"});
  EXPECT_EQ(bytes.rows.size(), all.rows.size());
  const std::regex itemText("0x[0-9a-f]{12}");
  for (const auto& row : bytes.rows) EXPECT_TRUE(std::regex_match(row[0], itemText)) << row[0];
}

TEST(ClinicalTables, TagRowsCarryTheOwnerKeyBytes) {
  // 14 visible columns, whose order is matched against the pool index by index below.
  const Query all = rows("select * from TAGDIC__DBF");
  ASSERT_EQ(all.header.size(), 14u);
  ASSERT_FALSE(all.rows.empty());
  // The pool as the record object enumerates it.
  RecordObject o;
  o.open(3, "TNUM.NDX", tables::kTagMasterKey);
  // Pool entry i must correspond to row i, so the counts have to match first.
  const long count = o.n("GetTagCountFromPool");
  ASSERT_EQ(static_cast<std::size_t>(count), all.rows.size());
  const int keyColumn = all.column("shozoku_key");
  for (long i = 0; i < count; ++i) {
    const auto& row = all.rows[static_cast<std::size_t>(i)];
    EXPECT_EQ(row[0], std::to_string(o.n("GetTagData_tagno_FromPool", {i2(static_cast<int>(i))})));
    const Variant key = o.call("GetTagData_shozoku_key_FromPool", {i2(static_cast<int>(i))});
    // The owner key comes back as a byte array, and the loop below renders it as lowercase
    // two-digit hex to match the cell.
    ASSERT_EQ(key.type(), com::VT_ARRAY | com::VT_UI1);
    std::string hex = "0x";
    for (std::uint8_t b : key.bytes()) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    EXPECT_EQ(row[static_cast<std::size_t>(keyColumn)], hex);
    // shozoku_key0 to shozoku_key7 each hold one key byte in decimal, so the key must have at
    // least 8 bytes.
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(row[static_cast<std::size_t>(all.column("shozoku_key" + std::to_string(k)))],
                std::to_string(key.bytes()[static_cast<std::size_t>(k)]));
    }
  }
  // One owner byte alone: the key itself is a hidden column.
  const Query byte3 = rows("select shozoku_key1 from TAGDIC__DBF");
  EXPECT_EQ(byte3.header, std::vector<std::string>{"shozoku_key1"});
  EXPECT_EQ(byte3.values("shozoku_key1"), all.values("shozoku_key1"));
  // The filter on a tag number.
  const std::string tagNo = all.rows.front()[0];
  const auto numbers = all.values("tag_no");
  const Query same = rows("select tag_no from TAGDIC__DBF where tag_no = " + tagNo);
  EXPECT_EQ(same.rows.size(), static_cast<std::size_t>(std::count(numbers.begin(), numbers.end(), tagNo)));
}

TEST(ClinicalTables, InnerJoinsWithAClinicalTableOnEitherSide) {
  const std::string p = patient(0);
  // What the join must hold: every element of the patient paired with every medicine of its
  // code.
  const Query deal = rows("select ncode from deal__dbf where didnum = " + p);
  const Query medicines = rows("select NCODE, KEISU from KUSURI__DBF");
  // A multiset, because a patient can have several elements with the same code and a code several
  // medicines. Rows are stored as (patient, ncode, KEISU).
  std::multiset<std::vector<std::string>> expected;
  for (const auto& ncode : deal.values("ncode")) {
    for (const auto& m : medicines.rows) {
      if (m[0] == ncode) expected.insert({p, ncode, m[1]});
    }
  }
  ASSERT_FALSE(expected.empty());

  const Query first = rows(
      "select deal__dbf.didnum, deal__dbf.ncode, KUSURI__DBF.KEISU from deal__dbf inner join "
      "KUSURI__DBF on deal__dbf.ncode = KUSURI__DBF.NCODE where deal__dbf.didnum = " + p);
  // Qualified names in the select list come back unqualified in the header.
  EXPECT_EQ(first.header, (std::vector<std::string>{"didnum", "ncode", "KEISU"}));
  EXPECT_EQ(std::multiset<std::vector<std::string>>(first.rows.begin(), first.rows.end()), expected);

  // Same join with the tables swapped; its rows are reordered to (didnum, ncode, KEISU) so the
  // same expectation applies.
  const Query second = rows(
      "select deal__dbf.didnum, KUSURI__DBF.NCODE, KUSURI__DBF.KEISU from KUSURI__DBF inner join "
      "deal__dbf on KUSURI__DBF.NCODE = deal__dbf.ncode where deal__dbf.didnum = " + p);
  // The first table's columns come first.
  EXPECT_EQ(second.header, (std::vector<std::string>{"NCODE", "KEISU", "didnum"}));
  std::multiset<std::vector<std::string>> reordered;
  for (const auto& row : second.rows) reordered.insert({row[2], row[0], row[1]});
  EXPECT_EQ(reordered, expected);

  // select * shows the plain table's record number and its five fields, then the 61 deal
  // columns.
  const Query all = rows("select * from KUSURI__DBF inner join deal__dbf on KUSURI__DBF.NCODE = "
                         "deal__dbf.ncode where deal__dbf.didnum = " + p);
  // One record number, five plain fields and 61 deal columns make 67, with ad still hidden.
  EXPECT_EQ(all.header.size(), 1u + 5u + 61u);
  EXPECT_EQ(all.column("ad"), -1);
  EXPECT_EQ(all.header.back(), "nomistring");
  EXPECT_EQ(all.rows.size(), expected.size());
}

// ---- differential: random WHERE clauses ------------------------------------------------------

// A random condition on a non-key column, with a value near the values the walk met.
struct Term {
  // text is the literal written into the WHERE clause, and value is parsed back from it, so the
  // expectation uses the value rowgate sees.
  std::string column;
  std::string op;
  double value = 0;
  std::string text;
};

// Any column not named here falls through to vol.
double valueOf(const Element& e, const std::string& column) {
  if (column == "didnum") return static_cast<double>(e.didnum);
  if (column == "dvisit") return static_cast<double>(e.dvisit);
  if (column == "id") return static_cast<double>(e.id);
  if (column == "shohouNo") return static_cast<double>(e.shohouNo);
  return e.vol;
}

// An operator matching none of the tests is treated as >=, which is the only one left in ops.
bool holds(const Term& t, const Element& e) {
  const double v = valueOf(e, t.column);
  const double w = t.value;
  if (t.op == "=") return v == w;
  if (t.op == "<>") return v != w;
  if (t.op == "<") return v < w;
  if (t.op == ">") return v > w;
  if (t.op == "<=") return v <= w;
  return v >= w;
}

TEST(ClinicalTables, RandomWhereClausesAgreeWithADirectWalk) {
  // The whole table is walked once and reused by every round.
  const std::vector<Element> all = walkDeal(tables::kWholeKeyRange);
  ASSERT_FALSE(all.empty());
  // A fixed seed makes the 30 clauses the same on every run.
  std::mt19937 rng(20261213);
  // Uniform in 0..n-1, so n must be at least 1.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
  const char* others[] = {"dvisit", "id", "shohouNo", "vol"};
  // Takes its value from a random element. Integer columns shift it by -1, 0 or +1, so that
  // equalities sometimes miss; for example, a dvisit of 7 with pick(3) = 0 becomes 6. vol is
  // printed with %.9g and integers with %.0f.
  const auto term = [&](const std::string& column, const std::vector<const char*>& allowed) {
    const Element& e = all[pick(all.size())];
    Term t{column, allowed[pick(allowed.size())], 0, {}};
    double v = valueOf(e, column);
    if (column != "vol") v += static_cast<double>(pick(3)) - 1;
    t.value = v;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, column == "vol" ? "%.9g" : "%.0f", v);
    t.text = buffer;
    t.value = std::strtod(buffer, nullptr);
    return t;
  };
  for (int round = 0; round < 30; ++round) {
    // An OR of AND groups. Either every group confines the patients or none does, so that the
    // visits the key list reaches hold every element the clause accepts; the first group
    // names an existing patient, so the walk always reaches visits.
    const bool patients = pick(4) != 0;
    // Each clause has one to three groups.
    std::vector<std::vector<Term>> groups(1 + pick(3));
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (patients) {
        // The first group always uses form 0, an equality on an existing patient. Later groups use
        // a single inequality or a two-sided range.
        const std::size_t form = g == 0 ? 0 : pick(3);
        if (form == 0) {
          Term t = term("didnum", {"="});
          const long p = all[pick(all.size())].didnum;
          t.value = static_cast<double>(p);
          // The shifted value from term() is replaced by an exact existing patient number, in
          // integer text.
          t.text = std::to_string(p);
          groups[g].push_back(t);
        } else if (form == 1) {
          groups[g].push_back(term("didnum", {"<", ">", "<=", ">="}));
        } else {
          Term low = term("didnum", {">="});
          Term high = term("didnum", {"<="});
          // Text and value are swapped together, so the clause and its expectation stay
          // consistent.
          if (low.value > high.value) std::swap(low.text, high.text), std::swap(low.value, high.value);
          groups[g].push_back(low);
          groups[g].push_back(high);
        }
      }
      // Without patient terms, each group gets at least one other term; with them, zero to two
      // more.
      const std::size_t extra = (patients ? 0 : 1) + pick(3);
      for (std::size_t k = 0; k < extra; ++k) {
        groups[g].push_back(term(others[pick(4)], std::vector<const char*>(std::begin(ops), std::end(ops))));
      }
    }
    // Groups are joined with " or " and terms within a group with " and ", so and binds each group
    // together.
    std::string where;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t k = 0; k < groups[g].size(); ++k) {
        where += g == 0 && k == 0 ? "" : (k == 0 ? " or " : " and ");
        where += groups[g][k].column + " " + groups[g][k].op + " " + groups[g][k].text;
      }
    }
    // The walk starts at the first visit read and skips the prescription headers (id 199)
    // that lead it; which visit comes first depends on the visits read, so headers are left
    // out of the comparison on both sides.
    std::multiset<std::vector<long>> expected;
    // An element is expected when every term of any one group holds for it.
    for (const Element& e : all) {
      if (e.id == 199) continue;
      const bool accepted = std::any_of(groups.begin(), groups.end(), [&](const std::vector<Term>& g) {
        return std::all_of(g.begin(), g.end(), [&](const Term& t) { return holds(t, e); });
      });
      if (accepted) expected.insert({e.didnum, e.dvisit, e.id, e.shohouNo});
    }
    const Query q = rows("select didnum, dvisit, id, shohouNo from deal__dbf where " + where);
    std::multiset<std::vector<long>> got;
    for (const auto& row : q.rows) {
      ASSERT_EQ(row.size(), 4u);
      // Headers are skipped here as well, matching the expectation.
      if (row[2] == "199") continue;
      got.insert({std::stol(row[0]), std::stol(row[1]), std::stol(row[2]), std::stol(row[3])});
    }
    // Compared as multisets, so the order of rows does not matter.
    EXPECT_EQ(got, expected) << where;
  }
}

// Last: without the record object registered, deal rows fail and say how to register it,
// while examination, tag and packet rows answer with no rows.
TEST(ClinicalTables, WithoutTheRecordObjectOnlyDealRowsFail) {
  // Unregistering here affects every later query, so the library is registered again at the end.
  Environment::registerVistore(true);
  const Query deal = query("select * from deal__dbf where didnum = " + patient(0));
  EXPECT_NE(deal.status, 0);
  // The error must carry E_FAIL and the regsvr command that registers the library.
  EXPECT_NE(deal.err.find("E_FAIL"), std::string::npos) << deal.err;
  EXPECT_NE(deal.err.find("regsvr libvistore.so"), std::string::npos) << deal.err;
  for (const char* statement : {"select * from MKENSA__DBF", "select * from TAGDIC__DBF",
                                "select * from DEALROW__DBF", "select * from MKENSAROW__DBF"}) {
    // These tables still answer, with a header and no rows.
    const Query q = rows(statement);
    EXPECT_FALSE(q.header.empty()) << statement;
    EXPECT_TRUE(q.rows.empty()) << statement;
  }
  // Once it is registered again, deal rows come back.
  Environment::registerVistore(false);
  EXPECT_FALSE(rows("select didnum from deal__dbf where didnum = " + patient(0)).rows.empty());
}

}  // namespace
}  // namespace qor
