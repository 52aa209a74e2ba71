/*
 * Tests planAccess, classifyAccess, formulaTerms and simulateReads on one-table SELECT statements
 * built by `select`. The first tests check fixed cases: the strategy letter and widening flag for
 * each statement shape, the classification inputs, the exact bytes of each strategy's read
 * requests, how formulas split into AND-terms, and the simulator's replies on a small hand-built
 * table. The last test builds random tables and WHERE clauses and runs each plan through
 * simulateReads. It then uses compareByType, applyOperator and evaluateFormula to decide which
 * records really match, and requires every match to be fetched and no record to be fetched twice.
 */
#include "sql/access_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "link/field_codec.h"
#include "sql/condition_eval.h"

namespace qor::sql {
namespace {

// One WHERE condition as the tests write it; `connector` joins it to the condition before it, and
// `select` ignores it on the first condition.
struct Cond {
  std::string column;
  std::string op;
  std::string value;
  Connector connector = Connector::And;
};

// A one-table SELECT with the given index key fields and conditions; the formula joins the
// conditions by their connectors unless one is given.
ParsedStatement select(const std::vector<std::string>& keys, const std::vector<Cond>& conds,
                       std::string formula = {}) {
  // Kind is Select with no conditions and SelectWhere otherwise; the FROM entry is named T1 and
  // every condition names T1, so all conditions belong to entry 0.
  ParsedStatement st;
  st.kind = conds.empty() ? StatementKind::Select : StatementKind::SelectWhere;
  FromEntry e;
  e.name = "T1";
  // Keys go into keyFields by position, so an empty string keeps its slot; {"FLG","NUM","","SUB"}
  // leaves a gap that classifyAccess skips when counting k.
  for (std::size_t i = 0; i < keys.size(); ++i) e.keyFields[i] = keys[i];
  e.conditionCount = static_cast<int>(conds.size());
  st.from.push_back(e);
  // Decided once before the loop, because the loop appends to `formula` and a later emptiness test
  // would then be false.
  const bool makeFormula = formula.empty();
  for (std::size_t i = 0; i < conds.size(); ++i) {
    Condition c;
    c.table = "T1";
    c.column = conds[i].column;
    c.op = conds[i].op;
    c.value = conds[i].value;
    // The first condition has no predecessor, so its connector is forced to And whatever the
    // caller gave.
    c.connector = i == 0 ? Connector::And : conds[i].connector;
    st.conditions.push_back(c);
    if (makeFormula) {
      // Connectors And, Or, And on four conditions give "Q0*Q1+Q2*Q3": "*" is AND, "+" is OR, and
      // each Q number is the 0-based index into st.conditions.
      if (i > 0) formula += c.connector == Connector::Or ? "+" : "*";
      formula += "Q" + std::to_string(i);
    }
  }
  st.formula = formula;
  return st;
}

// Field lengths drive the choice: FLG is the 1-byte integer that gets range bytes, NUM and SUB
// give s = 5 or 6, and LONGTXT makes FLG+LONGTXT 41 bytes long, which the "long keys" case expects
// to plan as G rather than F.
const std::vector<FieldInfo> kFields = {
    {"FLG", 'I', 1}, {"NUM", 'I', 4}, {"SUB", 'I', 2}, {"NAME", 'C', 8},
    {"LONGTXT", 'C', 40}, {"BIN", 'B', 2}, {"AMT", 'N', 6}, {"KANA", 'Y', 6},
};

// KeyRead::keyArea is always 64 bytes, so expected keys are NUL-padded to 64 before the byte-exact
// comparison.
std::string area(const std::string& bytes) {
  std::string a = bytes;
  a.resize(64, '\0');
  return a;
}

// The optional from link::searchKey is dereferenced unchecked, so callers pass only values the
// codec accepts for that type and length.
std::string key(char letter, const std::string& value, std::size_t length) {
  return *link::searchKey(letter, value, length);
}

// The shared 1-byte K1 range shape: FLG from 1 to 5 inclusive.
const Cond kFlgGe1{"FLG", ">=", "1"};
const Cond kFlgLe5{"FLG", "<=", "5"};

TEST(AccessPathDecision, StrategyOfEachStatementShape) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::vector<Cond> conds;
    bool hasIndex;
    char strategy;
    bool wholeIndex;  // widened to the whole index by a mend
  };
  const Connector kOr = Connector::Or;
  const std::vector<Case> cases = {
      {"no WHERE, index", {"NUM"}, {}, true, 'A', false},
      {"no WHERE, no index", {}, {}, false, 'B', false},
      {"1-byte K1 range with K2 =", {"FLG", "NUM"}, {kFlgGe1, kFlgLe5, {"NUM", "=", "3"}}, true, 'C', false},
      {"1-byte K1 range", {"FLG", "NUM"}, {kFlgGe1, kFlgLe5}, true, 'D', false},
      {"1-byte K1 range, OR elsewhere", {"FLG"}, {kFlgGe1, kFlgLe5, {"NAME", "=", "\"a\"", kOr}}, true, 'D', true},
      {"1-byte K1 range, negative bound", {"FLG"}, {{"FLG", ">=", "-1"}, kFlgLe5}, true, 'D', true},
      {"only K1 =", {"FLG"}, {{"FLG", "=", "1"}}, true, 'E', false},
      {"K1 = values in OR groups", {"FLG"}, {{"FLG", "=", "1"}, {"FLG", "=", "2", kOr}}, true, 'E', false},
      {"K1 = and a non-key =", {"FLG", "NUM"}, {{"FLG", "=", "1"}, {"NAME", "=", "\"a\""}}, true, 'E', false},
      {"only K1, value \"0x00\"", {"FLG", "NUM"}, {{"FLG", "=", "\"0x00\""}}, true, 'F', false},
      {"all keys =, short keys", {"FLG", "NUM"}, {{"FLG", "=", "1"}, {"NUM", "=", "3"}}, true, 'F', false},
      {"all keys =, long keys", {"FLG", "LONGTXT"}, {{"FLG", "=", "1"}, {"LONGTXT", "=", "\"x\""}}, true, 'G', false},
      {"1-byte K1 =, K2 range", {"FLG", "NUM"}, {{"FLG", "=", "1"}, {"NUM", ">=", "2"}, {"NUM", "<=", "9"}}, true, 'H', false},
      {"1-byte K1 >", {"FLG"}, {{"FLG", ">", "3"}}, true, 'I', false},
      {"1-byte K1 =, OR on a non-key", {"FLG"}, {{"FLG", "=", "1"}, {"NAME", "=", "\"a\"", kOr}}, true, 'G', true},
      {"K1 range", {"NUM"}, {{"NUM", ">", "5"}, {"NUM", "<", "100"}}, true, 'J', false},
      {"K1 lower bound negative", {"NUM"}, {{"NUM", ">", "-5"}}, true, 'J', true},
      {"K1 upper bound only, signed", {"NUM"}, {{"NUM", "<=", "5"}}, true, 'J', true},
      {"K1 range, OR elsewhere", {"NUM"}, {{"NUM", ">", "5"}, {"NAME", "=", "\"a\"", kOr}}, true, 'J', true},
      {"K1 range on a compressed text", {"KANA"}, {{"KANA", ">", "\"a\""}}, true, 'J', true},
      {"no condition on K1", {"NUM"}, {{"NAME", "=", "\"a\""}}, true, 'I', false},
      {"no condition on K1, no index", {}, {{"NAME", "=", "\"a\""}}, false, 'B', false},
      {"K1 =", {"NUM"}, {{"NUM", "=", "5"}}, true, 'F', false},
      {"K1 =, K2 range", {"NUM", "SUB"}, {{"NUM", "=", "5"}, {"SUB", ">=", "1"}, {"SUB", "<=", "3"}}, true, 'H', false},
      {"K1 = OR a non-key", {"NUM"}, {{"NUM", "=", "5"}, {"NAME", "=", "\"a\"", kOr}}, true, 'I', false},
      {"K1 = AND a non-key", {"NUM"}, {{"NUM", "=", "5"}, {"NAME", "=", "\"a\""}}, true, 'G', false},
      {"keys = OR a lone K2", {"NUM", "SUB"}, {{"NUM", "=", "1"}, {"SUB", "=", "2", kOr}}, true, 'F', true},
  };
  for (const auto& c : cases) {
    // Every case uses FROM entry 0 and the same kFields; only the key fields, conditions and index
    // flag vary.
    const AccessPlan plan = planAccess(select(c.keys, c.conds), 0, kFields, c.hasIndex);
    EXPECT_EQ(plan.strategy, c.strategy) << c.what;
    EXPECT_EQ(plan.wholeIndex, c.wholeIndex) << c.what << ": " << plan.widenedBecause;
    // Without an index every plan must read by record numbers; with an index it must send at least
    // one key read.
    EXPECT_EQ(plan.byRecordNumbers, !c.hasIndex) << c.what;
    if (c.hasIndex) {
      EXPECT_FALSE(plan.reads.empty()) << c.what;
    }
    // A widened plan is exactly one whole-index read: a single read, match length 0, an all-NUL
    // key area and no stop rule.
    if (plan.wholeIndex) {
      ASSERT_EQ(plan.reads.size(), 1u) << c.what;
      EXPECT_EQ(plan.reads[0].matchLength, 0) << c.what;
      EXPECT_EQ(plan.reads[0].keyArea, area("")) << c.what;
      EXPECT_FALSE(plan.reads[0].stop.has_value()) << c.what;
    }
  }
}

TEST(AccessPathDecision, InputsAndTests) {
  // k = 3 because the empty name is skipped; s = 1 + 4 + 2 = 7 sums FLG, NUM and SUB; l1 = 1 is
  // FLG's length; n = 4 conditions.
  const auto in = classifyAccess(
      select({"FLG", "NUM", "", "SUB"}, {kFlgGe1, kFlgLe5, {"NUM", "=", "3"}, {"NAME", "=", "\"a\""}}), 0,
      kFields);
  EXPECT_EQ(in.k, 3);  // empty names do not count
  EXPECT_EQ(in.l1, 1);
  EXPECT_EQ(in.s, 7u);
  EXPECT_EQ(in.n, 4);
  EXPECT_TRUE(in.k1Range);
  EXPECT_TRUE(in.k2Equal);
  EXPECT_TRUE(in.wide);
  EXPECT_FALSE(in.k1EqualGroups);
  EXPECT_TRUE(in.orOrK1Range);
  // Key names match without regard to case; L1 is -1 when no condition names K1.
  EXPECT_EQ(classifyAccess(select({"num"}, {{"Num", "=", "1"}}), 0, kFields).l1, 4);
  EXPECT_EQ(classifyAccess(select({"NUM"}, {{"SUB", "=", "1"}}), 0, kFields).l1, -1);
}

TEST(AccessPathReads, RequestsOfEachStrategy) {
  {  // C: range bytes from the K1 bounds, K2's key after the first byte.
    // matchLength 5 covers the one FLG byte plus NUM's four-byte key; the FLG range 1..5 goes into
    // rangeLow and rangeHigh.
    const auto p = planAccess(select({"FLG", "NUM"}, {kFlgGe1, kFlgLe5, {"NUM", "=", "3"}}), 0, kFields, true);
    ASSERT_EQ(p.reads.size(), 1u);
    EXPECT_EQ(p.reads[0].rangeLow, 1);
    EXPECT_EQ(p.reads[0].rangeHigh, 5);
    EXPECT_EQ(p.reads[0].keyArea, area("\x01" + key('I', "3", 4)));
    EXPECT_EQ(p.reads[0].matchLength, 5);
  }
  {  // D
    // The upper bound 300 does not fit a 1-byte field, so rangeHigh is clamped to 255.
    const auto p = planAccess(select({"FLG"}, {{"FLG", ">=", "7"}, {"FLG", "<=", "300"}}), 0, kFields, true);
    ASSERT_EQ(p.reads.size(), 1u);
    EXPECT_EQ(p.reads[0].rangeLow, 7);
    EXPECT_EQ(p.reads[0].rangeHigh, 255);  // above the field's values: to its end
    EXPECT_EQ(p.reads[0].matchLength, 1);
  }
  {  // E
    // E sends the full range 0..255 together with the FLG key byte 9 and matches on that one byte.
    const auto p = planAccess(select({"FLG"}, {{"FLG", "=", "9"}}), 0, kFields, true);
    ASSERT_EQ(p.reads.size(), 1u);
    EXPECT_EQ(p.reads[0].rangeLow, 0);
    EXPECT_EQ(p.reads[0].rangeHigh, 255);
    EXPECT_EQ(p.reads[0].keyArea, area("\x09"));
    EXPECT_EQ(p.reads[0].matchLength, 1);
  }
  {  // F under AND: one composite key.
    // A negative "=" value needs no widening, since only range bounds depend on key order;
    // matchLength 6 = NUM's 4 bytes + SUB's 2.
    const auto p = planAccess(select({"NUM", "SUB"}, {{"NUM", "=", "1"}, {"SUB", "=", "-2"}}), 0, kFields, true);
    ASSERT_EQ(p.reads.size(), 1u);
    EXPECT_EQ(p.reads[0].keyArea, area(key('I', "1", 4) + key('I', "-2", 2)));
    EXPECT_EQ(p.reads[0].matchLength, 6);
    EXPECT_TRUE(p.widenedBecause.empty());
  }
  {  // F with OR: one key per AND-term, a shorter key covering a longer one.
    // The formula splits into the terms {0,2}, {1,2}, {3} and {4,5}, whose keys are (1,3), (2,3),
    // (4) and (4,5); the 4-byte key for NUM = 4 already covers (4,5), so only three reads remain.
    auto st = select({"NUM", "SUB"},
                     {{"NUM", "=", "1"}, {"NUM", "=", "2", Connector::Or}, {"SUB", "=", "3"},
                      {"NUM", "=", "4", Connector::Or}, {"NUM", "=", "4", Connector::Or}, {"SUB", "=", "5"}},
                     "(Q0+Q1)*Q2+Q3+Q4*Q5");
    const auto q = planAccess(st, 0, kFields, true);
    EXPECT_EQ(q.strategy, 'F');
    ASSERT_EQ(q.reads.size(), 3u);
    EXPECT_EQ(q.reads[0].keyArea, area(key('I', "1", 4) + key('I', "3", 2)));
    EXPECT_EQ(q.reads[1].keyArea, area(key('I', "2", 4) + key('I', "3", 2)));
    EXPECT_EQ(q.reads[2].keyArea, area(key('I', "4", 4)));
    EXPECT_EQ(q.reads[2].matchLength, 4);
  }
  {  // G: a C value shorter than its field keys only its own bytes.
    // "ab" is shorter than NAME's 8 bytes, so the key ends after those 2 bytes and NUM's condition
    // adds no key bytes.
    const auto p = planAccess(select({"NAME", "NUM"}, {{"NAME", "=", "\"ab\""}, {"NUM", ">", "1"}}), 0, kFields, true);
    EXPECT_EQ(p.strategy, 'G');
    ASSERT_EQ(p.reads.size(), 1u);
    EXPECT_EQ(p.reads[0].keyArea, area("ab"));
    EXPECT_EQ(p.reads[0].matchLength, 2);
  }
  {  // H: K1's key and K2's lower bound, matched on K1, stopping above K2's upper bound.
    // matchLength 4 compares only NUM, so the read runs on through SUB's values from the lower
    // bound 1 until a record's SUB lies above "3".
    const auto p = planAccess(select({"NUM", "SUB"}, {{"NUM", "=", "5"}, {"SUB", ">=", "1"}, {"SUB", "<=", "3"}}), 0,
                              kFields, true);
    ASSERT_EQ(p.reads.size(), 1u);
    EXPECT_EQ(p.reads[0].keyArea, area(key('I', "5", 4) + key('I', "1", 2)));
    EXPECT_EQ(p.reads[0].matchLength, 4);
    ASSERT_TRUE(p.reads[0].stop.has_value());
    EXPECT_EQ(p.reads[0].stop->keyField, 1u);
    EXPECT_EQ(p.reads[0].stop->bound, "3");
  }
  {  // H with a negative K2 bound: every record of K1's value.
    // Starting at SUB = -1 would skip 0..3, because negative keys sort after non-negative ones, so
    // the plan reads every NUM = 5 record without a stop rule.
    const auto p = planAccess(select({"NUM", "SUB"}, {{"NUM", "=", "5"}, {"SUB", ">=", "-1"}, {"SUB", "<=", "3"}}),
                              0, kFields, true);
    ASSERT_EQ(p.reads.size(), 1u);
    EXPECT_EQ(p.reads[0].keyArea, area(key('I', "5", 4)));
    EXPECT_FALSE(p.reads[0].stop.has_value());
    EXPECT_FALSE(p.widenedBecause.empty());
  }
  {  // J: from the smallest lower bound to the largest upper bound.
    // Lower bounds 50 and 7 give the start key 7, and upper bounds 90 and 100 give the stop bound
    // 100; the extra records fetched are filtered out afterwards.
    const auto p = planAccess(select({"NUM"}, {{"NUM", ">", "50"}, {"NUM", ">=", "7"}, {"NUM", "<", "90"},
                                                {"NUM", "<=", "100"}}),
                              0, kFields, true);
    EXPECT_EQ(p.strategy, 'J');
    ASSERT_EQ(p.reads.size(), 1u);
    EXPECT_EQ(p.reads[0].keyArea, area(key('I', "7", 4)));
    EXPECT_EQ(p.reads[0].matchLength, 0);
    ASSERT_TRUE(p.reads[0].stop.has_value());
    EXPECT_EQ(p.reads[0].stop->bound, "100");
    EXPECT_FALSE(p.reads[0].stop->byKey);
  }
  {  // J on a numeric text field stops by key (fractions share a key).
    // Both 1.5 and 4.5 are keyed with their fractions cut off, so the stop rule compares index
    // keys byte-wise against the key of 4 instead of comparing by value.
    const auto p = planAccess(select({"AMT"}, {{"AMT", ">=", "1.5"}, {"AMT", "<=", "4.5"}}), 0, kFields, true);
    ASSERT_EQ(p.reads.size(), 1u);
    EXPECT_EQ(p.reads[0].keyArea, area(key('N', "1", 6)));
    ASSERT_TRUE(p.reads[0].stop.has_value());
    EXPECT_TRUE(p.reads[0].stop->byKey);
    EXPECT_EQ(p.reads[0].stop->boundKey, key('N', "4", 6));
  }
  {  // J on a binary key: a short value is aligned to the right as the comparison does.
    // "0x1" is one byte and is padded on the left to BIN's 2 bytes as 00 01.
    const auto p = planAccess(select({"BIN"}, {{"BIN", ">", "0x1"}}), 0, kFields, true);
    ASSERT_EQ(p.reads.size(), 1u);
    EXPECT_EQ(p.reads[0].keyArea, area(std::string("\x00\x01", 2)));
  }
}

TEST(AccessPathFormula, TermsOfFormulas) {
  using Terms = std::vector<std::vector<int>>;
  // An empty formula yields one empty term; "Q0*(Q1+Q12)" shows AND distributing over a
  // parenthesised OR and condition numbers with several digits.
  EXPECT_EQ(formulaTerms(""), (Terms{{}}));
  EXPECT_EQ(formulaTerms("Q0*Q1+Q2"), (Terms{{0, 1}, {2}}));
  EXPECT_EQ(formulaTerms("Q0*(Q1+Q12)"), (Terms{{0, 1}, {0, 12}}));
  // An unclosed parenthesis, a doubled operator and a term without Q each make the formula
  // malformed, so the result is nullopt.
  EXPECT_FALSE(formulaTerms("Q0*(Q1").has_value());
  EXPECT_FALSE(formulaTerms("Q0**Q1").has_value());
  EXPECT_FALSE(formulaTerms("X1").has_value());
}

TEST(AccessPathSimulator, FollowsTheServerRules) {
  const std::vector<FieldInfo> fields = {{"K", 'I', 1}, {"V", 'I', 2}};
  auto row = [](int k, int v) {
    return std::vector<std::string>{*link::textToStored('I', std::to_string(k), 1),
                                    *link::textToStored('I', std::to_string(v), 2)};
  };
  // With keys (K,V) the index order is r2 (1,2), r4 (2,5), r3 (3,0), r1 (3,1), r5 (9,1).
  const std::vector<std::vector<std::string>> rows = {row(3, 1), row(1, 2), row(3, 0), row(2, 5), row(9, 1)};
  AccessPlan plan;
  KeyRead ranged;
  ranged.rangeLow = 2;
  ranged.rangeHigh = 3;
  ranged.keyArea = area(std::string("\x00\x00\x01", 3));
  ranged.matchLength = 3;  // bytes after the first must agree: V = 1
  plan.reads.push_back(ranged);
  // Only r3 and r1 have K in 2..3, and of those only r1 has V = 1.
  EXPECT_EQ(simulateReads(fields, rows, {"K", "V"}, plan), (std::vector<std::uint32_t>{1}));
  KeyRead prefix;
  prefix.keyArea = area("\x03");
  prefix.matchLength = 1;
  plan.reads.assign(1, prefix);
  // The prefix K = 3 returns r3 before r1, because the V byte orders them within that K.
  EXPECT_EQ(simulateReads(fields, rows, {"K", "V"}, plan), (std::vector<std::uint32_t>{3, 1}));
  KeyRead from;
  from.keyArea = area("\x02");
  // keyField 0 is K and bound "3" is compared with type code 2, which compareByType reads as a
  // 16-bit integer; byKey is false, so boundKey stays empty.
  from.stop = StopRule{0, "3", 2, false, {}};
  plan.reads.assign(1, from);
  // The read starts at K = 2 with match length 0; r5 (K = 9) lies beyond the stop rule, so the
  // read ends before it.
  EXPECT_EQ(simulateReads(fields, rows, {"K", "V"}, plan), (std::vector<std::uint32_t>{4, 3, 1}));
  plan.byRecordNumbers = true;
  // Record-number reads ignore the key fields and return every record in order.
  EXPECT_EQ(simulateReads(fields, rows, {"K"}, plan), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

// Random tables and WHERE clauses: every record that satisfies the WHERE clause must be among
// the records the plan fetches, and no record may be fetched twice.
class RandomTables : public ::testing::Test {
 protected:
  // A fixed seed makes every round, and so any failure, reproducible.
  std::mt19937 rng{20261213};
  // Uniform in [0, n-1]; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  // Picks an element uniformly; `v` must not be empty.
  template <typename T>
  const T& one(const std::vector<T>& v) { return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))]; }

  // One field per kind that planAccess treats differently: 1-, 4- and 2-byte integers, a 3-byte
  // text, a 2-byte binary and a 5-byte numeric.
  const std::vector<FieldInfo> fields = {
      {"A", 'I', 1}, {"B", 'I', 4}, {"W", 'I', 2}, {"T", 'C', 3}, {"X", 'B', 2}, {"N", 'N', 5}};
  const std::vector<std::vector<std::string>> storedTexts = {
      {"0", "1", "2", "5", "127", "128", "200", "255"},
      {"-5", "-1", "0", "1", "3", "7", "100", "-100000", "70000"},
      {"-3", "-1", "0", "2", "9", "300", "-32768", "32767"},
      {"a", "ab", "abc", "b", "ba", " ", ""},
      {"0x0000", "0x0001", "0x0100", "0x10ff", "0xff00", "0xffff"},
      {"-2.5", "-0.5", "0", "0.4", "1", "1.5", "1.9", "2", "30"}};
  // Row f of the condition values belongs to field f and includes values that do not fit it (256
  // for A, 3000000000 for B, "abcd" for T, 0x010000 for X), plus "a " with a trailing blank for T.
  const std::vector<std::vector<std::string>> conditionValues = {
      {"0", "1", "2", "5", "128", "255", "-1", "256", "65537", "40000"},
      {"-5", "-1", "0", "1", "3", "100", "70000", "-100000", "3000000000"},
      {"-3", "0", "2", "9", "300", "-32768", "40000", "65535"},
      {"\"a\"", "\"ab\"", "\"abc\"", "\"b\"", "\"ba\"", "\"\"", "\"abcd\"", "\"a \"", "\" \""},
      {"0x01", "0x0001", "0x1", "0x00ff", "0x000010", "0x010000", "0x10ff", "0xffff", "0x0"},
      {"-1", "0", "0.5", "1.5", "1.9", "2", "-0.5", "30"}};

  std::string stored(std::size_t f) {
    const FieldInfo& fi = fields[f];
    // One C value in four is stored NUL-padded directly instead of through textToStored, so the
    // search-key rules for NUL-ended texts get tested.
    if (fi.type == 'C' && pick(4) == 0) {  // a text ended by NUL bytes
      std::string s = one(storedTexts[f]);
      s.resize(fi.length, '\0');
      return s;
    }
    return *link::textToStored(fi.type, one(storedTexts[f]), fi.length, 1);
  }

  Cond condOn(std::size_t f, const std::string& op) {
    // The connector is OR with probability 1/3, AND otherwise.
    return Cond{fields[f].name, op, one(conditionValues[f]), pick(3) == 0 ? Connector::Or : Connector::And};
  }
};

TEST_F(RandomTables, FetchedRecordsIncludeEveryMatch) {
  const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">="};
  std::set<char> seen;
  std::map<std::string, int> widened;
  for (int round = 0; round < 6000; ++round) {
    // 5 to 44 records per round.
    std::vector<std::vector<std::string>> rows(static_cast<std::size_t>(5 + pick(40)));
    for (auto& r : rows) {
      for (std::size_t f = 0; f < fields.size(); ++f) r.push_back(stored(f));
    }
    // An index of one or two distinct fields.
    std::size_t k1 = static_cast<std::size_t>(pick(static_cast<int>(fields.size())));
    // k2 may equal k1; a second key is then dropped, and even a distinct one is kept only two
    // times in three.
    std::size_t k2 = static_cast<std::size_t>(pick(static_cast<int>(fields.size())));
    std::vector<std::string> keys = {fields[k1].name};
    if (k2 != k1 && pick(3) != 0) keys.push_back(fields[k2].name);
    const bool twoKeys = keys.size() == 2;
    // K1 and K2 each come up about a quarter of the time; otherwise the field is drawn from all
    // fields, keys included.
    const auto anyField = [&] {
      const int r = pick(4);
      if (r == 0) return k1;
      if (r == 1 && twoKeys) return k2;
      return static_cast<std::size_t>(pick(static_cast<int>(fields.size())));
    };

    std::vector<Cond> conds;
    switch (pick(5)) {
      case 0:  // the K1 range shape, sometimes with K2 "="
        conds = {condOn(k1, ">="), condOn(k1, "<=")};
        if (twoKeys && pick(2) == 0) conds.push_back(condOn(k2, "="));
        break;
      case 1:  // the K1 "=" with K2 range shape
        if (twoKeys) {
          conds = {condOn(k1, "="), condOn(k2, ">="), condOn(k2, "<=")};
          break;
        }
        // Case 1 needs two keys; with one key it falls through to the "=" shape.
        [[fallthrough]];
      case 2:  // "=" on key fields only
        for (int i = 1 + pick(3); i > 0; --i) conds.push_back(condOn(pick(2) == 0 || !twoKeys ? k1 : k2, "="));
        break;
      default:
        for (int i = pick(5); i > 0; --i) conds.push_back(condOn(anyField(), one(ops)));
        break;
    }
    // Half the rounds turn every connector into AND, which exercises the branches without OR.
    if (pick(2) == 0) {
      for (std::size_t i = 1; i < conds.size(); ++i) conds[i].connector = Connector::And;
    }
    // Sometimes parentheses around the last two conditions.
    ParsedStatement st = select(keys, conds);
    // Wraps the last two conditions in parentheses, for example "Q0*Q1*(Q2+Q3)", using the
    // connectors st.conditions actually holds.
    if (conds.size() >= 3 && pick(3) == 0) {
      std::string f;
      for (std::size_t i = 0; i < conds.size(); ++i) {
        if (i > 0) f += st.conditions[i].connector == Connector::Or ? "+" : "*";
        if (i + 2 == conds.size()) f += "(";
        f += "Q" + std::to_string(i);
      }
      st.formula = f + ")";
      // The two conditions inside the parentheses are also marked with group 1.
      st.conditions[conds.size() - 2].group = 1;
      st.conditions[conds.size() - 1].group = 1;
    }
    // One round in ten has no index, which forces strategy B.
    const bool hasIndex = pick(10) != 0;
    const AccessPlan plan = planAccess(st, 0, fields, hasIndex);
    seen.insert(plan.strategy);
    if (!plan.widenedBecause.empty()) ++widened[plan.widenedBecause];

    std::vector<std::uint32_t> fetched = simulateReads(fields, rows, keys, plan);
    std::set<std::uint32_t> fetchedSet(fetched.begin(), fetched.end());
    // simulateReads can report a record twice when reads overlap, so this checks that plans never
    // send overlapping reads.
    ASSERT_EQ(fetchedSet.size(), fetched.size()) << "a record fetched twice, strategy " << plan.strategy;

    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::vector<int> results;
      // The expected answer judges each condition on its own, using the record's stored field
      // turned back into text.
      for (const auto& c : st.conditions) {
        std::size_t f = 0;
        while (fields[f].name != c.column) ++f;
        std::string v = c.value;
        // Quotes are removed from the value, as in StopRule::bound.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        const auto cmp = compareByType(static_cast<int>(link::typeCodeOf(fields[f].type, fields[f].length)),
                                       link::storedToText(fields[f].type, rows[r][f]), v);
        // A comparison that gives no result (nullopt) counts as a false condition.
        results.push_back(cmp.has_value() && applyOperator(c.op, *cmp) ? 1 : 0);
      }
      // Only completeness is checked: records fetched without matching are allowed, because the
      // plan may fetch more than matches.
      if (!evaluateFormula(st.formula, results)) continue;
      const auto recno = static_cast<std::uint32_t>(r + 1);
      if (fetchedSet.count(recno) == 0) {
        std::string where;
        for (const auto& c : st.conditions) where += c.column + " " + c.op + " " + c.value + "; ";
        FAIL() << "record " << recno << " matches but is not fetched; strategy " << plan.strategy
               << ", keys " << keys[0] << (twoKeys ? "," + keys[1] : "") << ", formula " << st.formula
               << ", conditions " << where;
      }
    }
  }
  // The generator must reach every strategy for the property to mean something.
  for (char s : std::string("ABCDEFGHIJ")) EXPECT_EQ(seen.count(s), 1u) << "strategy " << s << " never chosen";
  // At least one round must have widened its plan, or the widening rules went untested.
  EXPECT_FALSE(widened.empty());
}

}  // namespace
}  // namespace qor::sql
