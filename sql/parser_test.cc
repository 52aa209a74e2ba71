/*
 * Tests the parser from outside. normalizeCommand and checkTokenOrder are run directly against
 * expected normalized text, literal tables and result codes. parseStatement is run end to end for
 * its result codes, the words it writes to `why`, and the fields of the ParsedStatement it fills.
 * Most tests loop over a table of cases and stream the input into each expectation, so a failing
 * row names itself. ParserTest points QOR_OLD_DBF_DIR at a folder that does not exist, so the
 * old-table check fires only in OldNameTest, which makes a folder of its own for each test.
 */
#include "sql/parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/shell.h"

namespace qor::sql {
namespace {

namespace fs = std::filesystem;

// Every test runs with an old-style table folder that does not exist, unless it sets its own.
class ParserTest : public ::testing::Test {
 protected:
  // The 1 overwrites any inherited value, so a folder on the machine running the tests cannot turn
  // ordinary FROM names into DB_E_NOTABLE refusals.
  void SetUp() override { setenv("QOR_OLD_DBF_DIR", "/nonexistent/qor-parser-test", 1); }
  // Clearing the variable makes oldDbfDirectory fall back to its default folder for code that runs
  // after the fixture.
  void TearDown() override { unsetenv("QOR_OLD_DBF_DIR"); }
};

// Returns the statement even when the parse fails. EXPECT_EQ rather than ASSERT_EQ lets the
// caller's own checks still run and report further differences, each tagged with the text.
ParsedStatement parseOk(const std::string& text) {
  ParsedStatement st;
  HRESULT hr = parseStatement(text, st);
  EXPECT_EQ(hr, S_OK) << text;
  return st;
}

// --- Stage 1: normalization ----------------------------------------------------------------

struct NormalizeCase {
  // The raw command, the normalized text it must produce, and the literals (with their quotes) it
  // must move out, in order.
  std::string input;
  std::string text;
  std::vector<std::string> literals;
};

// Composed operators <=, >= and <> stay whole, while => and =< are split into two tokens. OR and
// ORDER are case-folded only as whole words, so "orb" keeps its case. Inside a literal, a blank or
// an operator character is dropped from the literal and left in the text between the quotes: "x y"
// leaves " " in the text and "xy" in the table.
TEST_F(ParserTest, NormalizationSetsOperatorsApartAndMovesLiteralsOut) {
  const std::vector<NormalizeCase> cases = {
      {"select a from T where a=1", "select a from T where a = 1", {}},
      {"a<=b and c>=d and e<>f", "a <= b and c >= d and e <> f", {}},
      {"a=>b", "a = > b", {}},
      {"a=<b", "a = < b", {}},
      {"f(x,y);", "f ( x , y ) ;", {}},
      {"a  \t b", "a  b", {}},  // a blank after a blank is not written; a tab is no blank
      {"  lead", "lead", {}},
      {"a\r\nb", "ab", {}},  // CR and LF are dropped without a blank
      {"a = \"xyz\"", "a = \"\"", {"\"xyz\""}},
      {"a=\"x\",b=\"\"", "a = \"\" , b = \"\"", {"\"x\"", "\"\""}},
      {"a = \"x y\"", "a = \" \"", {"\"xy\""}},         // the blank is not kept in the literal
      {"a = \"p=q\"", "a = \" =\"", {"\"pq\""}},
      {"a = \"open", "a = \"", {"\"open"}},
      {"x OR y oR z", "x or y or z", {}},
      {"x Or Or y", "x or or y", {}},
      {"select a from T order by a", "select a from T ORDER by a", {}},
      {"select a from T Order by a", "select a from T ORDER by a", {}},
      {"a orb", "a orb", {}},
      {"", "", {}},
  };
  // Every row must return S_OK. The text and literal expectations are checked even when the code
  // differs, so one run shows every mismatch.
  for (const NormalizeCase& c : cases) {
    NormalizedCommand out;
    EXPECT_EQ(normalizeCommand(c.input, out), S_OK) << c.input;
    EXPECT_EQ(out.text, c.text) << c.input;
    EXPECT_EQ(out.literals, c.literals) << c.input;
  }
}

TEST_F(ParserTest, ACommandHoldingNulIsRefusedWhole) {
  // Cut at the NUL, the UPDATE would lose its WHERE clause and rewrite every record.
  const std::vector<std::string> texts = {
      std::string("DEAL\0 x", 7),
      std::string("update T set a = 1\0 where b = 2", 32),
      std::string("select a from T where b = 1\0", 28),
  };
  // Each string is built with an explicit length, so it keeps its NUL. The whole parse must refuse
  // it with DB_E_ERRORSINCOMMAND, name NUL in `why`, and leave `from` empty as the reset leaves
  // it. This holds even though normalizeCommand on its own just stops at the NUL.
  for (const std::string& text : texts) {
    ParsedStatement st;
    std::string why;
    EXPECT_EQ(parseStatement(text, st, &why), DB_E_ERRORSINCOMMAND);
    EXPECT_NE(why.find("NUL"), std::string::npos) << why;
    EXPECT_TRUE(st.from.empty());
  }
}

TEST_F(ParserTest, NormalizationKeepsDoubleByteCharactersWhole) {
  // 0x83 0x61 has a trail byte that looks like 'a'; 0x93 0xFA 0x96 0x7B is a two-character word.
  NormalizedCommand out;
  // The blank inside the literal is dropped, but each two-byte character is copied whole. Its
  // second byte is never taken for a blank, a quote or a letter to fold, so the text keeps only
  // the quotes and the blank.
  ASSERT_EQ(normalizeCommand("a = \"\x93\xFA\x96\x7B x\x83\x61\"", out), S_OK);
  EXPECT_EQ(out.text, "a = \" \"");
  ASSERT_EQ(out.literals.size(), 1u);
  EXPECT_EQ(out.literals[0], "\"\x93\xFA\x96\x7Bx\x83\x61\"");

  // A lead byte followed by a byte that cannot be a trail byte stands alone.
  ASSERT_EQ(normalizeCommand("\x93=1", out), S_OK);
  EXPECT_EQ(out.text, "\x93 = 1");
}

TEST_F(ParserTest, OperatorAsFirstCharacterIsNoTable) {
  // Each text begins with one of the seven characters the header lists. The stage alone and the
  // whole parse must both give DB_E_NOTABLE, so parseStatement stops at stage 1 rather than
  // reaching a later stage's code.
  for (const char* text : {";", "=a", "<a", ">a", "(a)", ")", ",a", "= 1"}) {
    NormalizedCommand out;
    EXPECT_EQ(normalizeCommand(text, out), DB_E_NOTABLE) << text;
    ParsedStatement st;
    EXPECT_EQ(parseStatement(text, st), DB_E_NOTABLE) << text;
  }
}

// --- Stage 2: token order ------------------------------------------------------------------

TEST_F(ParserTest, TokenOrderCheck) {
  // Inputs are written already normalized, as stage 1 would leave them. Each of these fails: two
  // value tokens in a row, a text ending in a clause keyword or an operator, BY without ORDER,
  // unbalanced parentheses, a value after a closing parenthesis, and * used as a table.
  const std::vector<std::pair<std::string, HRESULT>> cases = {
      {"select * from T", S_OK},
      {"DEAL", S_OK},
      {"select a from T ORDER by a desc", S_OK},
      {"select a from T ORDER by a asc", S_OK},
      {"select a from T ;", E_FAIL},  // ";" is a value token
      {"select a from T where a = 1 ;", S_OK},
      {"desc T", S_OK},
      {"select a from T where ( a = 1 )", S_OK},
      {"select a from T where a = 1and b = 2", S_OK},  // after an operand: left to the grammar
      {"select a from T where a = \" \"", S_OK},
      {"", E_FAIL},
      {"   ", E_FAIL},
      {"deal x", E_FAIL},
      {"select a b from T", E_FAIL},
      {"select a from T limit 5 10", E_FAIL},
      {"select a from T by a", E_FAIL},
      {"by", E_FAIL},
      {"select a from T where", E_FAIL},  // ends with a clause keyword
      {"select a from T where a =", E_FAIL},
      {"select * from *", E_FAIL},
      {"select a from T where ( a = 1", E_FAIL},
      {"select a from T where a = 1 )", E_FAIL},
      {"select a from T where ( a = 1 ) b", E_FAIL},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(checkTokenOrder(text), expected) << text;
  }
}

// --- Result codes of the whole parse --------------------------------------------------------

TEST_F(ParserTest, ResultCodes) {
  // Rows are grouped by the stage expected to refuse them. A text that breaks the rules of two
  // stages shows which stage runs first: "where a = 1 limit 5 10" fails the token order with
  // E_FAIL before the SELECT grammar could give DB_E_ERRORSINCOMMAND. In stage 5 the code depends
  // on the form: an unresolved name is DB_E_NOTABLE without a join and E_FAIL with one. A trailing
  // semicolon that SELECT accepts after a WHERE value or a direction word is refused by the UPDATE
  // grammar.
  const std::vector<std::pair<std::string, HRESULT>> cases = {
      // stage 1
      {"=select", DB_E_NOTABLE},
      // stage 2
      {"", E_FAIL},
      {"\r\n", E_FAIL},
      {"deal x", E_FAIL},
      {"select a from T limit 5 10", E_FAIL},
      {"select a from T where (a = 1", E_FAIL},
      // stage 3
      {"deal (x)", DB_E_ERRORSINCOMMAND},  // a bare name with a blank
      {"deal ", DB_E_ERRORSINCOMMAND},     // the trailing blank is kept
      {"delete from T", DB_E_NOTSUPPORTED},
      {"DELETE from T where a = 1", DB_E_NOTSUPPORTED},
      // stage 4: SELECT, UPDATE, DESC
      {"select a from T where a=1and b=2", DB_E_ERRORSINCOMMAND},
      {"select a from T where a = \"x y\"", DB_E_ERRORSINCOMMAND},
      {"select a from T order by a desc, b", DB_E_ERRORSINCOMMAND},
      {"select a from T where a = 1 limit 5 10", E_FAIL},
      {"select * from T;", E_FAIL},
      {"select a from T limit 5;", E_FAIL},
      {"select a from T order by a desc;", S_OK},
      {"select a from T where a = 1;", S_OK},
      {"select a from T where a = 1 b", DB_E_ERRORSINCOMMAND},
      {"select a from T where ()", DB_E_ERRORSINCOMMAND},
      {"select a from T where a < > 1", DB_E_ERRORSINCOMMAND},
      {"select a from T limit -1", DB_E_ERRORSINCOMMAND},
      {"select a from T limit 5,", E_FAIL},
      {"select a, from T", DB_E_ERRORSINCOMMAND},
      {"select from T", DB_E_ERRORSINCOMMAND},
      {"select a from A inner join B on A.x > B.y", DB_E_ERRORSINCOMMAND},
      {"select a from A inner join B on A.x = B.y inner join C on A.x = C.y",
       DB_E_ERRORSINCOMMAND},
      {"select a from T where a = 1; select b from T", DB_E_ERRORSINCOMMAND},
      {"selection * from T", DB_E_ERRORSINCOMMAND},
      {"select \"a\" from T", DB_E_ERRORSINCOMMAND},  // names hold no literals
      {"update T set a = 1 order by a", DB_E_ERRORSINCOMMAND},
      {"update T set a = 1 limit 1", DB_E_ERRORSINCOMMAND},
      {"update T set a", DB_E_ERRORSINCOMMAND},
      {"update T set a = 1;", DB_E_ERRORSINCOMMAND},
      {"desc A B", E_FAIL},
      {"describe", DB_E_ERRORSINCOMMAND},
      // stage 4: INSERT
      {"insert into T values (1", E_FAIL},
      {"insert into T values 1", E_FAIL},
      {"insert into T (a b) values (1)", E_FAIL},
      {"insert T values (1)", E_FAIL},
      {"insert into T values (\"x y\")", E_FAIL},
      // stage 5
      {"select a from T where U.a = 1", DB_E_NOTABLE},
      {"select a from _T", DB_E_NOTABLE},
      {"select a from T where T.a.b = 1", DB_E_NOTABLE},
      {"select a from T order by _U.a", DB_E_NOTABLE},
      {"select a. from T", DB_E_NOTABLE},
      {"select * from T__EXTENSION", DB_E_NOTABLE},
      {"select * from __T", DB_E_NOTABLE},
      {"desc _T", DB_E_NOTABLE},
      {"select a from A inner join B on A.x = B.y.z", E_FAIL},
      {"select a from A inner join B on A.x = B", E_FAIL},
      {"select a from A inner join B on A.x = B.y where C.a = 1", E_FAIL},
      {"select a from _A inner join B on A.x = B.y", E_FAIL},
  };
  for (const auto& [text, expected] : cases) {
    ParsedStatement st;
    EXPECT_EQ(parseStatement(text, st), expected) << text;
  }
}

TEST_F(ParserTest, DescWithoutTableIsAGrammarError) {
  // "desc" alone ends in a direction word, which the token order allows.
  ParsedStatement st;
  EXPECT_EQ(checkTokenOrder("desc"), S_OK);
  // The token order passes, so the refusal comes from the DESC grammar, which needs a table name
  // after the word.
  EXPECT_EQ(parseStatement("desc", st), DB_E_ERRORSINCOMMAND);
}

// --- Statement shapes ----------------------------------------------------------------------

TEST_F(ParserTest, SelectStar) {
  // These are the same reset values that FailedParseLeavesAResetStatement expects after a refused
  // parse. A -1 in both LIMIT fields means no LIMIT was written, and 1 is the ascending direction.
  ParsedStatement st = parseOk("select * from T");
  EXPECT_EQ(st.kind, StatementKind::Select);
  ASSERT_EQ(st.from.size(), 1u);
  EXPECT_EQ(st.from[0].name, "T");
  EXPECT_EQ(st.from[0].extension, "");
  EXPECT_TRUE(st.select.empty());
  EXPECT_TRUE(st.conditions.empty());
  EXPECT_EQ(st.formula, "");
  EXPECT_EQ(st.sortDirection, 1);
  EXPECT_EQ(st.limitFirst, -1);
  EXPECT_EQ(st.limitSecond, -1);
  EXPECT_FALSE(st.joinFlag);
  EXPECT_FALSE(st.scanFlag);

  // With * among other items, only the named column is recorded. Its table is the FROM name in
  // upper case, while the column keeps the case it was written in.
  st = parseOk("select *, a from t");
  ASSERT_EQ(st.select.size(), 1u);
  EXPECT_EQ(st.select[0].column, "a");
  EXPECT_EQ(st.select[0].table, "T");
}

TEST_F(ParserTest, SelectWithQuotedValuesAndLike) {
  // Quoted values come back with their quotes, and LIKE is stored in upper case as the operator.
  // The formula names the conditions Q0, Q1 in order, with * for AND. The single FROM entry counts
  // both conditions, and the last one, being LIKE, sets scanFlag.
  ParsedStatement st = parseOk("select a from T where a = \"x\" and b like \"%y\"");
  EXPECT_EQ(st.kind, StatementKind::SelectWhere);
  ASSERT_EQ(st.conditions.size(), 2u);
  EXPECT_EQ(st.conditions[0].value, "\"x\"");
  EXPECT_EQ(st.conditions[0].op, "=");
  EXPECT_EQ(st.conditions[1].value, "\"%y\"");
  EXPECT_EQ(st.conditions[1].op, "LIKE");
  EXPECT_EQ(st.formula, "Q0*Q1");
  EXPECT_TRUE(st.scanFlag);
  EXPECT_EQ(st.from[0].conditionCount, 2);
  EXPECT_EQ(st.conditions[1].table, "T");
  EXPECT_EQ(st.conditions[1].reserved, "");
}

TEST_F(ParserTest, ScanFlagFollowsTheLastCondition) {
  // Only the last condition decides scanFlag: it is true when that condition's operator is
  // anything but =. So "a >= 1 and b = 2" gives false and "a = 1 and b >= 2" gives true. The case
  // in which LIKE is written makes no difference.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a >= 1 and b = 2", false}, {"a = 1 and b >= 2", true}, {"a = 1 and b <> 2", true},
      {"a = 1 and b < 2", true},   {"a = 1 or b > 2", true},   {"a = 1 and b <= 2", true},
      {"a < 1 and b = 2", false},  {"a = 1 and b LiKe x", true},
  };
  for (const auto& [where, expected] : cases) {
    ParsedStatement st = parseOk("select a from T where " + where);
    EXPECT_EQ(st.scanFlag, expected) << where;
  }
  // The grammar would take any word of letters as an operator, but a word other than LIKE is
  // a value token, and two values in a row fail the token order first.
  ParsedStatement st;
  EXPECT_EQ(parseStatement("select a from T where a foo 1", st), E_FAIL);
  EXPECT_EQ(parseStatement("select a from T where a between 1", st), E_FAIL);
}

TEST_F(ParserTest, OrderBy) {
  // DESC gives sortDirection -1, and an unqualified sort column takes the single FROM table as its
  // table.
  ParsedStatement st = parseOk("select a from T order by a desc");
  EXPECT_EQ(st.sortDirection, -1);
  ASSERT_EQ(st.orderBy.size(), 1u);
  EXPECT_EQ(st.orderBy[0].table, "T");
  EXPECT_EQ(st.orderBy[0].column, "a");

  // ASC gives 1, the same as no direction word. sortDirection is one value for the whole list, and
  // a direction word is accepted only at its end ("order by a desc, b" is refused).
  st = parseOk("select a from T order by T.a, b ASC");
  EXPECT_EQ(st.sortDirection, 1);
  ASSERT_EQ(st.orderBy.size(), 2u);
  EXPECT_EQ(st.orderBy[1].column, "b");

  // Further dots stay in the column of a sort or select item.
  st = parseOk("select T.a.b from T order by T.c.d");
  EXPECT_EQ(st.select[0].column, "a.b");
  EXPECT_EQ(st.orderBy[0].column, "c.d");
}

TEST_F(ParserTest, LimitForms) {
  struct LimitCase {
    std::string tail;
    int first;
    int second;
  };
  // LIMIT takes one number, or two separated by a comma with or without a blank. Zero is a real
  // limit and is distinct from the -1 that means absent. A number beyond the int range is clamped
  // rather than refused, and LIMIT may follow ORDER BY with a direction.
  const std::vector<LimitCase> cases = {
      {"limit 5, 10", 5, 10},
      {"limit 5,10", 5, 10},
      {"limit 3", 3, -1},
      {"limit 0", 0, -1},
      {"limit 1, 0", 1, 0},
      {"limit 0, 2", 0, 2},
      {"limit 99999999999999999999", 2147483647, -1},  // saturates
      {"order by a desc limit 1, 2", 1, 2},
  };
  for (const LimitCase& c : cases) {
    ParsedStatement st = parseOk("select a from T " + c.tail);
    EXPECT_EQ(st.limitFirst, c.first) << c.tail;
    EXPECT_EQ(st.limitSecond, c.second) << c.tail;
  }
}

TEST_F(ParserTest, ALimitNumberNotWrittenInDigitsIsRefused) {
  // Read by their leading digits, these would silently mean no limit or another one.
  for (const char* tail : {"limit abc", "limit 12ab_3", "limit 5, x", "limit 1_0"}) {
    ParsedStatement st;
    std::string why;
    EXPECT_EQ(parseStatement(std::string("select a from T ") + tail, st, &why),
              DB_E_ERRORSINCOMMAND)
        << tail;
    EXPECT_NE(why.find("LIMIT takes whole numbers"), std::string::npos) << why;
  }
}

// Every failing parse says what failed: the stage and the word near which it stopped, or the
// name or value it refused.
TEST_F(ParserTest, FailuresSayWhatFailedInWords) {
  struct Case {
    std::string text;
    HRESULT code;
    std::string words;  // a part of the description
  };
  // The near word is the first token the grammar could not take. In "a=1and b=2", normalization
  // leaves "1and" as one value, so the SELECT grammar stops at "b". A refused literal is quoted as
  // written, including the blank, semicolon, parenthesis or '=' that broke it. For INSERT the same
  // refusal carries E_FAIL.
  const std::vector<Case> cases = {
      {"=select", DB_E_NOTABLE, "the command begins with \"=\""},
      {"", E_FAIL, "the command is empty"},
      {"deal x", E_FAIL, "syntax error near \"x\""},
      {"select a from T where (a = 1", E_FAIL, "parentheses do not match"},
      {"select a from T where", E_FAIL, "ends with \"where\""},
      {"delete from T", DB_E_NOTSUPPORTED, "DELETE is not supported"},
      {"select a from T where a=1and b=2", DB_E_ERRORSINCOMMAND,
       "syntax error in SELECT near \"b\""},
      {"select a from T order by a desc, b", DB_E_ERRORSINCOMMAND,
       "syntax error in SELECT near \",\""},
      {"update T set a = 1 limit 1", DB_E_ERRORSINCOMMAND, "syntax error in UPDATE near \"limit\""},
      {"insert into T values 1", E_FAIL, "syntax error in INSERT near \"1\""},
      {"select a from T where a = \"x y\"", DB_E_ERRORSINCOMMAND,
       "the quoted value \"x y\" holds a blank"},
      {"update T set NAME = \"a;b\" where ID = 1", DB_E_ERRORSINCOMMAND,
       "the quoted value \"a;b\" holds"},
      {"update T set NAME = \"a(b\" where ID = 1", DB_E_ERRORSINCOMMAND,
       "the quoted value \"a(b\" holds"},
      {"insert into T values (\"a=b\")", E_FAIL, "which a quoted value may not hold"},
      {"select a from T where U.a = 1", DB_E_NOTABLE, "U, which is not a table of the statement"},
      {"select a from _T", DB_E_NOTABLE, "bad table name _T"},
      {"select a from A inner join B on A.x = B.y where C.z = 1", E_FAIL,
       "not a table of the statement"},
      {"select " + std::string(30, 'c') + " from T", DB_E_ERRORSINCOMMAND,
       "is longer than 29 bytes"},
  };
  for (const Case& c : cases) {
    ParsedStatement st;
    std::string why;
    EXPECT_EQ(parseStatement(c.text, st, &why), c.code) << c.text;
    EXPECT_NE(why.find(c.words), std::string::npos) << c.text << " -> " << why;
  }
  // A successful parse must clear a `why` that already holds text, so a caller reusing one string
  // does not read a stale reason.
  ParsedStatement st;
  std::string why = "left over";
  EXPECT_EQ(parseStatement("select a from T", st, &why), S_OK);
  EXPECT_TRUE(why.empty());
}

TEST_F(ParserTest, DoubleUnderscoreSplit) {
  // The FROM name with "__" is split into an upper-cased name and extension, and both parts are
  // copied into the select item and the condition that refer to it. Columns beginning with "by_"
  // are not taken for the BY keyword, and the unquoted value 0x12 comes back as written.
  ParsedStatement st = parseOk("select by_name from byoumei__dbf where by_id=0x12");
  EXPECT_EQ(st.kind, StatementKind::SelectWhere);
  ASSERT_EQ(st.from.size(), 1u);
  EXPECT_EQ(st.from[0].name, "BYOUMEI");
  EXPECT_EQ(st.from[0].extension, "DBF");
  ASSERT_EQ(st.conditions.size(), 1u);
  EXPECT_EQ(st.conditions[0].column, "by_id");
  EXPECT_EQ(st.conditions[0].value, "0x12");
  EXPECT_EQ(st.conditions[0].table, "BYOUMEI");
  EXPECT_EQ(st.conditions[0].extension, "DBF");
  EXPECT_EQ(st.select[0].table, "BYOUMEI");
  EXPECT_EQ(st.select[0].extension, "DBF");

  struct SplitCase {
    std::string table;
    std::string name;
    std::string extension;
  };
  // The split is made at the first "__" that has something after it. The remainder, underscores
  // and all, becomes the extension, which may be at most four bytes (T__ABCDE is refused in
  // FieldWidthsAreEnforced). A two-byte character ending in '_' is skipped whole, so its trail
  // byte does not pair with the next '_'.
  const std::vector<SplitCase> cases = {
      {"A__B", "A", "B"},
      {"A__B__C", "A", "B__C"},  // cut at the first "__"; B__C still fits four bytes
      {"AB__", "AB__", ""},      // "__" at the end is not a split
      {"A_B", "A_B", ""},
      {"A___B", "A", "_B"},
      // 0x83 0x5F ends in '_': that byte and the next '_' are no "__"
      {"A\x83\x5F_B", "A\x83\x5F_B", ""},
      {"t\x83\x61__x", "T\x83\x61", "X"},  // upper-casing leaves the trail byte 0x61 alone
  };
  for (const SplitCase& c : cases) {
    st = parseOk("select * from " + c.table);
    EXPECT_EQ(st.from[0].name, c.name) << c.table;
    EXPECT_EQ(st.from[0].extension, c.extension) << c.table;
  }

  // Qualifiers are matched against the FROM names as written, then split as well.
  st = parseOk("select x__dbf.a from x__dbf where X__DBF.b = 1 order by x__dbf.c");
  EXPECT_EQ(st.conditions[0].table, "X");
  EXPECT_EQ(st.conditions[0].extension, "DBF");
  EXPECT_EQ(st.select[0].table, "x");
  EXPECT_EQ(st.orderBy[0].extension, "dbf");
}

TEST_F(ParserTest, InnerJoin) {
  // Each ON equality becomes a JoinPair in order, with depth 0 outside parentheses. WHERE
  // conditions are given to FROM entries by their qualifier: tableIndex 0 is A and 1 is B, so A
  // counts one condition and B two.
  ParsedStatement st =
      parseOk("select a from A inner join B on A.x = B.y and A.p = B.q where B.z = 1 and A.w = 2 "
              "and B.v = 3");
  EXPECT_EQ(st.kind, StatementKind::Join);
  EXPECT_TRUE(st.joinFlag);
  ASSERT_EQ(st.from.size(), 2u);
  EXPECT_EQ(st.from[0].name, "A");
  EXPECT_EQ(st.from[1].name, "B");
  ASSERT_EQ(st.joinPairs.size(), 2u);
  const JoinPair& p0 = st.joinPairs[0];
  EXPECT_EQ(p0.leftTable, "A");
  EXPECT_EQ(p0.rightTable, "B");
  EXPECT_EQ(p0.leftColumn, "x");
  EXPECT_EQ(p0.rightColumn, "y");
  EXPECT_EQ(p0.depth, 0);
  EXPECT_EQ(st.joinPairs[1].leftColumn, "p");
  EXPECT_EQ(st.joinPairs[1].rightColumn, "q");
  // Condition counts per entry, table indexes per condition.
  EXPECT_EQ(st.from[0].conditionCount, 1);
  EXPECT_EQ(st.from[1].conditionCount, 2);
  EXPECT_EQ(st.conditions[0].tableIndex, 1);
  EXPECT_EQ(st.conditions[1].tableIndex, 0);
  EXPECT_EQ(st.conditions[2].tableIndex, 1);

  // Join names with "__" are split in the pairs too: the table fields hold the name part, and the
  // extensions sit in fields of their own.
  st = parseOk("select a from A__DBF inner join B__DBF on A__DBF.x = B__DBF.y");
  EXPECT_EQ(st.kind, StatementKind::Join);
  EXPECT_EQ(st.joinPairs[0].leftTable, "A");
  EXPECT_EQ(st.joinPairs[0].leftExtension, "DBF");
  EXPECT_EQ(st.joinPairs[0].rightExtension, "DBF");
}

TEST_F(ParserTest, InsertUpdateDescBareName) {
  // INSERT keeps its table name whole and upper-cased, with no split and no old-name check. Values
  // given without a column list get empty column names.
  ParsedStatement st = parseOk("insert into deal__dbf values (\"first\", 7, \"second\")");
  EXPECT_EQ(st.kind, StatementKind::Insert);
  ASSERT_EQ(st.from.size(), 1u);
  EXPECT_EQ(st.from[0].name, "DEAL__DBF");  // not resolved
  EXPECT_EQ(st.from[0].extension, "");
  ASSERT_EQ(st.assignments.size(), 3u);
  EXPECT_EQ(st.assignments[0].value, "\"first\"");
  EXPECT_EQ(st.assignments[1].value, "7");
  EXPECT_EQ(st.assignments[2].value, "\"second\"");
  EXPECT_EQ(st.assignments[0].column, "");

  // A column list shorter than the values is accepted, and the surplus value gets an empty column;
  // the parser does not compare the two counts.
  st = parseOk("insert into T (a, b) values (1, 2, 3)");
  ASSERT_EQ(st.assignments.size(), 3u);
  EXPECT_EQ(st.assignments[0].column, "a");
  EXPECT_EQ(st.assignments[1].column, "b");
  EXPECT_EQ(st.assignments[2].column, "");

  // UPDATE conditions are not resolved: no table is filled in, the qualified column stays "T.d",
  // and conditionCount stays 0. OR appears as + in the formula.
  st = parseOk("update T set a = \"one\", b = 2 where c = \"two\" or T.d = 3");
  EXPECT_EQ(st.kind, StatementKind::Update);
  ASSERT_EQ(st.assignments.size(), 2u);
  EXPECT_EQ(st.assignments[0].column, "a");
  EXPECT_EQ(st.assignments[0].value, "\"one\"");
  ASSERT_EQ(st.conditions.size(), 2u);
  EXPECT_EQ(st.conditions[0].value, "\"two\"");
  EXPECT_EQ(st.conditions[0].table, "");
  EXPECT_EQ(st.conditions[1].column, "T.d");  // not resolved
  EXPECT_EQ(st.formula, "Q0+Q1");
  EXPECT_EQ(st.from[0].conditionCount, 0);

  // Without WHERE the UPDATE parses with no conditions.
  st = parseOk("update T set a = 1");
  EXPECT_EQ(st.kind, StatementKind::Update);
  EXPECT_TRUE(st.conditions.empty());

  // DESC resolves its name as a SELECT FROM entry does, splitting it at "__".
  st = parseOk("desc byoumei__dbf");
  EXPECT_EQ(st.kind, StatementKind::Desc);
  ASSERT_EQ(st.from.size(), 1u);
  EXPECT_EQ(st.from[0].name, "BYOUMEI");
  EXPECT_EQ(st.from[0].extension, "DBF");

  st = parseOk("DEAL");
  EXPECT_EQ(st.kind, StatementKind::BareTable);
  ASSERT_EQ(st.from.size(), 1u);
  EXPECT_EQ(st.from[0].name, "DEAL");

  // Normalization drops the CR LF without a blank, so the bare name holds no blank and is
  // accepted. It is upper-cased but not split.
  st = parseOk("byoumei__dbf\r\n");
  EXPECT_EQ(st.kind, StatementKind::BareTable);
  EXPECT_EQ(st.from[0].name, "BYOUMEI__DBF");  // a bare name is not split
  EXPECT_EQ(st.from[0].extension, "");
}

TEST_F(ParserTest, ShiftJisLiteralsStayIntact) {
  // "日本" and a character whose trail byte is 0x61 ('a'), inside quotes: never folded.
  const std::string nihon = "\x93\xFA\x96\x7B";
  const std::string kana = "\x83\x61";
  // The literals leave the text in stage 1 and come back in stage 5 byte for byte. A trail byte
  // equal to a lower-case letter is not upper-cased, and a % or * inside the quotes stays part of
  // the value.
  ParsedStatement st = parseOk("update T set name = \"" + nihon + kana + "\" where key = \"" +
                               kana + "%\"");
  EXPECT_EQ(st.assignments[0].value, "\"" + nihon + kana + "\"");
  EXPECT_EQ(st.conditions[0].value, "\"" + kana + "%\"");

  st = parseOk("select * from T where name like \"" + nihon + "*\" and kana = \"" + kana + "\"");
  EXPECT_EQ(st.conditions[0].value, "\"" + nihon + "*\"");
  EXPECT_EQ(st.conditions[1].value, "\"" + kana + "\"");
}

// For one WHERE text: the expected formula and, for each condition in order, its group, its
// parenthesis depth and the connector that joins it to the one before (And for the first).
struct FormulaCase {
  std::string where;
  std::string formula;
  std::vector<int> groups;
  std::vector<int> depths;
  std::vector<Connector> connectors;
};

TEST_F(ParserTest, FormulaGroupsAndDepths) {
  using C = Connector;
  // Depth counts the open parentheses around a condition, and the formula copies the parentheses,
  // writing * for AND and + for OR. Groups are more than parenthesis runs: in "(a = 1) or (b = 2)
  // and c = 3" the unbracketed c = 3 gets group 3 after groups 1 and 2, while an unbracketed
  // condition before any parenthesis gets 0.
  const std::vector<FormulaCase> cases = {
      {"a = 1 or (b = 2 and (c = 3 or d = 4))", "Q0+(Q1*(Q2+Q3))", {0, 1, 1, 1}, {0, 1, 2, 2},
       {C::And, C::Or, C::And, C::Or}},
      {"a = 1 and b = 2 or c = 3 and d = 4", "Q0*Q1+Q2*Q3", {0, 0, 0, 0}, {0, 0, 0, 0},
       {C::And, C::And, C::Or, C::And}},
      {"(a = 1) or (b = 2) and c = 3", "(Q0)+(Q1)*Q2", {1, 2, 3}, {1, 1, 0},
       {C::And, C::Or, C::And}},
      {"((a = 1))", "((Q0))", {1}, {2}, {C::And}},
      {"(a = 1 or b = 2) and (c = 3 or d = 4)", "(Q0+Q1)*(Q2+Q3)", {1, 1, 2, 2}, {1, 1, 1, 1},
       {C::And, C::Or, C::And, C::Or}},
      {"a=1 OR b=2", "Q0+Q1", {0, 0}, {0, 0}, {C::And, C::Or}},
  };
  for (const FormulaCase& c : cases) {
    ParsedStatement st = parseOk("select a from T where " + c.where);
    EXPECT_EQ(st.formula, c.formula) << c.where;
    ASSERT_EQ(st.conditions.size(), c.groups.size()) << c.where;
    for (std::size_t i = 0; i < st.conditions.size(); ++i) {
      EXPECT_EQ(st.conditions[i].group, c.groups[i]) << c.where << " #" << i;
      EXPECT_EQ(st.conditions[i].depth, c.depths[i]) << c.where << " #" << i;
      EXPECT_EQ(st.conditions[i].connector, c.connectors[i]) << c.where << " #" << i;
    }
  }
}

// With 100000 nesting levels, the depth field reaches 100000. The formula holds Q0 plus one
// character per parenthesis, 2 * 100000 + 2 bytes in all.
TEST_F(ParserTest, DeepNestingNeedsNoStack) {
  const int depth = 100000;
  std::string where = std::string(depth, '(') + "a = 1" + std::string(depth, ')');
  ParsedStatement st = parseOk("select a from T where " + where);
  ASSERT_EQ(st.conditions.size(), 1u);
  EXPECT_EQ(st.conditions[0].depth, depth);
  EXPECT_EQ(st.formula.size(), 2u * depth + 2);
}

TEST_F(ParserTest, FieldWidthsAreEnforced) {
  // Names may be 29 bytes, and values 254 bytes whether quoted (quotes included) or bare. In a
  // join the left qualifier may be 19 bytes and the right column 31. UPDATE keeps "T." in the
  // column, so T. plus 29 bytes makes 31 and overflows. INSERT reports its overflows as E_FAIL.
  const std::string name29(29, 'N');
  const std::string name30(30, 'N');
  const std::string value252(252, 'v');  // 254 bytes with its quotes
  const std::string value253(253, 'v');
  const std::vector<std::pair<std::string, HRESULT>> cases = {
      {"select * from " + name29, S_OK},
      {"select * from " + name30, DB_E_ERRORSINCOMMAND},
      {name29, S_OK},
      {name30, DB_E_ERRORSINCOMMAND},
      {"select " + name29 + " from T", S_OK},
      {"select " + name30 + " from T", DB_E_ERRORSINCOMMAND},
      {"select T." + name29 + " from T", S_OK},
      {"select T." + name30 + " from T", DB_E_ERRORSINCOMMAND},
      {"select " + name30 + ".a from T", DB_E_ERRORSINCOMMAND},
      {"select * from T where a = \"" + value252 + "\"", S_OK},
      {"select * from T where a = \"" + value253 + "\"", DB_E_ERRORSINCOMMAND},
      {"select * from T where a = " + std::string(254, '9'), S_OK},
      {"select * from T where a = " + std::string(255, '9'), DB_E_ERRORSINCOMMAND},
      {"insert into T values (\"" + value253 + "\")", E_FAIL},
      {"insert into T (" + name30 + ") values (1)", E_FAIL},
      {"update T set " + name30 + " = 1", DB_E_ERRORSINCOMMAND},
      {"update T set a = 1 where T." + name29 + " = 1", DB_E_ERRORSINCOMMAND},
      {"select * from T__ABCD", S_OK},
      {"select * from T__ABCDE", DB_E_NOTABLE},
      {"select * from A inner join B on " + std::string(19, 'A') + ".x = B.y", S_OK},
      {"select * from A inner join B on " + std::string(20, 'A') + ".x = B.y",
       DB_E_ERRORSINCOMMAND},
      {"select * from A inner join B on A." + name29 + " = B.y", S_OK},
      {"select * from A inner join B on A." + name30 + " = B.y", DB_E_ERRORSINCOMMAND},
      {"select * from A inner join B on A.x = B." + std::string(31, 'c'), S_OK},
      {"select * from A inner join B on A.x = B." + std::string(32, 'c'), DB_E_ERRORSINCOMMAND},
  };
  for (const auto& [text, expected] : cases) {
    ParsedStatement st;
    EXPECT_EQ(parseStatement(text, st), expected) << text.substr(0, 80);
  }
}

TEST_F(ParserTest, FailedParseLeavesAResetStatement) {
  // The first parse fills every field, so each reset value seen after the refused parse shows the
  // statement was cleared, not merely left untouched. BareTable is the kind the reset leaves.
  ParsedStatement st = parseOk("select a from T where a = 1 order by a desc limit 2, 3");
  EXPECT_EQ(parseStatement("select a from T where U.a = 1", st), DB_E_NOTABLE);
  EXPECT_EQ(st.kind, StatementKind::BareTable);
  EXPECT_TRUE(st.from.empty());
  EXPECT_TRUE(st.conditions.empty());
  EXPECT_TRUE(st.orderBy.empty());
  EXPECT_EQ(st.formula, "");
  EXPECT_EQ(st.sortDirection, 1);
  EXPECT_EQ(st.limitFirst, -1);
  EXPECT_EQ(st.limitSecond, -1);
}

// --- Old-name check ------------------------------------------------------------------------

class OldNameTest : public ParserTest {
 protected:
  void SetUp() override {
    // The folder name holds the process id and the test name, so parallel test processes and the
    // two tests here do not share files.
    dir_ = fs::temp_directory_path() /
           ("qor_parser_old_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // This replaces ParserTest::SetUp without calling it, so the old-table check looks in this
    // folder for the whole test.
    setenv("QOR_OLD_DBF_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QOR_OLD_DBF_DIR");
    // The error_code form of remove_all does not throw, so a failed cleanup cannot fail the test
    // after its checks.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writes a one-byte file; the check looks for a file of that name.
  void touch(const std::string& file) { std::ofstream(dir_ / file) << "x"; }
  fs::path dir_;
};

TEST_F(OldNameTest, ExistingOldTableFileRefusesTheStatement) {
  touch("byoumei.dbf");  // found without regard to case
  EXPECT_EQ(oldDbfDirectory(), dir_.string());
  // The capture collects the message boxes shown while it lives. Three calls here mean one box for
  // each refused statement: two refused with DB_E_NOTABLE and the join refused with E_FAIL.
  shell::MessageBoxCapture capture;
  ParsedStatement st;
  EXPECT_EQ(parseStatement("select * from BYOUMEI", st), DB_E_NOTABLE);
  EXPECT_EQ(parseStatement("desc byoumei", st), DB_E_NOTABLE);
  EXPECT_EQ(parseStatement("select * from byoumei inner join X on byoumei.a = X.b", st), E_FAIL);
  ASSERT_EQ(capture.calls().size(), 3u);
  EXPECT_EQ(capture.calls()[0].text,
            "Your Program is using old version, please change the version(From 2003/11/17)");
  EXPECT_EQ(capture.calls()[0].caption, "Different Version");

  // The new-style name, other tables, bare names, INSERT and UPDATE are not checked.
  EXPECT_EQ(parseStatement("select * from byoumei__dbf", st), S_OK);
  EXPECT_EQ(parseStatement("select * from other", st), S_OK);
  EXPECT_EQ(parseStatement("BYOUMEI", st), S_OK);
  EXPECT_EQ(parseStatement("insert into BYOUMEI values (1)", st), S_OK);
  EXPECT_EQ(parseStatement("update BYOUMEI set a = 1", st), S_OK);
  // Still three, so none of the accepted statements showed a box.
  EXPECT_EQ(capture.calls().size(), 3u);
}

TEST_F(OldNameTest, DirectoriesAndDefaultFolder) {
  // A directory named SUB.dbf is not an old table file, so the parse succeeds and no box is shown.
  fs::create_directories(dir_ / "SUB.dbf");  // not a file
  shell::MessageBoxCapture capture;
  ParsedStatement st;
  EXPECT_EQ(parseStatement("select * from SUB", st), S_OK);
  EXPECT_TRUE(capture.calls().empty());
  // An unset variable and an empty one both fall back to the default folder.
  unsetenv("QOR_OLD_DBF_DIR");
  EXPECT_EQ(oldDbfDirectory(), "/qor/dbf");
  setenv("QOR_OLD_DBF_DIR", "", 1);
  EXPECT_EQ(oldDbfDirectory(), "/qor/dbf");
}

// --- Re-entrancy ---------------------------------------------------------------------------

TEST_F(ParserTest, ParsesConcurrently) {
  // Each thread parses its own text 300 times and checks values that carry its own number, so
  // state leaking between threads would show as a wrong value or code. The counter is atomic
  // because every thread adds to it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      // The parenthesized WHERE makes the formula (Q0+Q1), and the unquoted number comes back
      // without quotes.
      const std::string text = "update T set a = \"" + std::to_string(t) +
                               "\" where (b = \"x\" or c = " + std::to_string(t) + ")";
      for (int i = 0; i < 300; ++i) {
        ParsedStatement st;
        if (parseStatement(text, st) != S_OK || st.assignments[0].value != "\"" +
                                                    std::to_string(t) + "\"" ||
            st.conditions[1].value != std::to_string(t) || st.formula != "(Q0+Q1)") {
          ++failures;
        }
      }
    });
  }
  // Every thread is joined before the counter is read, so all 1200 parses have finished.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qor::sql
