// Requests of the tools' own for an all-or-nothing import, beside the table operations that the
// provider and the record object send (only `tabur-admin import` sends them). The records go
// into a table under a temporary name; once it is complete with its indexes, the server
// renames it into place. A failure, or a killed server or tool, leaves at most the temporary
// files, which the next import of the same table discards first.
//
//   bulk append (601), request after the prefix: table handle (8 bytes); record count
//       (32-bit); then per record every field of the table in record order, each exactly its
//       length (no deletion flag).
//     reply: the number of the last record appended (32-bit).
//     The records are appended in order and written through to the table file once, at the
//     end of the request. A failure stops at the failing record (the caller then discards
//     the temporary table).
//   place import (602), request: temporary table name (64); final table name (64); index
//       count (16-bit); per index its temporary and its final file name (64 each).
//     reply: nothing. 0x19 when the final table exists, 0x1E while the temporary table is
//     open. The indexes are renamed first and
//     the table last, so the final table never exists without its indexes.
//   discard import (603), request: as for 602. Removes the temporary table, its dirty marker
//     and its temporary indexes where they exist; reply: nothing (0x1E while the table is
//     open).
//
// A server that predates the requests answers 0x11 (unknown operation).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/messages.h"
#include "link/table_ops.h"

namespace qor::link {

inline constexpr std::uint16_t kMsgBulkAppend = 601;
inline constexpr std::uint16_t kMsgPlaceImport = 602;
inline constexpr std::uint16_t kMsgDiscardImport = 603;

// The most indexes one import builds.
inline constexpr std::size_t kMaxImportIndexes = 64;

// What the tool sends per bulk append at most (records of a larger table go in several).
inline constexpr std::size_t kBulkAppendBytes = 1u << 20;

struct BulkAppendRequest {
  ServerHandle handle{};
  std::uint32_t count = 0;
  std::string images;  // count records, each the table's fields in record order
};

// The files of one import: the temporary table and indexes and their final names.
struct ImportFiles {
  std::string temporaryTable;
  std::string table;
  std::vector<std::pair<std::string, std::string>> indexes;  // temporary, final
};

std::string encode(const BulkAppendRequest& r);
// `recordLength` (the fields' bytes per record) is the table's; false when the images are
// not exactly count records of it.
bool decode(std::string_view body, std::size_t recordLength, BulkAppendRequest* r);
std::string encode(const ImportFiles& r);
bool decode(std::string_view body, ImportFiles* r);

// The temporary name an import of `file` writes under ("~" and the name).
std::string temporaryImportName(std::string_view file);

// Appends `count` records (`images` holds them back to back); `lastRecno` receives the last
// one's number.
std::uint16_t bulkAppend(HWND window, const TableHandle& handle, std::uint32_t count,
                         std::string_view images, std::uint32_t* lastRecno);
std::uint16_t placeImport(HWND window, const ImportFiles& files);
std::uint16_t discardImport(HWND window, const ImportFiles& files);

}  // namespace qor::link
