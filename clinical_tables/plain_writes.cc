#include "clinical_tables/plain_writes.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <utility>

#include "clinical_tables/index_choice.h"
#include "link/field_codec.h"
#include "link/group_write.h"
#include "link/table_ops.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"

namespace qor::tables {
namespace {

// The raw-table names, their base files, fixed indexes and sections.
// The raw-table names, the base file each writes and its fixed index (the family section
// of each comes from the configuration's own table of raw names).
struct RawTable {
  const char* name;
  const char* file;
  const char* index;
};
constexpr RawTable kRawTables[] = {
    {"mkensareal.dbf", "mkensa.dbf", "MKENSA.ndx"},
    {"dealreal.dbf", "deal.dbf", "DNUM.ndx"},
    {"setmenureal.dbf", "setmenu.dbf", "SNUM.ndx"},
    {"tagdicreal.dbf", "tagdic.dbf", "TNUM.ndx"},
    {"hdealreal.dbf", "hdeal.dbf", "HNUM.ndx"},
};

constexpr const char* kSystemFields[] = {"RecordID", "ADDTIME", "DBHNDL", "UPDTIME"};

char letterOf(const link::FieldDescriptor& field) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(field.type)));
}

// Letters whose values a write carries.
bool isWrittenLetter(char letter) {
  return letter == 'I' || letter == 'C' || letter == 'B' || letter == 'Y' || letter == 'F' ||
         letter == 'N' || letter == 'P';
}

bool isQuoted(std::string_view value) {
  return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

// The table opened with every index file of a list. The server takes at most
// link::kMaxIndexes files per open, so a longer list is opened as several handles of the
// same table, held together while writing: the server keeps every index that any handle
// has open current. Writes go through the first handle. Everything is closed on leaving.
class TableWithIndexes {
 public:
  TableWithIndexes(link::HWND window, const std::string& table,
                   const std::vector<std::string>& files)
      : window_(window) {
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(files.size() - at, link::kMaxIndexes);
      const std::vector<std::string> batch(files.begin() + static_cast<std::ptrdiff_t>(at),
                                           files.begin() + static_cast<std::ptrdiff_t>(at + n));
      link::TableHandle handle;
      std::vector<std::uint16_t> numbers;
      if (link::openTable(window_, table, batch, &handle, &numbers) != link::kLinkOk) {
        ok_ = false;
        return;
      }
      handles_.push_back(handle);
      at += n;
    } while (at < files.size());
  }
  ~TableWithIndexes() {
    for (auto& handle : handles_) link::closeTable(window_, &handle);
  }
  TableWithIndexes(const TableWithIndexes&) = delete;
  TableWithIndexes& operator=(const TableWithIndexes&) = delete;

  bool ok() const { return ok_ && !handles_.empty(); }
  const link::TableHandle& handle() const { return handles_.front(); }

 private:
  link::HWND window_;
  std::vector<link::TableHandle> handles_;
  bool ok_ = true;
};

// The index files a write opens: the fixed index of a raw-table name first, then the
// section's list, each file once.
std::vector<std::string> indexFilesOf(const sql::Configuration& config, const WriteTarget& target) {
  std::vector<std::string> files;
  if (!target.fixedIndex.empty()) files.push_back(target.fixedIndex);
  for (std::string& file : sql::readIndexList(config, target.section)) {
    const bool seen = std::any_of(files.begin(), files.end(), [&](const std::string& f) {
      return text::equalsNoCase(f, file);
    });
    if (!seen) files.push_back(std::move(file));
  }
  return files;
}

// The table's fields, read through an open handle.
bool readFields(link::HWND window, const link::TableHandle& handle,
                std::vector<link::FieldDescriptor>* fields) {
  fields->clear();
  return link::fieldList(window, handle, fields) == link::kLinkOk;
}

// Reads the field list with the table opened without index files (the check before an
// insert). DB_E_NOTABLE when it cannot be opened, E_FAIL when its fields cannot be read.
HRESULT checkFields(link::HWND window, const WriteTarget& target,
                    std::vector<link::FieldDescriptor>* fields, std::string* message) {
  const TableWithIndexes table(window, target.table, {});
  if (!table.ok()) {
    *message = "table " + target.table + " cannot be opened";
    return DB_E_NOTABLE;
  }
  if (!readFields(window, table.handle(), fields)) {
    *message = "the fields of " + target.table + " cannot be read";
    return E_FAIL;
  }
  return S_OK;
}

const link::FieldDescriptor* findField(const std::vector<link::FieldDescriptor>& fields,
                                       std::string_view name) {
  for (const auto& f : fields) {
    if (text::equalsNoCase(f.name, name)) return &f;
  }
  return nullptr;
}

// The assignment list with names: a list whose first entry has no name takes the names of
// the written fields in order. False with a message when there are more values than such
// fields.
bool nameAssignments(const std::vector<link::FieldDescriptor>& fields,
                     std::vector<sql::Assignment>* assignments, std::string* message) {
  if (assignments->empty() || !(*assignments)[0].column.empty()) return true;
  std::size_t next = 0;
  for (const auto& f : fields) {
    if (next == assignments->size()) break;
    if (isWrittenLetter(letterOf(f))) (*assignments)[next++].column = f.name;
  }
  if (next < assignments->size()) {
    *message = "more values than the table has fields";
    return false;
  }
  return true;
}

// The append shared by INSERT and a new rowset row, after the assignment list was checked
// against `fields`.
HRESULT appendRecord(const sql::Configuration& config, link::HWND window,
                     const WriteTarget& target, const std::vector<link::FieldDescriptor>& fields,
                     const std::vector<sql::Assignment>& assignments, ValueForm form,
                     WriteReport* report) {
  // Every value converted before the table is opened for writing.
  std::vector<link::FieldDescriptor> written;
  std::string values;
  for (const auto& f : fields) {
    if (isSystemField(f.name) || !isWrittenLetter(letterOf(f))) continue;
    const auto it = std::find_if(assignments.begin(), assignments.end(),
                                 [&](const sql::Assignment& a) {
                                   return text::equalsNoCase(a.column, f.name);
                                 });
    if (it == assignments.end()) continue;
    std::string stored;
    if (!storedValue(f, it->value, form, &stored, &report->message)) return E_FAIL;
    written.push_back(f);
    values += stored;
  }

  const TableWithIndexes table(window, target.table, indexFilesOf(config, target));
  if (!table.ok()) {
    report->message = "table " + target.table + " cannot be opened with its index files";
    return E_FAIL;
  }
  std::uint32_t recno = 0;
  const std::uint16_t rc = link::writeRecord(window, table.handle(), 0, 0, link::kWriteAppend,
                                             written, values, &recno);
  if (rc != link::kLinkOk) {
    // A full disk is named; other refusals keep their code.
    report->message = rc == link::kDiskFull
                          ? "the table server refused the record: " + link::serverCodeWords(rc)
                          : "the table server refused the record (code " + std::to_string(rc) +
                                ")";
    return E_FAIL;
  }
  report->records = 1;
  report->recno = recno;
  return S_OK;
}

// One record read in full by its number.
bool readRecord(link::HWND window, const link::TableHandle& handle, std::uint32_t recno,
                std::string* image) {
  link::ReadRecordsRequest request;
  request.index = 0;
  request.keyArea.assign(link::kKeyAreaSize, '\0');
  request.keyArea.replace(0, 4, link::littleEndian(recno, 4));
  request.maxRecords = 1;
  link::ReadRecordsReply reply;
  if (link::readRecords(window, handle, request, &reply) != link::kLinkOk) return false;
  for (auto& record : reply.records) {
    if (record.recno == recno) {
      *image = std::move(record.data);
      return true;
    }
  }
  return false;
}

}  // namespace

SplitName splitFileName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

WriteTarget writeTargetOf(std::string_view routingName) {
  WriteTarget target;
  for (const RawTable& raw : kRawTables) {
    if (text::equalsNoCase(routingName, raw.name)) {
      target.table = raw.file;
      target.fixedIndex = raw.index;
      target.section = sql::indexSectionName(splitFileName(raw.name).base);
      target.rawTable = true;
      return target;
    }
  }
  target.table = std::string(routingName);
  target.section = sql::indexSectionName(splitFileName(routingName).base);
  return target;
}

bool isSystemField(std::string_view name) {
  return std::any_of(std::begin(kSystemFields), std::end(kSystemFields),
                     [&](const char* f) { return text::equalsNoCase(name, f); });
}

bool storedValue(const link::FieldDescriptor& field, std::string_view value, ValueForm form,
                 std::string* stored, std::string* message) {
  stored->clear();
  const char letter = letterOf(field);
  if (!isWrittenLetter(letter)) return true;
  const bool numeric = letter == 'I' || letter == 'F' || letter == 'N';
  if (form == ValueForm::kStatement) {
    if (isQuoted(value)) {
      value = value.substr(1, value.size() - 2);
    } else if (!numeric) {
      *message = "the value for " + field.name + " must be written in double quotes";
      return false;
    }
  }
  if (letter == 'B') {
    // Digits that are not hexadecimal, or an odd count of them, would be written as other
    // bytes than the ones meant.
    bool hex = value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X') &&
               value.size() % 2 == 0;
    for (std::size_t i = 2; hex && i < value.size(); ++i) {
      hex = std::isxdigit(static_cast<unsigned char>(value[i])) != 0;
    }
    if (!hex) {
      *message = "\"" + std::string(value) + "\" for the binary field " + field.name +
                 " is not 0x and pairs of hexadecimal digits";
      return false;
    }
  }
  std::optional<std::string> bytes;
  switch (letter) {
    case 'Y':
      bytes = link::encodeCompressed(value, field.length);
      break;
    case 'P':
      bytes = link::encodePacked(value, field.length);
      break;
    case 'N':
      bytes = link::textToStored(letter, value, field.length, field.decimals());
      break;
    default:
      bytes = link::textToStored(letter, value, field.length);
      break;
  }
  if (!bytes) {
    const std::string shown(value);
    if (numeric) {
      *message = "\"" + shown + "\" is not a number that fits " + field.name;
    } else if (letter == 'C') {
      *message = "\"" + shown + "\" is longer than " + field.name + " (" +
                 std::to_string(field.length) + " bytes)";
    } else {
      *message = "\"" + shown + "\" is not a valid value for " + field.name;
    }
    return false;
  }
  *stored = std::move(*bytes);
  return true;
}

HRESULT insertPlain(const sql::Configuration& config, link::HWND window,
                    std::string_view routingName, const std::vector<sql::Assignment>& assignments,
                    ValueForm form, WriteReport* report) {
  WriteReport local;
  if (report == nullptr) report = &local;
  *report = WriteReport{};
  if (window == 0 || !winmsg::isWindow(window)) return DB_E_CANNOTRESTART;
  const WriteTarget target = writeTargetOf(routingName);
  std::vector<link::FieldDescriptor> fields;
  if (const HRESULT hr = checkFields(window, target, &fields, &report->message); failed(hr)) {
    return hr;
  }
  std::vector<sql::Assignment> named = assignments;
  if (!nameAssignments(fields, &named, &report->message)) return E_FAIL;
  for (const auto& a : named) {
    if (findField(fields, a.column) == nullptr) {
      report->message = "table " + target.table + " has no field " + a.column;
      return E_FAIL;
    }
  }
  return appendRecord(config, window, target, fields, named, form, report);
}

HRESULT insertPlainRow(const sql::Configuration& config, link::HWND window,
                       std::string_view routingName,
                       const std::vector<sql::Assignment>& assignments, WriteReport* report) {
  WriteReport local;
  if (report == nullptr) report = &local;
  *report = WriteReport{};
  if (window == 0 || !winmsg::isWindow(window)) return DB_E_CANNOTRESTART;
  const WriteTarget target = writeTargetOf(routingName);
  std::vector<link::FieldDescriptor> fields;
  if (const HRESULT hr = checkFields(window, target, &fields, &report->message); failed(hr)) {
    // A new row on a table that cannot be opened fails the insert.
    return E_FAIL;
  }
  std::vector<sql::Assignment> named = assignments;
  if (!nameAssignments(fields, &named, &report->message)) return E_FAIL;
  for (const auto& a : named) {
    if (text::equalsNoCase(a.column, "RecordID")) continue;
    if (findField(fields, a.column) == nullptr) {
      report->message = "table " + target.table + " has no field " + a.column;
      return E_FAIL;
    }
  }
  return appendRecord(config, window, target, fields, named, ValueForm::kRowset, report);
}

HRESULT changePlainRecords(const sql::Configuration& config, link::HWND window,
                           std::string_view routingName, const std::vector<std::uint32_t>& recnos,
                           const std::vector<sql::Assignment>& assignments, ValueForm form,
                           WriteReport* report) {
  WriteReport local;
  if (report == nullptr) report = &local;
  *report = WriteReport{};
  if (window == 0 || !winmsg::isWindow(window)) return DB_E_CANNOTRESTART;
  const WriteTarget target = writeTargetOf(routingName);
  const std::vector<std::string> files = indexFilesOf(config, target);

  // The assignments that write a field ("RecordID" names the record, not a field).
  std::vector<const sql::Assignment*> assigned;
  for (const auto& a : assignments) {
    if (!text::equalsNoCase(a.column, "RecordID")) assigned.push_back(&a);
  }
  if (assigned.empty() || recnos.empty()) return S_OK;

  // Does any assigned column feed an index key?
  bool keyChange = false;
  if (!files.empty()) {
    std::vector<ConfiguredIndex> indexes;
    if (failed(readIndexKeys(window, target.table, files, &indexes))) {
      report->message = "the index keys of " + target.table + " cannot be read";
      return E_FAIL;
    }
    for (const auto& index : indexes) {
      for (const auto& key : index.keyFields) {
        for (const auto* a : assigned) keyChange = keyChange || text::equalsNoCase(key, a->column);
      }
    }
  }

  const TableWithIndexes table(window, target.table, files);
  if (!table.ok()) {
    report->message = "table " + target.table + " cannot be opened with its index files";
    return E_FAIL;
  }
  std::vector<link::FieldDescriptor> fields;
  if (!readFields(window, table.handle(), &fields)) {
    report->message = "the fields of " + target.table + " cannot be read";
    return E_FAIL;
  }

  // The assigned fields and their stored values, in assignment order; a later assignment to
  // the same field replaces an earlier one.
  std::vector<link::FieldDescriptor> written;
  std::vector<std::string> storedValues;
  for (const auto* a : assigned) {
    const link::FieldDescriptor* f = findField(fields, a->column);
    if (f == nullptr) {
      report->message = "table " + target.table + " has no field " + a->column;
      return E_FAIL;
    }
    if (keyChange && isSystemField(f->name)) {
      report->message = f->name + " cannot be set while a key field changes";
      return DB_E_SCHEMAVIOLATION;
    }
    std::string stored;
    if (!storedValue(*f, a->value, form, &stored, &report->message)) return E_FAIL;
    if (!isWrittenLetter(letterOf(*f))) continue;
    const auto same = std::find_if(written.begin(), written.end(), [&](const auto& w) {
      return text::equalsNoCase(w.name, f->name);
    });
    if (same != written.end()) {
      storedValues[static_cast<std::size_t>(same - written.begin())] = std::move(stored);
    } else {
      written.push_back(*f);
      storedValues.push_back(std::move(stored));
    }
  }
  if (written.empty()) return S_OK;

  for (const std::uint32_t recno : recnos) {
    std::vector<link::FieldDescriptor> sendFields;
    std::string values;
    if (!keyChange) {
      // Partial update: the assigned fields only.
      sendFields = written;
      for (const auto& v : storedValues) values += v;
    } else {
      // Full rewrite: the record as it is, with the assignments applied, written whole so
      // that every index key is built afresh.
      std::string image;
      if (!readRecord(window, table.handle(), recno, &image)) {
        report->message = "record " + std::to_string(recno) + " cannot be read";
        return E_FAIL;
      }
      std::size_t at = 0;
      for (const auto& f : fields) {
        std::string value = image.substr(std::min(at, image.size()), f.length);
        at += f.length;
        for (std::size_t i = 0; i < written.size(); ++i) {
          if (text::equalsNoCase(written[i].name, f.name)) value = storedValues[i];
        }
        if (value.size() != f.length) {
          report->message = "record " + std::to_string(recno) + " is shorter than its fields";
          return E_FAIL;
        }
        sendFields.push_back(f);
        values += value;
      }
    }
    std::uint32_t writtenRecno = 0;
    const std::uint16_t rc = link::writeRecord(window, table.handle(), 0, recno,
                                               link::kWriteFields, sendFields, values,
                                               &writtenRecno);
    if (rc != link::kLinkOk) {
      report->message = "the table server refused record " + std::to_string(recno) +
                        " (code " + std::to_string(rc) + ")";
      return E_FAIL;
    }
    ++report->records;
  }
  return S_OK;
}

}  // namespace qor::tables
