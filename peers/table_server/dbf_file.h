// A dBASE III table file (.dbf): header, field descriptors, fixed-length records, each with
// its deletion flag first, and the end-of-file marker.
//
// The file is read with positional reads; appended records are gathered in memory and
// written in large pieces, overwrites go to the file at once. The header's record count and
// date and the end-of-file marker are brought up to date by flush(). Between flushes the file
// on disk may hold fewer records than the table, or a header that lags behind; the table
// store's dirty marker covers that window (see table_store.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::tabur {

// Outcome of a file operation of the storage layer.
enum class FileStatus : std::uint8_t {
  kOk,
  kIo,       // the file system refused (open, read, write, size)
  kCorrupt,  // the file is not a well-formed table or index
  kInvalid,  // the caller's definition cannot be stored (field list, key length)
  kExists,   // a file of that name exists
  kFull,     // the file system has no room for a write (no space left, or a file size limit)
};

// Positional I/O on file descriptors, shared by the table and the index files.
namespace fileio {
// Tables, indexes and their journals hold patients' records: readable by their owner only.
inline constexpr unsigned kCreateMode = 0600;
// Reads up to `size` bytes at `offset`; `*got` receives the count (short only at the end).
bool readAt(int fd, std::uint64_t offset, void* data, std::size_t size, std::size_t* got);
bool writeAt(int fd, std::uint64_t offset, const void* data, std::size_t size);
bool sizeOf(int fd, std::uint64_t* size);
bool sync(int fd);
// The status of a write the file system just refused (from errno): kFull when it had no room
// (ENOSPC, EFBIG, EDQUOT), kIo otherwise.
FileStatus failure();
// A test hook: when the environment names QOR_TABUR_CRASH_AFTER_WRITES=N, the process kills
// itself (SIGKILL) just before its N-th file write, for crash tests of the write paths.
void countWrite();
// Makes a directory's entries (a created, renamed or removed file) durable.
bool syncDirectory(const std::filesystem::path& dir);
// Writes a whole new file (mode 0644), truncating an existing one; optionally synced.
bool writeWholeFile(const std::filesystem::path& path, std::string_view data, bool durable);
}  // namespace fileio

inline constexpr std::uint8_t kDbfVersion = 0x03;
inline constexpr char kLiveFlag = 0x20;
inline constexpr char kDeletedFlag = 0x2A;
inline constexpr char kDbfEndOfFile = 0x1A;
inline constexpr char kDbfHeaderEnd = 0x0D;
inline constexpr std::size_t kDbfFieldNameMax = 10;

// One field as the file describes it. `offset` is the field's position inside a record image
// that starts with the deletion flag.
struct DbfField {
  std::string name;
  char type = 'C';
  std::uint16_t length = 0;
  std::uint8_t decimals = 0;
  std::uint32_t offset = 0;
};

// Date of last update as kept in the header.
struct DbfDate {
  int year = 1900;  // full year
  int month = 1;
  int day = 1;
  static DbfDate today();
};

// Checks a field list for a new table and fills in the offsets. Names are upper-cased (the
// ASCII letters outside double-byte characters). Refused (kInvalid, with a reason in `why`): no
// fields, an empty, too long or repeated name, a type letter the server does not store, a length of
// 0 or over 255 (C: 65535, its high byte going into the decimal count), a record longer than 65535
// bytes.
FileStatus layoutFields(std::vector<DbfField>* fields, std::string* why);

// The header of a table with these (laid out) fields: 32 bytes, the descriptors and 0x0D.
std::string dbfHeaderImage(const std::vector<DbfField>& fields, std::uint32_t recordCount,
                           const DbfDate& date);

class DbfFile {
 public:
  DbfFile() = default;
  ~DbfFile();
  DbfFile(const DbfFile&) = delete;
  DbfFile& operator=(const DbfFile&) = delete;

  // Writes a new, empty table (header, 0x0D, 0x1A). kExists when `path` exists, kInvalid
  // for a field list that layoutFields refuses. The file appears complete or not at all.
  static FileStatus create(const std::filesystem::path& path, std::vector<DbfField> fields,
                           std::string* why = nullptr);

  // Opens a table for reading and writing (read-only when the file system allows no more;
  // writes then give kIo). The header must describe a whole table: a record count beyond
  // the file's size gives kCorrupt. With `repair`, the record count is taken from the file
  // size instead: a partial trailing record is cut off, the end-of-file marker and the
  // header's count rewritten.
  FileStatus open(const std::filesystem::path& path, bool repair);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  bool readOnly() const { return readOnly_; }

  const std::vector<DbfField>& fields() const { return fields_; }
  std::uint16_t headerLength() const { return headerLength_; }
  std::uint16_t recordLength() const { return recordLength_; }
  std::uint32_t recordCount() const { return count_; }
  DbfDate lastUpdate() const { return date_; }

  // Record `recno` (1-based, within recordCount) as its full image, flag byte first.
  FileStatus read(std::uint32_t recno, std::string* image) const;
  // `image` must be recordLength() bytes; it is stored as given (flag byte included).
  FileStatus append(std::string_view image, std::uint32_t* recno);
  FileStatus write(std::uint32_t recno, std::string_view image);
  // Sets the deletion flag byte of a record.
  FileStatus setFlag(std::uint32_t recno, char flag);

  // Calls `visit` with every record in order (number, image); stops early when it returns
  // false. Reads the file in large pieces.
  FileStatus forEachRecord(const std::function<bool(std::uint32_t, std::string_view)>& visit) const;

  // Writes buffered records, the end-of-file marker and the header (count, date of today
  // when anything changed).
  FileStatus flush();
  // Makes the written data durable.
  FileStatus sync();

  // The file's current size, and the byte offset of record `recno` (1-based) in it.
  FileStatus fileSize(std::uint64_t* size) const;
  // Up to `size` bytes of the file at `offset` as they are on disk (fewer at its end).
  FileStatus readBytes(std::uint64_t offset, std::size_t size, std::string* out) const;
  std::uint64_t offsetOf(std::uint32_t recno) const { return recordOffset(recno); }
  // After the file itself was put back as it was with `count` records (header and
  // end-of-file marker included), forgets the records buffered or cached since.
  void rollBack(std::uint32_t count);

  // Compares the file on disk with the table (call after flush): the header's record count
  // against the file's size and against the table, and the end-of-file marker. Problems are
  // appended as lines starting with `label`.
  bool verify(const std::string& label, std::vector<std::string>* problems) const;

 private:
  FileStatus writePending();
  // Keeps the records read ahead by read() in step with a write to the file.
  void updateCache(std::uint32_t recno, std::size_t offset, std::string_view bytes);
  std::uint64_t recordOffset(std::uint32_t recno) const {
    return headerLength_ + static_cast<std::uint64_t>(recno - 1) * recordLength_;
  }

  int fd_ = -1;
  bool readOnly_ = false;
  std::filesystem::path path_;
  std::vector<DbfField> fields_;
  std::uint16_t headerLength_ = 0;
  std::uint16_t recordLength_ = 0;
  std::uint32_t count_ = 0;        // records of the table, buffered ones included
  std::uint32_t fileCount_ = 0;    // records written to the file
  std::uint32_t headerCount_ = 0;  // record count in the header on disk
  std::string pending_;            // records fileCount_+1 .. count_
  bool changed_ = false;           // anything written since the last flush
  DbfDate date_;
  // Records cacheFirst_ .. cacheFirst_ + cacheCount_ - 1 of the file, as read ahead.
  mutable std::string cache_;
  mutable std::uint32_t cacheFirst_ = 0;
  mutable std::uint32_t cacheCount_ = 0;
};

}  // namespace qor::tabur
