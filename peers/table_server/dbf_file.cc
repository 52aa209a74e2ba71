/*
 * Reads and writes one dBASE table file: a 32-byte fixed header, one 32-byte descriptor per field,
 * a terminator byte, fixed-length records each led by a flag byte, then an end-of-file marker.
 * DbfFile holds three record counts: count_ includes appends still buffered in pending_,
 * fileCount_ counts the records written to disk, and headerCount_ the count last written to the
 * header. Records on disk are read through a run cache, which write and setFlag keep current.
 * flush writes the buffered records, the end marker and then the header count, and sync makes that
 * durable. The fileio helpers wrap pread and pwrite, retrying on EINTR.
 */
#include "peers/table_server/dbf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "platform/text/text.h"

namespace qor::tabur {

namespace fileio {

// Loops until `size` bytes have been read or end of file. A short read at end of file still
// returns true with *got below `size`, so callers compare *got. On error *got holds the bytes read
// so far.
bool readAt(int fd, std::uint64_t offset, void* data, std::size_t size, std::size_t* got) {
  auto* out = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  return true;
}

// Must be called straight after the failing call, before errno changes. Running out of space, a
// file grown too large and an exceeded quota become kFull; every other error becomes kIo.
FileStatus failure() {
  return errno == ENOSPC || errno == EFBIG || errno == EDQUOT ? FileStatus::kFull
                                                              : FileStatus::kIo;
}

// The variable is read once. A positive value N makes the process kill itself at the start of the
// Nth writeAt, before that write happens: with N = 3 the counter goes 3→2→1 and then to 0 on the
// third call. An unset or zero value turns this off.
void countWrite() {
  static long left = [] {
    const char* v = std::getenv("QOR_TABUR_CRASH_AFTER_WRITES");
    return v != nullptr ? std::atol(v) : 0L;
  }();
  if (left <= 0) return;
  if (--left == 0) ::kill(::getpid(), SIGKILL);
}

bool writeAt(int fd, std::uint64_t offset, const void* data, std::size_t size) {
  countWrite();
  const auto* in = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, in + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool sizeOf(int fd, std::uint64_t* size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// fdatasync flushes the data and the file size, not every item of metadata.
bool sync(int fd) { return ::fdatasync(fd) == 0; }

// fsync on the directory makes a newly linked or created entry in it durable.
bool syncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// O_TRUNC replaces any earlier content. A failing close() also counts as failure, because it can
// report write errors that were deferred.
bool writeWholeFile(const std::filesystem::path& path, std::string_view data, bool durable) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileio::kCreateMode);
  if (fd < 0) return false;
  bool ok = writeAt(fd, 0, data.data(), data.size());
  if (ok && durable) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace fileio

namespace {

// Once pending_ reaches 1 MiB, append writes the buffer out itself.
constexpr std::size_t kPendingLimit = 1 << 20;  // buffered appends before they are written
constexpr std::size_t kScanChunk = 1 << 20;
constexpr std::size_t kReadRun = 16 << 10;  // bytes of records read at once by read()

std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The header bytes 1..7: date of last update and record count.
std::string dateAndCount(const DbfDate& date, std::uint32_t count) {
  std::string b(7, '\0');
  b[0] = static_cast<char>(static_cast<unsigned char>(date.year - 1900));
  b[1] = static_cast<char>(date.month);
  b[2] = static_cast<char>(date.day);
  put32(&b[3], count);
  return b;
}

// strchr also matches the string's own terminating NUL, so '\0' is excluded explicitly.
bool storedLetter(char c) { return std::strchr("CNIFBYPVHXMDL", c) != nullptr && c != '\0'; }

// ASCII-only and independent of the locale, so bytes above 0x7F stay as they are.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

DbfDate DbfDate::today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return DbfDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Normalizes `fields` in place (names and type letters upper-cased), rejects empty, overlong or
// duplicate names, unknown type letters and unstorable lengths, and assigns offsets from 1, byte 0
// being the record's flag. For C 10 then N 5 the offsets are 1 and 11 and the record length is 16.
// Only C fields may exceed 255 bytes, up to 65535.
FileStatus layoutFields(std::vector<DbfField>* fields, std::string* why) {
  auto fail = [why](std::string text) {
    if (why) *why = std::move(text);
    return FileStatus::kInvalid;
  };
  if (fields->empty()) return fail("no fields");
  std::set<std::string> names;
  std::uint32_t offset = 1;
  for (DbfField& f : *fields) {
    f.name = text::toUpperSjis(f.name);
    f.type = upper(f.type);
    if (f.name.empty() || f.name.size() > kDbfFieldNameMax ||
        f.name.find('\0') != std::string::npos)
      return fail("bad field name \"" + f.name + "\"");
    if (!names.insert(f.name).second) return fail("field " + f.name + " given twice");
    if (!storedLetter(f.type)) return fail("field " + f.name + ": unknown type letter");
    std::uint32_t maxLength = f.type == 'C' ? 0xFFFF : 0xFF;
    if (f.length == 0 || f.length > maxLength)
      return fail("field " + f.name + ": length " + std::to_string(f.length) + " cannot be stored");
    if (f.type == 'C') f.decimals = 0;
    f.offset = offset;
    offset += f.length;
    if (offset > 0xFFFF) return fail("record longer than 65535 bytes");
  }
  // The header length must fit in 16 bits: 32 + 32·n + 1 ≤ 65535 allows at most 2046 fields.
  if (32 + 32 * fields->size() + 1 > 0xFFFF) return fail("too many fields");
  return FileStatus::kOk;
}

// Header bytes 8..9 hold the header length and bytes 10..11 the record length. A C field longer
// than 255 keeps its low length byte at 16 and puts the high byte at 17, in place of decimals;
// open() reverses this. Names longer than 11 bytes are cut, and the rest of each descriptor stays
// zero.
std::string dbfHeaderImage(const std::vector<DbfField>& fields, std::uint32_t recordCount,
                           const DbfDate& date) {
  std::size_t headerLength = 32 + 32 * fields.size() + 1;
  std::uint32_t recordLength = 1;
  for (const DbfField& f : fields) recordLength += f.length;
  std::string h(headerLength, '\0');
  h[0] = static_cast<char>(kDbfVersion);
  std::string dc = dateAndCount(date, recordCount);
  std::memcpy(&h[1], dc.data(), dc.size());
  put16(&h[8], static_cast<std::uint32_t>(headerLength));
  put16(&h[10], recordLength);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const DbfField& f = fields[i];
    char* d = &h[32 + 32 * i];
    std::memcpy(d, f.name.data(), std::min<std::size_t>(f.name.size(), 11));
    d[11] = f.type;
    if (f.type == 'C' && f.length > 0xFF) {
      d[16] = static_cast<char>(f.length & 0xFF);
      d[17] = static_cast<char>(f.length >> 8);
    } else {
      d[16] = static_cast<char>(f.length & 0xFF);
      d[17] = static_cast<char>(f.decimals);
    }
  }
  h[headerLength - 1] = kDbfHeaderEnd;
  return h;
}

DbfFile::~DbfFile() { close(); }

FileStatus DbfFile::create(const std::filesystem::path& path, std::vector<DbfField> fields,
                           std::string* why) {
  FileStatus st = layoutFields(&fields, why);
  if (st != FileStatus::kOk) return st;
  std::string image = dbfHeaderImage(fields, 0, DbfDate::today());
  image.push_back(kDbfEndOfFile);
  // Written beside the target and linked into place, so that the name never shows a
  // half-written table and an existing file is never replaced.
  std::filesystem::path temp = path;
  // The temporary file sits in the target's directory, e.g. ".kusuri.dbf.new", so link() stays
  // within one file system.
  temp.replace_filename("." + path.filename().string() + ".new");
  if (!fileio::writeWholeFile(temp, image, false)) {
    ::unlink(temp.c_str());
    return FileStatus::kIo;
  }
  // errno is saved before unlink can overwrite it. The temporary name is removed whether or not
  // the link succeeded.
  int rc = ::link(temp.c_str(), path.c_str());
  int error = errno;
  ::unlink(temp.c_str());
  if (rc == 0) return FileStatus::kOk;
  if (error == EEXIST) return FileStatus::kExists;
  // A file system without hard links: create the file in place.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileio::kCreateMode);
  if (fd < 0) return errno == EEXIST ? FileStatus::kExists : FileStatus::kIo;
  bool ok = fileio::writeAt(fd, 0, image.data(), image.size());
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return FileStatus::kIo;
  }
  return FileStatus::kOk;
}

FileStatus DbfFile::open(const std::filesystem::path& path, bool repair) {
  close();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool readOnly = false;
  // Falls back to read-only only on permission or read-only file system errors, and never when
  // repairing, because repair has to write.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM) && !repair) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    readOnly = true;
  }
  if (fd < 0) return FileStatus::kIo;
  auto fail = [fd](FileStatus st) {
    ::close(fd);
    return st;
  };

  std::uint64_t size = 0;
  if (!fileio::sizeOf(fd, &size)) return fail(FileStatus::kIo);
  unsigned char fixed[32];
  std::size_t got = 0;
  if (!fileio::readAt(fd, 0, fixed, sizeof fixed, &got)) return fail(FileStatus::kIo);
  if (got < sizeof fixed) return fail(FileStatus::kCorrupt);
  if (fixed[0] != 0x03 && fixed[0] != 0x83) return fail(FileStatus::kCorrupt);
  std::uint16_t headerLength = get16(fixed + 8);
  std::uint16_t recordLength = get16(fixed + 10);
  std::uint32_t count = get32(fixed + 4);
  // The smallest valid header is 65 bytes (the fixed part, one descriptor and the terminator), and
  // the smallest record is 2 bytes (the flag and one data byte).
  if (headerLength < 32 + 32 + 1 || headerLength > size || recordLength < 2)
    return fail(FileStatus::kCorrupt);

  std::string header(headerLength, '\0');
  if (!fileio::readAt(fd, 0, header.data(), header.size(), &got)) return fail(FileStatus::kIo);
  if (got < header.size()) return fail(FileStatus::kCorrupt);
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());

  std::vector<DbfField> fields;
  std::uint32_t offset = 1;
  std::size_t pos = 32;
  bool ended = false;
  // The walk stops at the terminator. A descriptor that would cross the header's end stops it
  // without setting ended, and the file is then treated as corrupt.
  while (pos < headerLength) {
    if (h[pos] == static_cast<unsigned char>(kDbfHeaderEnd)) {
      ended = true;
      break;
    }
    if (pos + 32 > headerLength) break;
    const unsigned char* d = h + pos;
    DbfField f;
    std::size_t nameLength = 0;
    while (nameLength < 11 && d[nameLength] != 0) ++nameLength;
    f.name.assign(reinterpret_cast<const char*>(d), nameLength);
    f.type = upper(static_cast<char>(d[11]));
    f.length = d[16];
    f.decimals = d[17];
    // A C field with a nonzero decimals byte is read as a 16-bit length: bytes 00 01 give 256.
    if (f.type == 'C' && f.decimals != 0) {
      f.length = static_cast<std::uint16_t>(f.length | (f.decimals << 8));
      f.decimals = 0;
    }
    if (f.name.empty() || f.length == 0) return fail(FileStatus::kCorrupt);
    f.offset = offset;
    offset += f.length;
    if (offset > 0xFFFF) return fail(FileStatus::kCorrupt);
    fields.push_back(std::move(f));
    pos += 32;
  }
  // The field lengths plus the flag byte must add up to the header's record length.
  if (!ended || fields.empty() || offset != recordLength) return fail(FileStatus::kCorrupt);

  // Counts only whole records. With a header of 97 bytes, records of 21 bytes and a file of 170
  // bytes, (170-97)/21 = 3.
  std::uint64_t available = (size - headerLength) / recordLength;
  // Repair trusts the file size over the header: a partial trailing record and anything after it
  // are cut off, the end marker is rewritten and the header count and date are updated. In the
  // example the file is truncated to 160 bytes and the marker goes at 160. The cap matches the
  // limit in append.
  if (repair) {
    if (available > 0xFFFFFFFEu) return fail(FileStatus::kCorrupt);
    count = static_cast<std::uint32_t>(available);
    std::uint64_t end = headerLength + static_cast<std::uint64_t>(count) * recordLength;
    if (::ftruncate(fd, static_cast<off_t>(end)) != 0) return fail(FileStatus::kIo);
    std::string dc = dateAndCount(DbfDate::today(), count);
    if (!fileio::writeAt(fd, end, &kDbfEndOfFile, 1) ||
        !fileio::writeAt(fd, 1, dc.data(), dc.size()))
      return fail(FileStatus::kIo);
    header.replace(1, dc.size(), dc);
  } else if (count > available) {
    return fail(FileStatus::kCorrupt);
  }

  fd_ = fd;
  readOnly_ = readOnly;
  path_ = path;
  fields_ = std::move(fields);
  headerLength_ = headerLength;
  recordLength_ = recordLength;
  count_ = fileCount_ = headerCount_ = count;
  pending_.clear();
  changed_ = false;
  const auto* hd = reinterpret_cast<const unsigned char*>(header.data());
  // Read from the in-memory header, which the repair branch has already brought up to date.
  date_ = DbfDate{1900 + hd[1], hd[2], hd[3]};
  return FileStatus::kOk;
}

// Buffered appends in pending_ are dropped here, not written: flush() before close() to keep them.
void DbfFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
  pending_.shrink_to_fit();
  fields_.clear();
  count_ = fileCount_ = headerCount_ = 0;
  changed_ = false;
  cacheCount_ = 0;
}

// Record numbers start at 1. Records past fileCount_ exist only in pending_ and are copied from
// there.
FileStatus DbfFile::read(std::uint32_t recno, std::string* image) const {
  if (fd_ < 0 || recno == 0 || recno > count_) return FileStatus::kInvalid;
  if (recno > fileCount_) {
    std::size_t at = static_cast<std::size_t>(recno - fileCount_ - 1) * recordLength_;
    image->assign(pending_, at, recordLength_);
    return FileStatus::kOk;
  }
  if (recno < cacheFirst_ || recno >= cacheFirst_ + cacheCount_) {
    // Load a run of records from this one on: scans in key order of a table written in
    // that order, and scans by record number, then cost one read per run, not per record.
    const std::size_t perRun = std::max<std::size_t>(1, kReadRun / recordLength_);
    // A run never reaches past the written records. With 21-byte records a run holds 16384/21 =
    // 780 records.
    const std::size_t n = std::min<std::size_t>(perRun, fileCount_ - recno + 1);
    cache_.resize(n * recordLength_);
    std::size_t got = 0;
    // Cleared before the read, so a failed read leaves no stale run marked as valid.
    cacheCount_ = 0;
    if (!fileio::readAt(fd_, recordOffset(recno), cache_.data(), cache_.size(), &got))
      return FileStatus::kIo;
    // Less than one whole record came back.
    if (got < recordLength_) return FileStatus::kCorrupt;  // the file shrank under us
    cacheFirst_ = recno;
    cacheCount_ = static_cast<std::uint32_t>(got / recordLength_);
  }
  image->assign(cache_, static_cast<std::size_t>(recno - cacheFirst_) * recordLength_,
                recordLength_);
  return FileStatus::kOk;
}

// Keeps the cached run equal to the bytes just written. Nothing happens when the record is not in
// the run.
void DbfFile::updateCache(std::uint32_t recno, std::size_t offset, std::string_view bytes) {
  if (recno < cacheFirst_ || recno >= cacheFirst_ + cacheCount_) return;
  cache_.replace(static_cast<std::size_t>(recno - cacheFirst_) * recordLength_ + offset,
                 bytes.size(), bytes);
}

// Only buffers the record. The new record number is the new count_, and the record reaches disk
// when pending_ fills or at flush().
FileStatus DbfFile::append(std::string_view image, std::uint32_t* recno) {
  if (fd_ < 0 || image.size() != recordLength_) return FileStatus::kInvalid;
  if (readOnly_) return FileStatus::kIo;
  if (count_ >= 0xFFFFFFFEu) return FileStatus::kInvalid;
  pending_.append(image);
  ++count_;
  changed_ = true;
  *recno = count_;
  if (pending_.size() >= kPendingLimit) return writePending();
  return FileStatus::kOk;
}

// A pending record is replaced in memory. A written record is written in place; if that write
// fails the whole cache is dropped, since the record on disk may be only partly written.
FileStatus DbfFile::write(std::uint32_t recno, std::string_view image) {
  if (fd_ < 0 || recno == 0 || recno > count_ || image.size() != recordLength_)
    return FileStatus::kInvalid;
  if (readOnly_) return FileStatus::kIo;
  changed_ = true;
  if (recno > fileCount_) {
    std::size_t at = static_cast<std::size_t>(recno - fileCount_ - 1) * recordLength_;
    pending_.replace(at, recordLength_, image);
    return FileStatus::kOk;
  }
  if (!fileio::writeAt(fd_, recordOffset(recno), image.data(), image.size())) {
    const FileStatus st = fileio::failure();
    cacheCount_ = 0;
    return st;
  }
  updateCache(recno, 0, image);
  return FileStatus::kOk;
}

// Writes byte 0 of the record, the flag byte, in pending_ or on disk in the same way as write.
FileStatus DbfFile::setFlag(std::uint32_t recno, char flag) {
  if (fd_ < 0 || recno == 0 || recno > count_) return FileStatus::kInvalid;
  if (readOnly_) return FileStatus::kIo;
  changed_ = true;
  if (recno > fileCount_) {
    pending_[static_cast<std::size_t>(recno - fileCount_ - 1) * recordLength_] = flag;
    return FileStatus::kOk;
  }
  if (!fileio::writeAt(fd_, recordOffset(recno), &flag, 1)) {
    const FileStatus st = fileio::failure();
    cacheCount_ = 0;
    return st;
  }
  updateCache(recno, 0, std::string_view(&flag, 1));
  return FileStatus::kOk;
}

// The records are written right after the last written record, over the old end marker. The marker
// is always popped again, so pending_ holds only records even after a failure, and fileCount_
// advances only on success, so the same batch can be written again.
FileStatus DbfFile::writePending() {
  if (pending_.empty()) return FileStatus::kOk;
  // The records and a fresh end-of-file marker behind them, in one write.
  pending_.push_back(kDbfEndOfFile);
  bool ok = fileio::writeAt(fd_, recordOffset(fileCount_ + 1), pending_.data(), pending_.size());
  const FileStatus st = ok ? FileStatus::kOk : fileio::failure();
  pending_.pop_back();
  if (!ok) return st;
  fileCount_ = count_;
  pending_.clear();
  return FileStatus::kOk;
}

// Goes round the cache: the written records are read in chunks of about 1 MiB, then the pending
// records follow in order. A visit returning false stops the scan with kOk, and a short chunk
// gives kCorrupt.
FileStatus DbfFile::forEachRecord(
    const std::function<bool(std::uint32_t, std::string_view)>& visit) const {
  if (fd_ < 0) return FileStatus::kInvalid;
  std::size_t perChunk = std::max<std::size_t>(1, kScanChunk / recordLength_);
  std::string chunk;
  std::uint32_t recno = 1;
  while (recno <= fileCount_) {
    std::size_t n = std::min<std::size_t>(perChunk, fileCount_ - recno + 1);
    chunk.resize(n * recordLength_);
    std::size_t got = 0;
    if (!fileio::readAt(fd_, recordOffset(recno), chunk.data(), chunk.size(), &got))
      return FileStatus::kIo;
    if (got < chunk.size()) return FileStatus::kCorrupt;
    for (std::size_t i = 0; i < n; ++i, ++recno) {
      if (!visit(recno, std::string_view(chunk).substr(i * recordLength_, recordLength_)))
        return FileStatus::kOk;
    }
  }
  for (std::size_t at = 0; at < pending_.size(); at += recordLength_, ++recno) {
    if (!visit(recno, std::string_view(pending_).substr(at, recordLength_))) return FileStatus::kOk;
  }
  return FileStatus::kOk;
}

// The records go out before the header count, so the header never counts records that are not on
// disk. The file is then made to end exactly one byte past the last record, with the marker in
// that byte. Nothing is synced here; see sync().
FileStatus DbfFile::flush() {
  if (fd_ < 0) return FileStatus::kInvalid;
  if (!changed_) return FileStatus::kOk;
  FileStatus st = writePending();
  if (st != FileStatus::kOk) return st;
  std::uint64_t end = recordOffset(count_ + 1);
  std::uint64_t size = 0;
  if (!fileio::sizeOf(fd_, &size)) return FileStatus::kIo;
  // The marker is written whenever the size is wrong, and a longer file is truncated after it.
  if (size != end + 1) {
    if (!fileio::writeAt(fd_, end, &kDbfEndOfFile, 1)) return fileio::failure();
    if (size > end + 1 && ::ftruncate(fd_, static_cast<off_t>(end + 1)) != 0)
      return FileStatus::kIo;
  }
  date_ = DbfDate::today();
  std::string dc = dateAndCount(date_, count_);
  if (!fileio::writeAt(fd_, 1, dc.data(), dc.size())) return fileio::failure();
  headerCount_ = count_;
  changed_ = false;
  return FileStatus::kOk;
}

FileStatus DbfFile::sync() {
  // A closed or read-only file has nothing to sync, so kOk.
  if (fd_ < 0 || readOnly_) return FileStatus::kOk;
  return fileio::sync(fd_) ? FileStatus::kOk : FileStatus::kIo;
}

FileStatus DbfFile::fileSize(std::uint64_t* size) const {
  if (fd_ < 0) return FileStatus::kInvalid;
  return fileio::sizeOf(fd_, size) ? FileStatus::kOk : FileStatus::kIo;
}

// A read that ends early at end of file shortens *out to the bytes actually read.
FileStatus DbfFile::readBytes(std::uint64_t offset, std::size_t size, std::string* out) const {
  if (fd_ < 0) return FileStatus::kInvalid;
  out->assign(size, '\0');
  std::size_t got = 0;
  if (!fileio::readAt(fd_, offset, out->data(), size, &got)) return FileStatus::kIo;
  out->resize(got);
  return FileStatus::kOk;
}

// Discards pending appends and drops the cache, and sets all three counts to `count`. No byte on
// disk is touched, and changed_ is cleared.
void DbfFile::rollBack(std::uint32_t count) {
  pending_.clear();
  count_ = fileCount_ = headerCount_ = count;
  changed_ = false;
  cacheCount_ = 0;
}

// Compares the on-disk header count with count_, and the file size with the header, the records
// and the marker, adding a message prefixed with `label` for each mismatch. Returns true only when
// nothing was added. Pending appends make count_ differ from the header, so verify after flush().
bool DbfFile::verify(const std::string& label, std::vector<std::string>* problems) const {
  if (fd_ < 0) return true;
  bool ok = true;
  auto problem = [&](const std::string& text) {
    problems->push_back(label + ": " + text);
    ok = false;
  };
  unsigned char fixed[12];
  std::size_t got = 0;
  std::uint64_t size = 0;
  if (!fileio::readAt(fd_, 0, fixed, sizeof fixed, &got) || got < sizeof fixed ||
      !fileio::sizeOf(fd_, &size)) {
    problem("header cannot be read");
    return false;
  }
  std::uint32_t diskCount = get32(fixed + 4);
  if (diskCount != count_)
    problem("header says " + std::to_string(diskCount) + " records, the table has " +
            std::to_string(count_));
  std::uint64_t end = headerLength_ + static_cast<std::uint64_t>(diskCount) * recordLength_;
  // A file shorter than the header's count is reported with the number of whole records it
  // actually holds.
  if (size < end) {
    problem("header says " + std::to_string(diskCount) + " records, the file holds " +
            std::to_string((size - std::min<std::uint64_t>(size, headerLength_)) / recordLength_));
  } else if (size == end) {
    problem("end-of-file marker missing");
  } else {
    char marker = 0;
    if (!fileio::readAt(fd_, end, &marker, 1, &got) || got != 1 || marker != kDbfEndOfFile)
      problem("end-of-file marker missing");
    if (size > end + 1)
      problem(std::to_string(size - end - 1) + " bytes after the end-of-file marker");
  }
  return ok;
}

}  // namespace qor::tabur
