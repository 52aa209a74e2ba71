/*
 * Turns the verify request and reply into bytes and back, and sends the request. verifyTable packs
 * the handle's server part with encode, passes it to exchange, then decodes the reply data, so a
 * reply that does not decode is reported as kLinkNoReply, the same as no reply. Reply decoding is
 * strict: the count and each text length must stay within the limits, and the lengths must account
 * for every byte.
 */
#include "link/verify_table.h"

#include <algorithm>

#include "link/byte_order.h"

namespace qor::link {
namespace {

std::uint16_t getU16(std::string_view in, std::size_t at) {
  return static_cast<std::uint16_t>(getU(in, at, 2));
}

}  // namespace

std::string encode(const VerifyTableRequest& r) {
  // The request body is only the handle's bytes, copied as they are.
  return std::string(reinterpret_cast<const char*>(r.handle.data()), r.handle.size());
}

bool decode(std::string_view body, VerifyTableRequest* r) {
  // A body that is not exactly the handle's size is refused, whether it is one byte too long or
  // one byte too short.
  if (body.size() != r->handle.size()) return false;
  for (std::size_t i = 0; i < r->handle.size(); ++i) {
    r->handle[i] = static_cast<std::uint8_t>(body[i]);
  }
  return true;
}

std::string encode(const VerifyTableReply& r) {
  std::string out;
  // The 32-bit count goes out as two 16-bit halves, low half first: 0x01020304 is sent as 0x0304,
  // then 0x0102.
  putU16(out, static_cast<std::uint16_t>(r.liveRecords & 0xFFFF));
  putU16(out, static_cast<std::uint16_t>(r.liveRecords >> 16));
  const std::size_t count = std::min(r.problems.size(), kMaxVerifyProblems);
  putU16(out, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view text =
        std::string_view(r.problems[i]).substr(0, kMaxVerifyProblemLength);
    putU16(out, static_cast<std::uint16_t>(text.size()));
    out.append(text);
  }
  return out;
}

bool decode(std::string_view data, VerifyTableReply* r) {
  if (data.size() < 6) return false;
  // The halves are put back in the order they were written; a count above the limit is refused
  // before any problem is read.
  r->liveRecords = getU16(data, 0) | (static_cast<std::uint32_t>(getU16(data, 2)) << 16);
  const std::size_t count = getU16(data, 4);
  if (count > kMaxVerifyProblems) return false;
  r->problems.clear();
  std::size_t at = 6;
  for (std::size_t i = 0; i < count; ++i) {
    // at never passes data.size(), so this subtraction cannot wrap; fewer than 2 bytes left means
    // a length field is cut off.
    if (data.size() - at < 2) return false;
    const std::size_t length = getU16(data, at);
    at += 2;
    if (length > kMaxVerifyProblemLength || data.size() - at < length) return false;
    r->problems.emplace_back(data.substr(at, length));
    at += length;
  }
  // Bytes left after the last text make the whole reply invalid.
  return at == data.size();
}

std::uint16_t verifyTable(HWND window, const TableHandle& handle, VerifyTableReply* reply) {
  std::string data;
  const std::uint16_t rc =
      exchange(window, kMsgVerifyTable, encode(VerifyTableRequest{handle.server()}), &data);
  if (rc != kLinkOk) return rc;
  // A reply that does not decode is as good as none.
  return decode(data, reply) ? kLinkOk : kLinkNoReply;
}

}  // namespace qor::link
