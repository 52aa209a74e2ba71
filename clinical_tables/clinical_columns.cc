/*
 * Holds the fixed slot tables of the three column sets and answers lookups on them. columnSlots
 * hands out a whole table, findColumn searches one table by name without regard to case, and
 * columnSetOfFamily picks the set for a family number.
 */
#include "clinical_tables/clinical_columns.h"

#include <array>

#include "platform/text/text.h"

namespace qor::tables {
namespace {

using T = ColumnType;

// The array has kDealSlots entries but fewer initialisers. The remaining slots are
// value-initialised, so their names are empty, and findColumn, resultColumns and describeFamily
// skip them.
constexpr std::array<ColumnDefinition, kDealSlots> kDealColumns{{
    {"didnum", T::kLong, 10},
    {"dvisit", T::kLong, 10},
    {"dvisityear", T::kShort, 7},
    {"dvisitmonth", T::kShort, 7},
    {"dvisitDay", T::kShort, 7},
    {"dvisitTimes", T::kShort, 7},
    {"didnumLength", T::kShort, 7},
    {"dvisitLength", T::kShort, 7},
    {"shohouNo", T::kShort, 7},
    {"id", T::kShort, 7},
    {"id3", T::kShort, 7},
    {"ncode", T::kLong, 10},
    {"shinryoukaNo", T::kShort, 7},
    {"jikan", T::kLong, 10},
    {"hokenHandle", T::kLong, 10},
    {"ishiNo", T::kShort, 7},
    {"byoukiHandleCount", T::kShort, 7},
    {"shohoYY", T::kShort, 7},
    {"shohoMM", T::kShort, 7},
    {"shohoDD", T::kShort, 7},
    {"motoshohou", T::kShort, 7},
    {"nyuryokushaNo", T::kShort, 7},
    {"tammatsuNo", T::kShort, 7},
    {"nyuryokuNengetsu", T::kLong, 10},
    {"nyuryokuHijifun", T::kLong, 10},
    {"Order", T::kShort, 7},
    {"executed", T::kShort, 7},
    {"changeFlag", T::kShort, 7},
    {"vol", T::kDouble, 20},
    {"times", T::kShort, 7},
    {"Day", T::kShort, 7},
    {"Day2", T::kShort, 7},
    {"indent", T::kShort, 7},
    {"kamoKuId", T::kShort, 7},
    {"idSeq", T::kShort, 7},
    {"ShushokuYear", T::kShort, 7},
    {"ShushokuMonth", T::kShort, 7},
    {"ShushokuDay", T::kShort, 7},
    {"ShushokuHour", T::kShort, 7},
    {"ShushokuMin", T::kShort, 7},
    {"formerCvisit", T::kLong, 10},
    {"formerkamoKuId", T::kShort, 7},
    {"formerShono", T::kShort, 7},
    {"tagRefDBF", T::kShort, 7},
    {"tagRefNdx", T::kShort, 7},
    {"tagRefKeyLen", T::kShort, 7},
    {"tagRefKey", T::kText, 80},
    {"tagRefCvisit", T::kLong, 10},
    {"tagRefPidnum", T::kLong, 10},
    {"tagDataType", T::kShort, 7},
    {"tagNo", T::kShort, 7},
    {"tagSanshouct", T::kShort, 7},
    {"tagString", T::kLongText, 5},
    {"isTagMaster", T::kShort, 7},
    {"byoukiHandle1", T::kShort, 7},
    {"byoukiHandle2", T::kShort, 7},
    {"byoukiHandle3", T::kShort, 7},
    {"byoukiHandle4", T::kShort, 7},
    {"byoukiHandle5", T::kShort, 7},
    {"byoukiHandle6", T::kText, 100},
    {"nomistring", T::kText, 100},
    {"ad", T::kShort, 7},
}};

// Follows the same slot rule as the deal table; "ad" stays last, so a hidden row number is the
// final definition.
constexpr std::array<ColumnDefinition, kExaminationSlots> kExaminationColumns{{
    {"mk_flag", T::kShort, 7},
    {"didnumLength", T::kShort, 7},
    {"dvisitLength", T::kShort, 7},
    {"didnum", T::kLong, 10},
    {"dvisit", T::kLong, 10},
    {"dvisitYear", T::kShort, 7},
    {"dvisitMonth", T::kShort, 7},
    {"dvisitDay", T::kShort, 7},
    {"dvisitTimes", T::kShort, 7},
    {"id", T::kShort, 7},
    {"id3", T::kShort, 7},
    {"ncode", T::kLong, 10},
    {"seq", T::kLong, 10},
    {"kdata", T::kLongText, 7},
    {"kdata_tag", T::kLongText, 7},
    {"kdata_val", T::kLongText, 7},
    {"time_h", T::kShort, 7},
    {"time_m", T::kShort, 7},
    {"ad", T::kShort, 7},
}};

// The tag set has no row-number column. Its producer fills shozoku_key with the whole key as text,
// and shozoku_key0 to shozoku_key7 with the key's single bytes.
constexpr std::array<ColumnDefinition, kTagSlots> kTagColumns{{
    {"tag_no", T::kLong, 10},
    {"tag_data", T::kLongText, 10},
    {"data_len", T::kLong, 10},
    {"data_type", T::kLong, 10},
    {"key_len", T::kLong, 10},
    {"shozoku_key", T::kText, 20},
    {"shozoku_key0", T::kLong, 10},
    {"shozoku_key1", T::kLong, 10},
    {"shozoku_key2", T::kLong, 10},
    {"shozoku_key3", T::kLong, 10},
    {"shozoku_key4", T::kLong, 10},
    {"shozoku_key5", T::kLong, 10},
    {"shozoku_key6", T::kLong, 10},
    {"shozoku_key7", T::kLong, 10},
}};

}  // namespace

std::span<const ColumnDefinition> columnSlots(ColumnSet set) {
  switch (set) {
    case ColumnSet::kDeal:
      return kDealColumns;
    case ColumnSet::kExamination:
      return kExaminationColumns;
    case ColumnSet::kTag:
      return kTagColumns;
  }
  // Reached only for a value outside the enumerators; the empty span gives callers no columns.
  return {};
}

const ColumnDefinition* findColumn(ColumnSet set, std::string_view name) {
  // An empty name never matches, even though empty slots exist.
  if (name.empty()) return nullptr;
  for (const ColumnDefinition& column : columnSlots(set)) {
    // The first matching definition wins. Because case is ignored, "DVISITDAY" finds "dvisitDay",
    // and asking the deal set for "dvisitYear" finds "dvisityear".
    if (!column.name.empty() && text::equalsNoCase(column.name, name)) return &column;
  }
  return nullptr;
}

ColumnSet columnSetOfFamily(int family) {
  switch (family) {
    case 3:
    case 4:
      return ColumnSet::kTag;
    case 5:
      return ColumnSet::kExamination;
    // Every other number, including 1, 2, zero and negatives, falls back to the deal set.
    default:
      return ColumnSet::kDeal;
  }
}

}  // namespace qor::tables
