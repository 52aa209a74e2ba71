// The column sets of the clinical families as SQL clients see them: the deal columns of
// DEAL.DBF and SETMENU.DBF, the examination columns of MKENSA.DBF and the tag columns of
// TAGDIC.DBF and HDEAL.DBF. Each set is a fixed table of slots (empty slots have no name);
// a column's name is also the name of the record-object member that supplies its value,
// except where the row producers say otherwise.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qor::tables {

// Type codes of column definitions.
enum class ColumnType : int {
  kText = 0,       // Shift-JIS text, cut to the width
  kShort = 2,      // 16-bit integer
  kLong = 5,       // 32-bit integer
  kDouble = 3,     // floating-point number
  kLongText = 18,  // wide text kept in the statement's long-text list
  kPacket = 6,     // hexadecimal packet text (row tables only)
};

struct ColumnDefinition {
  std::string_view name;  // empty: an unused slot
  ColumnType type = ColumnType::kText;
  std::size_t width = 0;  // characters kept for one value
};

enum class ColumnSet {
  kDeal,         // DEAL.DBF, SETMENU.DBF: 62 definitions in 65 slots
  kExamination,  // MKENSA.DBF: 19 definitions in 20 slots
  kTag,          // TAGDIC.DBF, HDEAL.DBF: 14 definitions in 20 slots
};

inline constexpr std::size_t kDealSlots = 65;
inline constexpr std::size_t kExaminationSlots = 20;
inline constexpr std::size_t kTagSlots = 20;

// Every slot of a set, in definition order (empty slots at the end).
std::span<const ColumnDefinition> columnSlots(ColumnSet set);

// The first definition of `name` in `set` (compared without regard to case), or nullptr.
const ColumnDefinition* findColumn(ColumnSet set, std::string_view name);

// The column set of a family number (1 DEAL, 2 SETMENU: deal; 3 TAGDIC, 4 HDEAL: tag;
// 5 MKENSA: examination).
ColumnSet columnSetOfFamily(int family);

// The row-number column that the deal and examination sets end with; it is filled by the
// producers, never read from the record object, and hidden from select *.
inline constexpr std::string_view kRowNumberColumn = "ad";

}  // namespace qor::tables
