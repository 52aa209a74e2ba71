/*
 * Exercises checkConditions and testRecord together. Each test parses a whole SELECT with
 * parseStatement and checks its WHERE conditions against the six-field list kFields. Where the
 * check passes, it tests one row of text values against the prepared conditions. The table-driven
 * cases cover the value forms each field type accepts, a join's tolerance of conditions on the
 * other table, typed comparison and LIKE wildcards, AND binding tighter than OR in the formula,
 * and the result flag left on each condition.
 */
#include "sql/conditions.h"

#include <gtest/gtest.h>

#include "sql/parser.h"

namespace qor::sql {
namespace {

// NAME C, ID I 4, SMALL I 2, FLAG B 1, AMOUNT N 8, RATE F 4.
const std::vector<link::FieldDescriptor> kFields = {
    link::FieldDescriptor::of("NAME", 'C', 10), link::FieldDescriptor::of("ID", 'I', 4), link::FieldDescriptor::of("SMALL", 'I', 2),
    link::FieldDescriptor::of("FLAG", 'B', 1),  link::FieldDescriptor::of("AMOUNT", 'N', 8), link::FieldDescriptor::of("RATE", 'F', 4)};

ParsedStatement parse(const std::string& sql) {
  ParsedStatement st;
  // A parse failure is recorded against the test, but the statement is still returned, so the
  // later check also fails and reports the SQL text.
  EXPECT_EQ(parseStatement(sql, st), S_OK) << sql;
  return st;
}

TEST(CheckConditions, ValuesMustSuitTheirFields) {
  struct Case {
    const char* where;
    HRESULT expected;
  };
  const Case cases[] = {
      {"name = \"abc\"", S_OK},
      {"name = abc", DB_E_BADCOLUMNID},       // text needs quotes
      {"id = 5", S_OK},
      {"id = \"5\"", S_OK},                   // quotes are dropped
      {"id like \"5*\"", DB_E_BADCOLUMNID},   // LIKE on a number
      {"name like \"a*\"", S_OK},
      {"flag = 0xff", S_OK},
      {"flag = 255", DB_E_BADCOLUMNID},       // binary needs 0x
      {"nosuch = 1", DB_E_BADCOLUMNID},
      {"id = 1 and nosuch = 2", DB_E_BADCOLUMNID},
  };
  for (const auto& c : cases) {
    const ParsedStatement st = parse(std::string("select * from t where ") + c.where);
    PreparedConditions prepared;
    EXPECT_EQ(checkConditions(st, kFields, &prepared), c.expected) << c.where;
  }
}

TEST(CheckConditions, AJoinToleratesConditionsOnTheOtherTable) {
  const ParsedStatement st =
      parse("select * from a inner join b on a.id = b.id where b.other = 1");
  PreparedConditions prepared;
  EXPECT_EQ(checkConditions(st, kFields, &prepared), S_OK);
  // The column b.other is not in kFields, yet the join gives S_OK and leaves that condition's
  // field at -1 instead of failing.
  EXPECT_EQ(prepared.conditions[0].field, -1);
}

TEST(TestRecord, ComparesByTypeAndCombinesByTheFormula) {
  struct Case {
    const char* where;
    std::vector<std::string> values;  // NAME, ID, SMALL, FLAG, AMOUNT, RATE
    bool passes;
  };
  const std::vector<std::string> row = {"abc", "10", "1", "0xff", "12.50", "1.500000"};
  // In the unparenthesised OR case, id = 1 is false and small = 1 AND name = "x" is true AND
  // false, so the record fails. With the parentheses, false OR true gives true, and AND name =
  // "abc" keeps it true.
  const Case cases[] = {
      {"id = 10", row, true},
      {"id > 9", row, true},            // 10 > 9 as numbers
      {"small = 65537", row, true},     // cut to 16 bits
      {"flag = 0x00ff", row, true},     // aligned to the right
      {"amount >= 12.5", row, true},
      {"rate < 2", row, true},
      {"name = \"abc\"", row, true},
      {"name like \"ab*\"", row, true},
      {"name like \"*c\"", row, true},
      {"name like \"x*\"", row, false},
      {"name like \"abc\"", row, true},  // no wildcard: equality
      {"id = 1 or small = 1 and name = \"x\"", row, false},
      {"(id = 1 or small = 1) and name = \"abc\"", row, true},
      {"id <> 10", row, false},
  };
  for (const auto& c : cases) {
    ParsedStatement st = parse(std::string("select * from t where ") + c.where);
    PreparedConditions prepared;
    // ASSERT returns from the whole test at the first case whose check fails, so testRecord never
    // runs on conditions that were not prepared.
    ASSERT_EQ(checkConditions(st, kFields, &prepared), S_OK) << c.where;
    EXPECT_EQ(testRecord(st, prepared, c.values), c.passes) << c.where;
  }
}

TEST(TestRecord, SetsEachResultFlag) {
  ParsedStatement st = parse("select * from t where id = 1 or small = 1 and name = \"x\"");
  PreparedConditions prepared;
  ASSERT_EQ(checkConditions(st, kFields, &prepared), S_OK);
  // The flags follow statement order. ID "10" makes id = 1 give 0, SMALL "1" makes small = 1 give
  // 1, and NAME "abc" makes name = "x" give 0. Then 1 AND 0 is 0, and 0 OR 0 is false.
  EXPECT_FALSE(testRecord(st, prepared, {"abc", "10", "1", "0x00", "0", "0"}));
  EXPECT_EQ(st.conditions[0].result, 0);
  EXPECT_EQ(st.conditions[1].result, 1);
  EXPECT_EQ(st.conditions[2].result, 0);
  // No conditions: every record passes.
  ParsedStatement all = parse("select * from t");
  // An empty PreparedConditions and no values are enough here, because a statement without
  // conditions passes before any value is read.
  EXPECT_TRUE(testRecord(all, PreparedConditions{}, {}));
}

}  // namespace
}  // namespace qor::sql
