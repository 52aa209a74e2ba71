// The index decision over statements from the real parser and hand-made index lists.
#include "clinical_tables/index_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser.h"

namespace qor::tables {
namespace {

using sql::ParsedStatement;

ParsedStatement parse(const std::string& text) {
  ParsedStatement st;
  EXPECT_EQ(sql::parseStatement(text, st), S_OK) << text;
  return st;
}

// The columns of each group, e.g. "A B|A C".
std::string groupsText(const ParsedStatement& st, std::size_t entry = 0) {
  std::string out;
  for (const auto& g : conditionGroups(st, entry)) {
    if (!out.empty()) out += "|";
    for (std::size_t k = 0; k < g.size(); ++k) {
      if (k > 0) out += " ";
      out += st.conditions[g[k]].column;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(ConditionGroupsTest, FlattensParenthesesIntoOrOfAnd) {
  struct Case {
    const char* where;
    const char* groups;
    const char* indexable;
  };
  const Case cases[] = {
      {"a = 1", "a", "A"},
      {"a = 1 and b = 2", "a b", "A B"},
      {"a = 1 or b = 2", "a|b", ""},
      {"a = 1 and b = 2 or a = 3 and c = 4", "a b|a c", "A"},
      // P AND (a OR b) -> P AND a OR P AND b.
      {"p = 1 and (a = 2 or b = 3)", "p a|p b", "P"},
      // (a OR b) AND F at the start -> a AND F OR b AND F.
      {"(a = 1 or b = 2) and f = 3", "a f|b f", "F"},
      // A run joined by OR, or one without OR inside, is only lowered.
      {"p = 1 or (a = 2 and b = 3)", "p|a b", ""},
      {"p = 1 and (a = 2 and b = 3)", "p a b", "P A B"},
      // Nested levels are multiplied out from the deepest.
      {"a = 1 or (b = 2 and (c = 3 or d = 4))", "a|b c|b d", ""},
      // Every member of the outer run gets its own copy of P.
      {"k = 1 and (m = 2 and (c = 3 or d = 4))", "k m k c|k m k d", "K M"},
      // The copy of P keeps P's OR to the condition before it.
      {"x = 1 or p = 2 and (a = 3 or b = 4)", "x|p a|p b", ""},
      // F joined by OR is an alternative of its own, not multiplied in.
      {"(a = 1 or b = 2) or f = 3", "a|b|f", ""},
      // A repeated field counts once.
      {"a = 1 and a = 2 and b = 3", "a a b", "A B"},
  };
  for (const Case& c : cases) {
    const ParsedStatement st = parse(std::string("select * from T where ") + c.where);
    EXPECT_EQ(groupsText(st), c.groups) << c.where;
    EXPECT_EQ(joined(indexableFields(st, 0)), c.indexable) << c.where;
  }
}

TEST(ConditionGroupsTest, IndexableFieldsAreCappedAndJoinsTakeEveryField) {
  std::string where = "f0 = 0";
  for (int i = 1; i < 12; ++i) where += " and f" + std::to_string(i) + " = " + std::to_string(i);
  const ParsedStatement st = parse("select * from T where " + where);
  EXPECT_EQ(joined(indexableFields(st, 0)), "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9");

  // In an inner join every condition of the entry counts, OR or not; other tables' do not.
  const ParsedStatement join =
      parse("select * from A inner join B on A.x = B.y where A.p = 1 or A.q = 2 or B.r = 3");
  EXPECT_EQ(joined(indexableFields(join, 0)), "P Q");
  EXPECT_EQ(joined(indexableFields(join, 1)), "R");
}

std::vector<ConfiguredIndex> indexes(const std::vector<std::vector<std::string>>& keys) {
  std::vector<ConfiguredIndex> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out.push_back({"I" + std::to_string(i + 1) + ".NDX", keys[i]});
  }
  return out;
}

struct ChoiceCase {
  const char* sql;
  std::vector<std::vector<std::string>> keys;
  int chosen;
  bool scan;
};

void expectChoices(const std::vector<ChoiceCase>& cases) {
  for (const ChoiceCase& c : cases) {
    ParsedStatement st = parse(c.sql);
    const bool scanBefore = st.scanFlag;
    const auto list = indexes(c.keys);
    const IndexDecision d = chooseIndexFromList(st, 0, list);
    EXPECT_EQ(d.chosen, c.chosen) << c.sql;
    EXPECT_EQ(st.scanFlag, scanBefore || c.scan) << c.sql;
    if (c.chosen > 0) {
      EXPECT_EQ(st.from[0].indexName, list[static_cast<std::size_t>(c.chosen - 1)].fileName)
          << c.sql;
    }
  }
}

TEST(DecideIndexTest, ExactMatchTakesTheLastFullKeyOnlyForEqualAndChains) {
  const std::vector<std::vector<std::string>> didnumThenBoth = {{"DIDNUM"}, {"DIDNUM", "DVISIT"}};
  expectChoices({
      // Both keys are covered: the later one wins.
      {"select * from DEAL__DBF where didnum = 1 and dvisit = 2", didnumThenBoth, 2, false},
      // Only the first is covered.
      {"select * from DEAL__DBF where didnum = 1 and x = 2", didnumThenBoth, 1, false},
      // Key fields compare without regard to case.
      {"select * from DEAL__DBF where DidNum = 1", {{"didnum"}}, 1, false},
      // OR: no exact index, scan flag set; nothing is indexable in both groups, scores are 0
      // and the later index is taken.
      {"select * from DEAL__DBF where didnum = 1 or dvisit = 2", didnumThenBoth, 2, true},
      // A non-"=" operator anywhere passes the covered indexes over; the fallback then
      // prefers the longest indexable key prefix.
      {"select * from DEAL__DBF where didnum = 1 and dvisit > 2", {{"DIDNUM", "DVISIT"}, {"X"}},
       1, true},
      // A key with no fields never matches exactly.
      {"select * from DEAL__DBF where a = 1", {{"A"}, {}}, 1, false},
  });
}

TEST(DecideIndexTest, FallbackScoresLeadingIndexableKeyFields) {
  expectChoices({
      // Scores 1, 2, 0: the second index.
      {"select * from T where a = 1 and b > 2", {{"A", "C"}, {"A", "B", "C"}, {"C", "A"}}, 2,
       false},
      // Ties go to the later index.
      {"select * from T where a > 1", {{"A"}, {"A", "Z"}, {"B"}}, 2, false},
      // A field constrained in every OR group counts.
      // (The covered indexes A and B are passed over for the OR: scan flag.)
      {"select * from T where a = 1 and b = 2 or a = 3", {{"A"}, {"B"}, {"C"}}, 1, true},
      // Nothing indexable: the last index.
      {"select * from T where z like \"x%\"", {{"A"}, {"B"}, {"C"}}, 3, false},
  });
}

TEST(DecideIndexTest, OrderByRuleWithoutWhere) {
  expectChoices({
      {"select * from T order by b, a", {{"A", "B"}, {"C"}, {"B"}}, 3, false},
      {"select * from T order by A", {{"a"}, {"A", "B"}}, 1, false},
      // No index qualifies: the last one and the scan flag.
      {"select * from T order by z", {{"A"}, {"B"}}, 2, true},
      {"select * from T", {{"A"}, {"B"}, {"C"}}, 3, true},
      {"T__DBF", {{"A"}}, 1, true},
  });
}

TEST(DecideIndexTest, NothingConfiguredChangesNothing) {
  ParsedStatement st = parse("select * from T where a = 1");
  st.from[0].indexName = "OWN.NDX";
  const IndexDecision d = chooseIndexFromList(st, 0, {});
  EXPECT_EQ(d.chosen, 0);
  EXPECT_EQ(st.from[0].indexName, "OWN.NDX");
  EXPECT_FALSE(st.scanFlag);
  EXPECT_EQ(st.from[0].keyFields[0], "");
}

TEST(DecideIndexTest, ExactMatchMovesKeyConditionsFirstInKeyOrder) {
  ParsedStatement st =
      parse("select * from T where x = 1 and dvisit = 2 and y = 3 and didnum = 4 and dvisit = 5");
  const auto list = indexes({{"DIDNUM", "DVISIT"}});
  const IndexDecision d = chooseIndexFromList(st, 0, list);
  ASSERT_EQ(d.chosen, 1);
  std::vector<std::string> columns, values;
  for (const auto& c : st.conditions) {
    columns.push_back(c.column);
    values.push_back(c.value);
  }
  EXPECT_EQ(joined(columns), "didnum dvisit dvisit x y");
  EXPECT_EQ(joined(values), "4 2 5 1 3");
  EXPECT_EQ(st.from[0].keyFields[0], "DIDNUM");
  EXPECT_EQ(st.from[0].keyFields[1], "DVISIT");
  EXPECT_EQ(st.from[0].keyFields[2], "");
}

TEST(DecideIndexTest, StoredNamesKeepToTheirFieldWidths) {
  ParsedStatement st = parse("select * from T");
  st.from[0].keyFields[5] = "STALE";
  std::vector<std::string> key;
  for (int i = 0; i < 25; ++i) key.push_back("F" + std::to_string(i) + std::string(20, 'X'));
  const std::vector<ConfiguredIndex> list = {
      {"AVERYLONGINDEXFILENAMEOVERTWENTY.NDX", key}, {"SHORT.NDX", {"A"}}};
  applyIndexDecision(st, 0, list, IndexDecision{1, false, {}});
  EXPECT_EQ(st.from[0].indexName, "AVERYLONGINDEXFILEN");
  EXPECT_EQ(st.from[0].keyFields[19].size(), sql::kMaxKeyFieldName);
  EXPECT_EQ(st.from[0].keyFields[5].substr(0, 2), "F5");

  // A shorter key empties the slots it does not fill.
  applyIndexDecision(st, 0, list, IndexDecision{2, false, {}});
  EXPECT_EQ(st.from[0].indexName, "SHORT.NDX");
  EXPECT_EQ(st.from[0].keyFields[0], "A");
  EXPECT_EQ(st.from[0].keyFields[1], "");
  EXPECT_EQ(st.from[0].keyFields[19], "");
}

TEST(DecideIndexTest, JoinEntriesChooseFromTheirOwnConditions) {
  ParsedStatement st =
      parse("select * from A inner join B on A.x = B.y where A.p = 1 and B.q = 2");
  const auto forA = indexes({{"P"}, {"Q"}});
  const auto forB = indexes({{"Q"}, {"P"}});
  EXPECT_EQ(chooseIndexFromList(st, 0, forA).chosen, 1);
  EXPECT_EQ(chooseIndexFromList(st, 1, forB).chosen, 1);
  EXPECT_EQ(st.from[0].indexName, "I1.NDX");
  EXPECT_EQ(st.from[1].keyFields[0], "Q");
}

TEST(RoutingNameTest, JoinsNameAndExtension) {
  EXPECT_EQ(routingName(parse("select * from byoumei__dbf").from[0]), "BYOUMEI.DBF");
  EXPECT_EQ(routingName(parse("select * from T").from[0]), "T");
}

}  // namespace
}  // namespace qor::tables
