// Global memory blocks (process-local, handed over by value between processes), the
// global atom table shared through the runtime directory, and packed DDE parameters.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/winmsg/winmsg_internal.h"

namespace qor::winmsg {
namespace {

// ---- memory blocks ----------------------------------------------------------------------

struct Block {
  std::vector<std::uint8_t> bytes;  // never empty, so a lock always yields a pointer
  std::size_t size = 0;
  // Lock count: globalLock raises it, and globalUnlock lowers it, stopping at zero. globalFree
  // erases a block whatever this count is.
  unsigned locks = 0;
};

// Every block of this process, keyed by handle. All access goes through `mu`, which memoryAtFork
// also holds across fork.
struct BlockTable {
  std::mutex mu;
  std::unordered_map<HGLOBAL, Block> blocks;
  std::uint64_t next = 1;  // handles are never reused
};

BlockTable& blockTable() {
  // Heap-allocated and never deleted, so no destructor runs at exit while another thread may still
  // use the table.
  static BlockTable* table = new BlockTable;
  return *table;
}

HGLOBAL insertBlock(std::vector<std::uint8_t> bytes, std::size_t size) {
  BlockTable& t = blockTable();
  std::lock_guard<std::mutex> lock(t.mu);
  // Allocation fails with 0 after 0xFFFFFFFF handles, because blockCarriedBy reads a DDE block
  // handle back from the low 32 bits of a packed parameter, and a larger handle would lose its
  // upper bits there.
  if (t.next > 0xFFFFFFFFu) return 0;  // handles must fit the low half of a packed lParam
  HGLOBAL h = t.next++;
  t.blocks.emplace(h, Block{std::move(bytes), size, 0});
  return h;
}

// ---- atoms ------------------------------------------------------------------------------

constexpr ATOM kFirstAtom = 0xC000;
constexpr std::size_t kMaxAtomName = 255;

// One atom as kept in the shared table file. refs counts add calls not yet matched by
// globalDeleteAtom.
struct AtomEntry {
  ATOM value = 0;
  std::uint32_t refs = 0;
  bool pinned = false;  // a registered format: never deleted
  std::string name;
};

// One line per atom: "<value hex> <refs> <pinned 0|1> <name hex>".
std::vector<AtomEntry> parseAtoms(const std::string& text) {
  std::vector<AtomEntry> out;
  for (const std::string& line : internal::splitLines(text)) {
    unsigned value = 0;
    unsigned long refs = 0;
    int pinned = 0;
    // 255 name bytes give 510 hex digits. The buffer holds the 511 characters %511s may store,
    // plus the terminating nul.
    char name[2 * kMaxAtomName + 2];
    // A line without all four fields is skipped rather than failing the whole table.
    if (std::sscanf(line.c_str(), "%x %lu %d %511s", &value, &refs, &pinned, name) != 4) continue;
    auto decoded = internal::fromHex(name);
    // Values below 0xC000 are dropped, which also keeps freeAtomValue's index e.value - kFirstAtom
    // inside its vector. A name with an odd digit count or a non-hex digit is dropped too.
    if (value < kFirstAtom || value > 0xFFFF || !decoded) continue;
    AtomEntry e;
    e.name = std::move(*decoded);
    e.value = static_cast<ATOM>(value);
    e.refs = static_cast<std::uint32_t>(refs);
    e.pinned = pinned != 0;
    out.push_back(std::move(e));
  }
  return out;
}

std::string formatAtoms(const std::vector<AtomEntry>& atoms) {
  std::string text;
  for (const AtomEntry& e : atoms) {
    char head[40];
    // Example: value 0xC001 with 3 refs, not pinned, named "Ab", gives the line "c001 3 0 4162".
    std::snprintf(head, sizeof head, "%04x %u %d ", static_cast<unsigned>(e.value), e.refs,
                  e.pinned ? 1 : 0);
    text += head;
    text += internal::toHex(e.name);
    text += '\n';
  }
  return text;
}

bool readFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file reads as an empty table, so the first addAtom creates it. Any other open error
  // fails.
  if (fd < 0) return errno == ENOENT;  // no table yet
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool replaceFile(const std::string& path, const std::string& text) {
  // One fixed temp name is enough, because writers only get here while holding the atoms.lock
  // flock taken by withAtomTable.
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = (::close(fd) == 0) && ok;
  // rename replaces the table in one step, so a reader sees either the old or the new content. On
  // any failure the temp file is removed and the old table stays.
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Runs `change` on the atom table under an exclusive lock that every process of the
// runtime directory honours, and writes the table back when `change` says it changed it.
// `change(atoms) -> bool changed`. False when the table cannot be read or written.
template <typename Change>
bool withAtomTable(Change change) {
  std::string dir = internal::runtimeDirPath();
  if (dir.empty()) return false;
  // The lock has a file of its own. replaceFile swaps the table's inode on every write, so a flock
  // on the table file would not be shared with the next opener.
  int lockFd = ::open((dir + "/atoms.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return false;
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lockFd);
      return false;
    }
  }
  std::string path = dir + "/atoms";
  std::string text;
  bool ok = readFile(path, text);
  if (ok) {
    std::vector<AtomEntry> atoms = parseAtoms(text);
    // The table is written back only when the change reports true. Lookups return false, so the
    // file stays untouched.
    if (change(atoms)) ok = replaceFile(path, formatAtoms(atoms));
  }
  ::close(lockFd);  // releases the lock
  return ok;
}

std::vector<AtomEntry>::iterator findByName(std::vector<AtomEntry>& atoms,
                                            const std::string& name) {
  // Names match ASCII letters without regard to case through foldName, so "Link" finds an atom
  // added as "LINK". Double-byte characters must match byte for byte.
  std::string key = internal::foldName(name);
  return std::find_if(atoms.begin(), atoms.end(),
                      [&](const AtomEntry& e) { return internal::foldName(e.name) == key; });
}

std::vector<AtomEntry>::iterator findByValue(std::vector<AtomEntry>& atoms, ATOM value) {
  return std::find_if(atoms.begin(), atoms.end(),
                      [&](const AtomEntry& e) { return e.value == value; });
}

// Lowest free value; 0 when the table is full.
ATOM freeAtomValue(const std::vector<AtomEntry>& atoms) {
  // One flag for each value from 0xC000 to 0xFFFF (0x4000 entries). Example: with C000 and C002 in
  // use the result is C001, so freed values are reused lowest first.
  std::vector<bool> used(0x10000 - kFirstAtom, false);
  for (const AtomEntry& e : atoms) used[e.value - kFirstAtom] = true;
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) return static_cast<ATOM>(kFirstAtom + i);
  }
  return 0;
}

ATOM addAtom(const std::string& name, bool pin) {
  // Empty names and names over 255 bytes get 0 without the table being touched.
  if (name.empty() || name.size() > kMaxAtomName) return 0;
  ATOM result = 0;
  withAtomTable([&](std::vector<AtomEntry>& atoms) {
    auto it = findByName(atoms, name);
    if (it != atoms.end()) {
      ++it->refs;
      // Pinning sticks: a name once registered as a format stays pinned when it is later added
      // unpinned.
      it->pinned = it->pinned || pin;
      result = it->value;
      return true;
    }
    ATOM value = freeAtomValue(atoms);
    // All values are taken: nothing is written and the result stays 0.
    if (value == 0) return false;
    atoms.push_back(AtomEntry{value, 1, pin, name});
    result = value;
    return true;
  });
  return result;
}

bool isBlockMessage(UINT msg) {
  return msg == WM_DDE_POKE || msg == WM_DDE_DATA || msg == WM_DDE_EXECUTE;
}

}  // namespace

// ---- memory blocks ----------------------------------------------------------------------

HGLOBAL globalAlloc(UINT /*flags*/, std::size_t bytes) {
  // A request above internal::kMaxBlobBytes fails with 0 before anything is allocated. The flags
  // are ignored, and every block starts zero-filled.
  if (bytes > internal::kMaxBlobBytes) return 0;
  try {
    std::vector<std::uint8_t> data(std::max<std::size_t>(bytes, 1), 0);
    return insertBlock(std::move(data), bytes);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void* globalLock(HGLOBAL mem) {
  BlockTable& t = blockTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.blocks.find(mem);
  if (it == t.blocks.end()) return nullptr;
  ++it->second.locks;
  // The pointer stays valid until globalFree erases the block. The lock count does not keep the
  // block alive.
  return it->second.bytes.data();
}

bool globalUnlock(HGLOBAL mem) {
  BlockTable& t = blockTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.blocks.find(mem);
  if (it == t.blocks.end()) return false;
  if (it->second.locks > 0) --it->second.locks;
  // Returns whether the block is still locked after this call. An unknown handle, or a block that
  // was not locked, gives false.
  return it->second.locks > 0;
}

HGLOBAL globalFree(HGLOBAL mem) {
  BlockTable& t = blockTable();
  std::lock_guard<std::mutex> lock(t.mu);
  // Returns 0 when the block was freed, and the handle itself when it was unknown. A second free
  // of the same handle therefore returns the handle.
  if (t.blocks.erase(mem) == 0) return mem;
  return 0;
}

std::size_t globalSize(HGLOBAL mem) {
  BlockTable& t = blockTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.blocks.find(mem);
  return it == t.blocks.end() ? 0 : it->second.size;
}

std::size_t globalCompact(std::size_t /*minFree*/) {
  // minFree is ignored. The result is the physical memory now available: 1000 free pages of 4096
  // bytes give 4096000. It is 0 when sysconf cannot tell.
  long pages = ::sysconf(_SC_AVPHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

// ---- atoms ------------------------------------------------------------------------------

ATOM globalAddAtom(const std::string& name) { return addAtom(name, false); }

ATOM globalDeleteAtom(ATOM atom) {
  bool found = false;
  bool ok = withAtomTable([&](std::vector<AtomEntry>& atoms) {
    auto it = findByValue(atoms, atom);
    if (it == atoms.end()) return false;
    found = true;
    if (it->refs > 0) --it->refs;
    // A pinned atom stays in the table at zero references, so its value keeps naming the same
    // format.
    if (it->refs == 0 && !it->pinned) atoms.erase(it);
    return true;
  });
  // Returns 0 only when the atom was found and the table was written back. Otherwise the caller
  // gets the atom back.
  return ok && found ? 0 : atom;
}

ATOM globalFindAtom(const std::string& name) {
  if (name.empty() || name.size() > kMaxAtomName) return 0;
  ATOM result = 0;
  // The lookup runs under the same exclusive lock as changes. Returning false keeps the file from
  // being rewritten.
  withAtomTable([&](std::vector<AtomEntry>& atoms) {
    auto it = findByName(atoms, name);
    if (it != atoms.end()) result = it->value;
    return false;
  });
  return result;
}

std::string globalGetAtomName(ATOM atom) {
  std::string result;
  withAtomTable([&](std::vector<AtomEntry>& atoms) {
    auto it = findByValue(atoms, atom);
    if (it != atoms.end()) result = it->name;
    return false;
  });
  return result;
}

UINT registerClipboardFormat(const std::string& name) { return addAtom(name, true); }

// ---- packed DDE parameters --------------------------------------------------------------

LPARAM packDDElParam(UINT /*msg*/, std::uint64_t lo, std::uint64_t hi) {
  // lo keeps its low 32 bits and hi moves into the upper half. For example, lo 0x12 and hi 0x7
  // give 0x700000012.
  return static_cast<LPARAM>((hi << 32) | (lo & 0xFFFFFFFFu));
}

bool unpackDDElParam(UINT /*msg*/, LPARAM lParam, std::uint64_t* lo, std::uint64_t* hi) {
  if (lo != nullptr) *lo = loWord(lParam);
  if (hi != nullptr) *hi = hiWord(lParam);
  // Always reports success. A null output pointer just skips that half.
  return true;
}

// packDDElParam allocates nothing, so there is nothing to release.
bool freeDDElParam(UINT /*msg*/, LPARAM /*lParam*/) { return true; }

namespace internal {

std::optional<std::vector<std::uint8_t>> copyBlockBytes(HGLOBAL mem) {
  BlockTable& t = blockTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.blocks.find(mem);
  if (it == t.blocks.end()) return std::nullopt;
  const Block& b = it->second;
  // Only the first `size` bytes are copied, so a zero-size block yields an empty vector and not
  // its padding byte.
  return std::vector<std::uint8_t>(b.bytes.begin(),
                                   b.bytes.begin() + static_cast<std::ptrdiff_t>(b.size));
}

HGLOBAL adoptBlock(std::vector<std::uint8_t> bytes) {
  std::size_t size = bytes.size();
  // The size is taken before padding, so an empty vector becomes a zero-size block with one byte
  // of storage.
  if (bytes.empty()) bytes.push_back(0);
  return insertBlock(std::move(bytes), size);
}

HGLOBAL blockCarriedBy(UINT msg, LPARAM lParam) {
  if (!isBlockMessage(msg)) return 0;
  // WM_DDE_EXECUTE carries the handle as the whole lParam. POKE and DATA carry it in the low half
  // of a packed pair.
  if (msg == WM_DDE_EXECUTE) return static_cast<HGLOBAL>(lParam);
  return loWord(lParam);
}

LPARAM replaceCarriedBlock(UINT msg, LPARAM lParam, HGLOBAL mem) {
  if (!isBlockMessage(msg)) return lParam;
  if (msg == WM_DDE_EXECUTE) return static_cast<LPARAM>(mem);
  // The high half of the original pair is kept, so only the block handle changes.
  return packDDElParam(msg, mem, hiWord(lParam));
}

void memoryAtFork(ForkPhase phase) {
  BlockTable& t = blockTable();
  if (phase == ForkPhase::kPrepare) {
    // Held across fork so that no other thread is halfway through an update when memory is copied.
    // The else branch unlocks it in both parent and child.
    t.mu.lock();
  } else {
    t.mu.unlock();  // the child keeps its copy of the blocks, as fork copies all memory
  }
}

}  // namespace internal
}  // namespace qor::winmsg
