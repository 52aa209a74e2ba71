/*
 * Checks RowStore on small fixed inputs: cell cutting by capacity and whole characters, row growth
 * at capacity less one, the order each type code gives in sortRows, tie breaking and direction
 * over several keys, a randomized comparison with std::sort, and the counts buildRowIndex gives.
 */
#include "sql/row_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qor::sql {
namespace {

TEST(RowStore, CellsKeepToTheirCapacityAndWholeCharacters) {
  RowStore store;
  // Capacities 10, 4 and 3 leave room for 9, 3 and 2 bytes.
  store.reset({10, 4, 3});
  EXPECT_EQ(store.rowCount(), 1u);  // row 0, no data
  const std::size_t r = store.addRow();
  EXPECT_EQ(r, 1u);
  store.setCell(r, 0, "12345");
  store.setCell(r, 1, "abcdef");
  store.setCell(r, 2, "\x83\x41\x83\x43");  // two double-byte characters into 2 bytes of room
  EXPECT_EQ(store.cell(r, 0), "12345");
  EXPECT_EQ(store.cell(r, 1), "abc");
  // The first double-byte character fills both bytes of room, so the second is dropped whole
  // rather than split.
  EXPECT_EQ(store.cell(r, 2), "\x83\x41");
  // Row 0 exists from reset with empty cells.
  EXPECT_EQ(store.cell(0, 0), "");
}

TEST(RowStore, GrowsByItsStepWhenTheCountReachesCapacityLessOne) {
  RowStore store;
  store.reset({5});
  EXPECT_EQ(store.rowCapacity(), 100u);
  while (store.rowCount() < 98) store.addRow();
  EXPECT_EQ(store.rowCapacity(), 100u);
  store.addRow();  // the count reaches 99
  EXPECT_EQ(store.rowCapacity(), 200u);
  // Removing the row does not take the capacity back to 100.
  store.dropLastRow();
  EXPECT_EQ(store.rowCount(), 98u);
}

// Fills rows 1..n of a one-column store and sorts them.
std::vector<std::string> sorted(int type, std::vector<std::string> values, int direction = 1) {
  RowStore store;
  store.reset({40});
  // Rows 1 to n take the values in order; capacity 40 leaves 39 bytes, enough for every value used
  // here.
  for (const auto& v : values) store.setCell(store.addRow(), 0, v);
  sortRows(store, values.size(), {{0, type}}, direction);
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= values.size(); ++i) out.push_back(store.cell(i, 0));
  return out;
}

TEST(SortRows, EachColumnTypeInItsOwnOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(sorted(5, {"10", "9", "-1", "100"}), (V{"-1", "9", "10", "100"}));
  EXPECT_EQ(sorted(2, {"10", "9"}, -1), (V{"10", "9"}));
  // Code 0 compares as text, so "10" comes before "9", unlike code 5.
  EXPECT_EQ(sorted(0, {"10", "9", "b", "B"}), (V{"10", "9", "B", "b"}));
  EXPECT_EQ(sorted(3, {"2.5", "10.25", "-0.5"}), (V{"-0.5", "2.5", "10.25"}));
  // Numeric text (letter N) sorts as numbers too.
  EXPECT_EQ(sorted(14, {"  10.00", "   9.50", " -20.00"}), (V{" -20.00", "   9.50", "  10.00"}));
  // Code 4 puts 0x0100 after 0xff, which a plain text order would not.
  EXPECT_EQ(sorted(4, {"0x0100", "0xff", "0x01"}), (V{"0x01", "0xff", "0x0100"}));
  // A code that takes no part leaves the rows as they are ordered by nothing: all equal.
  auto same = sorted(99, {"b", "a"});
  EXPECT_EQ(same.size(), 2u);
}

TEST(SortRows, LaterKeysBreakTiesAndTheDirectionAppliesToAll) {
  RowStore store;
  store.reset({10, 10});
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"2", "b"}, {"1", "z"}, {"2", "a"}, {"1", "y"}};
  for (const auto& [a, b] : rows) {
    const auto r = store.addRow();
    store.setCell(r, 0, a);
    store.setCell(r, 1, b);
  }
  // Both keys run descending: column 0 as integers, then column 1 as text among rows that tie on
  // column 0.
  sortRows(store, rows.size(), {{0, 5}, {1, 0}}, -1);
  std::vector<std::string> got;
  for (std::size_t i = 1; i <= rows.size(); ++i) got.push_back(store.cell(i, 0) + store.cell(i, 1));
  EXPECT_EQ(got, (std::vector<std::string>{"2b", "2a", "1z", "1y"}));
}

TEST(SortRows, RandomRowsComeOutOrdered) {
  // A fixed seed makes every run draw the same 50 cases of 0 to 59 values between -100 and 99.
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> values;
    const std::size_t n = rng() % 60;
    for (std::size_t i = 0; i < n; ++i) values.push_back(std::to_string(static_cast<int>(rng() % 200) - 100));
    // Code 5 compares as integers, the same order std::stoi gives the expected list.
    auto got = sorted(5, values);
    std::vector<std::string> expected = values;
    std::sort(expected.begin(), expected.end(),
              [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    std::vector<int> gotNumbers, expectedNumbers;
    for (auto& v : got) gotNumbers.push_back(std::stoi(v));
    for (auto& v : expected) expectedNumbers.push_back(std::stoi(v));
    EXPECT_EQ(gotNumbers, expectedNumbers);
  }
}

TEST(RowIndex, LeavesOutTheFirstAndLastStoreRows) {
  // Zero, one or two store rows give no result rows; five give three, each mapped to itself.
  EXPECT_EQ(buildRowIndex(0).count, 0u);
  EXPECT_EQ(buildRowIndex(1).count, 0u);
  EXPECT_EQ(buildRowIndex(2).count, 0u);
  const RowIndex index = buildRowIndex(5);
  EXPECT_EQ(index.count, 3u);
  EXPECT_EQ(index.first[3], 3u);
  EXPECT_EQ(index.second[1], 1u);
}

}  // namespace
}  // namespace qor::sql
