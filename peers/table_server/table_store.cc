/*
 * Keeps the tables of one data directory open for the server, together with their index files, and
 * shares them between clients. TableStore turns client-given names into files inside the
 * directory, case-insensitively. It holds one Table per resolved path with a user count, and the
 * last release finishes the table: it flushes, syncs and removes the dirty marker. Before its
 * first change a table writes a dirty marker naming the indexes kept current, so the next open
 * after an interrupted session rebuilds them. applyGroup also writes an undo journal, so a group
 * of changes is either applied whole or the table file gets its old bytes back. Index slots hold
 * open index files, each with its own user count, and every change to a table updates every open
 * slot.
 */
#include "peers/table_server/table_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "link/field_codec.h"
#include "platform/text/text.h"

namespace qor::tabur {

namespace fs = std::filesystem;

namespace {

// Caps the occupied slots of one table; openIndex and createIndex count the non-null slots,
// because closed slots are left null and reused, so the vector's size is not the count.
constexpr std::size_t kMaxIndexSlots = 32;
// check reports at most this many record problems per index as lines, then one summary line: 25
// problems give 20 lines plus "5 more record problems". Problems that verify reports about the
// index's structure are not counted here.
constexpr std::size_t kMaxRecordProblems = 20;  // per index, for missing or wrong entries

// Maps a file-layer status to the code a client receives. kInvalid becomes a bad request, and any
// value outside the listed ones falls through to kErrIo.
ServerCode codeOf(FileStatus st) {
  switch (st) {
    case FileStatus::kOk:
      return kOk;
    case FileStatus::kIo:
      return kErrIo;
    case FileStatus::kCorrupt:
      return kErrCorrupt;
    case FileStatus::kInvalid:
      return kErrBadRequest;
    case FileStatus::kExists:
      return kErrExists;
    case FileStatus::kFull:
      return kErrDiskFull;
  }
  return kErrIo;
}

// Rejects names that are empty, "." or "..", start with '/', or hold a '/', '\\' or NUL anywhere,
// so a name can only ever denote an entry directly in the data directory. The three-character view
// is needed to keep the NUL in the search set. "a/b" fails; "CUST.DBF" passes.
bool badName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.front() == '/' ||
         name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// Finds `name` in `dir` with case ignored. With mustExist only regular files count, and no match
// gives missingCode. Without mustExist, no match gives the name upper-cased by toUpperSjis, so new
// files are named in upper case. A bad name or an unreadable directory returns before *path is
// set.
ServerCode resolveIn(const fs::path& dir, std::string_view name, bool mustExist,
                     ServerCode missingCode, fs::path* path) {
  if (badName(name)) return kErrBadName;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return kErrIo;
  // An exact match wins; otherwise the first match in name order, so that the choice does
  // not depend on the directory's order.
  std::string found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return kErrIo;
    std::string entry = it->path().filename().string();
    if (!text::equalsNoCase(entry, name)) continue;
    // Only with mustExist are entries that are not regular files, such as directories, passed
    // over.
    if (mustExist && !it->is_regular_file(ec)) continue;
    // An entry spelled exactly as asked ends the search. Otherwise the smallest matching name in
    // byte order wins: for "Cust" with entries "CUST" and "cust", the result is "CUST", because
    // upper case sorts first.
    if (entry == name) {
      found = entry;
      break;
    }
    if (found.empty() || entry < found) found = entry;
  }
  if (ec) return kErrIo;
  if (!found.empty()) {
    *path = dir / found;
    return kOk;
  }
  if (mustExist) return missingCode;
  *path = dir / text::toUpperSjis(name);
  return kOk;
}

// Key field names of a key expression: separated by '+' or blanks, upper-cased.
std::vector<std::string> keyFieldsOf(std::string_view expression) {
  std::vector<std::string> names;
  std::string current;
  for (char c : expression) {
    // A run of separators gives no empty names: "name + city" yields NAME and CITY.
    if (c == '+' || c == ' ' || c == '\t') {
      if (!current.empty()) names.push_back(text::toUpperSjis(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) names.push_back(text::toUpperSjis(current));
  return names;
}

// ---------------------------------------------------------------------------------------
// The undo journal of a group: the file's old length and the old bytes of every region the
// group overwrites, closed by a checksum and an end mark, so that a journal cut short by a
// crash is told from a complete one.

constexpr std::string_view kJournalMagic = "QORUNDO1";
// Image layout, numbers least significant byte first: magic, old file length (8 bytes), region
// count (4), then for each region its offset (8), size (4) and bytes, then a 4-byte checksum of
// everything before it, then this end mark.
constexpr std::string_view kJournalEnd = "END.";

// Bytes that stood at `offset` before the group; undoing writes them back unchanged.
struct UndoRegion {
  std::uint64_t offset = 0;
  std::string bytes;
};

// `length` is the file's size before the group. Restoring truncates to it, which also drops every
// record the group appended.
struct UndoJournal {
  std::uint64_t length = 0;
  std::vector<UndoRegion> regions;
};

// Writes the low `bytes` bytes of v, least significant first. Higher bytes are dropped, so a
// region size is kept in 4 bytes.
void appendNumber(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads back what appendNumber wrote, starting from its last byte. The caller keeps at + bytes
// within `in`. For example, bytes 01 02 read with bytes = 2 give 0x0201.
std::uint64_t numberAt(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// A 32-bit hash that mixes in each byte with an xor and a multiply. It only has to tell a journal
// image whose bytes changed or were lost from the one that was written.
std::uint32_t checksumOf(std::string_view data) {
  std::uint32_t h = 2166136261u;
  for (char c : data) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// The checksum covers the magic, the header and the regions, and it sits just before the end mark.
// parseJournal can therefore cut off the last 8 bytes and hash what remains.
std::string journalImage(const UndoJournal& j) {
  std::string out(kJournalMagic);
  appendNumber(out, j.length, 8);
  appendNumber(out, j.regions.size(), 4);
  for (const UndoRegion& r : j.regions) {
    appendNumber(out, r.offset, 8);
    appendNumber(out, r.bytes.size(), 4);
    out += r.bytes;
  }
  appendNumber(out, checksumOf(out), 4);
  out += kJournalEnd;
  return out;
}

// False for a journal that is not complete.
bool parseJournal(std::string_view in, UndoJournal* j) {
  // `tail` is the 4-byte checksum plus the end mark. The smallest valid image is the magic, the
  // 12-byte header and the tail, which is a journal with no regions.
  const std::size_t tail = 4 + kJournalEnd.size();
  if (in.size() < kJournalMagic.size() + 12 + tail || in.substr(0, kJournalMagic.size()) != kJournalMagic ||
      in.substr(in.size() - kJournalEnd.size()) != kJournalEnd)
    return false;
  const std::string_view body = in.substr(0, in.size() - tail);
  // The stored checksum begins where the body ends, at body.size() in the full image.
  if (numberAt(in, body.size(), 4) != checksumOf(body)) return false;
  std::size_t at = kJournalMagic.size();
  j->length = numberAt(body, at, 8);
  const std::uint64_t count = numberAt(body, at + 8, 4);
  at += 12;
  j->regions.clear();
  // Each region header and each region's bytes must fit in what is left of the body. `at` never
  // passes body.size(), so `body.size() - at` cannot wrap.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (body.size() - at < 12) return false;
    UndoRegion r;
    r.offset = numberAt(body, at, 8);
    const std::uint64_t size = numberAt(body, at + 8, 4);
    at += 12;
    if (body.size() - at < size) return false;
    r.bytes.assign(body.substr(at, size));
    at += size;
    j->regions.push_back(std::move(r));
  }
  // Bytes left over after the counted regions mean the image is not one whole journal.
  return at == body.size();
}

// Puts the file back as the journal describes it: its old bytes, then its old length.
ServerCode restoreFile(const fs::path& path, const UndoJournal& j) {
  // Writes the regions first and sets the length last, so records appended by the group are cut
  // off. The sync makes the restore durable before the caller removes the journal.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return kErrIo;
  bool ok = true;
  for (const UndoRegion& r : j.regions)
    if (ok && !fileio::writeAt(fd, r.offset, r.bytes.data(), r.bytes.size())) ok = false;
  if (ok && ::ftruncate(fd, static_cast<off_t>(j.length)) != 0) ok = false;
  if (ok && !fileio::sync(fd)) ok = false;
  ::close(fd);
  return ok ? kOk : kErrIo;
}

// Reads `size` bytes at `offset` of a file (fewer at its end).
bool readRegion(const fs::path& path, std::uint64_t offset, std::size_t size, std::string* out) {
  // A short read at the end of the file is not an error; *out is cut to the bytes actually read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->assign(size, '\0');
  std::size_t got = 0;
  bool ok = fileio::readAt(fd, offset, out->data(), size, &got);
  out->resize(got);
  ::close(fd);
  return ok;
}

// Joins names with '+', the form keyFieldsOf splits again: NAME and CITY give "NAME+CITY".
std::string joinKeyFields(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out.push_back('+');
    out += n;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Table internals

// An open index of a table.
struct IndexSlot {
  // The key field names, their numbers in the table's fields and the key length, all filled in by
  // describe.
  IndexInfo info;
  // The key expression rebuilt by describe from the table's own field names. It is what the marker
  // lists and what rebuilt index files store.
  std::string expression;
  NdxFile ndx;
  // Counts the openIndex calls not yet closed. closeIndex empties the slot when this reaches zero,
  // unless the slot is pinned.
  int users = 0;
  bool pinned = false;  // made by createIndex while the table was open: kept until it closes
};

// The state of one open table, shared by all its users. Its methods keep the dirty marker, the
// undo journal and the index slots in step with the table file.
struct Table::Impl {
  fs::path dataDir;
  fs::path path;
  std::string fileName;
  // Hidden files beside the table: ".NAME.dirty" exists while changes are not yet durable, and
  // ".NAME.undo" exists during a journaled group.
  fs::path markerPath;
  fs::path journalPath;
  DbfFile dbf;
  std::vector<DbfField> layout;  // kept after closing, like `fields`
  std::vector<FieldDef> fields;
  std::uint16_t recordLength = 0;
  // Indexed by the slot number handed to clients. A closed slot is left null so that the other
  // numbers stay valid, and null slots are reused first.
  std::vector<std::unique_ptr<IndexSlot>> slots;
  bool isOpen = false;
  // The dirty marker exists, naming `marked` (index file and key expression): every index
  // kept current at any time since it was written.
  bool dirty = false;
  // Pairs of index file name and key expression, written one per line as "file<TAB>expression".
  std::vector<std::pair<std::string, std::string>> marked;
  // A change could not be completed: the marker stays so that the next open repairs.
  bool damaged = false;
  // Index files closed since the marker was written, made durable before it goes.
  std::vector<fs::path> closedSinceMarked;

  ServerCode open(const fs::path& dir, const fs::path& file);
  // Runs after each successful open of the table file, repair's included, because keyOf reads
  // field offsets from `layout`.
  void describeFields() {
    layout = dbf.fields();
    fields.clear();
    for (const DbfField& f : layout)
      fields.push_back(FieldDef{f.name, f.type, f.length, f.decimals});
    recordLength = dbf.recordLength();
  }
  ServerCode repair();
  ServerCode recoverJournal();
  ServerCode applyGroup(const std::vector<GroupChange>& changes, bool journal,
                        std::vector<std::uint32_t>* recnos);
  ServerCode finish();
  ServerCode flushAll();
  ServerCode beginChange();
  ServerCode writeMarker();
  ServerCode mark(const IndexSlot& slot);
  ServerCode describe(IndexSlot* slot, const std::vector<std::string>& keyFields) const;
  ServerCode buildIndex(const fs::path& target, const IndexSlot& slot);
  ServerCode createIndex(const fs::path& target, const std::vector<std::string>& keyFields);
  // Null for a number out of range or a closed slot; callers treat both as no index.
  IndexSlot* slot(int n) const {
    return n >= 0 && static_cast<std::size_t>(n) < slots.size() ? slots[n].get() : nullptr;
  }
  std::string keyOf(const IndexSlot& s, std::string_view image) const;
  // Passes a code through unchanged. Any error sets `damaged`, so finish keeps the marker and the
  // next open repairs.
  ServerCode failed(ServerCode code) {
    if (code != kOk) damaged = true;
    return code;
  }
};

ServerCode Table::Impl::open(const fs::path& dir, const fs::path& file) {
  dataDir = dir;
  path = file;
  fileName = file.filename().string();
  markerPath = dir / ("." + fileName + ".dirty");
  journalPath = dir / ("." + fileName + ".undo");
  // The journal comes first, so that a repair caused by the marker rebuilds the indexes from the
  // restored records, not from half a group.
  ServerCode undone = recoverJournal();
  if (undone != kOk) return undone;
  std::error_code ec;
  bool interrupted = fs::exists(markerPath, ec);
  if (ec) return kErrIo;
  // A marker means the last session changed the table without finishing it. repair then opens the
  // file itself and rebuilds the indexes the marker lists.
  ServerCode rc = interrupted ? repair() : codeOf(dbf.open(path, false));
  // On failure isOpen stays false, and openTable drops the fresh Table without storing it.
  if (rc != kOk) {
    dbf.close();
    return rc;
  }
  describeFields();
  isOpen = true;
  return kOk;
}

// A group was left in the middle: a complete journal gives the table file its old bytes and
// length back (the indexes are then rebuilt by the dirty marker's repair, which the group's
// start wrote); an incomplete one was cut short before anything changed and is dropped.
ServerCode Table::Impl::recoverJournal() {
  std::error_code ec;
  // A failed exists check is an I/O error; no journal is the normal case.
  if (!fs::exists(journalPath, ec)) return ec ? kErrIo : kOk;
  std::string image;
  std::uint64_t size = 0;
  {
    int fd = ::open(journalPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kErrIo;
    bool ok = fileio::sizeOf(fd, &size);
    ::close(fd);
    if (!ok || !readRegion(journalPath, 0, static_cast<std::size_t>(size), &image)) return kErrIo;
  }
  UndoJournal j;
  // An incomplete image is dropped without restoring. applyGroup writes the table only after the
  // journal is complete and its directory synced, so such a journal means the table was not
  // touched yet.
  if (parseJournal(image, &j)) {
    ServerCode rc = restoreFile(path, j);
    if (rc != kOk) return rc;
  }
  // Reached only after a successful restore or an incomplete journal. A restore error returns
  // above and leaves the journal for the next open.
  fs::remove(journalPath, ec);
  if (ec) return kErrIo;
  fileio::syncDirectory(dataDir);
  return kOk;
}

// The table was left in the middle of a change: its header is taken from the file's size
// and every index named in the marker rebuilt from the records.
ServerCode Table::Impl::repair() {
  std::string listing;
  {
    int fd = ::open(markerPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kErrIo;
    std::uint64_t size = 0;
    std::size_t got = 0;
    // The marker is read whole, up to 1048576 bytes; a larger marker counts as an I/O error.
    bool ok = fileio::sizeOf(fd, &size) && size < (1u << 20);
    if (ok) {
      listing.resize(size);
      ok = fileio::readAt(fd, 0, listing.data(), listing.size(), &got);
      listing.resize(got);
    }
    ::close(fd);
    if (!ok) return kErrIo;
  }
  ServerCode rc = codeOf(dbf.open(path, true));
  if (rc != kOk) return rc;
  describeFields();  // keys are computed from them

  // Each line is "file<TAB>expression". A line without a tab has an empty expression, which is
  // then read from the index file itself.
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    start = end + 1;
    std::size_t tab = line.find('\t');
    std::string name = line.substr(0, tab);
    std::string expression = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    fs::path indexPath;
    // An index that is gone, cannot be opened or no longer matches the fields is skipped. A failed
    // build stops the repair and keeps the marker.
    if (resolveIn(dataDir, name, true, kErrNoIndex, &indexPath) != kOk) continue;
    if (expression.empty()) {
      NdxFile old;
      if (old.open(indexPath) != FileStatus::kOk) continue;
      expression = old.expression();
    }
    IndexSlot rebuilt;
    rebuilt.info.fileName = indexPath.filename().string();
    if (describe(&rebuilt, keyFieldsOf(expression)) != kOk) continue;
    if ((rc = buildIndex(indexPath, rebuilt)) != kOk) return rc;
  }
  // The table file is made durable before the marker goes. A failed sync keeps the marker, so the
  // next open repairs again.
  if (dbf.sync() != FileStatus::kOk) return kErrIo;
  std::error_code ec;
  fs::remove(markerPath, ec);
  if (ec) return kErrIo;
  fileio::syncDirectory(dataDir);
  return kOk;
}

ServerCode Table::Impl::applyGroup(const std::vector<GroupChange>& changes, bool journal,
                                   std::vector<std::uint32_t>* recnos) {
  if (!isOpen) return kErrBadHandle;
  recnos->clear();
  // Everything is checked before anything is written.
  std::uint32_t count = dbf.recordCount();
  for (const GroupChange& c : changes) {
    if (c.kind == GroupChange::kAppend || c.kind == GroupChange::kAppendDeleted) {
      if (c.image.size() != recordLength) return kErrBadRequest;
      ++count;
      continue;
    }
    if (c.recno == 0 || c.recno > count) return kErrBadRecord;
    // A delete may carry no image; it then keeps the record's current bytes and only its flag
    // changes.
    if (c.image.size() != recordLength && !(c.kind == GroupChange::kDelete && c.image.empty()))
      return kErrBadRequest;
  }
  // An empty group writes nothing, not even the marker.
  if (changes.empty()) return kOk;

  // The file as it stands before the group: records written through, header current.
  ServerCode rc = failed(codeOf(dbf.flush()));
  if (rc != kOk) return rc;
  // The marker is written before the journal, so a crash at any later point makes the next open
  // rebuild the indexes.
  if ((rc = beginChange()) != kOk) return rc;
  const std::uint32_t oldCount = dbf.recordCount();
  UndoJournal undo;
  if (dbf.fileSize(&undo.length) != FileStatus::kOk) return kErrIo;
  {
    std::vector<std::pair<std::uint64_t, std::size_t>> spans;
    // Undo regions: the first 32 header bytes, any bytes past the last record, and each existing
    // record the group rewrites. Appended records need no region, because restoring the old length
    // removes them.
    spans.emplace_back(0, 32);  // the header's date and record count
    // offsetOf(oldCount + 1) is where a next record would start, so a file longer than that has a
    // tail, which is saved too.
    const std::uint64_t end = dbf.offsetOf(oldCount + 1);
    if (undo.length > end) spans.emplace_back(end, static_cast<std::size_t>(undo.length - end));
    std::vector<std::uint32_t> replaced;
    for (const GroupChange& c : changes)
      if (c.kind != GroupChange::kAppend && c.kind != GroupChange::kAppendDeleted &&
          c.recno <= oldCount)
        replaced.push_back(c.recno);
    // Duplicates are removed, so a record changed twice in one group is saved once, with its bytes
    // from before the group.
    std::sort(replaced.begin(), replaced.end());
    replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
    for (std::uint32_t recno : replaced) spans.emplace_back(dbf.offsetOf(recno), recordLength);
    for (const auto& [offset, size] : spans) {
      UndoRegion r;
      r.offset = offset;
      if (dbf.readBytes(offset, size, &r.bytes) != FileStatus::kOk) return kErrIo;
      undo.regions.push_back(std::move(r));
    }
  }
  // Without a journal the regions are still read, for the in-memory undo below when a step fails.
  if (journal) {
    const std::string image = journalImage(undo);
    bool written = fileio::writeWholeFile(journalPath, image, true);
    // The failure reason is read before the cleanup can replace it. A failed directory sync
    // reports kErrIo.
    const ServerCode why = written ? kOk : codeOf(fileio::failure());
    if (written) written = fileio::syncDirectory(dataDir);
    if (!written) {
      std::error_code ignored;
      fs::remove(journalPath, ignored);
      return why != kOk ? why : kErrIo;
    }
  }

  // What each applied change replaced, to take its index entries back when the group fails.
  struct Done {
    std::uint32_t recno = 0;
    std::string before;  // empty for an append
    std::string after;
  };
  std::vector<Done> done;
  // Each change enters `done` as soon as its record is read or appended, before its index updates.
  // The undo therefore also reverses the index entries of a change that failed halfway.
  auto apply = [&](const GroupChange& c) -> ServerCode {
    Done d;
    ServerCode r = kOk;
    if (c.kind == GroupChange::kAppend || c.kind == GroupChange::kAppendDeleted) {
      const bool live = c.kind == GroupChange::kAppend;
      d.after = c.image;
      // The first byte is the record's flag; the client's byte there is replaced.
      d.after[0] = live ? kLiveFlag : kDeletedFlag;
      if ((r = codeOf(dbf.append(d.after, &d.recno))) != kOk) return r;
      done.push_back(d);
      // A record appended as deleted gets no index entries.
      for (auto& s : slots)
        if (live && s && (r = codeOf(s->ndx.insert(keyOf(*s, d.after), d.recno))) != kOk)
          return r;
      recnos->push_back(d.recno);
      return kOk;
    }
    d.recno = c.recno;
    if ((r = codeOf(dbf.read(c.recno, &d.before))) != kOk) return r;
    d.after = c.image.empty() ? d.before : c.image;
    d.after[0] = c.kind == GroupChange::kDelete ? kDeletedFlag : kLiveFlag;
    done.push_back(d);
    const bool wasLive = d.before[0] != kDeletedFlag;
    const bool isLive = d.after[0] != kDeletedFlag;
    for (auto& s : slots) {
      if (!s) continue;
      const std::string oldKey = keyOf(*s, d.before);
      const std::string newKey = keyOf(*s, d.after);
      // An entry whose key does not change is left alone. A record going from live to deleted
      // loses its entries, and one going from deleted to live gains them.
      if (wasLive && isLive && oldKey == newKey) continue;
      bool found = false;
      if (wasLive && (r = codeOf(s->ndx.remove(oldKey, d.recno, &found))) != kOk) return r;
      if (isLive && (r = codeOf(s->ndx.insert(newKey, d.recno))) != kOk) return r;
    }
    // The record itself is written only after its index entries have changed.
    if ((r = codeOf(dbf.write(d.recno, d.after))) != kOk) return r;
    recnos->push_back(d.recno);
    return kOk;
  };
  for (const GroupChange& c : changes)
    if ((rc = apply(c)) != kOk) break;
  // The records reach the file layer before any index is flushed.
  if (rc == kOk) rc = codeOf(dbf.flush());
  // The index blocks the group changed are written too (not synced: a killed server's
  // indexes are rebuilt), so that a disk without room for them refuses this group rather
  // than leaving records that no index on disk can hold.
  for (auto& s : slots)
    if (rc == kOk && s) rc = codeOf(s->ndx.flush());
  // With a journal the table file is synced, so that the journal may go; without one, durability
  // is left to finish.
  if (rc == kOk && journal) rc = codeOf(dbf.sync());
  if (rc == kOk) {
    if (!journal) return kOk;
    std::error_code ec;
    fs::remove(journalPath, ec);
    // A journal that cannot be removed durably marks the table damaged and gives the client
    // kErrIo, even though the group was applied.
    if (ec || !fileio::syncDirectory(dataDir)) return failed(kErrIo);
    return kOk;
  }

  // Undone: every index entry taken back, then the file's old bytes and length. The table
  // stays as it was; only when that fails too is it left to the next open's repair (the
  // journal, when written, stays for it).
  recnos->clear();
  bool undone = true;
  // Changes are reversed newest first, so a record changed twice ends up with the keys of its
  // state before the group.
  for (auto d = done.rbegin(); d != done.rend(); ++d) {
    // An append has no before image, so no entry is put back for it.
    const bool wasLive = !d->before.empty() && d->before[0] != kDeletedFlag;
    const bool isLive = d->after[0] != kDeletedFlag;
    for (auto& s : slots) {
      if (!s) continue;
      bool found = false;
      if (isLive && s->ndx.remove(keyOf(*s, d->after), d->recno, &found) != FileStatus::kOk)
        undone = false;
      if (wasLive && s->ndx.insert(keyOf(*s, d->before), d->recno) != FileStatus::kOk)
        undone = false;
    }
  }
  // The file gets back the bytes and length read before the group, and dbf is then rolled back to
  // oldCount records.
  if (restoreFile(path, undo) != kOk) undone = false;
  dbf.rollBack(oldCount);
  // If any step of the undo failed, the table is marked damaged and the marker stays. A written
  // journal stays too, so the next open restores the file and rebuilds the indexes.
  if (!undone) {
    failed(kErrIo);
    return rc;
  }
  if (journal) {
    std::error_code ignored;
    fs::remove(journalPath, ignored);
    fileio::syncDirectory(dataDir);
  }
  // The client gets the code of the step that failed, not the result of the undo.
  return rc;
}

// Flushes every part even after a failure and returns the first error.
ServerCode Table::Impl::flushAll() {
  ServerCode rc = codeOf(dbf.flush());
  for (auto& s : slots) {
    if (!s) continue;
    ServerCode r = codeOf(s->ndx.flush());
    if (rc == kOk) rc = r;
  }
  return rc;
}

// The last user is gone: everything is written and made durable before the marker goes.
ServerCode Table::Impl::finish() {
  if (!isOpen) return kOk;
  ServerCode rc = flushAll();
  // A damaged table is not synced and keeps its marker for repair. A table never changed has no
  // marker to remove.
  if (rc == kOk && dirty && !damaged) {
    rc = codeOf(dbf.sync());
    for (auto& s : slots)
      if (s && rc == kOk) rc = codeOf(s->ndx.sync());
    // Indexes closed during the session were flushed when they closed but not synced; they are
    // synced here. A file that cannot be opened any more is skipped.
    for (const fs::path& closed : closedSinceMarked) {
      int fd = ::open(closed.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        if (rc == kOk && !fileio::sync(fd)) rc = kErrIo;
        ::close(fd);
      }
    }
    if (rc == kOk) {
      std::error_code ec;
      fs::remove(markerPath, ec);
      if (ec) rc = kErrIo;
    }
  }
  // The table closes whatever rc is; a failed finish leaves the marker in place.
  slots.clear();
  dbf.close();
  isOpen = false;
  dirty = false;
  marked.clear();
  closedSinceMarked.clear();
  return rc;
}

// The listing goes to a temporary file that is then renamed over the marker, so repair reads
// either the old listing or the new one, never half of one.
ServerCode Table::Impl::writeMarker() {
  std::string listing;
  for (const auto& [file, expression] : marked) listing += file + "\t" + expression + "\n";
  fs::path temp = markerPath;
  temp += ".tmp";
  if (!fileio::writeWholeFile(temp, listing, true)) {
    const ServerCode why = codeOf(fileio::failure());
    std::error_code ignored;
    fs::remove(temp, ignored);
    return why;
  }
  std::error_code ec;
  fs::rename(temp, markerPath, ec);
  if (ec) return kErrIo;
  fileio::syncDirectory(dataDir);
  return kOk;
}

// Before the first change after opening, the marker names every index kept current.
ServerCode Table::Impl::beginChange() {
  // Only the first change after opening writes the marker. Indexes opened later are added through
  // mark.
  if (dirty) return kOk;
  // A read-only table refuses the change before any marker is written.
  if (dbf.readOnly()) return kErrIo;
  marked.clear();
  for (auto& s : slots)
    if (s) marked.emplace_back(s->info.fileName, s->expression);
  ServerCode rc = writeMarker();
  if (rc != kOk) return rc;
  dirty = true;
  return kOk;
}

// An index that starts being kept current while the marker exists is added to it.
ServerCode Table::Impl::mark(const IndexSlot& s) {
  // Before the first change there is no marker; beginChange lists every open slot when it writes
  // one.
  if (!dirty) return kOk;
  // A name already listed is not written again, for example an index reopened after it was closed.
  for (const auto& m : marked)
    if (m.first == s.info.fileName) return kOk;
  marked.emplace_back(s.info.fileName, s.expression);
  return writeMarker();
}

// Matches key field names to the table's fields with case ignored; with two fields of the same
// name the last one wins. An unknown name gives kErrKeyField. No names, or a total key length over
// kNdxMaxKeyLength, give kErrBadRequest. For example, two 10-byte fields make a 20-byte key.
ServerCode Table::Impl::describe(IndexSlot* s, const std::vector<std::string>& keyFields) const {
  s->info.keyFields.clear();
  s->info.keyFieldNumbers.clear();
  std::size_t length = 0;
  for (const std::string& name : keyFields) {
    int number = -1;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (text::equalsNoCase(fields[i].name, name)) number = static_cast<int>(i);
    if (number < 0) return kErrKeyField;
    s->info.keyFields.push_back(fields[number].name);
    s->info.keyFieldNumbers.push_back(number);
    length += fields[number].length;
  }
  if (keyFields.empty() || length > kNdxMaxKeyLength) return kErrBadRequest;
  s->info.keyLength = static_cast<std::uint16_t>(length);
  // The expression uses the table's own spelling of the names, so "name+city" is stored as the
  // fields are named, such as "NAME+CITY".
  s->expression = joinKeyFields(s->info.keyFields);
  return kOk;
}

// Joins, for each key field, the stored bytes after conversion, each cut or padded with NULs to
// the field's length, so every key is keyLength bytes. An image too short for a field is padded
// with blanks before conversion.
std::string Table::Impl::keyOf(const IndexSlot& s, std::string_view image) const {
  std::string key;
  key.reserve(s.info.keyLength);
  for (int number : s.info.keyFieldNumbers) {
    const DbfField& f = layout[number];
    std::string_view stored =
        f.offset < image.size() ? image.substr(f.offset, f.length) : std::string_view();
    std::string part = stored.size() == f.length
                           ? link::indexKeyOfStored(f.type, stored)
                           : link::indexKeyOfStored(
                                 f.type, std::string(stored).append(f.length - stored.size(), ' '));
    // Whatever length indexKeyOfStored returns, the part takes the field's length exactly.
    part.resize(f.length, '\0');
    key += part;
  }
  return key;
}

// Writes the index file `target` afresh from the live records: into a temporary file first,
// which then replaces the target, so that a reader never meets half an index.
ServerCode Table::Impl::buildIndex(const fs::path& target, const IndexSlot& s) {
  NdxEntryList entries(s.info.keyLength);
  entries.reserve(dbf.recordCount());
  FileStatus st = dbf.forEachRecord([&](std::uint32_t recno, std::string_view image) {
    // Deleted records get no entries.
    if (image[0] != kDeletedFlag) entries.add(keyOf(s, image), recno);
    return true;
  });
  if (st != FileStatus::kOk) return codeOf(st);
  entries.sort();
  // The temporary file is hidden beside the target: ".CUST.NDX.tmp" for CUST.NDX, the same name
  // discardImport removes.
  fs::path temp = dataDir / ("." + target.filename().string() + ".tmp");
  st = NdxFile::build(temp, s.expression, entries, true);
  if (st == FileStatus::kFull && fs::exists(markerPath)) {
    // No room for a second copy (a full disk): while the dirty marker stands, the index is
    // rebuilt in its own file instead, whose old blocks make the room. Should that be cut
    // short too, the marker still has the next open rebuild it.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return codeOf(NdxFile::build(target, s.expression, entries, true));
  }
  if (st != FileStatus::kOk) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return codeOf(st);
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  return ec ? kErrIo : kOk;
}

ServerCode Table::Impl::createIndex(const fs::path& target,
                                    const std::vector<std::string>& keyFields) {
  auto fresh = std::make_unique<IndexSlot>();
  fresh->info.fileName = target.filename().string();
  ServerCode rc = describe(fresh.get(), keyFields);
  if (rc != kOk) return rc;
  // The new index describes the table as the files hold it.
  if ((rc = failed(flushAll())) != kOk) return rc;
  if ((rc = buildIndex(target, *fresh)) != kOk) return rc;

  // An index file already open in a slot is replaced in place. Otherwise a free place under
  // kMaxIndexSlots is needed.
  IndexSlot* existing = nullptr;
  std::size_t used = 0;
  for (auto& s : slots) {
    if (!s) continue;
    ++used;
    if (s->info.fileName == fresh->info.fileName) existing = s.get();
  }
  if (existing == nullptr && used >= kMaxIndexSlots) return kErrTooMany;
  if ((rc = codeOf(fresh->ndx.open(target))) != kOk) return rc;
  // The marker is extended before the slot goes live, so an index that is kept current is also
  // rebuilt after a crash.
  if ((rc = mark(*fresh)) != kOk) return rc;
  if (existing != nullptr) {
    // Rebuilt while open: the slot keeps its number and users with the new file.
    fresh->users = existing->users;
    fresh->pinned = existing->pinned;
    for (auto& s : slots)
      if (s.get() == existing) s = std::move(fresh);
    return kOk;
  }
  // A new index stays open until the table closes, even with no users, so every change keeps it
  // current. It takes the first null slot, or a new one at the end.
  fresh->pinned = true;
  for (auto& s : slots) {
    if (!s) {
      s = std::move(fresh);
      return kOk;
    }
  }
  slots.push_back(std::move(fresh));
  return kOk;
}

// ---------------------------------------------------------------------------------------
// TableStore

TableStore::TableStore(std::filesystem::path dataDir) : dataDir_(std::move(dataDir)) {}

// Finishes every table still held, whatever its user count. A later finish from a Table still
// referenced elsewhere does nothing, because isOpen is then false.
TableStore::~TableStore() {
  for (auto& [key, table] : held_) table->impl_->finish();
  held_.clear();
  users_.clear();
}

ServerCode TableStore::resolve(std::string_view name, bool mustExist, ServerCode missingCode,
                               std::filesystem::path* path) const {
  return resolveIn(dataDir_, name, mustExist, missingCode, path);
}

// Tables are shared by resolved path, so "cust.dbf" and "CUST.DBF" naming the same file get one
// Table and one user count.
ServerCode TableStore::openTable(std::string_view name, std::shared_ptr<Table>* table) {
  fs::path path;
  ServerCode rc = resolve(name, true, kErrNoTable, &path);
  if (rc != kOk) return rc;
  std::string key = path.string();
  auto held = held_.find(key);
  if (held != held_.end()) {
    ++users_[key];
    *table = held->second;
    return kOk;
  }
  std::shared_ptr<Table> fresh(new Table());
  // A failed open stores nothing in held_, and the fresh Table's finish does nothing.
  rc = fresh->impl_->open(dataDir_, path);
  if (rc != kOk) return rc;
  held_[key] = fresh;
  users_[key] = 1;
  *table = fresh;
  return kOk;
}

// Finds the table by pointer. The last release finishes it and drops the store's reference; a
// table the store does not hold is ignored.
void TableStore::release(const std::shared_ptr<Table>& table) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->second != table) continue;
    if (--users_[it->first] > 0) return;
    it->second->impl_->finish();
    users_.erase(it->first);
    held_.erase(it);
    return;
  }
}

ServerCode TableStore::createTable(std::string_view name, const std::vector<FieldDef>& fields) {
  fs::path path;
  ServerCode rc = resolve(name, false, kErrNoTable, &path);
  if (rc != kOk) return rc;
  std::error_code ec;
  // Anything at the path counts as existing, a dangling symbolic link included, because
  // symlink_status does not follow links.
  if (fs::exists(fs::symlink_status(path, ec))) return kErrExists;
  if (fields.empty()) return kErrBadRequest;
  std::vector<DbfField> layout;
  for (const FieldDef& f : fields)
    layout.push_back(DbfField{text::toUpperSjis(f.name), f.type, f.length, f.decimals, 0});
  // Field names are stored upper-cased; the file layer's kInvalid means a bad field definition.
  FileStatus st = DbfFile::create(path, std::move(layout));
  if (st == FileStatus::kInvalid) return kErrBadField;
  return codeOf(st);
}

ServerCode TableStore::createIndex(std::string_view tableName, std::string_view indexName,
                                   const std::vector<std::string>& keyFields) {
  fs::path tablePath;
  fs::path indexPath;
  ServerCode rc = resolve(tableName, true, kErrNoTable, &tablePath);
  if (rc != kOk) return rc;
  if ((rc = resolve(indexName, false, kErrNoIndex, &indexPath)) != kOk) return rc;
  // An index name that resolves to the table file itself is refused.
  if (indexPath == tablePath) return kErrBadName;
  if (keyFields.empty()) return kErrBadRequest;
  std::shared_ptr<Table> table;
  // Opened through the store, so a table already in use builds the index into its shared slots.
  // The release afterwards finishes the table if this was its only user.
  if ((rc = openTable(tableName, &table)) != kOk) return rc;
  rc = table->impl_->createIndex(indexPath, keyFields);
  release(table);
  return rc;
}

// Moves an imported table and its indexes from temporary names to final ones. Every target must be
// free, and no name may collide with the table's. The temporary table must be closed and must not
// have been left in the middle of a change. The indexes move first, then the directory is synced,
// then the table moves.
ServerCode TableStore::placeImport(std::string_view temporaryTable, std::string_view table,
                                   const std::vector<std::pair<std::string, std::string>>& indexes) {
  fs::path from;
  fs::path to;
  ServerCode rc = resolve(temporaryTable, true, kErrNoTable, &from);
  if (rc != kOk) return rc;
  if ((rc = resolve(table, false, kErrNoTable, &to)) != kOk) return rc;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return kErrExists;
  if (from == to) return kErrBadName;
  // Refused while any client holds the temporary table open.
  if (held_.count(from.string()) != 0) return kErrInUse;
  // A marker names the table by its file name, so it would no longer match after the rename; such
  // a table is refused.
  if (fs::exists(dataDir_ / ("." + from.filename().string() + ".dirty"), ec)) return kErrBadRequest;
  std::vector<std::pair<fs::path, fs::path>> moves;
  for (const auto& [temporary, final] : indexes) {
    fs::path a;
    fs::path b;
    if ((rc = resolve(temporary, true, kErrNoIndex, &a)) != kOk) return rc;
    if ((rc = resolve(final, false, kErrNoIndex, &b)) != kOk) return rc;
    // No index may move to or from either of the table's own names.
    if (b == to || b == from || a == from || a == to) return kErrBadName;
    moves.emplace_back(a, b);
  }
  for (const auto& [a, b] : moves) {
    fs::rename(a, b, ec);
    if (ec) return kErrIo;
  }
  // The indexes are in place (durably) before the table appears.
  if (!fileio::syncDirectory(dataDir_)) return kErrIo;
  fs::rename(from, to, ec);
  if (ec) return kErrIo;
  return fileio::syncDirectory(dataDir_) ? kOk : kErrIo;
}

// Removes what an import left: the temporary table unless it is held open, its marker and the
// marker's temporary file, and each named index with its build temporary. A table or index that is
// already gone is not an error. An unfound name is used as given to form the hidden names.
ServerCode TableStore::discardImport(std::string_view temporaryTable,
                                     const std::vector<std::string>& temporaryIndexes) {
  std::vector<fs::path> files;
  fs::path path;
  ServerCode rc = resolve(temporaryTable, true, kErrNoTable, &path);
  if (rc == kOk) {
    if (held_.count(path.string()) != 0) return kErrInUse;
    files.push_back(path);
  } else if (rc != kErrNoTable) {
    return rc;
  }
  // For a missing "tmp1", the files tried are ".tmp1.dirty" and ".tmp1.dirty.tmp".
  const std::string tableName = rc == kOk ? path.filename().string() : std::string(temporaryTable);
  files.push_back(dataDir_ / ("." + tableName + ".dirty"));
  files.push_back(dataDir_ / ("." + tableName + ".dirty.tmp"));
  for (const auto& index : temporaryIndexes) {
    rc = resolve(index, true, kErrNoIndex, &path);
    if (rc == kOk) {
      files.push_back(path);
    } else if (rc != kErrNoIndex) {
      return rc;
    }
    const std::string indexName = rc == kOk ? path.filename().string() : index;
    files.push_back(dataDir_ / ("." + indexName + ".tmp"));
  }
  for (const fs::path& file : files) {
    std::error_code ec;
    // With an error code, fs::remove reports no error for a file that does not exist, so only real
    // failures give kErrIo.
    fs::remove(file, ec);
    if (ec) return kErrIo;
  }
  return fileio::syncDirectory(dataDir_) ? kOk : kErrIo;
}

// ---------------------------------------------------------------------------------------
// Table

Table::Table() : impl_(std::make_unique<Impl>()) {}

// Finishes a table the store no longer holds; after the store's own finish this does nothing.
Table::~Table() {
  if (impl_) impl_->finish();
}

const std::vector<FieldDef>& Table::fields() const { return impl_->fields; }
std::uint16_t Table::recordLength() const { return impl_->recordLength; }
std::uint32_t Table::recordCount() const { return impl_->dbf.recordCount(); }
const std::string& Table::fileName() const { return impl_->fileName; }

// Case is ignored; the first match is returned, or -1 for none.
int Table::fieldNumber(std::string_view name) const {
  for (std::size_t i = 0; i < impl_->fields.size(); ++i)
    if (text::equalsNoCase(impl_->fields[i].name, name)) return static_cast<int>(i);
  return -1;
}

// A number out of range gives 0.
std::size_t Table::fieldOffset(int i) const {
  const std::vector<DbfField>& layout = impl_->layout;
  if (i < 0 || static_cast<std::size_t>(i) >= layout.size()) return 0;
  return layout[i].offset;
}

// An index already open in a slot returns that slot and counts one more user. A new index is
// checked against the table: its stored expression must name existing fields, and its key length
// must equal the one computed from them. Otherwise the result is kErrCorrupt, or kErrKeyField for
// an unknown field.
ServerCode Table::openIndex(std::string_view indexName, int* slot) {
  Impl& t = *impl_;
  if (!t.isOpen) return kErrBadHandle;
  fs::path path;
  ServerCode rc = resolveIn(t.dataDir, indexName, true, kErrNoIndex, &path);
  if (rc != kOk) return rc;
  std::string file = path.filename().string();
  std::size_t used = 0;
  for (std::size_t i = 0; i < t.slots.size(); ++i) {
    if (!t.slots[i]) continue;
    ++used;
    if (t.slots[i]->info.fileName == file) {
      ++t.slots[i]->users;
      *slot = static_cast<int>(i);
      return kOk;
    }
  }
  if (used >= kMaxIndexSlots) return kErrTooMany;
  auto s = std::make_unique<IndexSlot>();
  s->info.fileName = file;
  if ((rc = codeOf(s->ndx.open(path))) != kOk) return rc;
  if ((rc = t.describe(s.get(), keyFieldsOf(s->ndx.expression()))) != kOk)
    return rc == kErrKeyField ? rc : kErrCorrupt;
  if (s->info.keyLength != s->ndx.keyLength()) return kErrCorrupt;
  // The marker lists the index before the slot goes live, so a crash rebuilds this index too.
  if ((rc = t.mark(*s)) != kOk) return rc;
  s->users = 1;
  for (std::size_t i = 0; i < t.slots.size(); ++i) {
    if (!t.slots[i]) {
      t.slots[i] = std::move(s);
      *slot = static_cast<int>(i);
      return kOk;
    }
  }
  t.slots.push_back(std::move(s));
  *slot = static_cast<int>(t.slots.size() - 1);
  return kOk;
}

void Table::closeIndex(int slot) {
  IndexSlot* s = impl_->slot(slot);
  if (s == nullptr) return;
  // A pinned slot stays open, with its user count lowered, until the table closes.
  if (--s->users > 0 || s->pinned) return;
  impl_->failed(codeOf(s->ndx.flush()));
  // While the marker stands, the file is remembered so that finish syncs it before removing the
  // marker.
  if (impl_->dirty) impl_->closedSinceMarked.push_back(impl_->dataDir / s->info.fileName);
  impl_->slots[slot].reset();
}

const IndexInfo* Table::index(int slot) const {
  IndexSlot* s = impl_->slot(slot);
  return s ? &s->info : nullptr;
}

// `deleted` reports the flag byte; the record is returned either way.
ServerCode Table::read(std::uint32_t recno, std::string* record, bool* deleted) const {
  if (!impl_->isOpen) return kErrBadHandle;
  if (recno == 0 || recno > impl_->dbf.recordCount()) return kErrBadRecord;
  ServerCode rc = codeOf(impl_->dbf.read(recno, record));
  if (rc != kOk) return rc;
  *deleted = (*record)[0] == kDeletedFlag;
  return kOk;
}

// The flag byte is forced live. There is no journal here, so a failure midway marks the table
// damaged and leaves the marker for the next open's repair.
ServerCode Table::append(const std::string& record, std::uint32_t* recno) {
  Impl& t = *impl_;
  if (!t.isOpen) return kErrBadHandle;
  if (record.size() != t.recordLength) return kErrBadRequest;
  ServerCode rc = t.beginChange();
  if (rc != kOk) return rc;
  std::string image = record;
  image[0] = kLiveFlag;
  if ((rc = codeOf(t.dbf.append(image, recno))) != kOk) return t.failed(rc);
  for (auto& s : t.slots) {
    if (s && (rc = codeOf(s->ndx.insert(t.keyOf(*s, image), *recno))) != kOk) return t.failed(rc);
  }
  return kOk;
}

// Reads the old image first, to take its keys out. A deleted record becomes live and gains entries
// in every open index.
ServerCode Table::overwrite(std::uint32_t recno, const std::string& record) {
  Impl& t = *impl_;
  if (!t.isOpen) return kErrBadHandle;
  if (recno == 0 || recno > t.dbf.recordCount()) return kErrBadRecord;
  if (record.size() != t.recordLength) return kErrBadRequest;
  std::string old;
  ServerCode rc = codeOf(t.dbf.read(recno, &old));
  if (rc != kOk) return rc;
  if ((rc = t.beginChange()) != kOk) return rc;
  std::string image = record;
  image[0] = kLiveFlag;
  bool wasLive = old[0] != kDeletedFlag;
  for (auto& s : t.slots) {
    if (!s) continue;
    std::string key = t.keyOf(*s, image);
    if (wasLive) {
      std::string oldKey = t.keyOf(*s, old);
      if (oldKey == key) continue;
      bool found = false;
      if ((rc = codeOf(s->ndx.remove(oldKey, recno, &found))) != kOk) return t.failed(rc);
    }
    if ((rc = codeOf(s->ndx.insert(key, recno))) != kOk) return t.failed(rc);
  }
  // The record is written only after every index has changed.
  return t.failed(codeOf(t.dbf.write(recno, image)));
}

ServerCode Table::markDeleted(std::uint32_t recno) {
  Impl& t = *impl_;
  if (!t.isOpen) return kErrBadHandle;
  if (recno == 0 || recno > t.dbf.recordCount()) return kErrBadRecord;
  std::string old;
  ServerCode rc = codeOf(t.dbf.read(recno, &old));
  if (rc != kOk) return rc;
  // A record already deleted returns kOk without writing the marker.
  if (old[0] == kDeletedFlag) return kOk;
  if ((rc = t.beginChange()) != kOk) return rc;
  for (auto& s : t.slots) {
    bool found = false;
    if (s && (rc = codeOf(s->ndx.remove(t.keyOf(*s, old), recno, &found))) != kOk)
      return t.failed(rc);
  }
  // Only the flag byte changes; the keys were computed from the old image above.
  return t.failed(codeOf(t.dbf.setFlag(recno, kDeletedFlag)));
}

// An empty string for a closed or unknown slot.
std::string Table::keyOf(int slot, const std::string& record) const {
  IndexSlot* s = impl_->slot(slot);
  return s ? impl_->keyOf(*s, record) : std::string();
}

// False when the slot is closed, when the index reports an error, or when it finds nothing.
bool Table::seek(int slot, std::string_view key, std::uint32_t recno, IndexEntry* entry) const {
  IndexSlot* s = impl_->slot(slot);
  if (s == nullptr) return false;
  NdxEntry e;
  bool found = false;
  if (s->ndx.seek(key, recno, &e, &found) != FileStatus::kOk || !found) return false;
  entry->key = std::move(e.key);
  entry->recno = e.recno;
  return true;
}

bool Table::next(int slot, const IndexEntry& after, IndexEntry* entry) const {
  IndexSlot* s = impl_->slot(slot);
  if (s == nullptr) return false;
  NdxEntry from{after.key, after.recno};
  NdxEntry e;
  bool found = false;
  if (s->ndx.next(from, &e, &found) != FileStatus::kOk || !found) return false;
  entry->key = std::move(e.key);
  entry->recno = e.recno;
  return true;
}

ServerCode Table::applyGroup(const std::vector<GroupChange>& changes, bool journal,
                             std::vector<std::uint32_t>* recnos) {
  return impl_->applyGroup(changes, journal, recnos);
}

// An error marks the table damaged, so finish keeps the marker.
ServerCode Table::flush() {
  if (!impl_->isOpen) return kErrBadHandle;
  return impl_->failed(impl_->flushAll());
}

// Flushes the record file only; index blocks stay buffered.
ServerCode Table::writeThroughRecords() {
  if (!impl_->isOpen) return kErrBadHandle;
  return impl_->failed(codeOf(impl_->dbf.flush()));
}

// Checks every open slot.
bool Table::check(std::vector<std::string>* problems) const {
  std::vector<int> all;
  for (std::size_t i = 0; i < impl_->slots.size(); ++i)
    if (impl_->slots[i]) all.push_back(static_cast<int>(i));
  std::uint32_t live = 0;
  return check(all, problems, &live);
}

// Flushes first, so the files are checked as the table stands. Then the record file is verified,
// followed by each listed slot once. The expected key of every live record is built per index.
// Each index's verify then reports its entries: an entry beyond the table, one on a deleted
// record, one listed twice or one with a wrong key is a problem. So is a live record that no entry
// lists.
bool Table::check(const std::vector<int>& slots, std::vector<std::string>* problems,
                  std::uint32_t* liveRecords) const {
  Impl& t = *impl_;
  *liveRecords = 0;
  if (!t.isOpen) {
    problems->push_back("table " + t.fileName + ": not open");
    return false;
  }
  bool ok = true;
  if (t.failed(t.flushAll()) != kOk) {
    problems->push_back("table " + t.fileName + ": changes cannot be written");
    ok = false;
  }
  if (!t.dbf.verify("table " + t.fileName, problems)) ok = false;

  std::vector<IndexSlot*> open;
  for (int n : slots) {
    IndexSlot* s = t.slot(n);
    // A slot number given twice is checked once.
    if (s != nullptr && std::find(open.begin(), open.end(), s) == open.end()) open.push_back(s);
  }

  // The key every index should hold for each live record.
  const std::uint32_t count = t.dbf.recordCount();
  std::vector<bool> live(static_cast<std::size_t>(count) + 1, false);
  std::vector<std::string> keys(open.size());
  for (std::size_t i = 0; i < open.size(); ++i)
    keys[i].assign(static_cast<std::size_t>(count) * open[i]->info.keyLength, '\0');
  FileStatus st = t.dbf.forEachRecord([&](std::uint32_t recno, std::string_view image) {
    if (image[0] == kDeletedFlag) return true;
    live[recno] = true;
    ++*liveRecords;
    for (std::size_t i = 0; i < open.size(); ++i) {
      std::string key = t.keyOf(*open[i], image);
      keys[i].replace(static_cast<std::size_t>(recno - 1) * key.size(), key.size(), key);
    }
    return true;
  });
  // Without the records no index can be compared, so the check stops here.
  if (st != FileStatus::kOk) {
    problems->push_back("table " + t.fileName + ": records cannot be read");
    return false;
  }

  for (std::size_t i = 0; i < open.size(); ++i) {
    IndexSlot& s = *open[i];
    const std::string label = "index " + s.info.fileName;
    const std::size_t keyLength = s.info.keyLength;
    std::vector<bool> listed(static_cast<std::size_t>(count) + 1, false);
    std::size_t recordProblems = 0;
    auto recordProblem = [&](const std::string& text) {
      ok = false;
      if (recordProblems++ < kMaxRecordProblems) problems->push_back(label + ": " + text);
    };
    bool structure = s.ndx.verify(label, problems, [&](std::string_view key, std::uint32_t recno) {
      std::string r = "record " + std::to_string(recno);
      if (recno == 0 || recno > count) {
        recordProblem("lists " + r + ", beyond the table");
      } else if (!live[recno]) {
        recordProblem("lists deleted " + r);
      } else {
        // A record listed twice is still compared, and it counts as listed for the missing check.
        if (listed[recno]) recordProblem("lists " + r + " twice");
        if (key != std::string_view(keys[i]).substr((recno - 1) * keyLength, keyLength))
          recordProblem(r + " has a wrong key");
        listed[recno] = true;
      }
    });
    if (!structure) ok = false;
    // Every live record that no entry listed is reported missing.
    for (std::uint32_t recno = 1; recno <= count; ++recno)
      if (live[recno] && !listed[recno])
        recordProblem("record " + std::to_string(recno) + " missing");
    if (recordProblems > kMaxRecordProblems)
      problems->push_back(label + ": " + std::to_string(recordProblems - kMaxRecordProblems) +
                          " more record problems");
  }
  return ok;
}

}  // namespace qor::tabur
