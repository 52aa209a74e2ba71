#include "tools/tabur_admin/admin.h"

#include <gtest/gtest.h>

#include "tools/tabur_admin/csv.h"

namespace qor::admin {
namespace {

TEST(FieldList, AcceptsEveryTypeWithItsLengths) {
  std::vector<link::FieldDescriptor> fields;
  std::string error;
  ASSERT_TRUE(parseFieldList("name:c:20,ID:I:4,Amt:N:10.2,R:F:8,K:B:1,Y:Y:10,P:P:4", &fields, &error))
      << error;
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].name, "NAME");
  EXPECT_EQ(fields[0].type, 'C');
  EXPECT_EQ(fields[2].length, 10);
  EXPECT_EQ(fields[2].decimals(), 2);
}

TEST(FieldList, RefusesWhatCannotBeStored) {
  const char* bad[] = {"",          "NAME",        "NAME:C",      "NAME:C:x",  "NAME:Q:3",
                       "ID:I:5",    "R:F:6",       "A:N:3.2",     "C:C:0",     "C:C:300",
                       "1A:C:3",    "TOOLONGNAME:C:3", "A:C:3,a:C:4", "A:C:3.1", "A:CC:3"};
  for (const char* definition : bad) {
    std::vector<link::FieldDescriptor> fields;
    std::string error;
    EXPECT_FALSE(parseFieldList(definition, &fields, &error)) << definition;
    EXPECT_FALSE(error.empty()) << definition;
  }
}

TEST(IndexDefinition, NamesFileAndKeyFields) {
  IndexDefinition index;
  std::string error;
  ASSERT_TRUE(parseIndexDefinition("DNUM.NDX:didnum+dvisit", &index, &error));
  EXPECT_EQ(index.file, "DNUM.NDX");
  EXPECT_EQ(index.fields, (std::vector<std::string>{"DIDNUM", "DVISIT"}));
  for (const char* bad : {"DNUM.NDX", ":A", "X.NDX:", "X.NDX:A++B"}) {
    EXPECT_FALSE(parseIndexDefinition(bad, &index, &error)) << bad;
  }
}

TEST(Options, CommandsAndTheirArguments) {
  struct Case {
    std::vector<const char*> argv;
    bool ok;
  };
  const Case cases[] = {
      {{"x", "import", "T.DBF", "t.csv", "--fields", "A:C:1"}, true},
      {{"x", "import", "T.DBF", "t.csv"}, false},  // no --fields
      {{"x", "--data", "/d", "dump", "T.DBF"}, true},
      {{"x", "dump", "T.DBF", "--index", "A.NDX", "--from", "1", "--to", "2"}, true},
      {{"x", "dump", "T.DBF", "--from", "1", "--to", "2"}, false},  // range without index
      {{"x", "dump", "T.DBF", "--index", "A.NDX", "--from", "1"}, false},
      {{"x", "check", "T.DBF", "--index", "A.NDX", "--index", "B.NDX"}, true},
      {{"x", "stop"}, true},
      {{"x", "drop", "T.DBF"}, false},
      {{"x", "dump"}, false},
      {{"x", "dump", "T.DBF", "--bogus"}, false},
      {{"x", "dump", "T.DBF", "--index"}, false},
  };
  for (const auto& c : cases) {
    Options o;
    std::string error;
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(parseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error), c.ok)
        << ::testing::PrintToString(c.argv) << " " << error;
  }
}

// A name without an extension is read as dBASE reads it; one with an extension is kept.
TEST(Options, NamesWithoutExtensions) {
  struct Case {
    std::vector<const char*> argv;
    std::string table;
    std::vector<std::string> indexes;
  };
  const Case cases[] = {
      {{"x", "dump", "BYOUMEI", "--index", "BYID"}, "BYOUMEI.DBF", {"BYID.NDX"}},
      {{"x", "check", "t.dat", "--index", "a.idx", "--index", "b"}, "t.dat", {"a.idx", "b.NDX"}},
      {{"x", "import", "T", "t.csv", "--fields", "A:C:1", "--index", "TA:A", "--index", "u.x:A"},
       "T.DBF",
       {"TA.NDX:A", "u.x:A"}},
  };
  for (const auto& c : cases) {
    Options o;
    std::string error;
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    ASSERT_TRUE(parseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error)) << error;
    EXPECT_EQ(o.table, c.table);
    EXPECT_EQ(o.indexes, c.indexes);
  }
}

TEST(Csv, ParsesQuotesLineBreaksAndCrlf) {
  std::vector<CsvRow> rows;
  std::string error;
  ASSERT_TRUE(parseCsv("a,b\r\n\"x,1\",\"say \"\"hi\"\"\"\n\"two\nlines\",\n", &rows, &error));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (CsvRow{"x,1", "say \"hi\""}));
  EXPECT_EQ(rows[2], (CsvRow{"two\nlines", ""}));
  ASSERT_TRUE(parseCsv("a,b", &rows, &error));  // no final line break
  EXPECT_EQ(rows.size(), 1u);

  EXPECT_FALSE(parseCsv("a\n\"open", &rows, &error));
  EXPECT_NE(error.find("line 2"), std::string::npos);
  EXPECT_FALSE(parseCsv("\"a\"b\n", &rows, &error));
}

TEST(Csv, FormattedRowsParseBack) {
  const CsvRow row = {"plain", "with,comma", "with \"quote\"", "two\nlines", ""};
  std::vector<CsvRow> rows;
  std::string error;
  ASSERT_TRUE(parseCsv(formatCsvRow(row) + "\n", &rows, &error));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], row);
}

}  // namespace
}  // namespace qor::admin
