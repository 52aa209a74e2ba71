/*
 * Builds, parses and sends the write group message. writeGroup copies the caller's handle, index,
 * writes and expectation into a WriteGroupRequest, encodes it as the body that group_write.h lays
 * out, exchanges it with the server and decodes the reply into one record number per write. decode
 * reads the fields in the same order encode writes them, through a local Reader whose failure is
 * sticky, so one short read or impossible count anywhere fails the single check at the end.
 */
#include "link/group_write.h"

#include "link/byte_order.h"
#include "link/group_write_codec.h"

namespace qor::link {
namespace {

// Reads little-endian numbers and byte strings from a body, remembering a short one.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::uint32_t number(std::size_t bytes) {
    // Once a read runs short, ok_ stays false and every later read returns 0 or an empty string,
    // so callers check only once at the end.
    if (!ok_ || in_.size() - at_ < bytes) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t v = getU(in_, at_, bytes);
    at_ += bytes;
    return v;
  }
  std::string bytes(std::size_t n) {
    if (!ok_ || in_.size() - at_ < n) {
      ok_ = false;
      return {};
    }
    std::string out(in_.substr(at_, n));
    at_ += n;
    return out;
  }
  // A count of items each at least `least` bytes long, refused when the body cannot hold it.
  std::size_t count(std::size_t bytes, std::size_t least) {
    const std::size_t n = number(bytes);
    // Dividing rather than multiplying cannot overflow. Example: 25 bytes left and a count of 3
    // items of at least 10 bytes gives 25 / 10 = 2, so the count is refused before the caller
    // allocates for it.
    if (ok_ && n > (in_.size() - at_) / least) ok_ = false;
    return ok_ ? n : 0;
  }
  bool ok() const { return ok_; }
  bool atEnd() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

// Any other code is spelled as a number, e.g. 7 gives "code 7".
std::string serverCodeWords(std::uint16_t code) {
  if (code == kDiskFull) return "the disk is full";
  if (code == kGroupChanged) return "another client changed the records since they were read";
  return "code " + std::to_string(code);
}

std::string encode(const WriteGroupRequest& r) {
  // The 8 handle bytes lead the body with no length prefix.
  std::string out(reinterpret_cast<const char*>(r.handle.data()), r.handle.size());
  putU16(out, r.index);
  putU32(out, static_cast<std::uint32_t>(r.writes.size()));
  for (const GroupWrite& w : r.writes) {
    putU16(out, w.mode);
    putU32(out, w.recno);
    putU32(out, static_cast<std::uint32_t>(w.image.size()));
    out.append(w.image);
  }
  const GroupExpectation& e = r.expected;
  putU32(out, static_cast<std::uint32_t>(e.recnos.size()));
  for (std::size_t i = 0; i < e.recnos.size(); ++i) {
    // An expected record with no matching image is sent with an empty image, so both lists keep
    // the same count on the wire.
    const std::string& image = i < e.images.size() ? e.images[i] : std::string();
    putU32(out, e.recnos[i]);
    putU32(out, static_cast<std::uint32_t>(image.size()));
    out.append(image);
  }
  putU16(out, static_cast<std::uint16_t>(e.key.size()));
  out.append(e.key);
  putU32(out, static_cast<std::uint32_t>(e.keyRecnos.size()));
  for (std::uint32_t recno : e.keyRecnos) putU32(out, recno);
  return out;
}

bool decode(std::string_view body, WriteGroupRequest* r) {
  Reader in(body);
  // On a short body this string comes back empty and the handle keeps its old bytes; the final
  // check refuses the body anyway.
  std::string handle = in.bytes(r->handle.size());
  for (std::size_t i = 0; i < handle.size(); ++i) {
    r->handle[i] = static_cast<std::uint8_t>(handle[i]);
  }
  r->index = static_cast<std::uint16_t>(in.number(2));
  // A write takes at least 10 bytes: mode 2, record number 4 and image length 4.
  r->writes.assign(in.count(4, 10), GroupWrite{});
  for (GroupWrite& w : r->writes) {
    w.mode = static_cast<std::uint16_t>(in.number(2));
    w.recno = in.number(4);
    // The length is read before the image because it is the argument.
    w.image = in.bytes(in.number(4));
  }
  GroupExpectation& e = r->expected;
  // An expected record takes at least 8 bytes: number 4 and image length 4.
  const std::size_t expected = in.count(4, 8);
  e.recnos.assign(expected, 0);
  e.images.assign(expected, std::string());
  for (std::size_t i = 0; i < expected; ++i) {
    e.recnos[i] = in.number(4);
    e.images[i] = in.bytes(in.number(4));
  }
  e.key = in.bytes(in.number(2));
  e.keyRecnos.assign(in.count(4, 4), 0);
  for (std::uint32_t& recno : e.keyRecnos) recno = in.number(4);
  // Trailing bytes after the last key record number also refuse the body.
  return in.ok() && in.atEnd();
}

std::string encodeGroupReply(const std::vector<std::uint32_t>& recnos) {
  std::string out;
  putU32(out, static_cast<std::uint32_t>(recnos.size()));
  for (std::uint32_t recno : recnos) putU32(out, recno);
  return out;
}

bool decodeGroupReply(std::string_view data, std::vector<std::uint32_t>* recnos) {
  Reader in(data);
  recnos->assign(in.count(4, 4), 0);
  for (std::uint32_t& recno : *recnos) recno = in.number(4);
  return in.ok() && in.atEnd();
}

std::uint16_t writeGroup(HWND window, const TableHandle& handle, std::uint16_t index,
                         const std::vector<GroupWrite>& writes, const GroupExpectation& expected,
                         std::vector<std::uint32_t>* recnosOut) {
  WriteGroupRequest r;
  r.handle = handle.server();
  r.index = index;
  r.writes = writes;
  r.expected = expected;
  std::string data;
  const std::uint16_t rc = exchange(window, kMsgWriteGroup, encode(r), &data);
  if (rc != kLinkOk) return rc;
  std::vector<std::uint32_t> recnos;
  // A reply whose count differs from the writes sent counts as no reply; e.g. 3 writes answered
  // with 2 numbers.
  if (!decodeGroupReply(data, &recnos) || recnos.size() != writes.size()) return kLinkNoReply;
  // A null recnosOut still gets the checked result code.
  if (recnosOut != nullptr) *recnosOut = std::move(recnos);
  return kLinkOk;
}

}  // namespace qor::link
