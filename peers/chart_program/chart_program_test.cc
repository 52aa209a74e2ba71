// The chart program stand-in without processes: its patient book, its tag texts, its tables,
// and its objects called through IDispatch in this process.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "peers/chart_program/chart_objects.h"
#include "peers/chart_program/chart_program.h"
#include "peers/chart_program/chart_tables.h"
#include "peers/chart_program/patient_book.h"
#include "platform/text/text.h"

namespace qor::chart {
namespace {

using com::Variant;

// The bundled sample of the source tree.
const std::string kSample = QOR_CHART_PATIENTS_SOURCE;

// Converts a UTF-8 literal to Shift-JIS, since the book stores patient texts and the tag texts
// carry them as Shift-JIS bytes, so expectations must be compared in that encoding.
std::string sjis(const char* utf8) { return text::utf8ToSjis(utf8); }

// ---- patient book ------------------------------------------------------------------------

TEST(PatientBook, ReadsTheBundledSample) {
  // Loads the bundled sample, checks one patient field by field, then a patient whose line stops
  // after the telephone field.
  PatientBook book;
  std::string error;
  // ASSERT stops the test on a failed load and prints the message loadFile wrote into error.
  ASSERT_TRUE(book.loadFile(kSample, error)) << error;
  ASSERT_TRUE(book.contains(1001));
  Patient p = book.find(1001);
  EXPECT_EQ(p.name, sjis("山田　太郎"));
  EXPECT_EQ(p.kana, sjis("ヤマダ タロウ"));
  EXPECT_EQ(p.sex, 0);
  EXPECT_EQ(p.birthYear, 1958);
  EXPECT_EQ(p.birthMonth, 4);
  EXPECT_EQ(p.birthDay, 12);
  // The memo keeps its double quotes as ordinary characters; they are doubled only when a record
  // turns the memo into tag text.
  EXPECT_EQ(p.memo, sjis("\"ペニシリン\"にアレルギー"));
  // A line without the two optional fields.
  EXPECT_EQ(book.find(1003).telephone, "052-345-6789");
  // An absent optional field reads as an empty string instead of failing the line.
  EXPECT_EQ(book.find(1003).memo, "");
}

TEST(PatientBook, RefusesBadLinesNamingLineAndFieldAndKeepsNothing) {
  // Eight tab-separated fields, the fewest accepted; the first case has seven and gets the
  // "expected 8 to 10" message.
  const std::string good = "7\tA\tB\tAB\t1\t1990/01/02\t100-0001\tX\n";
  struct Case {
    std::string line;
    std::string expected;
  } cases[] = {
      {"8\tA\tB\tAB\t1\t1990/01/02\t100-0001", "expected 8 to 10"},
      {"x8\tA\tB\tAB\t1\t1990/01/02\t100-0001\tX", "patient number 'x8'"},
      {"-8\tA\tB\tAB\t1\t1990/01/02\t100-0001\tX", "patient number '-8'"},
      {"8\tA\tB\tAB\t3\t1990/01/02\t100-0001\tX", "sex '3'"},
      {"8\tA\tB\tAB\t1\t1990/02/30\t100-0001\tX", "birth date '1990/02/30'"},
      {"8\tA\tB\tAB\t1\t1990-01-02\t100-0001\tX", "birth date '1990-01-02'"},
      {"8\tA\tB\tAB\t1\t1991/02/29\t100-0001\tX", "birth date '1991/02/29'"},
      {"7\tA\tB\tAB\t1\t1990/01/02\t100-0001\tX", "occurs twice"},
  };
  for (const Case& c : cases) {
    // A fresh book for each case, so one refusal cannot carry into the next.
    PatientBook book;
    std::string error;
    ASSERT_TRUE(book.loadText(good, "first", error)) << error;
    // The source name given here is the one the error must quote with the line number.
    EXPECT_FALSE(book.loadText("# comment\n" + good + c.line + "\n", "book.txt", error)) << c.line;
    EXPECT_NE(error.find("book.txt line 3: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // The book read before is kept whole.
    EXPECT_TRUE(book.contains(7));
    EXPECT_EQ(book.size(), 1u);
  }
  PatientBook book;
  std::string error;
  // A leap day in 2000 passes where 1991/02/29 failed, and a CRLF line end and a trailing empty
  // line are accepted.
  EXPECT_TRUE(book.loadText("1\tA\tB\tAB\t1\t2000/02/29\t1\tX\r\n\n", "crlf", error)) << error;
  EXPECT_EQ(book.find(1).birthDay, 29);
}

TEST(PatientBook, MakesUpTheSamePatientForTheSameNumber) {
  // For numbers absent from the book, find answers what madeUp builds from the number alone, so
  // the same number always yields the same name and birth date, up to the largest int32.
  PatientBook book;
  for (std::int32_t n : {1, 2, 999, 123456, 2147483647}) {
    Patient a = book.find(n);
    Patient b = PatientBook::madeUp(n);
    EXPECT_EQ(a.number, n);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.birthYear, b.birthYear);
    EXPECT_FALSE(a.name.empty());
    // The made-up name must decode as Shift-JIS, like names read from a file.
    EXPECT_TRUE(text::sjisToUtf8Checked(a.name).has_value()) << "not Shift-JIS: " << n;
    EXPECT_GE(a.birthYear, 1930);
    EXPECT_GE(a.birthMonth, 1);
    EXPECT_LE(a.birthMonth, 12);
    EXPECT_GE(a.birthDay, 1);
    // Days stop at 28, so every made-up month and day form a valid date.
    EXPECT_LE(a.birthDay, 28);
  }
  // Different numbers give different names, at least for 1 and 2.
  EXPECT_NE(book.find(1).name, book.find(2).name);
}

// ---- tag texts ---------------------------------------------------------------------------

TEST(TagText, SplitsAtCommasOutsideQuotesAndTrimsBlanks) {
  // parseTagText splits "name=value" entries at commas outside double quotes.
  std::vector<std::pair<std::string, std::string>> entries;
  std::string error;
  // Blanks around names and values are trimmed, the quoted value keeps its quotes and inner comma,
  // the empty entry between ",," is skipped, and "C=" gives an empty value: three entries.
  ASSERT_TRUE(parseTagText(" A = \"x,y\" ,B=2,,C=", entries, error)) << error;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], std::make_pair(std::string("A"), std::string("\"x,y\"")));
  EXPECT_EQ(entries[1], std::make_pair(std::string("B"), std::string("2")));
  EXPECT_EQ(entries[2], std::make_pair(std::string("C"), std::string("")));
  // Parsing into the same vector leaves it empty, so the output is cleared before filling.
  EXPECT_TRUE(parseTagText("", entries, error));
  EXPECT_TRUE(entries.empty());
  // An entry without '=' fails, and the error quotes that entry.
  EXPECT_FALSE(parseTagText("A=1,novalue", entries, error));
  EXPECT_NE(error.find("'novalue'"), std::string::npos);
  EXPECT_FALSE(parseTagText("=5", entries, error));
  // quoteValue wraps the text in quotes and doubles each inner quote, the escaping the memo gets
  // in a record.
  EXPECT_EQ(quoteValue("say \"hi\""), "\"say \"\"hi\"\"\"");
}

TEST(TagText, RecordOfALoadedPatientCarriesItsValues) {
  PatientBook book;
  std::string error;
  ASSERT_TRUE(book.loadFile(kSample, error)) << error;
  // makeRecord takes a group, a patient and a record position; tagText writes each tag as
  // "TAG=value," in table order, quoting text tags but not numbers and writing the three-element
  // birth date space-separated.
  const std::string person = tagText(makeRecord(*findGroup("Person"), book.find(1001), 0));
  for (const std::string& part :
       {sjis("TG_P_PKANA=\"ヤマダ タロウ\","), sjis("TG_P_PNAME=\"山田　太郎\","),
        std::string("TG_P_PBIRTH=1958 4 12,"), std::string("TG_P_PSEX=0,"),
        std::string("TG_P_PUSERNO=\"1001\","), std::string("TG_P_PRECNO=1001,"),
        sjis("TG_P_MEMO=\"\"\"ペニシリン\"\"にアレルギー\"")}) {
    // The memo part has no trailing comma because TG_P_MEMO is the last tag of the Person group.
    EXPECT_NE(person.find(part), std::string::npos) << text::sjisToUtf8(part);
  }
  // Number lists have their element count; the zero-terminated list starts empty.
  const std::string address = tagText(makeRecord(*findGroup("Address"), book.find(1001), 0));
  EXPECT_NE(address.find("TG_A_FIDNUM=0 0 0 0 0 0 0 0 0 0,"), std::string::npos);
  const std::string header = tagText(makeRecord(*findGroup("ShohouHeader"), book.find(5), 1));
  EXPECT_NE(header.find("TG_S_PBYOUKI=,"), std::string::npos);
  EXPECT_NE(header.find("TG_S_SHOHOU_NO=1,"), std::string::npos);
}

// ---- tables ------------------------------------------------------------------------------

TEST(ChartTables, EveryReferenceResolvesAndNamesAreUnique) {
  // Names are compared upper-cased because dispatch names are looked up without regard to case
  // (the fixture reads "pidnum"), so two names differing only in case would clash.
  for (const ChartClass& c : chartClasses()) {
    std::set<std::string> names;
    for (const ChartMember& m : c.members) {
      std::string folded = m.name;
      for (char& ch : folded) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(names.insert(folded).second) << c.name << "." << m.name << " twice";
      // A child member must name an existing class and return a dispatch object.
      if (m.source == Source::child) {
        EXPECT_NE(findClass(m.key), nullptr) << c.name << "." << m.name;
        EXPECT_EQ(m.result, com::VT_DISPATCH);
      }
      // The range check relies on the Source enumerators from tagGet to tagValueSet being the
      // record-backed kinds and lying next to each other; each of those members must name a group.
      if (m.source >= Source::tagGet && m.source <= Source::tagValueSet) {
        EXPECT_NE(findGroup(m.key), nullptr) << c.name << "." << m.name;
      }
    }
  }
  for (const TagGroup& g : tagGroups()) {
    std::set<std::string> tags;
    // Tag names must be unique within a group; second names added by renamed are not checked here.
    for (const TagDef& d : g.tags) EXPECT_TRUE(tags.insert(d.tag).second) << g.name << " " << d.tag;
  }
  // The tree the bridge walks.
  const char* rootGetters[] = {"GetPerson",          "GetAddress",        "GetHoken",
                               "GetKeika",           "GetKaikei",         "GetErrorNo",
                               "GetCheckResult",     "GetRaiinCollection", "GetKensaCollection",
                               "GetMaster",          "GetCalendar",       "GetSuitou",
                               "GetEtc"};
  const ChartClass* root = findClass("Root");
  ASSERT_NE(root, nullptr);
  for (const char* getter : rootGetters) {
    bool found = false;
    for (const ChartMember& m : root->members) found |= std::string(m.name) == getter;
    EXPECT_TRUE(found) << getter;
  }
}

// ---- objects in this process -------------------------------------------------------------

struct Call {
  // E_FAIL until call overwrites it with the lookup or invoke result.
  HRESULT hr = E_FAIL;
  Variant result;
  com::EXCEPINFO exception;
};

// Resolves the name to a DISPID, then invokes with the given flags; a failed lookup returns at
// once with that HRESULT and an empty result. Flags default to a method call, while property reads
// and writes pass their own.
Call call(com::IDispatch* object, const char16_t* name, std::vector<Variant> args = {},
          std::uint16_t flags = com::DISPATCH_METHOD) {
  Call c;
  com::DISPID id = 0;
  c.hr = object->GetIDsOfNames(name, &id);
  if (failed(c.hr)) return c;
  std::uint32_t argError = 0;
  c.hr = object->Invoke(id, flags, args, &c.result, &c.exception, &argError);
  return c;
}

// Any result other than VT_DISPATCH gives an empty pointer, after the HRESULT check has reported a
// failure.
com::ComPtr<com::IDispatch> child(com::IDispatch* object, const char16_t* getter,
                                  std::vector<Variant> args = {}) {
  Call c = call(object, getter, std::move(args));
  EXPECT_EQ(c.hr, S_OK) << text::utf16ToUtf8(getter);
  if (c.result.type() != com::VT_DISPATCH) return {};
  return com::ComPtr<com::IDispatch>(c.result.dispatch());
}

// A string result comes back as Shift-JIS to compare with sjis() texts; any other result yields
// "<not text>", which matches no expectation.
std::string textOf(const Call& c) {
  EXPECT_EQ(c.hr, S_OK);
  return c.result.type() == com::VT_BSTR ? text::utf16ToSjis(c.result.string()) : "<not text>";
}

std::int32_t numberOf(const Call& c) {
  EXPECT_EQ(c.hr, S_OK);
  // -99999 stays when the result does not convert to an int32, so a non-number fails the
  // comparison.
  std::int32_t n = -99999;
  c.result.toInt32(n);
  return n;
}

// Each test gets the sample book, a window made with 8 and 3, and a root object. The live object
// count taken before the root is made must return once it is released, so every object created
// through the root must be freed. book_ is declared before window_ so it outlives the window that
// points at it.
class ChartObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(book_.loadFile(kSample, error));
    window_ = std::make_shared<ChartWindow>(8, 3, &book_);
    // Counted after the window is made, so only objects from makeRoot and calls through it are
    // tracked.
    baseline_ = ChartObject::liveObjects();
    root_ = makeRoot(window_);
  }
  void TearDown() override {
    // Pointers taken in a test body are already gone, so dropping the root should free the last
    // objects.
    root_.reset();
    EXPECT_EQ(ChartObject::liveObjects(), baseline_);
  }
  PatientBook book_;
  std::shared_ptr<ChartWindow> window_;
  com::ComPtr<com::IDispatch> root_;
  std::size_t baseline_ = 0;
};

// Before any load, Pidnum reads 0, GetInfo answers empty and SetInfo answers 0; after a load the
// same person object reads the new patient, so objects read the window's current patient at each
// call.
TEST_F(ChartObjects, PidnumFollowsLoadAndTagTextsComeFromThePatient) {
  EXPECT_EQ(window_->displayName(), "KW832_VX_3");
  EXPECT_EQ(numberOf(call(root_.get(), u"Pidnum", {}, com::DISPATCH_PROPERTYGET)), 0);
  auto person = child(root_.get(), u"GetPerson");
  // Nothing loaded: an empty text, and writes fail.
  EXPECT_EQ(textOf(call(person.get(), u"GetInfo")), "");
  EXPECT_EQ(numberOf(call(person.get(), u"SetInfo", {Variant(u"TG_P_PSEX=2")})), 0);

  window_->load(1002);
  // The lowercase name resolves to Pidnum as well.
  EXPECT_EQ(numberOf(call(root_.get(), u"pidnum", {}, com::DISPATCH_PROPERTYGET)), 1002);
  EXPECT_NE(textOf(call(person.get(), u"GetInfo")).find(sjis("TG_P_PNAME=\"佐々木　花子\"")),
            std::string::npos);
  // A property put of the number loads that patient.
  std::vector<Variant> put{Variant(4242)};
  com::DISPID id = 0;
  ASSERT_EQ(root_->GetIDsOfNames(u"Pidnum", &id), S_OK);
  com::EXCEPINFO ex;
  std::uint32_t argError = 0;
  // A property put passes no result pointer; 4242 is not in the sample, so the loaded patient is
  // the made-up one.
  ASSERT_EQ(root_->Invoke(id, com::DISPATCH_PROPERTYPUT, put, nullptr, &ex, &argError), S_OK);
  EXPECT_EQ(window_->pidnum(), 4242);
  EXPECT_NE(textOf(call(person.get(), u"GetInfo")).find(PatientBook::madeUp(4242).name),
            std::string::npos);
}

TEST_F(ChartObjects, SettersStoreWhatTheyAreSentAndRefuseWhatIsNotTheirs) {
  window_->load(1001);
  auto person = child(root_.get(), u"GetPerson");
  const std::u16string name = text::sjisToUtf16(sjis("TG_P_PNAME=\"田中　\"\"一\"\"\""));
  // The doubled quotes inside the quoted name are stored and written back doubled, while other
  // Person tags keep their values.
  EXPECT_EQ(numberOf(call(person.get(), u"SetInfo", {Variant(name)})), 1);
  const std::string after = textOf(call(person.get(), u"GetInfo"));
  EXPECT_NE(after.find(sjis("TG_P_PNAME=\"田中　\"\"一\"\"\",")), std::string::npos);
  EXPECT_NE(after.find("TG_P_PSEX=0,"), std::string::npos);  // untouched

  struct Refused {
    const char16_t* text;
  } refused[] = {{u"TG_P_NOSUCH=1"}, {u"TG_P_PSEX=2,TG_A_ANUM=\"1\""}, {u"justtext"}};
  // Refused for an unknown tag, for an Address tag sent to Person, and for an entry without '='.
  for (const Refused& r : refused) {
    EXPECT_EQ(numberOf(call(person.get(), u"SetInfo", {Variant(r.text)})), 0)
        << text::utf16ToUtf8(r.text);
  }
  // The second refused text also carried TG_P_PSEX=2, yet PSEX is still 0: a text with any bad
  // entry changes nothing.
  EXPECT_NE(textOf(call(person.get(), u"GetInfo")).find("TG_P_PSEX=0,"), std::string::npos)
      << "a refused text changed nothing";

  // A tag that setters may send under its other name is stored under the name it is read by.
  auto keika = child(root_.get(), u"GetKeika");
  // Keika has two records, and record 1 reads the value back under the main name TG_B_NEW_BYCODE;
  // index 2 is past the last record and reads as an empty text.
  EXPECT_EQ(numberOf(call(keika.get(), u"SetInfo", {Variant(1), Variant(u"TG_B_BYNEWCODE=1 0 5 6")})),
            1);
  EXPECT_NE(textOf(call(keika.get(), u"GetInfo", {Variant(1)})).find("TG_B_NEW_BYCODE=1 0 5 6"),
            std::string::npos);
  // Out of range.
  EXPECT_EQ(textOf(call(keika.get(), u"GetInfo", {Variant(2)})), "");
  EXPECT_EQ(numberOf(call(keika.get(), u"SetInfo", {Variant(-1), Variant(u"TG_B_SINKI=1")})), 0);
}

TEST_F(ChartObjects, ListsInsertDeleteCountAndAppend) {
  // Patient 77 is made up; Hoken starts with two records, an insert at 0 becomes GetInfo(0), and
  // an insert at 4 with three records is refused.
  window_->load(77);
  auto hoken = child(root_.get(), u"GetHoken");
  EXPECT_EQ(numberOf(call(hoken.get(), u"CountHoken")), 2);
  EXPECT_EQ(numberOf(call(hoken.get(), u"InsertHoken", {Variant(0), Variant(u"TG_H_HO_NO=\"999\"")})),
            1);
  EXPECT_EQ(numberOf(call(hoken.get(), u"CountHoken")), 3);
  EXPECT_NE(textOf(call(hoken.get(), u"GetInfo", {Variant(0)})).find("TG_H_HO_NO=\"999\""),
            std::string::npos);
  EXPECT_EQ(numberOf(call(hoken.get(), u"InsertHoken", {Variant(4), Variant(u"")})), 0);
  EXPECT_EQ(numberOf(call(hoken.get(), u"DeleteHoken", {Variant(0)})), 1);
  EXPECT_EQ(numberOf(call(hoken.get(), u"CountHoken")), 2);

  // AddElement appends to the prescription under the cursor and answers its position.
  auto visits = child(root_.get(), u"GetRaiinCollection");
  // GetRaiin answers the visit under RaiinCursor and GetShohou the prescription under
  // ShohouCursor, both at 0 here.
  auto visit = child(visits.get(), u"GetRaiin");
  auto parts = child(visit.get(), u"GetKarteParts");
  // Element starts with records 0 and 1, so the appended one lands at 2 and the count becomes 3; a
  // tag Element lacks gives -1.
  EXPECT_EQ(numberOf(call(parts.get(), u"AddElement", {Variant(u"TG_K_STATUS=0 -2")})), 2);
  auto prescription = child(parts.get(), u"GetShohou");
  EXPECT_EQ(numberOf(call(prescription.get(), u"CountElement")), 3);
  EXPECT_NE(textOf(call(prescription.get(), u"GetElement", {Variant(2)})).find("TG_K_STATUS=0 -2,"),
            std::string::npos);
  EXPECT_EQ(numberOf(call(parts.get(), u"AddElement", {Variant(u"TG_X=1")})), -1);
  // DeleteShohou is a property read with an index.
  EXPECT_EQ(numberOf(call(parts.get(), u"DeleteShohou", {Variant(1)}, com::DISPATCH_PROPERTYGET)),
            1);
  // ShohouHeader had two records; deleting record 1 leaves one.
  EXPECT_EQ(numberOf(call(parts.get(), u"CountShohou")), 1);

  // Calendar cells are addressed by date and prescription.
  auto calendar = child(root_.get(), u"GetCalendar");
  // SetCellKaisuu(date 2, prescription 1, value 3) writes TG_L_KAISUU of that cell only; cell (2,
  // 0) keeps its default 0.
  EXPECT_EQ(numberOf(call(calendar.get(), u"SetCellKaisuu",
                          {Variant(2), Variant(1), Variant(3)})), 1);
  EXPECT_EQ(numberOf(call(calendar.get(), u"GetCellKaisuu", {Variant(2), Variant(1)})), 3);
  EXPECT_EQ(numberOf(call(calendar.get(), u"GetCellKaisuu", {Variant(2), Variant(0)})), 0);
  EXPECT_NE(textOf(call(calendar.get(), u"GetCellInfo", {Variant(2), Variant(1)})).find(
                "TG_L_KAISUU=3,"),
            std::string::npos);
}

TEST_F(ChartObjects, AVisitStaysTheOneItWasMadeFor) {
  window_->load(1001);
  auto visits = child(root_.get(), u"GetRaiinCollection");
  // Visit 2 is the last of the three Comeh records. GetCurrentRaiin binds to that position when
  // made, so switching the current visit to 0 later does not move it, while GetRaiin follows
  // RaiinCursor, still 0.
  EXPECT_EQ(numberOf(call(visits.get(), u"SetCurrentRaiinData", {Variant(2)})), 1);
  auto current = child(visits.get(), u"GetCurrentRaiin");
  auto first = child(visits.get(), u"GetRaiin");
  const std::int32_t currentVisit =
      numberOf(call(current.get(), u"Cvisit", {}, com::DISPATCH_PROPERTYGET));
  EXPECT_NE(currentVisit, numberOf(call(first.get(), u"Cvisit", {}, com::DISPATCH_PROPERTYGET)));
  call(visits.get(), u"SetCurrentRaiinData", {Variant(0)});
  EXPECT_EQ(numberOf(call(current.get(), u"Cvisit", {}, com::DISPATCH_PROPERTYGET)), currentVisit);
  // Cvisit written through the visit lands in its header record.
  EXPECT_EQ(call(current.get(), u"Cvisit", {Variant(123456)}, com::DISPATCH_PROPERTYPUT).hr, S_OK);
  // The write shows up in record 2 read through the collection's own GetInfo.
  EXPECT_NE(text::utf16ToUtf8(call(visits.get(), u"GetInfo", {Variant(2)}).result.string())
                .find("TG_C_CVISIT=123456,"),
            std::string::npos);
  // The header of a visit is the visit collection's record of that visit.
  auto header = child(current.get(), u"GetComeh");
  // GetComeh of a visit reads the record that visit is bound to, so both texts match exactly.
  EXPECT_EQ(textOf(call(header.get(), u"GetInfo")),
            textOf(call(visits.get(), u"GetInfo", {Variant(2)})));
}

TEST_F(ChartObjects, OperatorRequestsLinksAndTheLastCall) {
  window_->load(1001);
  // BeginLink and BeginReadOnlyLink answer 1, or -1 while refuseLink is set; ReleaseLink answers 0
  // even when called twice in a row.
  EXPECT_EQ(numberOf(call(root_.get(), u"BeginLink")), 1);
  EXPECT_EQ(numberOf(call(root_.get(), u"BeginReadOnlyLink")), 1);
  window_->refuseLink = true;
  EXPECT_EQ(numberOf(call(root_.get(), u"BeginLink")), -1);
  EXPECT_EQ(numberOf(call(root_.get(), u"BeginReadOnlyLink")), -1);
  window_->refuseLink = false;
  EXPECT_EQ(numberOf(call(root_.get(), u"ReleaseLink")), 0);
  EXPECT_EQ(numberOf(call(root_.get(), u"ReleaseLink")), 0);

  auto person = child(root_.get(), u"GetPerson");
  // raiseNext holds upper-case member names; the next call to that member fails with
  // DISP_E_EXCEPTION carrying kRequestedFailure, kChartSource and a description naming the member.
  window_->raiseNext.insert("GETINFO");
  Call failed = call(person.get(), u"GetInfo");
  EXPECT_EQ(failed.hr, com::DISP_E_EXCEPTION);
  EXPECT_EQ(failed.exception.scode, kRequestedFailure);
  EXPECT_EQ(failed.exception.source, kChartSource);
  EXPECT_NE(text::utf16ToUtf8(failed.exception.description).find("GetInfo"), std::string::npos);
  EXPECT_NE(textOf(call(person.get(), u"GetInfo")), "");  // only the next call

  // answerNext replaces the next SetInfo answer with 0; the following call with the same empty
  // text answers 1, since an empty text has no entries to refuse.
  window_->answerNext["SETINFO"] = Variant(0);
  EXPECT_EQ(numberOf(call(person.get(), u"SetInfo", {Variant(u"")})), 0);
  EXPECT_EQ(numberOf(call(person.get(), u"SetInfo", {Variant(u"")})), 1);

  auto master = child(root_.get(), u"GetMaster");
  // lastCall records class, member and arguments of the latest call in the form shown.
  call(master.get(), u"IsKusuri", {Variant(1), Variant(4464), Variant(2)});
  EXPECT_EQ(window_->lastCall, "Master.IsKusuri(1, 4464, 2)");
  // A value that does not fit the chart member's short is refused, not cut.
  EXPECT_NE(call(master.get(), u"IsKusuri", {Variant(1), Variant(70000), Variant(2)}).hr, S_OK);
  auto etc = child(root_.get(), u"GetEtc");
  // Shoken texts are kept per tag given as the first argument; a tag never set reads as empty.
  call(etc.get(), u"SetShokenText", {Variant(u"TAG1"), Variant(u"text one")});
  EXPECT_EQ(text::utf16ToUtf8(call(etc.get(), u"GetShokenText", {Variant(u"TAG1")}).result.string()),
            "text one");
  EXPECT_EQ(text::utf16ToUtf8(call(etc.get(), u"GetShokenText", {Variant(u"TAG2")}).result.string()),
            "");
}

TEST(ChartOptions, ReadsTheCommandLineAndNamesWhatIsWrong) {
  // --line takes a number, --windows a comma-separated list, --patients a file name.
  ChartOptions options;
  std::string error;
  ASSERT_TRUE(parseOptions({"--line", "7", "--windows", "1,10,3", "--patients", "p.txt"}, options,
                           error))
      << error;
  EXPECT_EQ(options.line, 7);
  EXPECT_EQ(options.windows, (std::vector<int>{1, 10, 3}));
  EXPECT_EQ(options.patientsFile, "p.txt");
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"--line", "0"}, "--line"},       {{"--line", "x"}, "--line"},
      {{"--windows", "11"}, "--windows"}, {{"--windows", "1,,2"}, "--windows"},
      {{"--windows", "2,2"}, "twice"},   {{"--windows"}, "needs a value"},
      {{"--color", "red"}, "unknown option '--color'"},
  };
  // Each case must fail naming the option or what is wrong: --line refuses 0 and text, --windows
  // refuses 11 though 10 passed above, empty elements and repeats, a missing value is reported,
  // and unknown options are quoted.
  for (const Case& c : cases) {
    ChartOptions o;
    EXPECT_FALSE(parseOptions(c.args, o, error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
  // The window number follows the slash and the second argument selects the event stem; completion
  // names add "_COMPLETED" after the line and window.
  EXPECT_EQ(statusEventName(7, 6, 10), "P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA732/10");
  EXPECT_EQ(statusEventName(8, 2, 3), "P_QORSTS_ACTIVATEAPP832/3");
  EXPECT_EQ(completionEventName(8, 3), "P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA832/3_COMPLETED");
}

}  // namespace
}  // namespace qor::chart
