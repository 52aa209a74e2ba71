// A request of the tools' own, beside the table operations that the provider and the record
// object send: the table server verifies a table and the indexes opened with a handle, from
// the files themselves. `tabur-admin check` sends it; nothing else does, and the table
// operations' layouts are untouched by it.
//
//   request (after the prefix): table handle (8 bytes)
//   reply (after header and return code): live records (32-bit); problem count (16-bit); per
//       problem a 16-bit length and that many bytes of text
//
// The server checks that the header agrees with the table file (record count, end-of-file
// marker), that each index is a well-formed tree, and that it lists every live record once,
// no other record, and each under exactly the key its record gives today (so an entry left
// under a stale key is found). A server that predates the request answers 0x11 (unknown
// operation).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/messages.h"
#include "link/table_ops.h"

namespace qor::link {

inline constexpr std::uint16_t kMsgVerifyTable = 600;

// Limits of a reply: problems beyond them are not sent (the count says how many were found).
inline constexpr std::size_t kMaxVerifyProblems = 200;
inline constexpr std::size_t kMaxVerifyProblemLength = 1024;

struct VerifyTableRequest {
  ServerHandle handle{};
};

struct VerifyTableReply {
  std::uint32_t liveRecords = 0;
  std::vector<std::string> problems;  // empty: the table and its indexes agree
};

std::string encode(const VerifyTableRequest& r);
bool decode(std::string_view body, VerifyTableRequest* r);
// Keeps to the limits above (longer texts are cut, further problems left out).
std::string encode(const VerifyTableReply& r);
bool decode(std::string_view data, VerifyTableReply* r);

// Sends the request for an open table; 0 with the server's findings in `reply`.
std::uint16_t verifyTable(HWND window, const TableHandle& handle, VerifyTableReply* reply);

}  // namespace qor::link
