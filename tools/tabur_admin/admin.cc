/*
 * Carries out tabur-admin's import, dump, check and stop commands against a table server reached
 * through the link layer. parseOptions turns argv into Options and run dispatches on the command.
 * Each table command builds a Session, which validates directories, starts tabur32 when no server
 * window exists, and keeps the link open until it is destroyed. Commands then open a table with
 * openWithFields to get its handle and field layout, read records by number or through an index in
 * batches, and cut each fixed-width record image apart at the offsets given by offsetsOf. Import
 * converts every CSV row before writing anything and builds the table under temporary names,
 * moving it into place only once it is complete.
 */
#include "tools/tabur_admin/admin.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include "link/bulk_import.h"
#include "link/conversation.h"
#include "link/field_codec.h"
#include "link/served_directory.h"
#include "link/server_settings.h"
#include "link/table_ops.h"
#include "link/verify_table.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"
#include "record_object/visit_codec.h"
#include "tools/tabur_admin/csv.h"
#include "tools/tabur_admin/visit_check.h"

namespace qor::admin {
namespace {

using link::FieldDescriptor;
using link::kLinkOk;
using link::TableHandle;

// Appended to every parse error, so a wrong command line always shows the full usage.
constexpr const char* kUsage =
    "usage: tabur-admin [--data DIR] import TABLE FILE.csv --fields \"NAME:C:20,ID:I:4,...\"\n"
    "                   [--index FILE.NDX:FIELD[+FIELD...]]...\n"
    "       tabur-admin [--data DIR] dump TABLE [--index FILE.NDX [--from KEY --to KEY]]\n"
    "       tabur-admin [--data DIR] check TABLE [--index FILE.NDX]...\n"
    "       tabur-admin stop\n"
    "A TABLE without an extension is TABLE.DBF, an index without one FILE.NDX. DIR holds the\n"
    "tables; a server started for it records it as the directory later servers serve.\n";

// The number of records asked for per indexed read; a reply shorter than this ends readByIndex.
constexpr std::uint16_t kBatch = 30;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// getline drops a trailing empty field, so it is added back: "a," gives {"a", ""} and "a,,b" gives
// {"a", "", "b"}, while "" gives no parts at all.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!s.empty() && s.back() == sep) parts.emplace_back();
  return parts;
}

// Accepts 1 to 10 characters, a letter first, then letters, digits or '_'.
bool validFieldName(const std::string& name) {
  if (name.empty() || name.size() > 10 || !std::isalpha(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// What lengths each type letter allows.
bool validLength(char type, unsigned length, unsigned decimals, std::string* why) {
  // why must arrive empty: the first problem found is stored there and the result is whether it
  // stayed empty. For N, decimals need room for the point and one digit: N:5.3 passes (3+2=5)
  // while N:4.3 fails.
  switch (type) {
    case 'I':
    case 'V':
      if (length < 1 || length > 4) *why = std::string("an ") + type + " field is 1 to 4 bytes";
      break;
    case 'H':
      if (length != 1) *why = "an H field is 1 byte";
      break;
    case 'F':
      if (length != 4 && length != 8) *why = "an F field is 4 or 8 bytes";
      break;
    case 'N':
      if (length < 1 || length > 20) *why = "an N field is 1 to 20 characters";
      else if (decimals > 0 && decimals + 2 > length) *why = "too many decimals for the width";
      break;
    case 'C':
    case 'Y':
    case 'P':
    case 'B':
    case 'X':
    case 'M':
      if (length < 1 || length > 254) *why = "a field is 1 to 254 bytes";
      break;
    default:
      *why = std::string("unknown field type ") + type;
  }
  // Decimals on a non-N field are reported only when the length itself was acceptable, so the
  // length message wins.
  if (type != 'N' && decimals != 0 && why->empty()) *why = "only N fields have decimals";
  return why->empty();
}

// ---- talking to the server ----------------------------------------------------------

// Connects for the life of one command, starting the server when none answers. A server
// that runs must serve the directory asked for with --data; one started for --data records
// it in the server settings, so that servers started later (by the provider) serve it too.
// When the server cannot serve the tables asked for, nothing is started and `error()` says
// what is wrong and what to do.
class Session {
 public:
  // Checks run in order: the runtime directory, then the --data directory, then whether a server
  // window exists. A running server whose served directory cannot be told is accepted as it is.
  explicit Session(const std::string& dataDir) {
    if (const std::string problem = link::runtimeDirProblem(); !problem.empty()) {
      error_ = problem;
      return;
    }
    if (!dataDir.empty()) {
      if (const std::string problem = link::dataDirProblem(dataDir); !problem.empty()) {
        error_ = "the data directory " + dataDir + " (from --data) " + problem + "; " +
                 link::badDataDirAdvice({dataDir, "--data"});
        return;
      }
    }
    if (winmsg::findWindow("", link::serverWindowTitle()) != 0) {
      const std::string served = link::askServedDataDir();
      if (!dataDir.empty() && !served.empty() && !link::sameDirectory(dataDir, served)) {
        error_ = "the table server that runs serves " + served + ", not " + dataDir +
                 "; stop it first with `tabur-admin stop`";
        return;
      }
    } else if (!startServer(dataDir)) {
      return;
    }
    // The link is opened after a server start as well; ok_ is true only when openLink succeeded.
    ok_ = link::openLink(link::kProviderClassName);
    if (!ok_) error_ = "cannot reach the table server";
  }
  // The destructor closes the link whatever the constructor reached.
  ~Session() { link::closeLink(); }
  bool ok() const { return ok_; }
  // Why the session cannot be used, and something to tell that did not stop the command.
  const std::string& error() const { return error_; }
  const std::string& warnings() const { return warnings_; }
  winmsg::HWND window() const { return link::providerWindow(); }

 private:
  // With no --data, chooseDataDir supplies the directory and names its source for messages. Only
  // an explicit --data is exported and recorded, and failing to record it is a warning rather than
  // an error.
  bool startServer(const std::string& dataDir) {
    const link::DataDirChoice choice = link::chooseDataDir(dataDir);
    if (choice.dir.empty()) {
      error_ = "no table server runs and no data directory is named: " + link::noDataDirAdvice();
      return false;
    }
    if (const std::string problem = link::dataDirProblem(choice.dir); !problem.empty()) {
      error_ = "the data directory " + choice.dir + " (from " + choice.source + ") " + problem +
               "; " + link::badDataDirAdvice(choice);
      return false;
    }
    if (!dataDir.empty()) {
      std::error_code ec;
      const std::string absolute = std::filesystem::absolute(dataDir, ec).string();
      ::setenv("QOR_DATA_DIR", absolute.c_str(), 1);
      if (!link::setConfiguredDataDir(absolute)) {
        warnings_ = "cannot record the data directory in " + link::serverSettingsPath();
      }
    }
    if (shell::startProgram("tabur32.exe", shell::SW_SHOWMINNOACTIVE) < 0) {
      error_ = "cannot start tabur32: it is neither beside tabur-admin nor on PATH";
      return false;
    }
    return true;
  }

  bool ok_ = false;
  std::string error_;
  std::string warnings_;
};

// Codes not listed are shown in hex, for example 0x2a as "error 0x2a".
std::string describe(std::uint16_t rc) {
  switch (rc) {
    case link::kLinkNoReply: return "the table server did not answer";
    case link::kLinkNoMemory: return "out of memory";
    case 0x10: return "the server refused a malformed request";
    case 0x11: return "the table server does not know this request (an older tabur32?)";
    case 0x12: return "unknown table handle or index";
    case 0x13: return "the name is not allowed";
    case 0x14: return "no such table";
    case 0x15: return "no such index";
    case 0x18: return "a field the table does not have";
    case 0x19: return "a table of that name exists";
    case 0x1A: return "the file system refused";
    case 0x1B: return "the file is no dBASE table or index";
    case 0x1C: return "too many indexes or open tables";
    case 0x1D: return "an index key field the table lacks";
    case 0x1E: return "the import's temporary table is in use";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "error 0x%02x", rc);
      return text;
    }
  }
}

// An open table: handle, fields and the index numbers of its indexes.
struct OpenTable {
  TableHandle handle;
  std::vector<FieldDescriptor> fields;
  std::vector<std::uint16_t> indexNumbers;
};

// When the field list cannot be read, the table is closed again, so a failure never leaves the
// caller an open handle. On success the caller must close t->handle.
std::uint16_t openWithFields(winmsg::HWND w, const std::string& table,
                             const std::vector<std::string>& indexes, OpenTable* t) {
  std::uint16_t rc = link::openTable(w, table, indexes, &t->handle, &t->indexNumbers);
  if (rc != kLinkOk) return rc;
  rc = link::fieldList(w, t->handle, &t->fields);
  if (rc != kLinkOk) link::closeTable(w, &t->handle);
  return rc;
}

// Where the server looks for tables, for messages ("" when it cannot be told).
std::string inDataDir() {
  const std::string served = link::askServedDataDir();
  return served.empty() ? std::string() : " in " + served;
}

// Says why the session could not be had; false then.
bool sessionUsable(const Session& session, std::ostream& err) {
  if (!session.warnings().empty()) err << "tabur-admin: " << session.warnings() << "\n";
  if (session.ok()) return true;
  err << "tabur-admin: " << session.error() << "\n";
  return false;
}

// Opens the table for a command that reads it, saying what went wrong when it cannot.
bool connectAndOpen(const Session& session, const std::string& table,
                    const std::vector<std::string>& indexes, OpenTable* t, std::ostream& err) {
  if (!sessionUsable(session, err)) return false;
  const std::uint16_t rc = openWithFields(session.window(), table, indexes, t);
  if (rc != kLinkOk) {
    err << "tabur-admin: cannot open " << table;
    if (!indexes.empty()) {
      err << " with index";
      for (const auto& index : indexes) err << " " << index;
    }
    err << inDataDir() << ": " << describe(rc) << "\n";
    return false;
  }
  return true;
}

// Reads every live record by record number, calling `each(recno, image)`.
template <typename Each>
std::uint16_t readAllByNumber(winmsg::HWND w, const OpenTable& t, Each each) {
  std::uint32_t count = 0;
  std::uint16_t rc = link::countRecords(w, t.handle, &count);
  if (rc != kLinkOk) return rc;
  for (std::uint32_t first = 1; first <= count; first += link::kMaxRecordNumbersPerRead) {
    link::ReadRecordsRequest r;
    r.keyArea.assign(link::kKeyAreaSize, '\0');
    // Slots past count stay zero, since maxRecords always asks for a full group.
    for (std::uint32_t i = 0; i < link::kMaxRecordNumbersPerRead && first + i <= count; ++i) {
      const std::string n = link::littleEndian(first + i, 4);
      r.keyArea.replace(4 * i, 4, n);
    }
    r.maxRecords = static_cast<std::uint16_t>(link::kMaxRecordNumbersPerRead);
    r.fields = t.fields;
    link::ReadRecordsReply reply;
    rc = link::readRecords(w, t.handle, r, &reply);
    if (rc != kLinkOk) return rc;
    for (const auto& rec : reply.records) each(rec.recno, rec.data);
  }
  return kLinkOk;
}

// Reads through index `number` from `key` (empty: the start), calling `each(recno, image)`
// until it returns false or the index ends.
template <typename Each>
std::uint16_t readByIndex(winmsg::HWND w, const OpenTable& t, std::uint16_t number,
                          const std::string& key, Each each) {
  // The start key is padded with NULs to the key area size; an empty key therefore starts at the
  // beginning of the index.
  link::ReadRecordsRequest r;
  r.index = number;
  r.keyArea = key;
  r.keyArea.resize(link::kKeyAreaSize, '\0');
  r.maxRecords = kBatch;
  r.fields = t.fields;
  for (;;) {
    link::ReadRecordsReply reply;
    const std::uint16_t rc = link::readRecords(w, t.handle, r, &reply);
    if (rc != kLinkOk) return rc;
    for (const auto& rec : reply.records) {
      if (!each(rec.recno, rec.data)) return kLinkOk;
    }
    // A short reply means the index is exhausted. Otherwise the next request resumes after the
    // last record number returned, which needs at least one record; that holds because maxRecords
    // is kBatch.
    if (reply.records.size() < r.maxRecords) return kLinkOk;
    r.continuation = reply.records.back().recno;
  }
}

// The byte offset of each field inside a record image.
std::vector<std::size_t> offsetsOf(const std::vector<FieldDescriptor>& fields) {
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  for (const auto& f : fields) {
    offsets.push_back(at);
    at += f.length;
  }
  return offsets;
}

// Matches case-insensitively and gives the first match, or -1 when no field has the name.
int findField(const std::vector<FieldDescriptor>& fields, const std::string& name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (text::equalsNoCase(fields[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

// The text of a field value as people read it (UTF-8; text fields without their padding).
std::string displayText(const FieldDescriptor& f, std::string_view stored) {
  std::string value = link::storedToText(f.type, stored);
  const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(f.type)));
  if (t == 'C' || t == 'Y' || t == 'P') {
    while (!value.empty() && value.back() == ' ') value.pop_back();
  }
  return text::sjisToUtf8(value);
}

// Key fields of an index, from its key expression.
std::uint16_t indexFields(winmsg::HWND w, const OpenTable& t, std::uint16_t number,
                          std::vector<int>* keyFields, std::string* error) {
  std::uint16_t keyLength = 0;
  std::string expression;
  const std::uint16_t rc = link::indexKey(w, t.handle, number, &keyLength, &expression);
  if (rc != kLinkOk) return rc;
  std::istringstream in(expression);
  std::string name;
  while (in >> name) {
    const int n = findField(t.fields, name);
    if (n < 0) {
      *error = "index key names an unknown field " + name;
      return 0x1D;
    }
    keyFields->push_back(n);
  }
  return kLinkOk;
}

// Builds the index-key encoding of each key field in key order and concatenates them, so it
// compares like the keys stored in the index.
std::string keyOfImage(const OpenTable& t, const std::vector<std::size_t>& offsets,
                       const std::vector<int>& keyFields, std::string_view image) {
  std::string key;
  for (int n : keyFields) {
    const auto& f = t.fields[static_cast<std::size_t>(n)];
    key += link::indexKeyOfStored(f.type, image.substr(offsets[static_cast<std::size_t>(n)],
                                                       f.length));
  }
  return key;
}

// ---- import ------------------------------------------------------------------------

int importTable(const Options& o, std::ostream& err) {
  std::vector<FieldDescriptor> fields;
  std::string error;
  if (!parseFieldList(o.fields, &fields, &error)) {
    err << "tabur-admin: " << error << "\n";
    return 2;
  }
  std::vector<IndexDefinition> indexes;
  for (const auto& definition : o.indexes) {
    IndexDefinition index;
    if (!parseIndexDefinition(definition, &index, &error)) {
      err << "tabur-admin: " << error << "\n";
      return 2;
    }
    for (const auto& name : index.fields) {
      if (findField(fields, name) < 0) {
        err << "tabur-admin: index " << index.file << " names " << name
            << ", which is not among the fields\n";
        return 2;
      }
    }
    indexes.push_back(index);
  }

  std::ifstream in(o.csvFile, std::ios::binary);
  if (!in) {
    err << "tabur-admin: cannot read " << o.csvFile << "\n";
    return 2;
  }
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A UTF-8 byte order mark is dropped before the encoding is decided.
  if (raw.rfind("\xEF\xBB\xBF", 0) == 0) raw.erase(0, 3);
  // UTF-8 when the whole file is valid UTF-8, else Shift-JIS as it is.
  std::string sjisText;
  // Tried as UTF-8 first, converting to Shift-JIS; only when that fails is the raw text accepted
  // as Shift-JIS, and only when it is valid Shift-JIS.
  if (auto converted = text::utf8ToSjisChecked(raw)) {
    sjisText = std::move(*converted);
  } else if (text::sjisToUtf8Checked(raw)) {
    sjisText = raw;
  } else {
    err << "tabur-admin: " << o.csvFile << " is neither UTF-8 nor Shift-JIS text\n";
    return 2;
  }
  std::vector<CsvRow> rows;
  if (!parseCsv(sjisText, &rows, &error)) {
    err << "tabur-admin: " << o.csvFile << ": " << error << "\n";
    return 2;
  }
  if (rows.empty()) {
    err << "tabur-admin: " << o.csvFile << " has no header line\n";
    return 2;
  }

  // Columns of the file onto fields of the table.
  std::vector<int> columnField;
  // Each field may take at most one column; fields with no column keep their blank value.
  std::set<int> seen;
  for (const auto& name : rows[0]) {
    const int n = findField(fields, name);
    if (n < 0) {
      err << "tabur-admin: column " << text::sjisToUtf8(name) << " is not among the fields\n";
      return 2;
    }
    if (!seen.insert(n).second) {
      err << "tabur-admin: column " << text::sjisToUtf8(name) << " appears twice\n";
      return 2;
    }
    columnField.push_back(n);
  }

  // Every value is converted before anything is written, so that bad input leaves nothing.
  const auto offsets = offsetsOf(fields);
  std::size_t recordLength = 0;
  for (const auto& f : fields) recordLength += f.length;
  std::vector<std::string> images;
  for (std::size_t line = 1; line < rows.size(); ++line) {
    const CsvRow& row = rows[line];
    if (row.size() == 1 && row[0].empty()) continue;  // an empty line
    if (row.size() != columnField.size()) {
      err << "tabur-admin: line " << line + 1 << " has " << row.size() << " values, the header "
          << columnField.size() << "\n";
      return 2;
    }
    // Each field starts at its type's blank value; a field whose blank cannot be stored keeps zero
    // bytes.
    std::string image(recordLength, '\0');
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto blank = link::textToStored(fields[i].type, "", fields[i].length, fields[i].decimals());
      if (blank) image.replace(offsets[i], fields[i].length, *blank);
    }
    for (std::size_t c = 0; c < row.size(); ++c) {
      const auto& f = fields[static_cast<std::size_t>(columnField[c])];
      auto stored = link::textToStored(f.type, row[c], f.length, f.decimals());
      if (!stored) {
        err << "tabur-admin: line " << line + 1 << ": value \"" << text::sjisToUtf8(row[c])
            << "\" does not fit field " << f.name << " (" << f.type << ":" << f.length << ")\n";
        return 2;
      }
      image.replace(offsets[static_cast<std::size_t>(columnField[c])], f.length, *stored);
    }
    images.push_back(std::move(image));
  }

  Session session(o.dataDir);
  if (!sessionUsable(session, err)) return 1;
  const auto w = session.window();
  // The import is written under temporary names and moved into place once it is complete
  // with its indexes: a failure, or a killed server or tool, never leaves a half-imported
  // table, and what an earlier attempt left under the temporary names is discarded first.
  link::ImportFiles files;
  files.table = o.table;
  files.temporaryTable = link::temporaryImportName(o.table);
  for (const auto& index : indexes) {
    files.indexes.emplace_back(link::temporaryImportName(index.file), index.file);
  }
  {
    // An existing table is refused before anything is touched, so import never overwrites one.
    TableHandle existing;
    if (link::openTable(w, o.table, {}, &existing, nullptr) == kLinkOk) {
      link::closeTable(w, &existing);
      err << "tabur-admin: cannot create " << o.table << inDataDir() << ": "
          << describe(0x19) << "\n";
      return 1;
    }
  }
  // The temporary table stays open for a moment after a killed tool (until the server sees
  // the tool gone); while another import runs, it stays open until that one ends.
  std::uint16_t rc = link::discardImport(w, files);
  // Retries for up to 60 × 100 ms, about 6 seconds, while the temporary table is reported in use.
  for (int wait = 0; rc == 0x1E && wait < 60; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rc = link::discardImport(w, files);
  }
  if (rc == 0x1E) {
    err << "tabur-admin: cannot import " << o.table << ": its temporary table "
        << files.temporaryTable << " is open (another import of it is running)\n";
    return 1;
  }
  if (rc != kLinkOk) {
    err << "tabur-admin: cannot create " << o.table << inDataDir() << ": " << describe(rc) << "\n";
    return 1;
  }
  // Every failure from here on first discards the temporary files.
  const auto fail = [&](const std::string& what) {
    link::discardImport(w, files);
    err << "tabur-admin: " << what << "; nothing was imported\n";
    return 1;
  };
  rc = link::createTable(w, files.temporaryTable, fields);
  if (rc != kLinkOk) return fail("cannot create " + o.table + inDataDir() + ": " + describe(rc));
  OpenTable t;
  rc = openWithFields(w, files.temporaryTable, {}, &t);
  if (rc != kLinkOk) return fail("cannot open " + files.temporaryTable + ": " + describe(rc));
  // Records go in requests of up to kBulkAppendBytes.
  const std::size_t perRequest = std::max<std::size_t>(1, link::kBulkAppendBytes / recordLength);
  std::string batch;
  for (std::size_t first = 0; first < images.size() && rc == kLinkOk; first += perRequest) {
    const std::size_t count = std::min(perRequest, images.size() - first);
    batch.clear();
    for (std::size_t i = first; i < first + count; ++i) batch += images[i];
    rc = link::bulkAppend(w, t.handle, static_cast<std::uint32_t>(count), batch, nullptr);
  }
  // The table is closed even after a failed append; a close error is reported only when the
  // appends succeeded.
  const std::uint16_t closed = link::closeTable(w, &t.handle);
  if (rc == kLinkOk) rc = closed;
  if (rc != kLinkOk) return fail("writing " + o.table + " failed: " + describe(rc));
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    std::vector<FieldDescriptor> keys;
    // findField cannot give -1 here, because every index field was checked against the fields
    // before the CSV was read.
    for (const auto& name : indexes[i].fields) keys.push_back(fields[static_cast<std::size_t>(findField(fields, name))]);
    rc = link::createIndex(w, files.temporaryTable, files.indexes[i].first, keys);
    if (rc != kLinkOk) {
      return fail("cannot create index " + indexes[i].file + ": " + describe(rc));
    }
  }
  // Only this step puts the table and its indexes under their real names.
  rc = link::placeImport(w, files);
  if (rc != kLinkOk) {
    return fail("cannot move the imported " + o.table + " into place: " + describe(rc));
  }
  err << "tabur-admin: " << images.size() << " records imported into " << o.table << "\n";
  return 0;
}

// ---- dump --------------------------------------------------------------------------

// The search key of a --from or --to value: the values of the leading key fields,
// separated by commas, each encoded by its field's type.
bool searchKeyOf(const OpenTable& t, const std::vector<int>& keyFields, const std::string& value,
                 std::string* key, std::string* error) {
  const auto parts = split(text::utf8ToSjis(value), ',');
  if (parts.size() > keyFields.size()) {
    *error = "the key \"" + value + "\" has more parts than the index has fields";
    return false;
  }
  key->clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& f = t.fields[static_cast<std::size_t>(keyFields[i])];
    auto part = link::searchKey(f.type, parts[i], f.length);
    if (!part) {
      *error = "the key \"" + value + "\" does not suit field " + f.name;
      return false;
    }
    *key += *part;
  }
  return true;
}

int dumpTable(const Options& o, std::ostream& out, std::ostream& err) {
  Session session(o.dataDir);
  OpenTable t;
  std::vector<std::string> indexes;
  // dump uses at most the first --index, which parseOptions already limits to one.
  if (!o.indexes.empty()) indexes.push_back(o.indexes[0]);
  if (!connectAndOpen(session, o.table, indexes, &t, err)) return 1;
  const auto w = session.window();
  std::uint16_t rc = kLinkOk;

  CsvRow header;
  for (const auto& f : t.fields) header.push_back(f.name);
  out << formatCsvRow(header) << "\n";
  const auto offsets = offsetsOf(t.fields);
  auto print = [&](std::uint32_t, const std::string& image) {
    CsvRow row;
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      row.push_back(displayText(t.fields[i], std::string_view(image).substr(offsets[i],
                                                                             t.fields[i].length)));
    }
    out << formatCsvRow(row) << "\n";
    return true;
  };

  int status = 0;
  if (indexes.empty()) {
    rc = readAllByNumber(w, t, print);
  } else {
    std::vector<int> keyFields;
    std::string error;
    std::string from;
    std::string to;
    // indexNumbers[0] is the number the server gave the single index opened with the table.
    rc = indexFields(w, t, t.indexNumbers[0], &keyFields, &error);
    if (rc == kLinkOk && o.hasRange &&
        (!searchKeyOf(t, keyFields, o.from, &from, &error) ||
         !searchKeyOf(t, keyFields, o.to, &to, &error))) {
      err << "tabur-admin: " << error << "\n";
      status = 2;
    } else if (rc == kLinkOk) {
      rc = readByIndex(w, t, t.indexNumbers[0], from, [&](std::uint32_t recno,
                                                          const std::string& image) {
        // Stops at the first record whose key, cut to the length of `to`, sorts above `to`, so
        // keys that begin with `to` are still printed.
        if (o.hasRange && keyOfImage(t, offsets, keyFields, image).substr(0, to.size()) > to) {
          return false;
        }
        return print(recno, image);
      });
    }
    // The extra line appears only when indexFields put its own message in error.
    if (rc != kLinkOk && !error.empty()) err << "tabur-admin: " << error << "\n";
  }
  link::closeTable(w, &t.handle);
  if (rc != kLinkOk) {
    err << "tabur-admin: reading " << o.table << " failed: " << describe(rc) << "\n";
    return 1;
  }
  return status;
}

// ---- check -------------------------------------------------------------------------

// The tags of the TagMaster that a clinical table other than DEAL holds are looked for in the
// TagMaster's pool, which DEAL.DBF holds for every table: its records are read through
// DNUM.NDX. A DEAL.DBF that cannot be opened is a finding too.
std::uint16_t checkTagMasterUses(winmsg::HWND w, VisitCheck::Result* result) {
  OpenTable deal;
  const record::TableKind kind = record::tableKind(1);
  std::uint16_t rc = openWithFields(w, kind.table, {kind.defaultIndex}, &deal);
  if (rc != kLinkOk) {
    result->findings.push_back(std::string("the TagMaster's tags cannot be looked for: ") +
                               kind.table + " with " + kind.defaultIndex + " cannot be opened (" +
                               describe(rc) + ")");
    return kLinkOk;
  }
  const record::RecordLayout layout = record::layoutOf(1, deal.fields);
  const record::VisitKey master = record::tagMasterKey(layout.dvisitLength);
  VisitCheck check(1, deal.fields);
  rc = readByIndex(w, deal, deal.indexNumbers[0], record::indexKey(master, layout),
                   [&](std::uint32_t recno, const std::string& image) {
                     record::CDealRecord r;
                     if (!record::decodeRecordImage(layout, image, recno, &r) ||
                         record::VisitKey{r.patient, r.visit} != master) {
                       return false;
                     }
                     check.add(recno, image);
                     return true;
                   });
  link::closeTable(w, &deal.handle);
  if (rc != kLinkOk) return rc;
  for (auto& f : admin::checkTagMasterUses(result->tagMasterUses, check.poolOf(master))) {
    result->findings.push_back(std::move(f));
  }
  return kLinkOk;
}


// The server verifies the table and the named indexes from its files: the header against the
// file, each index's tree, and every entry against its record's key as the record holds it
// today, so an entry filed under a key its record no longer has is found. A clinical table's
// visits are verified here as well, from its live records (visit_check.h): a visit that a
// crash or a full disk left half written is named with its key and record numbers.
int checkTable(const Options& o, std::ostream& err) {
  Session session(o.dataDir);
  OpenTable t;
  if (!connectAndOpen(session, o.table, o.indexes, &t, err)) return 1;
  const auto w = session.window();
  link::VerifyTableReply findings;
  std::uint16_t rc = link::verifyTable(w, t.handle, &findings);
  std::optional<VisitCheck::Result> visits;
  if (rc == kLinkOk) {
    if (const auto kind = clinicalKind(o.table, t.fields)) {
      VisitCheck check(*kind, t.fields);
      rc = readAllByNumber(w, t, [&](std::uint32_t recno, const std::string& image) {
        check.add(recno, image);
      });
      if (rc == kLinkOk) visits = check.run();
      // The DEAL lookup runs only when the visit check saw uses of the TagMaster.
      if (rc == kLinkOk && !visits->tagMasterUses.empty()) {
        rc = checkTagMasterUses(w, &*visits);
      }
    }
  }
  link::closeTable(w, &t.handle);
  if (rc != kLinkOk) {
    err << "tabur-admin: checking " << o.table << " failed: " << describe(rc) << "\n";
    return 1;
  }
  for (const auto& p : findings.problems) err << o.table << ": " << text::sjisToUtf8(p) << "\n";
  if (visits) {
    for (const auto& p : visits->findings) err << o.table << ": " << p << "\n";
  }
  if (!findings.problems.empty() || (visits && !visits->findings.empty())) return 1;
  err << o.table << ": ok (" << findings.liveRecords << " live records";
  if (visits) err << ", " << visits->visits << " visits";
  if (!o.indexes.empty()) err << ", " << o.indexes.size() << " indexes";
  err << ")\n";
  return 0;
}

// Posts WM_CLOSE and then waits up to 100 × 50 ms, about 5 seconds, for the window to vanish; 1
// means it is still there. No running server counts as success.
int stopServer(std::ostream& err) {
  const auto server = winmsg::findWindow("", link::serverWindowTitle());
  if (server == 0) {
    err << "tabur-admin: no table server runs\n";
    return 0;
  }
  winmsg::postMessage(server, winmsg::WM_CLOSE, 0, 0);
  for (int i = 0; i < 100 && winmsg::isWindow(server); ++i) {
    winmsg::waitMessage(50);
  }
  return winmsg::isWindow(server) ? 1 : 0;
}

}  // namespace

// Each comma-separated item is NAME:TYPE:LENGTH[.DECIMALS]. For example, "price:n:8.2" gives
// PRICE, type N, length 8, and 2 kept in extra[0]. Names and types are upper-cased, so duplicates
// are found case-insensitively.
bool parseFieldList(const std::string& definition, std::vector<FieldDescriptor>* fields,
                    std::string* error) {
  fields->clear();
  std::set<std::string> names;
  for (const auto& item : split(definition, ',')) {
    const auto parts = split(item, ':');
    if (parts.size() != 3 || parts[1].size() != 1) {
      *error = "bad field \"" + item + "\": expected NAME:TYPE:LENGTH[.DECIMALS]";
      return false;
    }
    FieldDescriptor f;
    f.name = upper(parts[0]);
    f.type = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[1][0])));
    if (!validFieldName(f.name)) {
      *error = "bad field name \"" + parts[0] + "\" (1-10 letters, digits or _, a letter first)";
      return false;
    }
    if (!names.insert(f.name).second) {
      *error = "field " + f.name + " is named twice";
      return false;
    }
    const auto dot = parts[2].find('.');
    const std::string lengthText = parts[2].substr(0, dot);
    const std::string decimalsText = dot == std::string::npos ? "0" : parts[2].substr(dot + 1);
    // One to four digits only, so stoul can neither throw nor overflow.
    auto number = [](const std::string& s, unsigned* v) {
      if (s.empty() || s.size() > 4 ||
          !std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return false;
      }
      *v = static_cast<unsigned>(std::stoul(s));
      return true;
    };
    unsigned length = 0;
    unsigned decimals = 0;
    if (!number(lengthText, &length) || !number(decimalsText, &decimals)) {
      *error = "bad length in field \"" + item + "\"";
      return false;
    }
    std::string why;
    if (!validLength(f.type, length, decimals, &why)) {
      *error = "field " + f.name + ": " + why;
      return false;
    }
    f.length = static_cast<std::uint16_t>(length);
    f.extra[0] = static_cast<std::uint8_t>(decimals);
    fields->push_back(f);
  }
  // An empty definition splits into no items and lands here as well.
  if (fields->empty() || fields->size() > link::kMaxDescriptors) {
    *error = "a table has 1 to 33 fields";
    return false;
  }
  return true;
}

// "A.NDX:name+id" gives file A.NDX and fields NAME and ID. A trailing '+' yields an empty name,
// which is rejected.
bool parseIndexDefinition(const std::string& definition, IndexDefinition* index, std::string* error) {
  const auto colon = definition.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == definition.size()) {
    *error = "bad index \"" + definition + "\": expected FILE.NDX:FIELD[+FIELD...]";
    return false;
  }
  index->file = definition.substr(0, colon);
  index->fields.clear();
  for (const auto& name : split(definition.substr(colon + 1), '+')) {
    if (name.empty()) {
      *error = "bad index \"" + definition + "\": empty field name";
      return false;
    }
    index->fields.push_back(upper(name));
  }
  return true;
}

// Any dot counts as an extension, and an empty name stays empty.
std::string withDefaultExtension(const std::string& name, const char* extension) {
  if (name.empty() || name.find('.') != std::string::npos) return name;
  return name + "." + extension;
}

bool parseOptions(int argc, char** argv, Options* o, std::string* error) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--data") {
      ok = value(&o->dataDir);
    } else if (arg == "--fields") {
      ok = value(&o->fields);
    } else if (arg == "--index") {
      std::string v;
      ok = value(&v);
      o->indexes.push_back(v);
    } else if (arg == "--from") {
      // Either --from or --to alone sets hasRange, and the check further down then demands both.
      ok = value(&o->from);
      o->hasRange = true;
    } else if (arg == "--to") {
      ok = value(&o->to);
      o->hasRange = true;
    } else if (arg.rfind("--", 0) == 0) {
      *error = "unknown option " + arg + "\n" + kUsage;
      return false;
    } else {
      positional.push_back(arg);
    }
    if (!ok) {
      *error = "option " + arg + " needs a value\n" + kUsage;
      return false;
    }
  }
  if (positional.empty()) {
    *error = kUsage;
    return false;
  }
  o->command = positional[0];
  // Positional counts include the command: import takes TABLE and FILE, stop nothing, dump and
  // check only TABLE.
  const std::size_t want = o->command == "import" ? 3 : o->command == "stop" ? 1 : 2;
  if ((o->command != "import" && o->command != "dump" && o->command != "check" &&
       o->command != "stop") ||
      positional.size() != want) {
    *error = kUsage;
    return false;
  }
  // Names as dBASE reads them: a table without an extension is a .DBF, an index a .NDX.
  if (want >= 2) o->table = withDefaultExtension(positional[1], "DBF");
  for (std::string& index : o->indexes) {
    const auto colon = index.find(':');
    // Only the part before ':' gets the default, so "A:NAME" becomes "A.NDX:NAME" and import
    // definitions keep their field lists.
    index = withDefaultExtension(index.substr(0, colon), "NDX") +
            (colon == std::string::npos ? std::string() : index.substr(colon));
  }
  if (want == 3) o->csvFile = positional[2];
  if (o->command == "import" && o->fields.empty()) {
    *error = "import needs --fields\n" + std::string(kUsage);
    return false;
  }
  if (o->command == "dump" && o->indexes.size() > 1) {
    *error = "dump reads through at most one index\n" + std::string(kUsage);
    return false;
  }
  if (o->hasRange && (o->command != "dump" || o->indexes.empty() || o->from.empty() ||
                      o->to.empty())) {
    *error = "--from and --to go together, with dump --index\n" + std::string(kUsage);
    return false;
  }
  return true;
}

int run(const Options& o, std::ostream& out, std::ostream& err) {
  if (o.command == "import") return importTable(o, err);
  if (o.command == "dump") return dumpTable(o, out, err);
  if (o.command == "check") return checkTable(o, err);
  // Any other command reaches here only as stop, since parseOptions accepts no others.
  return stopServer(err);
}

}  // namespace qor::admin
