#include "sql/condition_eval.h"

#include <gtest/gtest.h>

namespace qor::sql {
namespace {

TEST(CompareByType, EachTypeCompareAsItsKind) {
  struct Case {
    int type;
    const char* left;
    const char* right;
    int expected;
  };
  const Case cases[] = {
      {2, "1", "65537", 0},          // the condition value is cut to 16 bits
      {2, "9", "10", -1},            // numbers, not texts
      {2, "-1", "65535", 0},
      {5, "65537", "1", 1},
      {5, "-5", "-5", 0},
      {3, "1.5", "1.50", 0},
      {13, "2.25", "10", -1},
      {14, "  12.50", "12.5", 0},    // numeric text as a number
      {14, "9", "10", -1},
      {4, "0xff", "0x00ff", 0},      // aligned to the right
      {4, "0x0a", "0xFF", -1},
      {4, "0x0100", "0xff", 1},
      {11, "12", "12", 0},
      {11, "12 ", "12", 1},          // the blank packs as 0xE
      {11, "-1", "01", 1},           // a minus packs as 0xD
      {0, "abc", "abd", -1},
      {0, "abc", "abc", 0},
      {0, "b", "abc", 1},
      {1, "\x82\xa0\x82\xa2\x82\xa4X", "\x82\xa0\x82\xa2\x82\xa4Y", 0},  // first 3 stored bytes
      {1, "\x82\xa0", "\x82\xa2", -1},
  };
  for (const auto& c : cases) {
    const auto got = compareByType(c.type, c.left, c.right);
    ASSERT_TRUE(got.has_value()) << c.type << " " << c.left;
    EXPECT_EQ(*got, c.expected) << c.type << " " << c.left << " vs " << c.right;
  }
  EXPECT_FALSE(compareByType(6, "a", "a").has_value());
}

TEST(ApplyOperator, OperatorsOnOutcomes) {
  EXPECT_TRUE(applyOperator("=", 0));
  EXPECT_FALSE(applyOperator("=", 1));
  EXPECT_TRUE(applyOperator("<>", -1));
  EXPECT_TRUE(applyOperator("<=", 0));
  EXPECT_TRUE(applyOperator(">=", 1));
  EXPECT_FALSE(applyOperator(">", 0));
  EXPECT_TRUE(applyOperator("<", -1));
  EXPECT_FALSE(applyOperator("LIKE", 0));
}

TEST(Like, PiecesMatchInOrderFromTheirFirstOccurrence) {
  struct Case {
    const char* value;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"abc", "ab*", true},   {"ab", "ab*", true},     {"xab", "ab*", false},
      {"abcd", "*b*d", true}, {"dbdb", "*d*b", false}, {"abc", "*bc", true},
      {"abcx", "*bc", false}, {"abc", "*", true},      {"abc", "a*c", true},
      {"aXbYc", "a*b*c", true}, {"abc", "*z*", false}, {"", "*", true},
      {"\x83\x41\x83\x43", "\x83\x41*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(likeMatches(c.value, c.pattern), c.matches) << c.value << " LIKE " << c.pattern;
  }
}

TEST(Formula, AndBindsTighterThanOr) {
  struct Case {
    const char* formula;
    std::vector<int> results;
    bool expected;
  };
  const Case cases[] = {
      {"Q0+Q1*Q2", {0, 1, 0}, false},
      {"Q0+Q1*Q2", {1, 0, 0}, true},
      {"Q0+Q1*Q2", {0, 1, 1}, true},
      {"(Q0+Q1)*Q2", {1, 0, 0}, false},
      {"(Q0+Q1)*Q2", {0, 1, 1}, true},
      {"Q0*Q1", {1, 1}, true},
      {"Q0", {0}, false},
      {"", {}, true},
      {"((Q0))", {1}, true},
      {"Q10*Q0", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      // malformed formulas are false, never a crash
      {"Q0+", {1}, false},
      {"(Q0", {1}, false},
      {"Q0)", {1}, false},
      {"Q5", {1}, false},
      {"Q", {1}, false},
      {"Q0?Q1", {1, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluateFormula(c.formula, c.results), c.expected) << c.formula;
  }
}

}  // namespace
}  // namespace qor::sql
