// A dBASE III index file (.ndx): a B-tree of 512-byte blocks over fixed-length keys.
//
// Block 0 is the header (root block, number of blocks, key length, keys per node, key type,
// group length, unique flag, key expression). A node holds its key count, then groups of
// (child block, record number, key). Leaves have child 0 and the records' numbers. A branch
// with n keys has n + 1 children, the last group holding only the rightmost child; its keys
// are separators: every entry under child i is at most separator i, and above separator
// i - 1. Entries are ordered by (key, record number), keys compared byte by byte, so equal
// keys stay in record order; a branch group keeps its separator's record number for that.
//
// Blocks are cached in memory and written back by flush() (or when the cache overflows).
// Deletions remove entries; a leaf left empty is unlinked from its parent, and a branch left
// with a single child hands it to a sibling (or borrows one), so nodes may be underfull but
// below the root never empty, and all leaves stay at one depth. Blocks unlinked that way are
// reused while the file stays open and otherwise left unused.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peers/table_server/dbf_file.h"  // FileStatus, fileio

namespace qor::tabur {

inline constexpr std::size_t kNdxBlockSize = 512;
inline constexpr std::uint16_t kNdxMaxKeyLength = 100;

// One index entry.
struct NdxEntry {
  std::string key;
  std::uint32_t recno = 0;
};

// Layout numbers of an index with keys of `keyLength` bytes.
struct NdxGeometry {
  std::uint16_t keyLength = 0;
  std::uint16_t groupLength = 0;  // key length + 8, rounded up to a multiple of 4
  std::uint16_t maxKeys = 0;      // (512 - 4) / group length, the header's keys per node
  static NdxGeometry forKeyLength(std::uint16_t keyLength);
};

// Entries gathered for a bulk build: keys of one length stored side by side.
class NdxEntryList {
 public:
  explicit NdxEntryList(std::uint16_t keyLength) : keyLength_(keyLength) {}
  void reserve(std::size_t n);
  // The key is cut or NUL-padded to the key length.
  void add(std::string_view key, std::uint32_t recno);
  // Puts the entries in ascending (key, record number) order.
  void sort();
  std::size_t size() const { return recnos_.size(); }
  std::uint16_t keyLength() const { return keyLength_; }
  std::string_view key(std::size_t i) const {
    return std::string_view(keys_).substr(static_cast<std::size_t>(order_[i]) * keyLength_,
                                          keyLength_);
  }
  std::uint32_t recno(std::size_t i) const { return recnos_[order_[i]]; }

 private:
  std::uint16_t keyLength_;
  std::string keys_;
  std::vector<std::uint32_t> recnos_;
  std::vector<std::uint32_t> order_;
};

class NdxFile {
 public:
  NdxFile() = default;
  ~NdxFile();
  NdxFile(const NdxFile&) = delete;
  NdxFile& operator=(const NdxFile&) = delete;

  // Writes a complete index file at `path` (replacing any file there) holding `entries`,
  // which must be sorted; leaves are filled, the tree built bottom-up, the header written
  // last. kInvalid for a key length of 0 or over 100 or an expression over 487 bytes.
  static FileStatus build(const std::filesystem::path& path, std::string_view expression,
                          const NdxEntryList& entries, bool durable);

  // Opens an index file. kCorrupt when the header is not one of a character-key index this
  // code can keep (key length 1..100, group length and keys per node matching, root and
  // block count in range).
  FileStatus open(const std::filesystem::path& path);
  void close();
  bool isOpen() const { return fd_ >= 0; }

  const std::string& expression() const { return expression_; }
  std::uint16_t keyLength() const { return geo_.keyLength; }
  std::uint32_t rootBlock() const { return root_; }
  std::uint32_t blockCount() const { return blocks_; }
  // Counts every change of the entries; positions remembered by next() rely on it.
  std::uint64_t changeCount() const { return changes_; }

  // Adds an entry (the key must be keyLength() bytes). An entry already present with the
  // same key and record number is left as it is.
  FileStatus insert(std::string_view key, std::uint32_t recno);
  // Removes an entry; `*found` tells whether it was there.
  FileStatus remove(std::string_view key, std::uint32_t recno, bool* found);

  // The first entry not below (key, recno). A key shorter than the key length compares as
  // the prefix it is: every entry starting with it is above it, whatever its record number.
  // `*found` is false at the end of the index.
  FileStatus seek(std::string_view key, std::uint32_t recno, NdxEntry* entry, bool* found);
  // The first entry above `after`. Cheap when `after` is the entry most recently returned
  // by seek or next and nothing changed since (a few walks are remembered at once).
  FileStatus next(const NdxEntry& after, NdxEntry* entry, bool* found);

  // Writes changed blocks and the header.
  FileStatus flush();
  FileStatus sync();
  // Forgets the cached blocks (call after flush) so that the next reads come from the file.
  void dropCache();

  // Walks the whole tree as stored in the file (flushes first and reads afresh) and checks
  // its structure: blocks in range and reached once, node counts, leaves with child 0 and
  // all at one depth, entries in ascending order and inside their separators' bounds.
  // Every leaf entry is handed to `visit` in order. Problems are appended as lines starting
  // with `label`; returns false when there were any.
  bool verify(const std::string& label, std::vector<std::string>* problems,
              const std::function<void(std::string_view, std::uint32_t)>& visit);

  // Limits the number of cached blocks (default 65536, i.e. 32 MiB; memory is taken only as
  // blocks are used).
  void setCacheLimit(std::size_t blocks) { cacheLimit_ = blocks < 64 ? 64 : blocks; }

 private:
  static constexpr int kMaxDepth = 40;
  struct Frame {
    std::array<unsigned char, kNdxBlockSize> data;
    std::uint32_t block = 0;
    bool used = false;
    bool dirty = false;
    bool referenced = false;
  };
  struct Step {
    std::uint32_t block = 0;
    std::uint16_t pos = 0;  // child index in a branch, entry index in the leaf
  };
  struct Path {
    std::array<Step, kMaxDepth> steps;
    int depth = 0;  // steps in use; the last is the leaf
  };
  struct Cursor {
    bool valid = false;
    std::uint64_t changes = 0;
    std::uint64_t used = 0;
    Path path;
    NdxEntry last;
  };

  FileStatus fetch(std::uint32_t block, unsigned char** data);
  unsigned char* fresh(std::uint32_t* block);  // allocates a zeroed block, marked dirty
  void markDirty(std::uint32_t block);
  void release(std::uint32_t block);
  void resetCache();
  Frame* takeFrame(std::uint32_t block);
  void dropFrame(Frame* frame);
  FileStatus trimCache();
  FileStatus writeBack(Frame* frame);

  int compareGroup(const unsigned char* group, std::string_view key, std::uint32_t recno) const;
  FileStatus checkNode(const unsigned char* node, std::uint32_t block) const;
  FileStatus descend(std::string_view key, std::uint32_t recno, Path* path, bool* rightmost);
  FileStatus settle(Path* path, bool* found);  // moves to the first entry at or after path
  FileStatus entryAt(const Path& path, NdxEntry* entry);
  FileStatus splitAndInsert(Path* path, int level, const unsigned char* group, bool rightmost);
  FileStatus removeChild(Path* path, int level);
  FileStatus rebalance(Path* path, int level);
  void remember(const Path& path, const NdxEntry& entry, Cursor* reuse);
  void writeHeaderImage(unsigned char* block) const;

  int fd_ = -1;
  bool readOnly_ = false;
  std::filesystem::path path_;
  NdxGeometry geo_;
  std::uint16_t leafMax_ = 0;    // entries in a leaf
  std::uint16_t branchMax_ = 0;  // keys in a branch (it needs one more group)
  std::uint32_t root_ = 0;
  std::uint32_t blocks_ = 0;
  std::string expression_;
  bool headerDirty_ = false;
  std::uint64_t changes_ = 0;
  std::uint64_t clock_ = 0;
  // The block cache: frames (stable in a deque) found through a table indexed by block
  // number, replaced in clock order. Frames are only given up between operations, so a
  // pointer into one stays good for the whole of an insert or removal.
  std::deque<Frame> frames_;
  std::vector<Frame*> freeFrames_;
  std::vector<Frame*> frameOf_;  // block -> frame, null when not cached
  std::size_t framesInUse_ = 0;
  std::size_t hand_ = 0;
  std::size_t cacheLimit_ = 65536;
  std::vector<std::uint32_t> freeBlocks_;
  std::array<Cursor, 4> cursors_;
};

// Compares two entries in index order.
int compareEntries(std::string_view keyA, std::uint32_t recnoA, std::string_view keyB,
                   std::uint32_t recnoB);

}  // namespace qor::tabur
