// One group of record writes that the table server applies all or nothing, and only when the
// records it replaces are still as the writer read them.
//
// A clinical visit spans several records; rewriting them one request at a time lets a crash,
// a full disk or a second writer leave a visit that is neither old nor new. A group carries
// every write of one visit (overwrites, appends, deletions) together with what the writer
// read: the images of the records it replaces and the record numbers that held the visit's
// key. The server compares that under the table's lock, refuses the whole group when anything
// differs (kGroupChanged: another client changed the visit since it was read), and otherwise
// journals the group before applying it, so that a server killed in the middle finishes or
// undoes it when the table is next opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/table_ops.h"

namespace qor::link {

inline constexpr std::uint16_t kMsgWriteGroup = 605;

// The server's refusal of a group whose records changed since they were read. Nothing of the
// group was written.
inline constexpr std::uint16_t kGroupChanged = 0x60;

// The server's answer to a write (a group or a single record) that the file system refused
// for want of space (a full disk, or a file grown to its size limit). Nothing of it was
// written and the table stays as it was, readable.
inline constexpr std::uint16_t kDiskFull = 0x1F;

// Words for a server or link code, for the messages that name why a write failed: "the disk
// is full" for kDiskFull, the visit's change for kGroupChanged, "code N" otherwise.
std::string serverCodeWords(std::uint16_t code);

// A group's own write mode: append a record that is deleted from the start (a history record
// kept beyond the numbers the visit had). It takes no index entry; the reply gives its number.
inline constexpr std::uint16_t kWriteAppendDeleted = 5;

// One write of a group: mode kWriteRecord (overwrite `recno`), kWriteAppend (recno 0; the
// reply gives the new number), kWriteAppendDeleted (likewise, the record deleted) or
// kWriteDelete (mark `recno` deleted). `image` is the whole
// record image (for a deletion, the record as it is to be left; empty: only the deletion flag
// changes). An image is every field of the table in record order without the deletion flag,
// as a read of all fields returns it. Writes are applied in order; several may name one
// record (an overwrite, then its deletion).
struct GroupWrite {
  std::uint16_t mode = 0;
  std::uint32_t recno = 0;
  std::string image;
};

// What the writer read and expects to find: each record it replaces with its image as read,
// and the key whose live records (through `index`) must be exactly `keyRecnos` (in any
// order); an empty key checks no key. A key shorter than the index's compares as a prefix.
// An expected record must be live and hold exactly its image.
struct GroupExpectation {
  std::vector<std::uint32_t> recnos;  // records whose images must still be `images`
  std::vector<std::string> images;
  std::string key;                    // the visit's key in the index's key form
  std::vector<std::uint32_t> keyRecnos;
};

// Applies `writes` to the table of `handle`, keeping index `index` current, all or nothing,
// when `expected` still holds. `recnosOut` receives one record number per write (the new
// number of an append). Returns 0, kGroupChanged, kDiskFull, or another server or link code.
//
//   write group (605), request after the prefix: table handle (8 bytes); index number
//       (16-bit, 0: none); write count (32-bit), per write its mode (16-bit), record number
//       (32-bit), image length (32-bit) and image; expected record count (32-bit), per
//       record its number (32-bit), image length (32-bit) and image; key length (16-bit) and
//       key; key record count (32-bit) and the numbers (32-bit each).
//     reply: write count (32-bit) and one record number (32-bit) per write.
std::uint16_t writeGroup(HWND window, const TableHandle& handle, std::uint16_t index,
                         const std::vector<GroupWrite>& writes, const GroupExpectation& expected,
                         std::vector<std::uint32_t>* recnosOut);

}  // namespace qor::link
