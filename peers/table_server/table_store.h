// The table server's storage: dBASE III tables (.dbf) with their B-tree indexes (.ndx),
// opened by name inside one data directory and shared by every client of the server.
//
// Durability. Before the first change to a table after it was opened, a marker file
// ".<TABLE FILE NAME>.dirty" is written beside it, naming the index files that are kept
// current, one line each: the file name, a tab and the key expression (it is rewritten when
// another index is opened while it exists, and names every index kept current since it was
// written). Changes are buffered in memory until a flush; when the last user closes the
// table, everything is flushed, made durable, and the marker removed. A table opened while its
// marker exists was left in the middle of a change (the server was killed): its header is
// repaired from the file's size (a partial trailing record is cut off, the end-of-file marker
// rewritten) and every index named in the marker is rebuilt from the table before anything is
// read. So a killed server leaves nothing silently wrong (changes not yet flushed are lost).
//
// Groups of writes (applyGroup) are all or nothing. Before the first change of a group the old
// bytes of every region of the table file it overwrites (the header, the records it replaces,
// the end-of-file marker) and the file's old length are written to an undo journal
// ".<TABLE FILE NAME>.undo" and made durable; then the group is applied and made durable,
// and the journal removed. A table opened while a complete journal exists gets those bytes
// and that length back (the group never happened) before the dirty marker's repair rebuilds
// its indexes; an incomplete journal (the server died while writing it, before any change)
// is removed. A group the file system refuses midway (a full disk) is undone the same way at
// once, its index entries taken back, and the table stays open and unharmed. Single writes
// take the same path without the journal, so a refused one leaves the table as it was too.
// Every write also writes (without syncing) the index blocks it changed, so that a disk with
// room for records but not for their index entries refuses the write.
//
// The store and its tables are used from one thread (the server's message loop).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peers/table_server/dbf_file.h"
#include "peers/table_server/ndx_file.h"

namespace qor::tabur {

// The server's return codes (never 1 or 0x48, which the clients use for themselves).
enum ServerCode : std::uint16_t {
  kOk = 0,
  kErrBadRequest = 0x10,     // short block, bad lengths, bad descriptor list
  kErrUnknownOp = 0x11,      // unknown message code
  kErrBadHandle = 0x12,      // unknown table handle or index number
  kErrBadName = 0x13,        // empty name, or a name that would leave the data directory
  kErrNoTable = 0x14,        // table file not found
  kErrNoIndex = 0x15,        // index file not found
  kErrBadRecord = 0x16,      // record number 0 or beyond the table
  kErrDeleted = 0x17,        // the record is deleted
  kErrBadField = 0x18,       // a field the table does not have, or of another type or length
  kErrExists = 0x19,         // create table on an existing file
  kErrIo = 0x1A,             // the file system refused
  kErrCorrupt = 0x1B,        // a file that is no dBASE III table or index
  kErrTooMany = 0x1C,        // more indexes or handles than allowed
  kErrKeyField = 0x1D,       // an index key field the table lacks
  kErrInUse = 0x1E,          // an import's temporary table is open (tools' requests only)
  kErrDiskFull = 0x1F,       // no room for the write (full disk, file size limit); nothing of it
                             // was written
  kErrChanged = 0x60,        // a group's records changed since the writer read them
};

// One field of a table.
struct FieldDef {
  std::string name;  // upper case, at most 10 characters
  char type = 'C';   // type letter, upper case
  std::uint16_t length = 0;
  std::uint8_t decimals = 0;
};

class Table;

// An index of a table, kept current by the table while it is open.
struct IndexInfo {
  std::string fileName;                 // as found in the data directory
  std::vector<std::string> keyFields;   // field names, in key order
  std::vector<int> keyFieldNumbers;     // positions in the table's field list
  std::uint16_t keyLength = 0;
};

class TableStore {
 public:
  explicit TableStore(std::filesystem::path dataDir);
  ~TableStore();
  TableStore(const TableStore&) = delete;
  TableStore& operator=(const TableStore&) = delete;

  const std::filesystem::path& dataDir() const { return dataDir_; }

  // Resolves a client's file name (any case) inside the data directory. A name that is
  // empty, absolute, holds a separator ('/' or '\\') or is "." or ".." gives kErrBadName.
  // A file whose name matches without regard to case is returned (an exact match first).
  // With mustExist, a name that matches no regular file gives `missingCode`; otherwise the
  // path to create (the name upper-cased) is returned.
  ServerCode resolve(std::string_view name, bool mustExist, ServerCode missingCode,
                     std::filesystem::path* path) const;

  // Opens a table (shared: the same file opened twice gives the same Table; each call must
  // be matched by release). Repairs it first when its dirty marker exists.
  ServerCode openTable(std::string_view name, std::shared_ptr<Table>* table);
  void release(const std::shared_ptr<Table>& table);

  // Creates a new, empty table file named by the upper-cased name; kErrExists when a file of
  // that name exists in any case, kErrBadRequest for an empty field list, kErrBadField for a
  // field that cannot be stored (name empty, over 10 characters or repeated; unknown type
  // letter; length 0, over 255, or for C over 65535; record over 65535 bytes).
  ServerCode createTable(std::string_view name, const std::vector<FieldDef>& fields);

  // Creates (or rebuilds) the index file `indexName` of table `tableName` over the named key
  // fields and fills it from the table's live records. When the table is open, the index is
  // then kept current like any opened index (until the table closes). The key expression
  // written is the field names joined by "+". kErrKeyField for a field the table lacks,
  // kErrBadRequest for no key fields or a key over 100 bytes, kErrBadName when the index
  // name is the table's own file.
  ServerCode createIndex(std::string_view tableName, std::string_view indexName,
                         const std::vector<std::string>& keyFields);

  // An import written under temporary names is moved into place: each index (temporary,
  // final) is renamed first, the table last, so that the final table never exists without
  // its indexes. kErrExists when the final table exists, kErrNoTable / kErrNoIndex for a
  // temporary file that is missing, kErrInUse while the temporary table is open,
  // kErrBadRequest when it was left in the middle of a change.
  ServerCode placeImport(std::string_view temporaryTable, std::string_view table,
                         const std::vector<std::pair<std::string, std::string>>& indexes);
  // Removes what an import left under temporary names: the table, its dirty marker, the
  // indexes and their unfinished builds, where they exist. kErrInUse while the table is
  // open.
  ServerCode discardImport(std::string_view temporaryTable,
                           const std::vector<std::string>& temporaryIndexes);

 private:
  std::filesystem::path dataDir_;
  std::map<std::string, std::shared_ptr<Table>> held_;  // open tables by resolved path
  std::map<std::string, int> users_;                    // their users
};

// One write of a group: overwrite record `recno` with `image` (a full record image, flag byte
// first; the record becomes live), append `image` (recno ignored), or delete `recno` (after
// overwriting it with `image` when one is given).
struct GroupChange {
  enum Kind : std::uint8_t { kOverwrite, kAppend, kAppendDeleted, kDelete };
  Kind kind = kOverwrite;
  std::uint32_t recno = 0;
  std::string image;
};

// Position in an index: the entry (key, record number) most recently returned.
struct IndexEntry {
  std::string key;
  std::uint32_t recno = 0;
};

class Table {
 public:
  ~Table();
  const std::vector<FieldDef>& fields() const;
  std::uint16_t recordLength() const;  // including the deletion flag byte
  std::uint32_t recordCount() const;   // deleted records included
  const std::string& fileName() const;

  // Field position by name (any case), -1 when absent.
  int fieldNumber(std::string_view name) const;
  // Byte offset of field i inside a record image that starts with the deletion flag.
  std::size_t fieldOffset(int i) const;

  // Opens an index file of this table (any case) and keeps it current while any user has
  // it open. Returns a slot number (stable while open) through `slot`; opening an index
  // that is open already returns its slot and counts one more user. kErrKeyField when its
  // key expression names a field the table lacks, kErrCorrupt for a file that is no index
  // of this table, kErrTooMany beyond 32 open indexes.
  ServerCode openIndex(std::string_view indexName, int* slot);
  void closeIndex(int slot);
  const IndexInfo* index(int slot) const;  // nullptr for a slot not open

  // Reads record `recno` (1-based): the record image with its deletion flag first.
  ServerCode read(std::uint32_t recno, std::string* record, bool* deleted) const;

  // Writes. `record` is a full record image with its deletion flag first (the flag byte is
  // ignored: append and overwrite make the record live; kErrBadRequest for an image of
  // another length). Every open index is kept current: overwrite moves the record's entry
  // only when its key changes, and re-adds a deleted record it revives; markDeleted takes
  // the record out of every index (a record deleted already is left as it is).
  ServerCode append(const std::string& record, std::uint32_t* recno);
  ServerCode overwrite(std::uint32_t recno, const std::string& record);
  ServerCode markDeleted(std::uint32_t recno);

  // The index key of a record image under an index.
  std::string keyOf(int slot, const std::string& record) const;

  // Index walk: the first entry not below (key, recno) in (key, record number) order; then
  // the entries after it. False at the end of the index (or on an unreadable index). A key
  // shorter than the index's compares as a prefix: every entry starting with it is above it.
  // next() is cheap when `after` is the entry returned last for this index.
  bool seek(int slot, std::string_view key, std::uint32_t recno, IndexEntry* entry) const;
  bool next(int slot, const IndexEntry& after, IndexEntry* entry) const;

  // Applies `changes` in order, all or nothing, keeping every open index current, and writes
  // the table through. With `journal`, the undo journal (see above) makes the group all or
  // nothing across a killed server as well, and the table file is made durable before this
  // returns. `recnos` receives one record number per change. kErrBadRecord / kErrBadRequest
  // for a change that cannot be applied (nothing is written then); kErrDiskFull when the
  // file system had no room (the group is undone).
  ServerCode applyGroup(const std::vector<GroupChange>& changes, bool journal,
                        std::vector<std::uint32_t>* recnos);

  // Flushes buffered changes to the files (the dirty marker stays until the last release).
  ServerCode flush();

  // Writes the table's buffered records and header to its file, leaving index blocks
  // cached: after this, a server killed at any moment keeps every record written so far
  // (the indexes are rebuilt from the table when it is next opened).
  ServerCode writeThroughRecords();

  // Verification for the admin check: every open index lists exactly the live records in
  // key order with their right keys and is a well-formed B-tree, and the header agrees with
  // the file (record count, end-of-file marker). Flushes first and reads the files afresh.
  // Problems are appended as text lines ("index DNUM.NDX: record 17 missing").
  bool check(std::vector<std::string>* problems) const;
  // The same for the indexes in `slots` only (none: the table alone); `liveRecords` receives
  // the number of live records.
  bool check(const std::vector<int>& slots, std::vector<std::string>* problems,
             std::uint32_t* liveRecords) const;

 private:
  friend class TableStore;
  Table();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::tabur
