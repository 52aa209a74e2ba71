// rowgate's parts that need no provider: the command line, scripts cut into statements, the
// three output forms, the failure line and the line editor's keys.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/text/text.h"
#include "tools/rowgate/command_line.h"
#include "tools/rowgate/line_editor.h"
#include "tools/rowgate/output.h"
#include "tools/rowgate/shell.h"

namespace qor::rowgate {
namespace {

using com::Variant;

// Options come both as a separate value ("--data /d") and joined with '=' ("--format=csv"); each
// "-c" adds one command in the order given, and the one bare argument becomes the script file.
TEST(CommandLineTest, ReadsOptionsInBothSpellings) {
  Options o;
  std::string error;
  ASSERT_TRUE(parseCommandLine({"--data", "/d", "--format=csv", "-c", "select 1", "-c",
                                "desc t", "script.sql"},
                               o, error))
      << error;
  EXPECT_EQ(o.dataDir, "/d");
  EXPECT_EQ(o.format, Format::kCsv);
  EXPECT_EQ(o.commands, (std::vector<std::string>{"select 1", "desc t"}));
  EXPECT_EQ(o.file, "script.sql");

  // A second parse into a fresh Options shows that a missing script leaves file empty rather than
  // failing.
  Options j;
  ASSERT_TRUE(parseCommandLine({"--format", "json", "--data=/x"}, j, error));
  EXPECT_EQ(j.format, Format::kJson);
  EXPECT_EQ(j.dataDir, "/x");
  EXPECT_EQ(j.file, "");
}

// Each case fails for its own reason: an unknown format value, an option with no value after it,
// an empty joined value ("--data="), an unknown option, or a second script file.
TEST(CommandLineTest, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"--format", "xml"}, {"--format"}, {"-c"}, {"--data"}, {"--data="},
      {"--bogus"},         {"a.sql", "b.sql"},
  };
  for (const auto& args : cases) {
    Options o;
    std::string error;
    EXPECT_FALSE(parseCommandLine(args, o, error)) << args[0];
    // rfind with start position 0 is a prefix test, so every refusal must put "rowgate: " at the
    // very start of the message.
    EXPECT_EQ(error.rfind("rowgate: ", 0), 0u) << error;
  }
}

// The cases show which rule applies: if any line ends with ';', statements run until a line-ending
// ';' and span lines; otherwise each non-blank, non-comment line is its own statement. Every
// statement is trimmed, including a trailing '\r'.
TEST(SplitStatementsTest, SemicolonsOrOnePerLine) {
  struct Case {
    std::string script;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      // No line ends with ';': one statement per line; blanks and comments skipped.
      {"select a from t\n\n-- a comment\n  desc t  \r\nt\n", {"select a from t", "desc t", "t"}},
      // ';' at line ends: statements may span lines.
      {"select a\n  from t\n where a=1;\ndesc t;\n", {"select a from t where a=1", "desc t"}},
      // Text after the last ';' is a statement of its own; a lone ';' ends nothing.
      {"desc t;\n;\nselect b\nfrom u", {"desc t", "select b from u"}},
      // A ';' inside a line does not end the statement.
      {"select 'a;b' from t;\n", {"select 'a;b' from t"}},
      {"-- only a comment\n\n", {}},
      {"", {}},
  };
  // The empty script and the comment-only script both give an empty list, not one empty statement.
  for (const Case& c : cases) EXPECT_EQ(splitStatements(c.script), c.statements) << c.script;
  // trimStatement drops surrounding blanks and the final ';' together with the blanks before it.
  EXPECT_EQ(trimStatement("  select 1 ;  "), "select 1");
}

// Width is counted in terminal columns, not bytes or characters: each of the six wide characters
// in the first Japanese case takes 2 columns, giving 12. In the mixed case, 4 for the first pair,
// 2 for ", " and 8 for the last four make 14. Combining marks add 0, and an invalid byte adds 1.
TEST(DisplayWidthTest, WideCharactersTakeTwoColumns) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"急性気管支炎", 12},
      {"インフルエンザ", 14},
      {"ｲﾝﾌﾙｴﾝｻﾞ", 8},      // halfwidth katakana: one column each
      {"ＡＢ１", 6},          // fullwidth forms
      {"肺炎, 詳細不明", 14},
      {"\xE3\x80\x80", 2},    // ideographic space
      {"e\xCC\x81", 1},       // e with a combining accent
      {"\xFF", 1},            // a stray byte counts as one replacement character
  };
  for (const Case& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

// isNumber decides right alignment in the table and whether JSON leaves a value unquoted, so null
// and bool are both non-numbers. A 64-bit value beyond the 32-bit range prints in full, and bytes
// print as lowercase hex after "0x".
TEST(CellTextTest, ValuesAsText) {
  struct Case {
    Variant value;
    std::string text;
    bool number;
  };
  const Case cases[] = {
      {Variant(), "", false},
      {Variant(std::int32_t{-42}), "-42", true},
      {Variant::i8(5000000000), "5000000000", true},
      {Variant(2.5), "2.5", true},
      {Variant(0.1), "0.1", true},
      {Variant(u"高血圧症"), "高血圧症", false},
      {Variant(true), "true", false},
      {Variant(std::vector<std::uint8_t>{0x12, 0xab}), "0x12ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cellText(c.value), c.text);
    EXPECT_EQ(isNumber(c.value), c.number) << c.text;
  }
}

// The rows cover each alignment case: wide and halfwidth text, a comma and quotes inside a string,
// a null number, and a negative double with no fraction.
ResultSet sampleResult() {
  ResultSet r;
  r.columns = {{"BY_ID", oledb::DBTYPE_I4}, {"BY_NAME", oledb::DBTYPE_STR}, {"N", oledb::DBTYPE_R8}};
  r.rows = {
      {Variant(std::int32_t{18}), Variant(u"急性気管支炎"), Variant(1.5)},
      {Variant(std::int32_t{3}), Variant(u"肺炎, \"詳細\""), Variant()},
      {Variant(std::int32_t{123}), Variant(u"ｲﾝﾌﾙ"), Variant(-20.0)},
  };
  return r;
}

// Collects writeResult's output into a string so a whole rendering can be compared at once.
std::string render(Format format, const ResultSet& r) {
  std::ostringstream out;
  writeResult(out, format, r);
  return out.str();
}

// Each column is as wide as its widest shown text. BY_NAME is max(7, 12, 12, 4) = 12 columns, and
// N is max(1, 3, 0, 3) = 3. Numeric columns, header included, are padded on the left. The rule
// line gives each column its width plus one space on each inner side: 5+1, 12+2 and 3+1 dashes. A
// row whose last cell is null ends at the separator with no trailing spaces, and -20.0 prints as
// "-20".
TEST(OutputTest, TableAlignsByDisplayWidth) {
  EXPECT_EQ(render(Format::kTable, sampleResult()),
            "BY_ID | BY_NAME      |   N\n"
            "------+--------------+----\n"
            "   18 | 急性気管支炎 | 1.5\n"
            "    3 | 肺炎, \"詳細\" |\n"
            "  123 | ｲﾝﾌﾙ         | -20\n"
            "(3 rows)\n");
  ResultSet one;
  one.columns = {{"a", oledb::DBTYPE_STR}};
  one.rows = {{Variant(u"x")}};
  // Row counts are singular for one row and plural for zero and for more.
  EXPECT_EQ(render(Format::kTable, one), "a\n-\nx\n(1 row)\n");
  one.rows.clear();
  EXPECT_EQ(render(Format::kTable, one), "a\n-\n(0 rows)\n");
}

// Only fields holding a comma, a quote, '\n' or '\r' are quoted, and quotes inside them are
// doubled. A null cell becomes an empty field, which leaves the row ending in ','. The empty
// string also stays unquoted.
TEST(OutputTest, CsvQuotesAsRfc4180Asks) {
  EXPECT_EQ(render(Format::kCsv, sampleResult()),
            "BY_ID,BY_NAME,N\n"
            "18,急性気管支炎,1.5\n"
            "3,\"肺炎, \"\"詳細\"\"\",\n"
            "123,ｲﾝﾌﾙ,-20\n");
  const std::pair<std::string, std::string> fields[] = {
      {"plain", "plain"}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""}, {"", ""},
  };
  for (const auto& [text, quoted] : fields) EXPECT_EQ(csvField(text), quoted);
}

// Rows are objects keyed by column name, with numbers unquoted and nulls written as null. A result
// with columns but no rows prints "[]" on one line.
TEST(OutputTest, JsonArrayOfObjects) {
  EXPECT_EQ(render(Format::kJson, sampleResult()),
            "[\n"
            "  {\"BY_ID\": 18, \"BY_NAME\": \"急性気管支炎\", \"N\": 1.5},\n"
            "  {\"BY_ID\": 3, \"BY_NAME\": \"肺炎, \\\"詳細\\\"\", \"N\": null},\n"
            "  {\"BY_ID\": 123, \"BY_NAME\": \"ｲﾝﾌﾙ\", \"N\": -20}\n"
            "]\n");
  ResultSet none;
  none.columns = {{"a", oledb::DBTYPE_STR}};
  EXPECT_EQ(render(Format::kJson, none), "[]\n");
  // A join's columns of one name get distinct keys.
  ResultSet joined;
  joined.columns = {{"BY_NAME", oledb::DBTYPE_STR}, {"BY_NAME", oledb::DBTYPE_STR}, {"BY_NAME_2", oledb::DBTYPE_STR}};
  joined.rows = {{com::Variant(u"a"), com::Variant(u"b"), com::Variant(u"c")}};
  // A repeated name gets "_2" appended. The second BY_NAME becomes BY_NAME_2, which collides with
  // the third column's own name, so that one becomes BY_NAME_2_2. Every key in an object stays
  // distinct.
  EXPECT_EQ(render(Format::kJson, joined),
            "[\n  {\"BY_NAME\": \"a\", \"BY_NAME_2\": \"b\", \"BY_NAME_2_2\": \"c\"}\n]\n");
  const std::pair<std::string, std::string> strings[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"日本", "\"日本\""},
  };
  for (const auto& [text, literal] : strings) EXPECT_EQ(jsonString(text), literal);
}

// A default StatementOutcome, which carries no rows, prints a bare "OK" in table form and a status
// object in JSON.
TEST(OutputTest, StatementWithoutRows) {
  std::ostringstream table;
  writeOutcome(table, Format::kTable, StatementOutcome{});
  EXPECT_EQ(table.str(), "OK\n");
  std::ostringstream json;
  writeOutcome(json, Format::kJson, StatementOutcome{});
  EXPECT_EQ(json.str(), "{\"status\": \"OK\"}\n");
}

// The line always starts with "rowgate: " and the code's name and hex value. A description that
// only repeats the name, or is empty, adds nothing. For an unnamed code whose description is its
// own hex value, only the hex is printed. An all-capitals description, or the capital word before
// a ':', is shown as a step; any other description follows a ':'.
TEST(ErrorLineTest, NameCodeAndStep) {
  struct Case {
    ado::Error error;
    std::string line;
  };
  const Case cases[] = {
      {{DB_E_NOTABLE, u"DB_E_NOTABLE", {}}, "rowgate: DB_E_NOTABLE (0x80040E37)"},
      {{DB_E_NOTFOUND, u"READDEALDB", {}}, "rowgate: DB_E_NOTFOUND (0x80040E19) at step READDEALDB"},
      {{E_FAIL, u"MOVEDEALTOP", {}}, "rowgate: E_FAIL (0x80004005) at step MOVEDEALTOP"},
      {{DB_E_ERRORSINCOMMAND, u"syntax error near 'form'", {}},
       "rowgate: DB_E_ERRORSINCOMMAND (0x80040E14): syntax error near 'form'"},
      {{static_cast<HRESULT>(0x80041234u), u"0x80041234", {}}, "rowgate: 0x80041234"},
      {{DB_E_NOTABLE, {}, {}}, "rowgate: DB_E_NOTABLE (0x80040E37)"},
      // A step label first, then what failed in words.
      {{E_FAIL, u"READDEALDB: table DEAL.DBF cannot be opened", {}},
       "rowgate: E_FAIL (0x80004005) at step READDEALDB: table DEAL.DBF cannot be opened"},
      {{DB_E_BADCOLUMNID, u"no column NOPE in T.DBF", {}},
       "rowgate: DB_E_BADCOLUMNID (0x80040E11): no column NOPE in T.DBF"},
      // Words that merely begin with capitals are no step label.
      {{DB_E_ERRORSINCOMMAND, u"LIMIT takes whole numbers, not \"x\"", {}},
       "rowgate: DB_E_ERRORSINCOMMAND (0x80040E14): LIMIT takes whole numbers, not \"x\""},
      // The client's own text in a description cannot reach the terminal raw.
      {{DB_E_BADCOLUMNID, u"no column A\x1b[2JB in T.DBF", {}},
       "rowgate: DB_E_BADCOLUMNID (0x80040E11): no column A\\x1b[2JB in T.DBF"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorLine(c.error), c.line);
  // A step label needs capitals, digits or '_' only, must not start with a digit and has no
  // spaces. Mixed case, a space or a leading digit each rule it out.
  EXPECT_FALSE(isStepLabel("Read", E_FAIL));
  EXPECT_FALSE(isStepLabel("READ DEAL", E_FAIL));
  EXPECT_FALSE(isStepLabel("9LIVES", E_FAIL));
  EXPECT_TRUE(isStepLabel("STEP_2", E_FAIL));
}

// Control bytes, DEL, C1 controls and invalid UTF-8 bytes are rewritten as printable escapes, so
// nothing that reaches the terminal acts on it. Valid multibyte text, including an actual U+FFFD,
// passes through untouched.
TEST(VisibleTextTest, ControlCharactersAreEscapedVisibly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"tab\there", "tab\\there"},
      {"two\r\nlines", "two\\r\\nlines"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b csi", "c1 \\u009b csi"},
      {"bad \xff byte", "bad \\xff byte"},
      {"日本語 ｶﾅ", "日本語 ｶﾅ"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays
  };
  for (const Case& c : cases) EXPECT_EQ(visibleText(c.in), c.out) << c.out;

  // The table format passes names and cells through it, aligned by what is shown.
  ResultSet result;
  result.columns = {{"A\tB", oledb::DBTYPE_STR}};
  result.rows = {{Variant(u"x\x1b[2Jy")}};
  std::ostringstream out;
  writeResult(out, Format::kTable, result);
  // Widths are measured after escaping: the cell's shown form "x\x1b[2Jy" is 9 columns, so the
  // rule line has 9 dashes even though the raw header "A\tB" is shorter.
  EXPECT_EQ(out.str(), "A\\tB\n---------\nx\\x1b[2Jy\n(1 row)\n");
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

TEST(SplitScriptTest, LineEndsLineNumbersAndJoinedLines) {
  struct Case {
    std::string script;
    std::vector<std::pair<std::string, std::size_t>> statements;
  };
  const Case cases[] = {
      {"select a\r\n  from t\r\n where a=1;\r\ndesc t;\r\n",
       {{"select a from t where a=1", 1}, {"desc t", 4}}},
      {"select a\rfrom t;\rdesc t;", {{"select a from t", 1}, {"desc t", 3}}},
      {"-- c\n\nselect a\nfrom t;\n", {{"select a from t", 3}}},
      {"desc t\r\n\r\nt\r\n", {{"desc t", 1}, {"t", 3}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const ScriptStatement& s : splitScript(c.script)) got.emplace_back(s.text, s.line);
    EXPECT_EQ(got, c.statements) << c.script;
  }
  // A statement typed with line breaks keeps its words apart.
  EXPECT_EQ(joinLines("select a\nfrom t"), "select a from t");
  EXPECT_EQ(joinLines("select a  \r\n   from t\r\n"), "select a from t");
  EXPECT_EQ(joinLines("select a\rfrom t"), "select a from t");
}

TEST(DecodeScriptTest, ShiftJisIsDetectedOrNamed) {
  const std::string utf8 = "select by_name from b where by_name = \"高血圧症\"";
  const std::string sjis = text::utf8ToSjis(utf8);
  // If conversion left the bytes unchanged, the auto-detect case would pass without testing any
  // Shift JIS detection.
  ASSERT_NE(sjis, utf8);
  struct Case {
    std::string bytes;
    Encoding encoding;
    bool ok;
  };
  const Case cases[] = {
      {utf8, Encoding::kAuto, true},
      {sjis, Encoding::kAuto, true},
      {sjis, Encoding::kCp932, true},
      {utf8, Encoding::kUtf8, true},
      {sjis, Encoding::kUtf8, false},
  };
  // Auto detection and a named cp932 both decode to the same UTF-8 text. Forcing UTF-8 on Shift
  // JIS bytes fails with a "not valid UTF-8" message instead of passing the bytes on.
  for (const Case& c : cases) {
    std::string out;
    std::string error;
    EXPECT_EQ(decodeScript(c.bytes, c.encoding, out, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(out, utf8);
    } else {
      EXPECT_NE(error.find("not valid UTF-8"), std::string::npos) << error;
    }
  }
  Options o;
  std::string error;
  ASSERT_TRUE(parseCommandLine({"--encoding", "cp932", "f.sql"}, o, error)) << error;
  EXPECT_EQ(o.encoding, Encoding::kCp932);
  // An unknown encoding name is refused by the command line itself, before any script is read.
  EXPECT_FALSE(parseCommandLine({"--encoding=latin1"}, o, error));
  EXPECT_NE(error.find("unknown encoding"), std::string::npos);
}

// The hint joins the given directory with the library's file name in the register command it
// suggests.
TEST(RegistrationHintTest, NamesTheLibraryBesideTheProgram) {
  EXPECT_EQ(registrationHint("/opt/qor/bin"),
            "the provider OledbprovForTABUR.OledbprovForTABUR.1 is not registered; register it "
            "with: regsvr /opt/qor/bin/librowgate.so");
}

// The cursor is a byte offset into the UTF-8 text. "selct" leaves it at 5, two lefts move it to 3,
// and inserting "e" there gives "select". After " 名前" one left steps back over all 3 bytes of the
// last character. Backspace removes the whole character before the cursor, and deleteChar removes
// the one after it.
TEST(LineStateTest, EditingKeys) {
  LineState s;
  s.insert("selct");
  s.left();
  s.left();
  s.insert("e");
  EXPECT_EQ(s.text(), "select");
  s.end();
  s.insert(" 名前");
  s.left();  // over one multibyte character
  EXPECT_EQ(s.cursor(), std::string("select 名").size());
  s.backspace();
  EXPECT_EQ(s.text(), "select 前");
  s.home();
  s.deleteChar();
  EXPECT_EQ(s.text(), "elect 前");
  s.right();
  s.right();
  // Two rights from home put the cursor at 2, so killToEnd keeps "el".
  s.killToEnd();
  EXPECT_EQ(s.text(), "el");
  s.killToStart();
  EXPECT_EQ(s.text(), "");
  EXPECT_EQ(s.cursor(), 0u);
  // On an empty line, backspace, deleteChar and left change nothing and must not fail.
  s.backspace();  // nothing to delete: no harm
  s.deleteChar();
  s.left();
  EXPECT_EQ(s.text(), "");
}

// Going up from a typed line shows the newest entry first, with the cursor at its end, and stops
// at the oldest. Going down past the newest entry brings back the unsent draft and then stays on
// it.
TEST(LineStateTest, HistoryKeepsTheLineBeingTyped) {
  const std::vector<std::string> history = {"first;", "second;"};
  LineState s(&history);
  s.insert("draft");
  s.historyUp();
  EXPECT_EQ(s.text(), "second;");
  EXPECT_EQ(s.cursor(), s.text().size());
  s.historyUp();
  s.historyUp();  // stays at the oldest
  EXPECT_EQ(s.text(), "first;");
  s.historyDown();
  EXPECT_EQ(s.text(), "second;");
  s.historyDown();
  EXPECT_EQ(s.text(), "draft");
  s.historyDown();
  EXPECT_EQ(s.text(), "draft");
}

}  // namespace
}  // namespace qor::rowgate
