/*
 * Keeps a grid of text cells in which row 0 holds no data, grows the row storage in steps, cuts
 * each cell to its column's capacity, and orders rows with a heap sort whose comparison is picked
 * per column by a type code. reset must come first, since it sets the columns and creates row 0.
 * sortRows works on store rows 1 to count through swapRows, and buildRowIndex maps result rows to
 * store rows by position.
 */
#include "sql/row_store.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/text/text.h"
#include "sql/condition_eval.h"

namespace qor::sql {

void RowStore::reset(std::vector<std::size_t> capacities, std::size_t rowStep) {
  capacities_ = std::move(capacities);
  // A step of 0 falls back to kRowStep, so rowCapacity_ is never 0 and the rowCapacity_ - 1 test
  // in addRow cannot wrap.
  rowStep_ = rowStep == 0 ? kRowStep : rowStep;
  rows_.clear();
  rowCapacity_ = rowStep_;
  rows_.reserve(rowCapacity_);
  // Row 0 is created here with one empty string per column, and dropLastRow never removes it.
  rows_.emplace_back(capacities_.size());
}

std::size_t RowStore::addRow() {
  rows_.emplace_back(capacities_.size());
  // With step 100, the add that brings the count to 99 raises rowCapacity_ to 200.
  if (rows_.size() >= rowCapacity_ - 1) {
    rowCapacity_ += rowStep_;
    // The capacity counts in steps; the storage behind it at least doubles, so that a large
    // result is not moved whole at every step.
    if (rows_.capacity() < rowCapacity_) {
      rows_.reserve(std::max(rowCapacity_, 2 * rows_.capacity()));
    }
  }
  return rows_.size() - 1;
}

void RowStore::dropLastRow() {
  // rowCount stays at least 1 after reset, and rowCapacity_ is not reduced.
  if (rows_.size() > 1) rows_.pop_back();
}

void RowStore::setCell(std::size_t row, std::size_t column, std::string_view text) {
  // A capacity of 0 gives no room, so the cell becomes empty.
  const std::size_t room = capacities_[column] == 0 ? 0 : capacities_[column] - 1;
  std::size_t n = 0;
  // Keep whole characters only.
  while (n < text.size()) {
    // A lead byte at the very end of the text counts as one byte. With room 2 and two double-byte
    // characters, the first fits (n = 2) and the second would need 4, so 2 bytes are kept.
    const std::size_t width =
        text::isLeadByte(static_cast<unsigned char>(text[n])) && n + 1 < text.size() ? 2 : 1;
    if (n + width > room) break;
    n += width;
  }
  rows_[row][column].assign(text.substr(0, n));
}

int compareCells(int typeCode, std::string_view a, std::string_view b) {
  switch (typeCode) {
    case 2:
    case 5: {
      // Text with no leading number parses as 0, so such cells tie with each other and with "0".
      const long long x = std::strtoll(std::string(a).c_str(), nullptr, 10);
      const long long y = std::strtoll(std::string(b).c_str(), nullptr, 10);
      return x < y ? -1 : (y < x ? 1 : 0);
    }
    case 3:
    case 7:
    case 13:
    case 14:  // numeric text sorts as numbers
      return *compareByType(3, a, b);
    case 4: return *compareByType(4, a, b);
    case 0:
    case 1:
    case 6:
    case 11: return *compareByType(0, a, b);
    // An unknown code makes every pair equal, so its key never decides and the next key is tried.
    default: return 0;
  }
}

namespace {

class RowOrder {
 public:
  // Any negative direction means descending, anything else ascending.
  RowOrder(const RowStore& store, const std::vector<SortKey>& keys, int direction)
      : store_(store), keys_(keys), direction_(direction < 0 ? -1 : 1) {}
  // True when row a sorts before row b.
  bool before(std::size_t a, std::size_t b) const {
    for (const auto& k : keys_) {
      const int c = compareCells(k.typeCode, store_.cell(a, k.column), store_.cell(b, k.column));
      // Multiplying by -1 flips the sign, so descending needs no second comparison; the first key
      // that differs decides.
      if (c != 0) return c * direction_ < 0;
    }
    // Rows equal on all keys are not before each other, which keeps the order strict as the heap
    // needs.
    return false;
  }

 private:
  const RowStore& store_;
  const std::vector<SortKey>& keys_;
  int direction_;
};

// Sifts row `root` down the heap of rows first .. first + size - 1 (1-based positions).
void siftDown(RowStore& store, const RowOrder& order, std::size_t first, std::size_t root,
              std::size_t size) {
  for (;;) {
    // The heap keeps the row that sorts last at its root, so moving the root to the end again and
    // again yields ascending order under before.
    std::size_t largest = root;
    const std::size_t left = 2 * root;
    const std::size_t right = left + 1;
    // Maps a 1-based heap position to a store row; with first 1, position p is row p.
    auto row = [&](std::size_t position) { return first + position - 1; };
    if (left <= size && order.before(row(largest), row(left))) largest = left;
    if (right <= size && order.before(row(largest), row(right))) largest = right;
    if (largest == root) return;
    store.swapRows(row(root), row(largest));
    root = largest;
  }
}

}  // namespace

void sortRows(RowStore& store, std::size_t count, const std::vector<SortKey>& keys,
              int direction) {
  if (count < 2 || keys.empty()) return;
  const RowOrder order(store, keys, direction);
  // Builds the heap bottom-up from the last parent; count >= 2 makes count / 2 at least 1.
  for (std::size_t root = count / 2; root >= 1; --root) siftDown(store, order, 1, root, count);
  for (std::size_t size = count; size > 1; --size) {
    // Moves the row that sorts last to position size, then restores the heap over the rows before
    // it. Equal rows may change order, as heap sort is not stable.
    store.swapRows(1, size);
    siftDown(store, order, 1, 1, size - 1);
  }
}

RowIndex buildRowIndex(std::size_t storeRowCount) {
  RowIndex index;
  // 5 store rows give count 3, mapping result rows 1 to 3 to store rows 1 to 3.
  index.count = storeRowCount >= 2 ? storeRowCount - 2 : 0;
  // Entry 0 of each array stays 0.
  index.first.resize(index.count + 1);
  index.second.resize(index.count + 1);
  for (std::size_t i = 1; i <= index.count; ++i) index.first[i] = index.second[i] = i;
  return index;
}

}  // namespace qor::sql
