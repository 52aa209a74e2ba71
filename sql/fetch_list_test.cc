/*
 * Checks the order of buildFetchList's names and its visible count over a four-field table,
 * including the second entry of a join, and checks cellCapacity for each type letter.
 */
#include "sql/fetch_list.h"

#include <gtest/gtest.h>

#include "sql/parser.h"

namespace qor::sql {
namespace {

const std::vector<link::FieldDescriptor> kFields = {link::FieldDescriptor::of("NAME", 'C', 10), link::FieldDescriptor::of("ID", 'I', 4),
                                                    link::FieldDescriptor::of("CODE", 'B', 2), link::FieldDescriptor::of("AMT", 'N', 8)};

// entry picks the FROM entry whose columns are gathered; 1 is the second table of a join.
FetchList fetch(const std::string& sql, std::size_t entry = 0) {
  ParsedStatement st;
  EXPECT_EQ(parseStatement(sql, st), S_OK) << sql;
  return buildFetchList(st, entry, kFields);
}

TEST(FetchList, VisibleColumnsFirstThenWhatWhereAndOrderByNeed) {
  struct Case {
    const char* sql;
    std::vector<std::string> names;
    std::size_t visible;
  };
  // In the second case, ID is visible, NAME is added hidden from WHERE, and AMT is added hidden
  // from ORDER BY. In the third case, WHERE and ORDER BY use columns already listed, so nothing is
  // added.
  const Case cases[] = {
      {"select * from t", {"NAME", "ID", "CODE", "AMT"}, 4},
      {"select id from t where name = \"a\" order by amt", {"ID", "NAME", "AMT"}, 1},
      {"select id, name from t where id = 1 order by id", {"ID", "NAME"}, 2},
      {"select amt, amt from t", {"AMT"}, 1},  // no repeats
      {"select * from t where id > 1 order by name", {"NAME", "ID", "CODE", "AMT"}, 4},
  };
  for (const auto& c : cases) {
    const FetchList f = fetch(c.sql);
    EXPECT_EQ(f.names, c.names) << c.sql;
    EXPECT_EQ(f.visible, c.visible) << c.sql;
  }
}

TEST(FetchList, AJoinEntryShowsOnlyItsListedColumnsAndReadsItsJoinColumnsHidden) {
  const FetchList second = fetch("select a.name, b.amt from a inner join b on a.id = b.id", 1);
  // For entry b, only b.amt is visible. b.id from the join pair is added hidden, and a.name
  // belongs to the other entry, so it is left out.
  EXPECT_EQ(second.names, (std::vector<std::string>{"AMT", "ID"}));
  EXPECT_EQ(second.visible, 1u);
  // Without a select list every field is shown, the join column among them.
  const FetchList all = fetch("select * from a inner join b on a.id = b.code", 1);
  // The join column here is b.code. select * already shows all four fields, so nothing is left to
  // hide.
  EXPECT_EQ(all.names, (std::vector<std::string>{"NAME", "ID", "CODE", "AMT"}));
  EXPECT_EQ(all.visible, 4u);
}

TEST(CellCapacity, ByTypeLetter) {
  // Worked values: C 10 → 11, Y 10 → 21, B 2 → 7, P 4 → 10. I, N and F are fixed at 11, 20 and 15
  // whatever their length.
  EXPECT_EQ(cellCapacity(link::FieldDescriptor::of("A", 'C', 10)), 11u);
  EXPECT_EQ(cellCapacity(link::FieldDescriptor::of("A", 'Y', 10)), 21u);
  EXPECT_EQ(cellCapacity(link::FieldDescriptor::of("A", 'B', 2)), 7u);
  EXPECT_EQ(cellCapacity(link::FieldDescriptor::of("A", 'P', 4)), 10u);
  EXPECT_EQ(cellCapacity(link::FieldDescriptor::of("A", 'I', 4)), 11u);
  EXPECT_EQ(cellCapacity(link::FieldDescriptor::of("A", 'N', 8)), 20u);
  EXPECT_EQ(cellCapacity(link::FieldDescriptor::of("A", 'F', 8)), 15u);
}

}  // namespace
}  // namespace qor::sql
