// The statement's grid of text cells (row 0 holds no data), its sort by ORDER BY columns,
// and the row index that maps result rows to store rows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qor::sql {

class RowStore {
 public:
  // Row capacity at the start and the step it grows by.
  static constexpr std::size_t kRowStep = 100;

  RowStore() = default;

  // Sets the columns: each cell of column i holds at most capacities[i] - 1 bytes (the
  // capacity counts the terminating NUL of the original cells). Empties the store; row 0
  // exists and holds no data.
  void reset(std::vector<std::size_t> capacities, std::size_t rowStep = kRowStep);

  std::size_t columnCount() const { return capacities_.size(); }
  std::size_t capacity(std::size_t column) const { return capacities_[column]; }

  // Rows in the store, row 0 included.
  std::size_t rowCount() const { return rows_.size(); }
  // Rows the store has room for before it grows (grows by the step when the count reaches
  // capacity - 1).
  std::size_t rowCapacity() const { return rowCapacity_; }

  // Adds an empty row at the end and returns its number.
  std::size_t addRow();
  // Removes the last row (one that did not pass its test).
  void dropLastRow();

  // A cell's text; setting cuts the text to the column's capacity without splitting a
  // double-byte character.
  const std::string& cell(std::size_t row, std::size_t column) const {
    return rows_[row][column];
  }
  void setCell(std::size_t row, std::size_t column, std::string_view text);

  void swapRows(std::size_t a, std::size_t b) { rows_[a].swap(rows_[b]); }

 private:
  std::vector<std::size_t> capacities_;
  std::vector<std::vector<std::string>> rows_;
  std::size_t rowCapacity_ = 0;
  std::size_t rowStep_ = kRowStep;
};

// Compares two cells of a column by its type code: 2 and 5 as decimal integers; 3, 7, 13
// and 14 as floating-point numbers; 4 as hexadecimal byte strings (the shorter aligned to the
// right); 0, 1, 6 and 11 as Shift-JIS text. 0 for any other code (it takes no part).
int compareCells(int typeCode, std::string_view a, std::string_view b);

struct SortKey {
  std::size_t column = 0;
  int typeCode = 0;
};

// Heap sort of store rows 1 .. count on the keys in order (the first decides, the next
// breaks ties); direction 1 puts smaller values first, -1 larger values first.
void sortRows(RowStore& store, std::size_t count, const std::vector<SortKey>& keys,
              int direction);

// The row index: result row i (1-based) maps to store row i in both arrays.
struct RowIndex {
  std::size_t count = 0;
  std::vector<std::size_t> first;   // index 0 unused
  std::vector<std::size_t> second;  // index 0 unused
};

// With n store rows the result has n - 2 rows when n >= 2 (the first and the last store
// rows are no results), else none.
RowIndex buildRowIndex(std::size_t storeRowCount);

}  // namespace qor::sql
