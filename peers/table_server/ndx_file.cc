/*
 * Builds, reads and changes a B-tree index kept in fixed-size blocks. Block 0 is a header (root,
 * block count, key length, keys per node, group length, and the expression from byte 24); every
 * other block is a node with a count and groups of child pointer, record number and key. build()
 * writes a whole tree bottom-up from an entry list. An opened file is read and changed through
 * cached block frames, evicted by a clock and written back by flush(), header last. Searches
 * descend by binary search and settle onto the next entry; seek() and next() keep cursors that
 * each change makes stale, and verify() walks the tree as it is on disk.
 */
#include "peers/table_server/ndx_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

namespace qor::tabur {

namespace {

// The expression starts at byte 24 of the header; kExpressionMax leaves one byte, so the NUL that
// open() looks for still fits in the block.
constexpr std::size_t kHeaderExpressionOffset = 24;
constexpr std::size_t kExpressionMax = kNdxBlockSize - kHeaderExpressionOffset - 1;
// verify() lists at most this many problems, then one line saying that more were found.
constexpr std::size_t kMaxProblems = 50;

// Little-endian reads and writes of the on-disk integers.
std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// Node layout helpers. A node is: count (2), padding (2), groups of `glen` bytes.
struct NodeView {
  unsigned char* data;
  std::size_t glen;
  std::uint16_t count() const { return get16(data); }
  void setCount(std::size_t n) { put16(data, static_cast<std::uint32_t>(n)); }
  unsigned char* group(std::size_t i) const { return data + 4 + i * glen; }
  std::uint32_t child(std::size_t i) const { return get32(group(i)); }
  void setChild(std::size_t i, std::uint32_t block) { put32(group(i), block); }
  std::uint32_t recno(std::size_t i) const { return get32(group(i) + 4); }
  bool isLeaf() const { return child(0) == 0; }
};

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

// Orders entries by key bytes first. When one key is a prefix of the other, the shorter comes
// first; after that, record number decides. Two entries are equal only when both key and record
// number match, and the result is always -1, 0 or 1.
int compareEntries(std::string_view keyA, std::uint32_t recnoA, std::string_view keyB,
                   std::uint32_t recnoB) {
  std::size_t n = std::min(keyA.size(), keyB.size());
  int c = n == 0 ? 0 : std::memcmp(keyA.data(), keyB.data(), n);
  if (c != 0) return sign(c);
  if (keyA.size() != keyB.size()) return keyA.size() < keyB.size() ? -1 : 1;
  if (recnoA != recnoB) return recnoA < recnoB ? -1 : 1;
  return 0;
}

NdxGeometry NdxGeometry::forKeyLength(std::uint16_t keyLength) {
  NdxGeometry g;
  g.keyLength = keyLength;
  // A group is the key plus 8 bytes (child and record number), rounded up to a multiple of 4: a
  // key of 10 gives (10 + 11) / 4 * 4 = 20. maxKeys is how many such groups fit after the 4-byte
  // count.
  g.groupLength = static_cast<std::uint16_t>((keyLength + 8 + 3) / 4 * 4);
  g.maxKeys = static_cast<std::uint16_t>((kNdxBlockSize - 4) / g.groupLength);
  return g;
}

// ---------------------------------------------------------------------------------------
// NdxEntryList

void NdxEntryList::reserve(std::size_t n) {
  keys_.reserve(n * keyLength_);
  recnos_.reserve(n);
  order_.reserve(n);
}

// Keys are kept end to end at a fixed length: a longer key is cut to keyLength_ and a shorter one
// NUL-padded, so key i starts at i * keyLength_. order_ starts in insertion order and is what
// sort() rearranges.
void NdxEntryList::add(std::string_view key, std::uint32_t recno) {
  std::size_t at = keys_.size();
  keys_.append(key.substr(0, keyLength_));
  keys_.resize(at + keyLength_, '\0');
  order_.push_back(static_cast<std::uint32_t>(recnos_.size()));
  recnos_.push_back(recno);
}

void NdxEntryList::sort() {
  const char* keys = keys_.data();
  const std::size_t len = keyLength_;
  const std::uint32_t* recnos = recnos_.data();
  // Only order_ is permuted; keys and record numbers stay where add() put them. Equal keys go by
  // record number, as compareEntries orders keys of one length.
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    int c = std::memcmp(keys + a * len, keys + b * len, len);
    if (c != 0) return c < 0;
    return recnos[a] < recnos[b];
  });
}

// ---------------------------------------------------------------------------------------
// Bulk build

namespace {

// Writes blocks one after another through a large buffer.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd) {}
  std::uint32_t nextBlock() const { return next_; }
  bool add(const unsigned char* block) {
    buffer_.append(reinterpret_cast<const char*>(block), kNdxBlockSize);
    ++next_;
    return buffer_.size() < (1u << 20) || drain();
  }
  bool drain() {
    if (buffer_.empty()) return true;
    // start_ is the block of the buffer's first byte; after the write, the next buffer starts at
    // next_.
    bool ok = fileio::writeAt(fd_, start_ * kNdxBlockSize, buffer_.data(), buffer_.size());
    start_ = next_;
    buffer_.clear();
    return ok;
  }

 private:
  int fd_;
  std::uint64_t start_ = 1;
  std::uint32_t next_ = 1;
  std::string buffer_;
};

}  // namespace

FileStatus NdxFile::build(const std::filesystem::path& path, std::string_view expression,
                          const NdxEntryList& entries, bool durable) {
  const std::uint16_t keyLength = entries.keyLength();
  // Refused before the file is touched: a key of 0 bytes or longer than kNdxMaxKeyLength, an
  // expression that would not fit the header with its NUL, or one holding a NUL (open() would cut
  // it there).
  if (keyLength == 0 || keyLength > kNdxMaxKeyLength || expression.size() > kExpressionMax ||
      expression.find('\0') != std::string_view::npos)
    return FileStatus::kInvalid;
  const NdxGeometry geo = NdxGeometry::forKeyLength(keyLength);
  const std::size_t leafMax = geo.maxKeys;
  // A branch holds one key fewer than a leaf (branchMax_ in open()), so it takes maxKeys children.
  const std::size_t branchChildren = geo.maxKeys;  // keys + 1
  const std::size_t glen = geo.groupLength;

  // O_TRUNC replaces an existing index of that name. Until the header is written at the end, block
  // 0 is missing or reads as zeros, and open() refuses either (short read or root 0).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileio::kCreateMode);
  if (fd < 0) return FileStatus::kIo;
  BlockWriter writer(fd);
  bool ok = true;
  std::array<unsigned char, kNdxBlockSize> block{};
  NodeView node{block.data(), glen};

  // A node of the level being built, with the position of its largest entry.
  struct Item {
    std::uint32_t block;
    std::size_t last;
  };
  std::vector<Item> level;
  // An empty list still gets one empty leaf, so the header has a root to point at.
  if (entries.size() == 0) {
    level.push_back({writer.nextBlock(), 0});
    ok = writer.add(block.data());
  }
  // Leaves are filled left to right in the list's index order, each full except possibly the last;
  // `last` keeps each leaf's largest entry for the separators above.
  for (std::size_t i = 0; ok && i < entries.size(); i += leafMax) {
    std::size_t n = std::min(leafMax, entries.size() - i);
    block.fill(0);
    node.setCount(n);
    for (std::size_t j = 0; j < n; ++j) {
      unsigned char* g = node.group(j);
      put32(g + 4, entries.recno(i + j));
      std::memcpy(g + 8, entries.key(i + j).data(), keyLength);
    }
    level.push_back({writer.nextBlock(), i + n - 1});
    ok = writer.add(block.data());
  }
  while (ok && level.size() > 1) {
    // Spread the children evenly so that no branch is left with a single child.
    std::size_t nodes = (level.size() + branchChildren - 1) / branchChildren;
    std::size_t base = level.size() / nodes;
    std::size_t extra = level.size() % nodes;
    std::vector<Item> upper;
    std::size_t at = 0;
    for (std::size_t k = 0; ok && k < nodes; ++k) {
      std::size_t children = base + (k < extra ? 1 : 0);
      block.fill(0);
      // A branch's count is its keys, one fewer than its children; the last child's group gets a
      // pointer but no key.
      node.setCount(children - 1);
      for (std::size_t j = 0; j < children; ++j) {
        const Item& c = level[at + j];
        unsigned char* g = node.group(j);
        put32(g, c.block);
        if (j + 1 < children) {
          // The separator after a child is that child's `last`, which is also the largest entry of
          // its whole subtree, because `last` is carried up from the leaves.
          put32(g + 4, entries.recno(c.last));
          std::memcpy(g + 8, entries.key(c.last).data(), keyLength);
        }
      }
      upper.push_back({writer.nextBlock(), level[at + children - 1].last});
      ok = writer.add(block.data());
      at += children;
    }
    // The loop ends with one node left, the root, which was the last block written.
    level = std::move(upper);
  }
  ok = ok && writer.drain();
  if (ok) {
    block.fill(0);
    // The header holds the root, the block count (header plus every node written), key length,
    // keys per node, group length and expression; bytes 16 and 17 stay zero, which open()
    // requires.
    put32(block.data(), level.back().block);
    put32(block.data() + 4, writer.nextBlock());
    put16(block.data() + 12, keyLength);
    put16(block.data() + 14, geo.maxKeys);
    put16(block.data() + 18, geo.groupLength);
    std::memcpy(block.data() + kHeaderExpressionOffset, expression.data(), expression.size());
    ok = fileio::writeAt(fd, 0, block.data(), block.size());
  }
  if (ok && durable) ok = fileio::sync(fd);
  // errno is read before close() can change it; a close that fails after everything else succeeded
  // still gives kIo.
  const FileStatus why = ok ? FileStatus::kOk : fileio::failure();
  if (::close(fd) != 0) ok = false;
  return ok ? FileStatus::kOk : why == FileStatus::kOk ? FileStatus::kIo : why;
}

// ---------------------------------------------------------------------------------------
// Opening and the block cache

NdxFile::~NdxFile() {
  if (fd_ >= 0) ::close(fd_);
}

FileStatus NdxFile::open(const std::filesystem::path& path) {
  close();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool readOnly = false;
  // The open falls back to read-only only when it is refused for permission or a read-only file
  // system; writes then give kIo.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    readOnly = true;
  }
  if (fd < 0) return FileStatus::kIo;
  std::array<unsigned char, kNdxBlockSize> h{};
  std::size_t got = 0;
  std::uint64_t size = 0;
  if (!fileio::readAt(fd, 0, h.data(), h.size(), &got)) {
    ::close(fd);
    return FileStatus::kIo;
  }
  std::uint32_t root = get32(h.data());
  std::uint32_t blocks = get32(h.data() + 4);
  std::uint16_t keyLength = get16(h.data() + 12);
  NdxGeometry geo = NdxGeometry::forKeyLength(keyLength);
  const unsigned char* expr = h.data() + kHeaderExpressionOffset;
  // The expression must end with a NUL inside the header block.
  const void* nul = std::memchr(expr, 0, kExpressionMax + 1);
  // Each header value must be what build() writes for this key length. The block count must be at
  // least 2 (header and root) with the root inside it, and it may exceed the whole blocks the file
  // holds by at most one.
  if (got < kNdxBlockSize || keyLength == 0 || keyLength > kNdxMaxKeyLength ||
      get16(h.data() + 14) != geo.maxKeys || get16(h.data() + 16) != 0 ||
      get16(h.data() + 18) != geo.groupLength || blocks < 2 || root == 0 || root >= blocks ||
      nul == nullptr || !fileio::sizeOf(fd, &size) || blocks > size / kNdxBlockSize + 1) {
    ::close(fd);
    return FileStatus::kCorrupt;
  }
  fd_ = fd;
  readOnly_ = readOnly;
  path_ = path;
  geo_ = geo;
  leafMax_ = geo.maxKeys;
  // A branch keeps one group for its last child, so it holds one key fewer than a leaf.
  branchMax_ = static_cast<std::uint16_t>(geo.maxKeys - 1);
  root_ = root;
  blocks_ = blocks;
  expression_.assign(reinterpret_cast<const char*>(expr),
                     static_cast<const unsigned char*>(nul) - expr);
  headerDirty_ = false;
  changes_ = 0;
  // A reopened file starts with no cached frames, no free blocks and no valid cursor.
  resetCache();
  for (Cursor& c : cursors_) c.valid = false;
  return FileStatus::kOk;
}

void NdxFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  resetCache();
  for (Cursor& c : cursors_) c.valid = false;
}

// freeBlocks_ lives only in memory: blocks released before a close or reopen are not handed out
// again afterwards, though they still count in blocks_.
void NdxFile::resetCache() {
  frames_.clear();
  freeFrames_.clear();
  frameOf_.clear();
  framesInUse_ = 0;
  hand_ = 0;
  freeBlocks_.clear();
}

// Reuses a dropped frame before adding one to frames_. A new frame starts referenced, so the clock
// hand passes it once before it can be evicted. frameOf_ maps block numbers to frames and grows to
// at least blocks_ entries.
NdxFile::Frame* NdxFile::takeFrame(std::uint32_t block) {
  Frame* f;
  if (!freeFrames_.empty()) {
    f = freeFrames_.back();
    freeFrames_.pop_back();
  } else {
    f = &frames_.emplace_back();
  }
  f->block = block;
  f->used = true;
  f->dirty = false;
  f->referenced = true;
  if (block >= frameOf_.size()) frameOf_.resize(std::max<std::size_t>(block + 1, blocks_), nullptr);
  frameOf_[block] = f;
  ++framesInUse_;
  return f;
}

void NdxFile::dropFrame(Frame* f) {
  if (!f->used) return;
  frameOf_[f->block] = nullptr;
  f->used = false;
  f->dirty = false;
  freeFrames_.push_back(f);
  --framesInUse_;
}

// Returns the cached frame's data when the block has a frame; otherwise it reads the block from
// the file into a new frame.
FileStatus NdxFile::fetch(std::uint32_t block, unsigned char** data) {
  if (block < frameOf_.size() && frameOf_[block] != nullptr) {
    Frame* f = frameOf_[block];
    f->referenced = true;
    *data = f->data.data();
    return FileStatus::kOk;
  }
  // Block 0 is the header and never a node; a number at or past blocks_ lies outside the index.
  if (block == 0 || block >= blocks_) return FileStatus::kCorrupt;
  std::array<unsigned char, kNdxBlockSize> buffer;
  std::size_t got = 0;
  if (!fileio::readAt(fd_, static_cast<std::uint64_t>(block) * kNdxBlockSize, buffer.data(),
                      kNdxBlockSize, &got))
    return FileStatus::kIo;
  // A read that finds nothing is corrupt; a block only partly in the file is zero-filled after its
  // last byte.
  if (got == 0) return FileStatus::kCorrupt;
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got), buffer.end(), 0);
  Frame* f = takeFrame(block);
  f->data = buffer;
  *data = f->data.data();
  return FileStatus::kOk;
}

// Reuses a released block before growing the file; growing changes the block count, so the header
// must be rewritten. A leftover frame of the reused block is dropped, so the new frame starts
// zeroed and dirty.
unsigned char* NdxFile::fresh(std::uint32_t* block) {
  if (!freeBlocks_.empty()) {
    *block = freeBlocks_.back();
    freeBlocks_.pop_back();
  } else {
    *block = blocks_++;
    headerDirty_ = true;
  }
  if (*block < frameOf_.size() && frameOf_[*block] != nullptr) dropFrame(frameOf_[*block]);
  Frame* f = takeFrame(*block);
  f->data.fill(0);
  f->dirty = true;
  return f->data.data();
}

void NdxFile::markDirty(std::uint32_t block) {
  if (block < frameOf_.size() && frameOf_[block] != nullptr) frameOf_[block]->dirty = true;
}

// The frame is dropped without being written, because a released block's contents no longer
// matter; the block goes on the free list for fresh().
void NdxFile::release(std::uint32_t block) {
  if (block < frameOf_.size() && frameOf_[block] != nullptr) dropFrame(frameOf_[block]);
  freeBlocks_.push_back(block);
}

FileStatus NdxFile::writeBack(Frame* frame) {
  if (!frame->dirty) return FileStatus::kOk;
  if (!fileio::writeAt(fd_, static_cast<std::uint64_t>(frame->block) * kNdxBlockSize,
                       frame->data.data(), kNdxBlockSize))
    return fileio::failure();
  frame->dirty = false;
  return FileStatus::kOk;
}

// Second chance: a block used since the hand last passed it stays (the upper levels of the
// tree always are).
FileStatus NdxFile::trimCache() {
  // trimCache runs at the end of each seek, next, insert and remove, never inside fetch(), so the
  // frames one operation uses stay cached until it ends.
  while (framesInUse_ > cacheLimit_) {
    if (hand_ >= frames_.size()) hand_ = 0;
    Frame& f = frames_[hand_];
    if (f.used) {
      if (f.referenced) {
        f.referenced = false;
      } else {
        // A dirty frame is written before it is dropped; a failed write stops the trimming and
        // leaves that frame cached.
        FileStatus st = writeBack(&f);
        if (st != FileStatus::kOk) return st;
        dropFrame(&f);
      }
    }
    ++hand_;
  }
  return FileStatus::kOk;
}

void NdxFile::writeHeaderImage(unsigned char* h) const {
  std::memset(h, 0, kNdxBlockSize);
  put32(h, root_);
  put32(h + 4, blocks_);
  put16(h + 12, geo_.keyLength);
  put16(h + 14, geo_.maxKeys);
  put16(h + 18, geo_.groupLength);
  std::memcpy(h + kHeaderExpressionOffset, expression_.data(), expression_.size());
}

FileStatus NdxFile::flush() {
  if (fd_ < 0) return FileStatus::kInvalid;
  // Dirty frames are written in block order, so the writes move forward through the file.
  std::vector<Frame*> dirty;
  for (Frame& f : frames_)
    if (f.used && f.dirty) dirty.push_back(&f);
  // With nothing to write, even a read-only index gives kOk.
  if (dirty.empty() && !headerDirty_) return FileStatus::kOk;
  if (readOnly_) return FileStatus::kIo;
  std::sort(dirty.begin(), dirty.end(),
            [](const Frame* a, const Frame* b) { return a->block < b->block; });
  for (Frame* f : dirty) {
    FileStatus st = writeBack(f);
    if (st != FileStatus::kOk) return st;
  }
  // Blocks given out and released again before they were ever written still count.
  std::uint64_t size = 0;
  if (!fileio::sizeOf(fd_, &size)) return FileStatus::kIo;
  std::uint64_t wanted = static_cast<std::uint64_t>(blocks_) * kNdxBlockSize;
  // The last blocks may have been released before ever being written; extending the file keeps it
  // blocks_ long, as open() expects.
  if (size < wanted && ::ftruncate(fd_, static_cast<off_t>(wanted)) != 0)
    return fileio::failure();
  // The header goes last, after the nodes it points to.
  if (headerDirty_) {
    std::array<unsigned char, kNdxBlockSize> h{};
    writeHeaderImage(h.data());
    if (!fileio::writeAt(fd_, 0, h.data(), h.size())) return fileio::failure();
    headerDirty_ = false;
  }
  return FileStatus::kOk;
}

FileStatus NdxFile::sync() {
  // A closed or read-only index has nothing to make durable.
  if (fd_ < 0 || readOnly_) return FileStatus::kOk;
  return fileio::sync(fd_) ? FileStatus::kOk : FileStatus::kIo;
}

// Only clean frames are dropped; dirty ones hold changes not yet written.
void NdxFile::dropCache() {
  for (Frame& f : frames_)
    if (f.used && !f.dirty) dropFrame(&f);
}

// ---------------------------------------------------------------------------------------
// Searching

int NdxFile::compareGroup(const unsigned char* group, std::string_view key,
                          std::uint32_t recno) const {
  // A group holds its record number at +4 and its key at +8, after the child pointer.
  return compareEntries(std::string_view(reinterpret_cast<const char*>(group + 8), geo_.keyLength),
                        get32(group + 4), key, recno);
}

// Only the count is checked, against what a leaf or a branch may hold, so the groups read up to it
// stay inside the block.
FileStatus NdxFile::checkNode(const unsigned char* data, std::uint32_t) const {
  NodeView node{const_cast<unsigned char*>(data), geo_.groupLength};
  std::uint16_t limit = node.isLeaf() ? leafMax_ : branchMax_;
  return node.count() <= limit ? FileStatus::kOk : FileStatus::kCorrupt;
}

// Fills `path` with the block and group position at each level, from the root down to a leaf.
// `rightmost` stays true only when every branch step took the last child, that is, when the target
// lies beyond every separator.
FileStatus NdxFile::descend(std::string_view key, std::uint32_t recno, Path* path,
                            bool* rightmost) {
  path->depth = 0;
  *rightmost = true;
  std::uint32_t block = root_;
  for (;;) {
    // kMaxDepth bounds the walk, so a loop of child pointers ends as kCorrupt instead of running
    // past path->steps.
    if (path->depth == kMaxDepth) return FileStatus::kCorrupt;
    unsigned char* data = nullptr;
    FileStatus st = fetch(block, &data);
    if (st != FileStatus::kOk) return st;
    if ((st = checkNode(data, block)) != FileStatus::kOk) return st;
    NodeView node{data, geo_.groupLength};
    std::size_t count = node.count();
    // First group whose entry (a leaf's entry or a branch's separator) is not below the
    // target.
    std::size_t lo = 0, hi = count;
    while (lo < hi) {
      // For example, with leaf entries (A,1), (B,2), (B,5) and target (B,3): mid 1 is below, so lo
      // becomes 2; mid 2 is not, so hi becomes 2. Position 2 holds (B,5), where (B,3) would be
      // inserted.
      std::size_t mid = (lo + hi) / 2;
      if (compareGroup(node.group(mid), key, recno) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    path->steps[path->depth++] = Step{block, static_cast<std::uint16_t>(lo)};
    if (node.isLeaf()) return FileStatus::kOk;
    if (lo != count) *rightmost = false;
    // Child lo covers entries up to separator lo; lo == count takes the last, keyless group's
    // child.
    block = node.child(lo);
    if (block == 0 || block >= blocks_) return FileStatus::kCorrupt;
  }
}

// When the leaf position is past the leaf's last entry, the path moves to the first entry of the
// next leaf to the right; `found` stays false when there is none. A budget of blocks_ plus
// kMaxDepth passes lets empty leaves be skipped but stops a cycle.
FileStatus NdxFile::settle(Path* path, bool* found) {
  *found = false;
  std::uint64_t budget = static_cast<std::uint64_t>(blocks_) + kMaxDepth;
  for (;;) {
    if (budget-- == 0) return FileStatus::kCorrupt;
    Step& leaf = path->steps[path->depth - 1];
    unsigned char* data = nullptr;
    FileStatus st = fetch(leaf.block, &data);
    if (st != FileStatus::kOk) return st;
    if (leaf.pos < NodeView{data, geo_.groupLength}.count()) {
      *found = true;
      return FileStatus::kOk;
    }
    // Up to the nearest branch with a child further right, then down its leftmost edge.
    int level = path->depth - 2;
    for (; level >= 0; --level) {
      Step& s = path->steps[level];
      if ((st = fetch(s.block, &data)) != FileStatus::kOk) return st;
      if (s.pos < NodeView{data, geo_.groupLength}.count()) {
        ++s.pos;
        break;
      }
    }
    // No branch on the path has a child further right, so the path is past the last entry.
    if (level < 0) return FileStatus::kOk;
    path->depth = level + 1;
    std::uint32_t block = NodeView{data, geo_.groupLength}.child(path->steps[level].pos);
    for (;;) {
      if (block == 0 || block >= blocks_ || path->depth == kMaxDepth) return FileStatus::kCorrupt;
      if ((st = fetch(block, &data)) != FileStatus::kOk) return st;
      if ((st = checkNode(data, block)) != FileStatus::kOk) return st;
      // Each step down takes the leftmost child, at position 0.
      path->steps[path->depth++] = Step{block, 0};
      NodeView node{data, geo_.groupLength};
      if (node.isLeaf()) break;
      block = node.child(0);
    }
  }
}

// Expects a path whose leaf position holds an entry, as settle() leaves it when `found` is true.
FileStatus NdxFile::entryAt(const Path& path, NdxEntry* entry) {
  const Step& leaf = path.steps[path.depth - 1];
  unsigned char* data = nullptr;
  FileStatus st = fetch(leaf.block, &data);
  if (st != FileStatus::kOk) return st;
  const unsigned char* g = NodeView{data, geo_.groupLength}.group(leaf.pos);
  entry->key.assign(reinterpret_cast<const char*>(g + 8), geo_.keyLength);
  entry->recno = get32(g + 4);
  return FileStatus::kOk;
}

// Fills the cursor passed in when there is one. Otherwise it takes the first unused or stale
// cursor (made before the latest change), else the least recently used. clock_ only grows, so
// `used` ranks the cursors by their last use.
void NdxFile::remember(const Path& path, const NdxEntry& entry, Cursor* reuse) {
  Cursor* c = reuse;
  if (c == nullptr) {
    c = &cursors_[0];
    for (Cursor& k : cursors_) {
      if (!k.valid || k.changes != changes_) {
        c = &k;
        break;
      }
      if (k.used < c->used) c = &k;
    }
  }
  c->valid = true;
  c->changes = changes_;
  c->used = ++clock_;
  c->path = path;
  c->last = entry;
}

// Finds the first entry not below (key, recno); `found` is false past the last entry. The cache is
// trimmed even after a failure, and the search's own status wins over trimCache's.
FileStatus NdxFile::seek(std::string_view key, std::uint32_t recno, NdxEntry* entry, bool* found) {
  *found = false;
  if (fd_ < 0) return FileStatus::kInvalid;
  Path path;
  bool rightmost = false;
  FileStatus st = descend(key, recno, &path, &rightmost);
  if (st == FileStatus::kOk) st = settle(&path, found);
  if (st == FileStatus::kOk && *found) {
    st = entryAt(path, entry);
    if (st == FileStatus::kOk) remember(path, *entry, nullptr);
  }
  if (st != FileStatus::kOk) *found = false;
  FileStatus trim = trimCache();
  return st != FileStatus::kOk ? st : trim;
}

FileStatus NdxFile::next(const NdxEntry& after, NdxEntry* entry, bool* found) {
  *found = false;
  if (fd_ < 0) return FileStatus::kInvalid;
  Cursor* cursor = nullptr;
  // A cursor matches only when it was made since the last change and its last entry is exactly
  // `after`.
  for (Cursor& c : cursors_) {
    if (c.valid && c.changes == changes_ && c.last.recno == after.recno &&
        c.last.key == after.key) {
      cursor = &c;
      break;
    }
  }
  if (cursor != nullptr) {
    // The common case of a walk: step the remembered position on where it lies.
    Path& path = cursor->path;
    // Stepping past the current position may leave the leaf's end; settle() then moves on to the
    // next leaf.
    ++path.steps[path.depth - 1].pos;
    FileStatus st = settle(&path, found);
    if (st == FileStatus::kOk && *found) st = entryAt(path, entry);
    if (st == FileStatus::kOk && *found) {
      cursor->used = ++clock_;
      cursor->last = *entry;
    } else {
      // A cursor that reached the end or failed is dropped, so the next call descends from the
      // root.
      cursor->valid = false;
      *found = false;
    }
    FileStatus trim = trimCache();
    return st != FileStatus::kOk ? st : trim;
  }
  Path path;
  FileStatus st = FileStatus::kOk;
  {
    bool rightmost = false;
    // Without a cursor, the search descends to `after` and steps once more only when `after` is
    // still in the index. When it was removed, the entry found is already the one after it.
    st = descend(after.key, after.recno, &path, &rightmost);
    if (st == FileStatus::kOk) st = settle(&path, found);
    if (st == FileStatus::kOk && *found) {
      unsigned char* data = nullptr;
      const Step& leaf = path.steps[path.depth - 1];
      st = fetch(leaf.block, &data);
      if (st == FileStatus::kOk && compareGroup(NodeView{data, geo_.groupLength}.group(leaf.pos),
                                                after.key, after.recno) == 0) {
        ++path.steps[path.depth - 1].pos;
        st = settle(&path, found);
      }
    }
  }
  if (st == FileStatus::kOk && *found) {
    st = entryAt(path, entry);
    if (st == FileStatus::kOk) remember(path, *entry, nullptr);
  }
  if (st != FileStatus::kOk) *found = false;
  FileStatus trim = trimCache();
  return st != FileStatus::kOk ? st : trim;
}

// ---------------------------------------------------------------------------------------
// Changes

FileStatus NdxFile::insert(std::string_view key, std::uint32_t recno) {
  // A key must be exactly the index's key length, and record number 0 is refused (verify() reports
  // 0 as a bad entry).
  if (fd_ < 0 || key.size() != geo_.keyLength || recno == 0) return FileStatus::kInvalid;
  if (readOnly_) return FileStatus::kIo;
  Path path;
  bool rightmost = false;
  FileStatus st = descend(key, recno, &path, &rightmost);
  if (st != FileStatus::kOk) return st;
  const Step& leaf = path.steps[path.depth - 1];
  unsigned char* data = nullptr;
  if ((st = fetch(leaf.block, &data)) != FileStatus::kOk) return st;
  NodeView node{data, geo_.groupLength};
  std::size_t count = node.count();
  // The same key and record number are already there: nothing changes, and changes_ stays as it
  // is, so cursors remain valid.
  if (leaf.pos < count && compareGroup(node.group(leaf.pos), key, recno) == 0)
    return FileStatus::kOk;

  std::array<unsigned char, kNdxBlockSize> group{};
  put32(group.data() + 4, recno);
  std::memcpy(group.data() + 8, key.data(), key.size());
  // Counting the change makes every remembered cursor stale, because positions may move.
  ++changes_;
  if (count < leafMax_) {
    std::memmove(node.group(leaf.pos + 1), node.group(leaf.pos),
                 (count - leaf.pos) * geo_.groupLength);
    std::memcpy(node.group(leaf.pos), group.data(), geo_.groupLength);
    node.setCount(count + 1);
    markDirty(leaf.block);
  } else {
    // rightmost is passed on only when the entry goes after the last entry of the tree's rightmost
    // leaf.
    st = splitAndInsert(&path, path.depth - 1, group.data(), rightmost && leaf.pos == count);
    if (st != FileStatus::kOk) return st;
  }
  // Eviction waits until the change is complete.
  return trimCache();
}

// Inserts the entry `group` into the full leaf at `level` of the path (at the step's
// position) by splitting the leaf: the left half stays in its block, the right half moves to
// a new one, and the left half's last entry goes up as the separator before the new node. A
// full parent splits the same way (its middle key goes up), and a split root gets a new root
// above it.
FileStatus NdxFile::splitAndInsert(Path* path, int level, const unsigned char* group,
                                   bool rightmost) {
  const std::size_t glen = geo_.groupLength;
  // `pending` is the group to insert at this level and `rightChild` the block that follows
  // it (for branches).
  std::array<unsigned char, kNdxBlockSize> pending{};
  // pending's child field (bytes 0 to 3) is 0 for a leaf entry; above the leaves it is set to the
  // left node's block.
  std::memcpy(pending.data(), group, glen);
  std::uint32_t rightChild = 0;
  bool isLeafLevel = true;
  for (; level >= 0; --level, isLeafLevel = false) {
    const Step& step = path->steps[level];
    unsigned char* data = nullptr;
    FileStatus st = fetch(step.block, &data);
    if (st != FileStatus::kOk) return st;
    NodeView node{data, glen};
    std::size_t count = node.count();
    std::size_t pos = step.pos;
    if (!isLeafLevel && count < branchMax_) {
      // Room in the branch: the new group goes before the child that split, which now
      // points to the new right node.
      std::memmove(node.group(pos + 1), node.group(pos), (count + 1 - pos) * glen);
      std::memcpy(node.group(pos), pending.data(), glen);
      node.setChild(pos + 1, rightChild);
      node.setCount(count + 1);
      markDirty(step.block);
      return FileStatus::kOk;
    }
    // The node with the new group, one group wider than a block holds.
    std::size_t groups = isLeafLevel ? count + 1 : count + 2;
    std::vector<unsigned char> wide(groups * glen, 0);
    std::memcpy(wide.data(), node.group(0), pos * glen);
    std::memcpy(wide.data() + pos * glen, pending.data(), glen);
    std::memcpy(wide.data() + (pos + 1) * glen, node.group(pos), (groups - pos - 1) * glen);
    // The group after the new separator keeps its key but now points at the new right node; the
    // separator's own child field names the left node that split.
    if (!isLeafLevel) put32(wide.data() + (pos + 1) * glen, rightChild);
    auto wideGroup = [&](std::size_t i) { return wide.data() + i * glen; };

    std::uint32_t newBlock = 0;
    unsigned char* rightData = fresh(&newBlock);
    NodeView right{rightData, glen};
    NodeView left{data, glen};  // frames stay in place while the operation runs
    // The wide copy holds every group, so the left node can be cleared and refilled in place.
    std::memset(left.group(0), 0, kNdxBlockSize - 4);
    if (isLeafLevel) {
      // Appending at the far right keeps the left node full (ascending inserts).
      std::size_t total = groups;
      // For example, with 5 entries after the insertion the left node keeps 2 and the right gets
      // 3; at the right edge the left keeps 4 and the right 1.
      std::size_t leftCount = rightmost ? total - 1 : total / 2;
      std::memcpy(left.group(0), wideGroup(0), leftCount * glen);
      left.setCount(leftCount);
      std::memcpy(right.group(0), wideGroup(leftCount), (total - leftCount) * glen);
      right.setCount(total - leftCount);
      // The separator pushed up is the left half's largest entry; its child field is set below.
      std::memcpy(pending.data(), wideGroup(leftCount - 1), glen);
    } else {
      std::size_t keys = count + 1;
      // For example, a full branch of 5 keys plus the new one has 6, so m = 3: keys 0 to 2 stay
      // left, key 3 goes up and keys 4 and 5 move right. At the right edge m = 4, leaving the
      // right node 1 key and 2 children.
      std::size_t m = rightmost ? keys - 2 : keys / 2;
      std::memcpy(left.group(0), wideGroup(0), m * glen);
      left.setChild(m, get32(wideGroup(m)));
      left.setCount(m);
      std::memcpy(right.group(0), wideGroup(m + 1), (keys - m - 1) * glen);
      right.setChild(keys - m - 1, get32(wideGroup(keys)));
      right.setCount(keys - m - 1);
      std::memcpy(pending.data(), wideGroup(m), glen);
    }
    markDirty(step.block);
    // The separator going up points at the left half, which keeps its block; the new right block
    // follows it.
    put32(pending.data(), step.block);
    rightChild = newBlock;
  }
  // The root split: a new root over the two halves.
  std::uint32_t newRoot = 0;
  // The loop ran out of levels, so the root itself split: the new root's one key has the old root
  // as child 0 and the new node as child 1.
  NodeView root{fresh(&newRoot), glen};
  std::memcpy(root.group(0), pending.data(), glen);
  root.setChild(1, rightChild);
  root.setCount(1);
  root_ = newRoot;
  headerDirty_ = true;
  return FileStatus::kOk;
}

// An absent entry gives kOk with `found` false.
FileStatus NdxFile::remove(std::string_view key, std::uint32_t recno, bool* found) {
  *found = false;
  if (fd_ < 0 || key.size() != geo_.keyLength) return FileStatus::kInvalid;
  if (readOnly_) return FileStatus::kIo;
  Path path;
  bool rightmost = false;
  FileStatus st = descend(key, recno, &path, &rightmost);
  if (st != FileStatus::kOk) return st;
  const Step leaf = path.steps[path.depth - 1];
  unsigned char* data = nullptr;
  if ((st = fetch(leaf.block, &data)) != FileStatus::kOk) return st;
  NodeView node{data, geo_.groupLength};
  std::size_t count = node.count();
  if (leaf.pos >= count || compareGroup(node.group(leaf.pos), key, recno) != 0)
    return FileStatus::kOk;
  *found = true;
  ++changes_;
  std::memmove(node.group(leaf.pos), node.group(leaf.pos + 1),
               (count - leaf.pos - 1) * geo_.groupLength);
  // The vacated last group is zeroed, so no old bytes remain past the count.
  std::memset(node.group(count - 1), 0, geo_.groupLength);
  node.setCount(count - 1);
  markDirty(leaf.block);
  // An emptied leaf is unlinked unless it is the root; an empty root leaf is an empty index.
  if (count == 1 && path.depth > 1) {
    release(leaf.block);
    if ((st = removeChild(&path, path.depth - 2)) != FileStatus::kOk) return st;
    // A root branch left with a single child hands the root to it.
    for (;;) {
      if ((st = fetch(root_, &data)) != FileStatus::kOk) return st;
      NodeView root{data, geo_.groupLength};
      // The loop stops at a leaf root or a root with keys; each pass lowers the tree by one level.
      if (root.isLeaf() || root.count() != 0) break;
      std::uint32_t only = root.child(0);
      if (only == 0 || only >= blocks_) return FileStatus::kCorrupt;
      release(root_);
      root_ = only;
      headerDirty_ = true;
    }
  }
  return trimCache();
}

namespace {

// Removes child k of a branch with the separator after it (k below the key count).
void removeGroup(NodeView& node, std::size_t k) {
  // For example, with keys s0 and s1 and children c0, c1 and c2, k = 0 removes c0 and s0, leaving
  // s1 between c1 and c2. The shift moves count - k groups, the keyless last group included.
  std::size_t count = node.count();
  std::memmove(node.group(k), node.group(k + 1), (count - k) * node.glen);
  std::memset(node.group(count), 0, node.glen);
  node.setCount(count - 1);
}

// Removes separator k of a branch with the child after it: child k then covers both ranges.
void removeSeparatorAndRightChild(NodeView& node, std::size_t k) {
  std::size_t count = node.count();
  // Child k keeps its pointer but takes separator k + 1's key and record number. For the last
  // child (k = count - 1) that copies the keyless group's zeros, so child k becomes the final,
  // keyless group.
  std::memcpy(node.group(k) + 4, node.group(k + 1) + 4, node.glen - 4);
  std::memmove(node.group(k + 1), node.group(k + 2), (count - k - 1) * node.glen);
  std::memset(node.group(count), 0, node.glen);
  node.setCount(count - 1);
}

}  // namespace

// Unlinks the (now empty, already released) child at the path's position on `level`.
FileStatus NdxFile::removeChild(Path* path, int level) {
  const std::size_t glen = geo_.groupLength;
  for (; level >= 0; --level) {
    const Step& step = path->steps[level];
    unsigned char* data = nullptr;
    FileStatus st = fetch(step.block, &data);
    if (st != FileStatus::kOk) return st;
    NodeView node{data, glen};
    std::size_t count = node.count();
    // A count of 0 means the branch had only the child just removed, so it is empty as well.
    if (count == 0) {
      // A branch with a single child (as other writers may leave one) goes with it.
      if (level == 0) {
        // A root left with no children becomes an empty leaf: all zeros, so child 0 is 0.
        std::memset(data, 0, kNdxBlockSize);
        markDirty(step.block);
        return FileStatus::kOk;
      }
      release(step.block);
      continue;
    }
    // When pos < count, the removed child has a separator after it. The last child (pos == count)
    // goes with the separator before it, and child count - 1 takes over its range.
    if (step.pos < count)
      removeGroup(node, step.pos);
    else
      removeSeparatorAndRightChild(node, count - 1);
    markDirty(step.block);
    // The branch may now have no keys and a single child; rebalance() repairs that below the root.
    return rebalance(path, level);
  }
  return FileStatus::kOk;
}

// A branch below the root left with no key and a single child: a reader that tells leaves
// from branches by their child pointers would take it for an empty leaf. The child moves
// into a sibling branch when that has room (the parent then loses a key, and may need the
// same repair), or the sibling lends the branch one of its children.
FileStatus NdxFile::rebalance(Path* path, int level) {
  const std::size_t glen = geo_.groupLength;
  for (; level > 0; --level) {
    const Step& step = path->steps[level];
    const Step& up = path->steps[level - 1];
    unsigned char* data = nullptr;
    FileStatus st = fetch(step.block, &data);
    if (st != FileStatus::kOk) return st;
    NodeView node{data, glen};
    // Only a keyless branch needs work; the root (level 0) is left to remove()'s collapse loop.
    if (node.isLeaf() || node.count() > 0) return FileStatus::kOk;
    const std::uint32_t only = node.child(0);
    if ((st = fetch(up.block, &data)) != FileStatus::kOk) return st;
    NodeView parent{data, glen};
    const std::size_t i = up.pos;
    // A parent without keys has no sibling to work with.
    if (parent.count() == 0 || i > parent.count()) return FileStatus::kOk;
    // The left sibling is used when there is one; the first child uses its right sibling.
    const bool left = i > 0;
    const std::uint32_t siblingBlock = parent.child(left ? i - 1 : i + 1);
    if (siblingBlock == 0 || siblingBlock >= blocks_) return FileStatus::kCorrupt;
    if ((st = fetch(siblingBlock, &data)) != FileStatus::kOk) return st;
    if ((st = checkNode(data, siblingBlock)) != FileStatus::kOk) return st;
    NodeView sibling{data, glen};
    if (sibling.isLeaf()) return FileStatus::kCorrupt;  // leaves at different depths
    const std::size_t sc = sibling.count();
    // The parent's separator between the sibling and the branch.
    unsigned char* separator = parent.group(left ? i - 1 : i);

    if (sc < branchMax_) {
      if (left) {
        // When joining a left sibling, the parent's separator becomes the sibling's last key and
        // `only` its new last child, covering the range above that separator.
        std::memcpy(sibling.group(sc) + 4, separator + 4, glen - 4);
        sibling.setChild(sc + 1, only);
      } else {
        // When joining a right sibling, every group, the keyless last one included, moves up one
        // place, and `only` becomes child 0 under the parent's separator.
        std::memmove(sibling.group(1), sibling.group(0), (sc + 1) * glen);
        std::memset(sibling.group(0), 0, glen);
        sibling.setChild(0, only);
        std::memcpy(sibling.group(0) + 4, separator + 4, glen - 4);
      }
      sibling.setCount(sc + 1);
      markDirty(siblingBlock);
      // The emptied branch is released; the parent loses the separator and the child pointer that
      // led to it.
      release(step.block);
      if (left)
        removeSeparatorAndRightChild(parent, i - 1);
      else
        removeGroup(parent, i);
      markDirty(up.block);
      continue;  // the parent has one key less
    }

    // The sibling is full, so it lends the branch one child instead, and the parent's separator
    // moves to keep the order.
    if ((st = fetch(step.block, &data)) != FileStatus::kOk) return st;
    NodeView branch{data, glen};
    std::memset(branch.group(0), 0, kNdxBlockSize - 4);
    if (left) {
      // The sibling's rightmost child comes first, under the old separator.
      branch.setChild(0, sibling.child(sc));
      std::memcpy(branch.group(0) + 4, separator + 4, glen - 4);
      branch.setChild(1, only);
      // The sibling's last key moves up to the parent, and its group becomes the keyless last
      // group.
      std::memcpy(separator + 4, sibling.group(sc - 1) + 4, glen - 4);
      std::memset(sibling.group(sc - 1) + 4, 0, glen - 4);
      std::memset(sibling.group(sc), 0, glen);
      sibling.setCount(sc - 1);
    } else {
      // The sibling's leftmost child comes last.
      branch.setChild(0, only);
      std::memcpy(branch.group(0) + 4, separator + 4, glen - 4);
      branch.setChild(1, sibling.child(0));
      // The sibling's first key moves up to the parent, and removeGroup drops its first child
      // together with that key.
      std::memcpy(separator + 4, sibling.group(0) + 4, glen - 4);
      removeGroup(sibling, 0);
    }
    branch.setCount(1);
    markDirty(step.block);
    markDirty(siblingBlock);
    markDirty(up.block);
    // After a lend, the branch and its sibling each keep at least one key, so nothing above this
    // level changes.
    return FileStatus::kOk;
  }
  return FileStatus::kOk;
}

// ---------------------------------------------------------------------------------------
// Verification

bool NdxFile::verify(const std::string& label, std::vector<std::string>* problems,
                     const std::function<void(std::string_view, std::uint32_t)>& visit) {
  // A closed index has nothing to check.
  if (fd_ < 0) return true;
  std::size_t reported = 0;
  bool ok = true;
  auto problem = [&](const std::string& text) {
    ok = false;
    if (reported < kMaxProblems)
      problems->push_back(label + ": " + text);
    else if (reported == kMaxProblems)
      problems->push_back(label + ": further problems not listed");
    ++reported;
  };
  // Pending changes are written first, so the file on disk is what gets checked; the clean frames
  // are then dropped.
  if (flush() != FileStatus::kOk) problem("changes cannot be written");
  dropCache();

  std::array<unsigned char, kNdxBlockSize> h{};
  std::size_t got = 0;
  std::uint64_t size = 0;
  if (!fileio::readAt(fd_, 0, h.data(), h.size(), &got) || got < kNdxBlockSize ||
      !fileio::sizeOf(fd_, &size)) {
    problem("header cannot be read");
    return false;
  }
  if (get32(h.data()) != root_ || get32(h.data() + 4) != blocks_)
    problem("header's root or block count differs from the index in use");
  if (size < static_cast<std::uint64_t>(blocks_) * kNdxBlockSize)
    problem("file shorter than its " + std::to_string(blocks_) + " blocks");

  struct Item {
    std::uint32_t block;
    std::uint32_t from;
    int depth;
    bool hasLower, hasUpper;
    NdxEntry lower, upper;
  };
  const std::size_t glen = geo_.groupLength;
  const std::size_t keyLength = geo_.keyLength;
  // `seen` marks blocks already reached, so a loop or a shared node is reported instead of being
  // walked again.
  std::vector<bool> seen(blocks_, false);
  std::vector<Item> stack;
  // Each item carries the bounds set by its ancestors' separators: an entry must be above `lower`
  // and at most `upper`, because a separator is the largest entry of the subtree before it.
  stack.push_back(Item{root_, 0, 0, false, false, {}, {}});
  int leafDepth = -1;
  bool havePrevious = false;
  NdxEntry previous;
  std::array<unsigned char, kNdxBlockSize> data{};
  auto keyOf = [&](const unsigned char* g) {
    return std::string_view(reinterpret_cast<const char*>(g + 8), keyLength);
  };
  auto where = [](const Item& item) {
    return "block " + std::to_string(item.block) +
           (item.from ? " (child of block " + std::to_string(item.from) + ")" : "");
  };

  // The walk is depth-first with an explicit stack. Children are pushed right to left, so leaves
  // come off in key order, which the running `previous` check and `visit` rely on.
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (item.block == 0 || item.block >= blocks_) {
      problem(where(item) + " is outside the file's " + std::to_string(blocks_) + " blocks");
      continue;
    }
    if (seen[item.block]) {
      problem(where(item) + " is reached twice (a loop or a shared node)");
      continue;
    }
    seen[item.block] = true;
    if (!fileio::readAt(fd_, static_cast<std::uint64_t>(item.block) * kNdxBlockSize, data.data(),
                        kNdxBlockSize, &got) ||
        got < kNdxBlockSize) {
      problem(where(item) + " cannot be read");
      continue;
    }
    NodeView node{data.data(), glen};
    std::size_t count = node.count();
    auto inBounds = [&](const unsigned char* g) {
      std::uint32_t r = get32(g + 4);
      return (!item.hasLower ||
              compareEntries(keyOf(g), r, item.lower.key, item.lower.recno) > 0) &&
             (!item.hasUpper || compareEntries(keyOf(g), r, item.upper.key, item.upper.recno) <= 0);
    };
    if (node.isLeaf()) {
      if (count > leafMax_) {
        problem(where(item) + " holds " + std::to_string(count) + " keys, more than fit");
        continue;
      }
      if (leafDepth < 0) leafDepth = item.depth;
      // Every leaf must lie at the depth of the first leaf found.
      if (item.depth != leafDepth) problem(where(item) + ": leaves at different depths");
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* g = node.group(i);
        std::uint32_t r = get32(g + 4);
        if (node.child(i) != 0) problem(where(item) + ": leaf entry with a child pointer");
        if (r == 0) problem(where(item) + ": entry with record number 0");
        if (!inBounds(g)) problem(where(item) + ": entry outside its parent's separators");
        if (havePrevious && compareEntries(previous.key, previous.recno, keyOf(g), r) >= 0)
          problem(where(item) + ": entries out of order at record " + std::to_string(r));
        previous.key.assign(keyOf(g));
        previous.recno = r;
        havePrevious = true;
        visit(keyOf(g), r);
      }
      continue;
    }
    if (count > branchMax_) {
      problem(where(item) + " holds " + std::to_string(count) + " keys, more than fit");
      continue;
    }
    if (count == 0 && item.depth > 0)
      problem(where(item) + ": branch without keys (readers would take it for an empty leaf)");
    // Children of this branch would sit at kMaxDepth, past the depth descend() will go.
    if (item.depth + 1 >= kMaxDepth) {
      problem(where(item) + ": tree deeper than " + std::to_string(kMaxDepth) + " levels");
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char* g = node.group(i);
      if (!inBounds(g)) problem(where(item) + ": separator outside its parent's separators");
      if (i > 0 &&
          compareEntries(keyOf(node.group(i - 1)), node.recno(i - 1), keyOf(g), get32(g + 4)) >= 0)
        problem(where(item) + ": separators out of order");
    }
    // Child i lies above separator i - 1 and at most at separator i; the first and last children
    // keep the parent's own bounds on their open side.
    for (std::size_t i = count + 1; i-- > 0;) {
      Item child{node.child(i), item.block, item.depth + 1, item.hasLower,
                 item.hasUpper, item.lower, item.upper};
      if (i > 0) {
        child.hasLower = true;
        child.lower = NdxEntry{std::string(keyOf(node.group(i - 1))), node.recno(i - 1)};
      }
      if (i < count) {
        child.hasUpper = true;
        child.upper = NdxEntry{std::string(keyOf(node.group(i))), node.recno(i)};
      }
      // A zero child pointer is reported here; a pointer past the file is caught when its item
      // comes off the stack.
      if (child.block == 0) {
        problem(where(item) + ": branch without child " + std::to_string(i));
        continue;
      }
      stack.push_back(std::move(child));
    }
  }
  return ok;
}

}  // namespace qor::tabur
