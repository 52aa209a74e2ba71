// The value conversions and write targets of the plain-table writes (the writes themselves
// run against a real table server in tests/plain_writes_test.cc).
#include "clinical_tables/plain_writes.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::tables {
namespace {

using link::FieldDescriptor;

struct ValueCase {
  const char* what;
  FieldDescriptor field;
  const char* value;
  ValueForm form;
  bool ok;
  std::string stored;  // when ok
};

// The table keeps each case's label, descriptor, input and form side by side; `stored` is compared
// only when both the call and the case expect success, so refusals can leave it empty.
TEST(PlainWritesTest, ValuesTakeTheFieldsStoredForm) {
  // The expected bytes contain zero bytes, so the strings are built with explicit lengths; the
  // plain `const char*` constructor would stop at the first zero byte.
  const std::string floatOnePointFive("\x00\x00\xc0\x3f", 4);
  const std::string doubleMinusTwo("\x00\x00\x00\x00\x00\x00\x00\xc0", 8);
  const ValueCase cases[] = {
      {"I little-endian", FieldDescriptor::of("ID", 'I', 4), "258", ValueForm::kStatement, true,
       std::string("\x02\x01\x00\x00", 4)},
      {"I may be quoted", FieldDescriptor::of("ID", 'I', 2), "\"-2\"", ValueForm::kStatement,
       true, "\xfe\xff"},
      {"I not a number", FieldDescriptor::of("ID", 'I', 4), "abc", ValueForm::kStatement, false,
       ""},
      {"I with trailing junk", FieldDescriptor::of("ID", 'I', 4), "12abc", ValueForm::kRowset,
       false, ""},
      {"I too large for 1 byte", FieldDescriptor::of("ID", 'I', 1), "300", ValueForm::kRowset,
       false, ""},
      {"F of 4 bytes is a float", FieldDescriptor::of("P", 'F', 4), "1.5", ValueForm::kStatement,
       true, floatOnePointFive},
      {"F of 8 bytes is a double", FieldDescriptor::of("P", 'F', 8), "-2", ValueForm::kRowset,
       true, doubleMinusTwo},
      {"F not a number", FieldDescriptor::of("P", 'F', 4), "\"x1\"", ValueForm::kStatement,
       false, ""},
      {"N right-aligned text with decimals", FieldDescriptor::of("AMT", 'N', 8, 2), "12.345",
       ValueForm::kStatement, true, "   12.35"},
      {"N integer", FieldDescriptor::of("QTY", 'N', 5), "\"42\"", ValueForm::kStatement, true,
       "   42"},
      {"N not a number", FieldDescriptor::of("QTY", 'N', 5), "4x2", ValueForm::kRowset, false,
       ""},
      {"C quoted, blank-padded", FieldDescriptor::of("NAME", 'C', 6), "\"kiwi\"",
       ValueForm::kStatement, true, "kiwi  "},
      {"C without quotes in a statement", FieldDescriptor::of("NAME", 'C', 6), "kiwi",
       ValueForm::kStatement, false, ""},
      {"C from a rowset keeps its text", FieldDescriptor::of("NAME", 'C', 6), "\"a\"",
       ValueForm::kRowset, true, "\"a\"   "},
      {"C longer than the field", FieldDescriptor::of("NAME", 'C', 3), "\"kiwi\"",
       ValueForm::kStatement, false, ""},
      {"B hexadecimal pairs", FieldDescriptor::of("FLAGS", 'B', 2), "\"0x0102\"",
       ValueForm::kStatement, true, "\x01\x02"},
      {"B bad digits", FieldDescriptor::of("FLAGS", 'B', 2), "0xzz02", ValueForm::kRowset, false,
       ""},
      {"P packed digits", FieldDescriptor::of("CODE", 'P', 2), "\"12 \"", ValueForm::kStatement,
       true, "\x12\xef"},
      {"P without quotes", FieldDescriptor::of("CODE", 'P', 2), "12", ValueForm::kStatement,
       false, ""},
      {"other letters are not written", FieldDescriptor::of("D", 'D', 8), "20240101",
       ValueForm::kStatement, true, ""},
  };
  for (const ValueCase& c : cases) {
    std::string stored;
    std::string message;
    const bool ok = storedValue(c.field, c.value, c.form, &stored, &message);
    EXPECT_EQ(ok, c.ok) << c.what;
    // A mismatch of `ok` has already failed above, so stored bytes are checked only when both
    // sides expect success. A failed call is checked for the field name, whatever the case
    // expected.
    if (ok && c.ok) {
      EXPECT_EQ(stored, c.stored) << c.what;
    } else if (!ok) {
      // A refusal says which field it is about.
      EXPECT_NE(message.find(c.field.name), std::string::npos) << c.what << ": " << message;
    }
  }
}

// Each routing name is checked for the file it writes, its fixed index and its ini section. A
// raw-table name keeps the family's section spelling and lower-cases its base file.
TEST(PlainWritesTest, TargetsTakeTheSectionOfTheBaseName) {
  struct Case {
    const char* routingName;
    const char* table;
    const char* fixedIndex;
    const char* section;
  } cases[] = {
      {"W.DBF", "W.DBF", "", "W"},
      {"FRUIT", "FRUIT", "", "FRUIT"},
      {"dealreal.dbf", "deal.dbf", "DNUM.ndx", "Deal"},
      {"DEALREAL.DBF", "deal.dbf", "DNUM.ndx", "Deal"},
      {"MkensaReal.Dbf", "mkensa.dbf", "MKENSA.ndx", "MKensa"},
      {"hdealreal.dbf", "hdeal.dbf", "HNUM.ndx", "HDeal"},
      // Only the name with its extension is a raw-table name.
      {"DEALREAL", "DEALREAL", "", "Deal"},
  };
  for (const Case& c : cases) {
    const WriteTarget t = writeTargetOf(c.routingName);
    EXPECT_EQ(t.table, c.table) << c.routingName;
    EXPECT_EQ(t.fixedIndex, c.fixedIndex) << c.routingName;
    EXPECT_EQ(t.section, c.section) << c.routingName;
    // `rawTable` must be set exactly when a fixed index is expected, so the flag and the index
    // cannot disagree.
    EXPECT_EQ(t.rawTable, *c.fixedIndex != '\0') << c.routingName;
  }
}

TEST(PlainWritesTest, SystemFieldsAnyCase) {
  // Spellings in different cases all count as system fields.
  for (const char* name : {"RecordID", "recordid", "ADDTIME", "dbhndl", "UpdTime"}) {
    EXPECT_TRUE(isSystemField(name)) << name;
  }
  // "ADDTIMES" shows the match is on the whole name, not a prefix, and the empty name matches
  // nothing.
  for (const char* name : {"ID", "ADDTIMES", ""}) EXPECT_FALSE(isSystemField(name)) << name;
}

// With a zero window and a default configuration, each write must stop with DB_E_CANNOTRESTART, so
// the window check comes before any attempt to open the table, which would otherwise report
// DB_E_NOTABLE or E_FAIL.
TEST(PlainWritesTest, WritesNeedALinkWindow) {
  const sql::Configuration config;
  WriteReport report;
  EXPECT_EQ(insertPlain(config, 0, "W.DBF", {{"", "1"}}, ValueForm::kStatement, &report),
            DB_E_CANNOTRESTART);
  EXPECT_EQ(changePlainRecords(config, 0, "W.DBF", {1}, {{"A", "1"}}, ValueForm::kRowset, &report),
            DB_E_CANNOTRESTART);
  EXPECT_EQ(insertPlainRow(config, 0, "W.DBF", {{"A", "1"}}, &report), DB_E_CANNOTRESTART);
}

}  // namespace
}  // namespace qor::tables
