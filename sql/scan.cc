/*
 * Runs a statement against one table reached over a link window: scanPlainTable opens the table,
 * reads its field list, checks the column references, picks result columns, prepares conditions
 * and an access plan, then reads records by record number or by key and hands each to a collector
 * that applies the conditions and LIMIT. Kept records become rows of context.rows, which then gets
 * one trailing row, is sorted by ORDER BY and indexed. describePlainTable fills the same context
 * with one row per field instead. Both overwrite the ExecutionContext's fields, columns, rows and
 * failure text, and close the table on every return once it opened.
 */
#include "sql/scan.h"

#include <algorithm>
#include <cctype>

#include "link/field_codec.h"
#include "link/served_directory.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"
#include "sql/access_path.h"
#include "sql/conditions.h"

namespace qor::sql {
namespace {

// Closes the table when the scan leaves, on success and on failure.
class OpenTable {
 public:
  // Only the given index, if any, is asked for, and only the first returned index number is kept;
  // a failed open leaves indexNumber_ at 0.
  OpenTable(winmsg::HWND window, const std::string& file, const std::string& index)
      : window_(window) {
    std::vector<std::string> indexes;
    if (!index.empty()) indexes.push_back(index);
    std::vector<std::uint16_t> numbers;
    rc_ = link::openTable(window_, file, indexes, &handle_, &numbers);
    if (rc_ == link::kLinkOk && !numbers.empty()) indexNumber_ = numbers[0];
  }
  // rc_ starts as kLinkNoReply, so a table that failed to open is not closed.
  ~OpenTable() {
    if (rc_ == link::kLinkOk) link::closeTable(window_, &handle_);
  }
  OpenTable(const OpenTable&) = delete;
  OpenTable& operator=(const OpenTable&) = delete;

  bool ok() const { return rc_ == link::kLinkOk; }
  const link::TableHandle& handle() const { return handle_; }
  std::uint16_t indexNumber() const { return indexNumber_; }

 private:
  winmsg::HWND window_;
  link::TableHandle handle_;
  std::uint16_t indexNumber_ = 0;
  std::uint16_t rc_ = link::kLinkNoReply;
};

// The text of a stored value as a cell holds it; text fields lose their padding blanks, so
// that an empty value gives an empty cell and equal texts compare equal.
std::string cellText(const link::FieldDescriptor& f, std::string_view stored) {
  std::string text = link::storedToText(f.type, stored);
  // Lower-case type letters count too; other types keep the text storedToText returns.
  const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(f.type)));
  if (t == 'C' || t == 'Y' || t == 'P') {
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  return text;
}

// Keeps the records that pass, counting LIMIT; tells when the scan may stop.
class RowCollector {
 public:
  RowCollector(ExecutionContext& context, const std::vector<int>& fetchFields,
               const PreparedConditions& prepared)
      : context_(context), fetchFields_(fetchFields), prepared_(prepared),
        values_(context.fields.size()) {
    // values_ is indexed by field number over all fields, as passed whole to testRecord. Fetched
    // fields lie back to back in each record image in fetch order, so lengths 10 and 4 give
    // offsets 0 and 10.
    offsets_.reserve(fetchFields.size());
    std::size_t at = 0;
    for (int f : fetchFields) {
      offsets_.push_back(at);
      at += context.fields[static_cast<std::size_t>(f)].length;
    }
  }

  // The text and the index key of fetched field `name` in a record image; false when the
  // field is not fetched.
  bool fieldOf(const link::RecordImage& record, const std::string& name, std::string* text,
               std::string* key) const {
    for (std::size_t i = 0; i < fetchFields_.size(); ++i) {
      const auto& f = context_.fields[static_cast<std::size_t>(fetchFields_[i])];
      // The first fetched field whose name matches without regard to case is used.
      if (!text::equalsNoCase(f.name, name)) continue;
      const std::string_view stored = std::string_view(record.data).substr(offsets_[i], f.length);
      *text = cellText(f, stored);
      *key = link::indexKeyOfStored(f.type, stored);
      return true;
    }
    return false;
  }

  // False when the scan is complete (LIMIT reached).
  bool add(const link::RecordImage& record) {
    // Counts every record read, whether or not it passes.
    ++context_.recordsFetched;
    ParsedStatement& st = *context_.statement;
    // Only fetched fields are refreshed; the rest keep their earlier values, empty at first.
    for (std::size_t i = 0; i < fetchFields_.size(); ++i) {
      const auto& f = context_.fields[static_cast<std::size_t>(fetchFields_[i])];
      values_[static_cast<std::size_t>(fetchFields_[i])] =
          cellText(f, std::string_view(record.data).substr(offsets_[i], f.length));
    }
    // A failing record neither counts toward LIMIT nor stops the scan.
    if (!testRecord(st, prepared_, values_)) return true;
    ++passed_;
    // A match outside the LIMIT window is counted but not stored; the scan stops only once the
    // window's end is reached.
    if (!withinLimit(st, passed_)) return !limitReached(st, passed_);
    // An UPDATE only counts its matches, so the store keeps just row 0 and later the trailing row.
    if (st.kind != StatementKind::Update) {
      const std::size_t row = context_.rows.addRow();
      // Column 0 holds the record number and column i + 1 the i-th fetched field, matching the
      // widths set in scanPlainTable.
      context_.rows.setCell(row, 0, std::to_string(record.recno));
      for (std::size_t i = 0; i < fetchFields_.size(); ++i) {
        context_.rows.setCell(row, i + 1, values_[static_cast<std::size_t>(fetchFields_[i])]);
      }
    }
    // With LIMIT 3, 2 the scan stops right after the fourth match is stored.
    return !limitReached(st, passed_);
  }

 private:
  ExecutionContext& context_;
  const std::vector<int>& fetchFields_;
  const PreparedConditions& prepared_;
  std::vector<std::string> values_;
  std::vector<std::size_t> offsets_;
  std::size_t passed_ = 0;
};

bool readByRecordNumbers(ExecutionContext& context, const OpenTable& table,
                         const std::vector<link::FieldDescriptor>& wanted, RowCollector& rows) {
  std::uint32_t count = 0;
  if (link::countRecords(context.window, table.handle(), &count) != link::kLinkOk) return false;
  // Numbers 1 to the server's count are asked for in batches of kRecordsPerNumberRead.
  for (std::uint32_t first = 1; first <= count; first += kRecordsPerNumberRead) {
    link::ReadRecordsRequest r;
    r.keyArea.assign(link::kKeyAreaSize, '\0');
    for (std::uint32_t i = 0; i < kRecordsPerNumberRead && first + i <= count; ++i) {
      // Each number takes 4 little-endian bytes at slot i; in a last, partial batch the slots past
      // count stay zero.
      r.keyArea.replace(4 * i, 4, link::littleEndian(first + i, 4));
    }
    r.maxRecords = kRecordsPerNumberRead;
    r.fields = wanted;
    link::ReadRecordsReply reply;
    if (link::readRecords(context.window, table.handle(), r, &reply) != link::kLinkOk) return false;
    for (const auto& record : reply.records) {
      // LIMIT ending the scan still counts as success.
      if (!rows.add(record)) return true;
    }
  }
  return true;
}

// The records a key read asks for first: the context's fixed batch, else the small batch
// that a read of a few records needs (a LIMIT or an exact key rarely needs more).
std::uint16_t firstKeyBatch(const ExecutionContext& context) {
  // 0 means no fixed batch; a fixed one is clamped to the 16-bit request count, so 70000 becomes
  // 65535.
  if (context.keyReadBatch == 0) return kRecordsPerKeyRead;
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(context.keyReadBatch, 1, 0xFFFF));
}

// The most records a growing key read asks for: as many as fit a reply of
// kKeyReadReplyBytes (each record is its number and the wanted fields), at least the first
// batch, at most what the 16-bit count can say.
std::uint16_t largestKeyBatch(const std::vector<link::FieldDescriptor>& wanted) {
  // Each record costs 4 bytes for its number plus the wanted field lengths: fields of 10 and 6
  // bytes make 20, so kKeyReadReplyBytes / 20 records before clamping.
  std::size_t image = 4;
  for (const auto& f : wanted) image += f.length;
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(
      kKeyReadReplyBytes / image, kRecordsPerKeyRead, 0xFFFF));
}

// One key read with its continuations. False when a read fails; `done` when LIMIT ended
// the scan.
bool readByKey(ExecutionContext& context, const OpenTable& table, const KeyRead& read,
               const std::vector<link::FieldDescriptor>& wanted, RowCollector& rows,
               bool* done) {
  const FromEntry& entry = context.statement->from[context.currentEntry];
  // No stop rule, or a key field number past the entry's key fields, leaves the stop field empty
  // and turns the stop test off.
  const std::string stopField =
      read.stop && read.stop->keyField < entry.keyFields.size() ? entry.keyFields[read.stop->keyField]
                                                                : std::string();
  std::string text;
  std::string key;
  link::ReadRecordsRequest r;
  r.index = table.indexNumber();
  // The key area is cut or padded with NULs to exactly kKeyAreaSize bytes.
  r.keyArea = read.keyArea.substr(0, link::kKeyAreaSize);
  r.keyArea.resize(link::kKeyAreaSize, '\0');
  r.matchLength = read.matchLength;
  r.rangeLow = read.rangeLow;
  r.rangeHigh = read.rangeHigh;
  r.maxRecords = firstKeyBatch(context);
  r.fields = wanted;
  const std::uint16_t largest = largestKeyBatch(wanted);
  for (;;) {
    link::ReadRecordsReply reply;
    if (link::readRecords(context.window, table.handle(), r, &reply) != link::kLinkOk) return false;
    // A stop field that is not fetched makes fieldOf fail, so no record is then judged beyond the
    // stop.
    for (const auto& record : reply.records) {
      // The read ends at the first record beyond its stop rule.
      if (!stopField.empty() && rows.fieldOf(record, stopField, &text, &key) &&
          beyondStop(*read.stop, text, key)) {
        // Stopping here leaves done unset, so scanPlainTable goes on to the plan's next read.
        return true;
      }
      if (!rows.add(record)) {
        *done = true;
        return true;
      }
    }
    // A reply shorter than requested means the read has no more records.
    if (reply.records.size() < r.maxRecords) return true;
    // The next request continues after the last record number returned.
    r.continuation = reply.records.back().recno;
    if (context.keyReadBatch == 0) {
      // Without a fixed batch each further request doubles, capped at largest: a first batch of k
      // is followed by 2k, 4k and so on.
      r.maxRecords = static_cast<std::uint16_t>(std::min<std::size_t>(2u * r.maxRecords, largest));
    }
  }
}

}  // namespace

std::string tableFileName(const FromEntry& entry) {
  return entry.extension.empty() ? entry.name : entry.name + "." + entry.extension;
}

std::string cannotOpenText(const std::string& table, const std::string& index) {
  std::string text = "table " + table;
  if (!index.empty()) text += " with index " + index;
  text += " cannot be opened";
  // The data directory is added only when the server reports one.
  const std::string dir = link::askServedDataDir();
  if (!dir.empty()) text += " (data directory " + dir + ")";
  return text;
}

// LIMIT a keeps the matches from the a-th on; LIMIT a, b those numbered a to a + b - 1
// (matches are numbered from 1). So "limit 0, 2" keeps the first match only, and
// "limit 1, 0" none; a LIMIT is never ignored.
bool withinLimit(const ParsedStatement& st, std::size_t passed) {
  // A negative limitFirst or limitSecond means that part is absent.
  const long long n = static_cast<long long>(passed);
  if (st.limitFirst >= 0 && n < st.limitFirst) return false;
  if (st.limitSecond >= 0) {
    const long long first = st.limitFirst < 0 ? 0 : st.limitFirst;
    // LIMIT 3, 2 keeps matches 3 and 4: match 2 fails the first test, and match 5 exceeds 3 + 2 -
    // 1.
    if (n > first + st.limitSecond - 1) return false;
  }
  return true;
}

bool limitReached(const ParsedStatement& st, std::size_t passed) {
  if (st.limitSecond < 0) return false;
  const long long first = st.limitFirst < 0 ? 0 : st.limitFirst;
  // Only a LIMIT with a second number can end the scan early; it is reached at the last kept
  // match, so LIMIT 3, 2 at 4 and LIMIT 0, 2 at 1.
  return static_cast<long long>(passed) >= first + st.limitSecond - 1;
}

HRESULT checkQualifiers(const ParsedStatement& st, std::string* why) {
  // Checks only that the qualifier names a FROM entry, without regard to case; the first failure
  // sets why and ends the check.
  const auto known = [&](const ColumnRef& c) {
    for (const FromEntry& e : st.from) {
      if (text::equalsNoCase(c.table, e.name)) return true;
    }
    *why = "no column " + c.table + (c.extension.empty() ? "" : "__" + c.extension) + "." +
           c.column + ": " + c.table + " is not a table of the statement";
    return false;
  };
  for (const ColumnRef& c : st.select) {
    if (!known(c)) return DB_E_BADCOLUMNID;
  }
  for (const ColumnRef& c : st.orderBy) {
    if (!known(c)) return DB_E_BADCOLUMNID;
  }
  return S_OK;
}

HRESULT checkResultColumns(const ParsedStatement& st, std::size_t entry,
                           const std::vector<link::FieldDescriptor>& fields, std::string* why) {
  if (const HRESULT hr = checkQualifiers(st, why); failed(hr)) return hr;
  const FromEntry& e = st.from[entry];
  const auto check = [&](const ColumnRef& c) {
    // References to other FROM entries pass here, as do those whose extension differs when both
    // give one.
    if (!text::equalsNoCase(c.table, e.name)) return true;
    if (!c.extension.empty() && !e.extension.empty() &&
        !text::equalsNoCase(c.extension, e.extension)) {
      return true;
    }
    for (const auto& f : fields) {
      if (text::equalsNoCase(f.name, c.column)) return true;
    }
    *why = "no column " + c.column + " in " + tableFileName(e);
    return false;
  };
  for (const ColumnRef& c : st.select) {
    if (!check(c)) return DB_E_BADCOLUMNID;
  }
  for (const ColumnRef& c : st.orderBy) {
    if (!check(c)) return DB_E_BADCOLUMNID;
  }
  return S_OK;
}

HRESULT scanPlainTable(ExecutionContext& context) {
  // A link window that is 0 or no longer exists gives DB_E_CANNOTRESTART before anything else.
  if (context.window == 0 || !winmsg::isWindow(context.window)) {
    context.failure = "the link to the table server is gone";
    return DB_E_CANNOTRESTART;
  }
  ParsedStatement& st = *context.statement;
  const FromEntry& entry = st.from[context.currentEntry];
  // A table file set in the context overrides the name built from the FROM entry.
  const std::string file = context.tableFile.empty() ? tableFileName(entry) : context.tableFile;
  OpenTable table(context.window, file, context.currentIndex);
  if (!table.ok()) {
    context.failure = cannotOpenText(file, context.currentIndex);
    return E_FAIL;
  }
  context.fields.clear();
  if (link::fieldList(context.window, table.handle(), &context.fields) != link::kLinkOk) {
    context.failure = "the fields of " + file + " cannot be read";
    return E_FAIL;
  }
  if (const HRESULT hr = checkResultColumns(st, context.currentEntry, context.fields,
                                            &context.failure);
      failed(hr)) {
    return hr;
  }

  // Result columns: the record number, then the fetch list.
  context.fetch = buildFetchList(st, context.currentEntry, context.fields);
  std::vector<int> fetchFields;
  std::vector<link::FieldDescriptor> wanted;
  context.columnNames = {"RecordID"};
  context.columnTypes = {link::kTypeInt32};
  context.columnWidths = {kRecordNumberCells};
  // A fetch name with no matching field adds no column; the first field matching without regard to
  // case is taken.
  for (const auto& name : context.fetch.names) {
    for (std::size_t i = 0; i < context.fields.size(); ++i) {
      if (!text::equalsNoCase(context.fields[i].name, name)) continue;
      fetchFields.push_back(static_cast<int>(i));
      wanted.push_back(context.fields[i]);
      context.columnNames.push_back(context.fields[i].name);
      context.columnTypes.push_back(link::typeCodeOf(context.fields[i].type, context.fields[i].length));
      context.columnWidths.push_back(cellCapacity(context.fields[i]));
      break;
    }
  }
  // The store gets one column per result column, the widths as capacities, and row 0.
  context.rows.reset(context.columnWidths);

  PreparedConditions prepared;
  if (const HRESULT hr = checkConditions(st, context.fields, &prepared, &context.failure);
      failed(hr)) {
    return hr;
  }

  std::vector<FieldInfo> fieldInfos;
  for (const auto& f : context.fields) fieldInfos.push_back({f.name, f.type, f.length});
  // The plan is told whether an index was opened for this scan.
  const AccessPlan plan =
      planAccess(st, context.currentEntry, fieldInfos, !context.currentIndex.empty());
  context.strategy = plan.strategy;
  RowCollector rows(context, fetchFields, prepared);
  bool ok = true;
  if (plan.byRecordNumbers) {
    ok = readByRecordNumbers(context, table, wanted, rows);
  } else {
    bool done = false;
    // Reads run in plan order until one fails or LIMIT ends the scan.
    for (const auto& read : plan.reads) {
      ok = readByKey(context, table, read, wanted, rows, &done);
      if (!ok || done) break;
    }
  }
  if (!ok) {
    context.failure = "reading the records of " + file + " failed";
    return E_FAIL;
  }

  // The store's last row is no result (the row a further record would have taken).
  const std::size_t results = context.rows.rowCount() - 1;
  context.rows.addRow();
  // An UPDATE stores no rows, so there is nothing to sort.
  if (!st.orderBy.empty() && st.kind != StatementKind::Update) {
    std::vector<SortKey> keys;
    for (const auto& o : st.orderBy) {
      // The search starts at column 1, so RecordID is never a key; an ORDER BY column not among
      // the result columns adds no key, and with no keys sortRows leaves the rows as read.
      for (std::size_t c = 1; c < context.columnNames.size(); ++c) {
        if (text::equalsNoCase(context.columnNames[c], o.column)) {
          keys.push_back({c, context.columnTypes[c]});
          break;
        }
      }
    }
    // Sorts rows 1 to results, leaving the trailing row last.
    sortRows(context.rows, results, keys, st.sortDirection);
  }
  context.rowIndex = buildRowIndex(context.rows.rowCount());
  return S_OK;
}

HRESULT describePlainTable(ExecutionContext& context) {
  if (context.window == 0 || !winmsg::isWindow(context.window)) {
    context.failure = "the link to the table server is gone";
    return DB_E_CANNOTRESTART;
  }
  const FromEntry& entry = context.statement->from[context.currentEntry];
  const std::string file = context.tableFile.empty() ? tableFileName(entry) : context.tableFile;
  OpenTable table(context.window, file, context.currentIndex);
  if (!table.ok()) {
    context.failure = cannotOpenText(file, context.currentIndex);
    return E_FAIL;
  }
  context.fields.clear();
  if (link::fieldList(context.window, table.handle(), &context.fields) != link::kLinkOk) {
    context.failure = "the fields of " + file + " cannot be read";
    return E_FAIL;
  }
  context.columnNames = {"FieldName", "FieldType", "FieldLength"};
  context.columnTypes = {link::kTypeText, link::kTypeText, link::kTypeInt32};
  // Widths count one byte more than a cell keeps, so names keep 20 bytes, types 2 and lengths 5.
  context.columnWidths = {21, 3, 6};
  context.rows.reset(context.columnWidths);
  for (const auto& f : context.fields) {
    const std::size_t row = context.rows.addRow();
    context.rows.setCell(row, 0, f.name);
    context.rows.setCell(row, 1, std::string(1, f.type));
    context.rows.setCell(row, 2, std::to_string(f.length));
  }
  // The trailing row, as in scanPlainTable, makes the index hold one result row per field.
  context.rows.addRow();
  context.rowIndex = buildRowIndex(context.rows.rowCount());
  return S_OK;
}

}  // namespace qor::sql
