/*
 * Builds and reads the bodies of the bulk-append, place-import and discard-import requests, and
 * sends them through exchange. A bulk-append body is the handle bytes, a 32-bit count, then the
 * record images back to back. An import body is two fixed 64-byte names, a 16-bit index count,
 * then one pair of 64-byte names per index. Decoding checks lengths before copying anything.
 */
#include "link/bulk_import.h"

#include "link/byte_order.h"

namespace qor::link {
namespace {

// A 64-byte name field; false when the name does not fit (one byte stays NUL).
bool putName(std::string& out, std::string_view name) {
  // The name must be shorter than kNameSize so that at least one NUL pad byte follows it; a
  // 63-byte name gets exactly one.
  if (name.size() >= kNameSize) return false;
  out.append(name);
  out.append(kNameSize - name.size(), '\0');
  return true;
}

}  // namespace

std::string encode(const BulkAppendRequest& r) {
  std::string out(reinterpret_cast<const char*>(r.handle.data()), r.handle.size());
  putU32(out, r.count);
  out.append(r.images);
  return out;
}

bool decode(std::string_view body, std::size_t recordLength, BulkAppendRequest* r) {
  // The handle bytes and the 4-byte count must both be present before either is read.
  if (body.size() < r->handle.size() + 4) return false;
  for (std::size_t i = 0; i < r->handle.size(); ++i) {
    r->handle[i] = static_cast<std::uint8_t>(body[i]);
  }
  r->count = getU(body, r->handle.size(), 4);
  const std::string_view images = body.substr(r->handle.size() + 4);
  // The images must be exactly count records: with count 3 and recordLength 20 that is 60 bytes. A
  // zero record length is refused.
  if (recordLength == 0 || images.size() != static_cast<std::size_t>(r->count) * recordLength) {
    return false;
  }
  r->images.assign(images);
  return true;
}

std::string encode(const ImportFiles& r) {
  std::string out;
  putName(out, r.temporaryTable);
  putName(out, r.table);
  putU16(out, static_cast<std::uint16_t>(r.indexes.size()));
  for (const auto& [temporary, final] : r.indexes) {
    putName(out, temporary);
    putName(out, final);
  }
  return out;
}

bool decode(std::string_view body, ImportFiles* r) {
  if (body.size() < 2 * kNameSize + 2) return false;
  r->temporaryTable = fixedName(body.substr(0, kNameSize));
  r->table = fixedName(body.substr(kNameSize, kNameSize));
  const std::size_t count = getU(body, 2 * kNameSize, 2);
  // The body length must match the count exactly: count 2 needs 2*64+2+2*128 = 386 bytes.
  if (count > kMaxImportIndexes || body.size() != 2 * kNameSize + 2 + count * 2 * kNameSize) {
    return false;
  }
  r->indexes.clear();
  std::size_t at = 2 * kNameSize + 2;
  for (std::size_t i = 0; i < count; ++i, at += 2 * kNameSize) {
    r->indexes.emplace_back(fixedName(body.substr(at, kNameSize)),
                            fixedName(body.substr(at + kNameSize, kNameSize)));
  }
  return true;
}

std::string temporaryImportName(std::string_view file) { return "~" + std::string(file); }

std::uint16_t bulkAppend(HWND window, const TableHandle& handle, std::uint32_t count,
                         std::string_view images, std::uint32_t* lastRecno) {
  BulkAppendRequest r;
  r.handle = handle.server();
  r.count = count;
  r.images.assign(images);
  std::string data;
  const std::uint16_t rc = exchange(window, kMsgBulkAppend, encode(r), &data);
  if (rc != kLinkOk) return rc;
  // A successful answer carries only the last record number, so any other length counts as no
  // reply.
  if (data.size() != 4) return kLinkNoReply;
  if (lastRecno != nullptr) *lastRecno = getU(data, 0, 4);
  return kLinkOk;
}

std::uint16_t placeImport(HWND window, const ImportFiles& files) {
  std::string data;
  // These replies carry no data, so only the result code is returned.
  return exchange(window, kMsgPlaceImport, encode(files), &data);
}

std::uint16_t discardImport(HWND window, const ImportFiles& files) {
  std::string data;
  return exchange(window, kMsgDiscardImport, encode(files), &data);
}

}  // namespace qor::link
