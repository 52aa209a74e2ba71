// The bodies of the write group request (605) and its reply, as link/group_write.h lays them
// out: shared by the client function and the table server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/group_write.h"
#include "link/messages.h"

namespace qor::link {

struct WriteGroupRequest {
  ServerHandle handle{};
  std::uint16_t index = 0;
  std::vector<GroupWrite> writes;
  GroupExpectation expected;
};

std::string encode(const WriteGroupRequest& r);
// False for a body that is short, long, or whose counts it cannot hold.
bool decode(std::string_view body, WriteGroupRequest* r);
std::string encodeGroupReply(const std::vector<std::uint32_t>& recnos);
bool decodeGroupReply(std::string_view data, std::vector<std::uint32_t>* recnos);

}  // namespace qor::link
