// Fuzzes the table server's answer to request blocks: whatever arrives, the server replies
// with a well-formed block and never reads past what it was given.
//
// Input: byte 0 selects the message code (one of the operations, or any value); bit 7 of
// byte 1 leaves the conversation number as it is (else it is set to the client's) and bit 6
// leaves a leading table handle as it is (else it becomes a handle the server gave out, so
// that the operations on open tables are reached); the rest is the request block.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "link/messages.h"
#include "link/verify_table.h"
#include "peers/table_server/request_handler.h"
#include "peers/table_server/table_store.h"

namespace {

using namespace qor;

struct World {
  std::filesystem::path dir;
  std::unique_ptr<tabur::TableStore> store;
  std::unique_ptr<tabur::RequestHandler> handler;
  std::uint32_t conversation = 0;

  World() {
    char pattern[] = "/tmp/qor-fuzz-XXXXXX";
    dir = ::mkdtemp(pattern);
    store = std::make_unique<tabur::TableStore>(dir);
    store->createTable("T.DBF", {{"NAME", 'C', 8, 0}, {"ID", 'I', 4, 0}, {"AMT", 'N', 8, 2}});
    store->createIndex("T.DBF", "TID.NDX", {"ID"});
    handler = std::make_unique<tabur::RequestHandler>(*store, 0xC000);
    const std::string hello = handler->handle(
        1, link::kMsgHello,
        link::requestPrefix({link::kBlockFlagRelease, 0xC000}, 0) + link::encode(link::HelloRequest{"file.tbl"}));
    conversation = static_cast<std::uint8_t>(hello[4]) | (static_cast<std::uint8_t>(hello[5]) << 8);
    reopen();
  }
  // Opens T.DBF with its index and keeps the handle for the inputs.
  void reopen() {
    link::OpenTableRequest r;
    r.table = "T.DBF";
    r.indexes = {{"TID.NDX", 0}};
    const std::string reply = handler->handle(
        1, link::kMsgOpenTable,
        link::requestPrefix({link::kBlockFlagRelease, 0xC000}, conversation) + link::encode(r));
    link::OpenTableReply open;
    if (reply.size() > 6 && link::decode(std::string_view(reply).substr(6), 1, &open)) {
      handle = open.handle;
    }
  }
  link::ServerHandle handle{};
  ~World() {
    handler.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

constexpr std::uint16_t kCodes[] = {
    link::kMsgHello,       link::kMsgGoodbye,     link::kMsgOpenTable,   link::kMsgReadRecords,
    link::kMsgWriteRecord, link::kMsgCloseTable,  link::kMsgCreateTable, link::kMsgCreateIndex,
    link::kMsgFieldList,   link::kMsgCountRecords, link::kMsgIndexKey,    link::kMsgVerifyTable};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size < 2) return 0;
  const std::size_t pick = data[0] % (std::size(kCodes) + 1);
  const std::uint16_t code = pick < std::size(kCodes) ? kCodes[pick] : data[0];
  std::string block(reinterpret_cast<const char*>(data + 2), size - 2);
  if ((data[1] & 0x80) == 0 && block.size() >= 8) {
    for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<char>((world.conversation >> (8 * i)) & 0xFF);
  }
  const bool carriesHandle = code == link::kMsgReadRecords || code == link::kMsgWriteRecord ||
                             code == link::kMsgCloseTable || code == link::kMsgFieldList ||
                             code == link::kMsgCountRecords || code == link::kMsgIndexKey ||
                             code == link::kMsgVerifyTable;
  if (carriesHandle && (data[1] & 0x40) == 0 && block.size() >= 14) {
    std::copy(world.handle.begin(), world.handle.begin() + 6, block.begin() + 8);
  }
  const std::string reply = world.handler->handle(1, code, block);
  if (reply.size() < 6) std::abort();
  if (code == link::kMsgGoodbye) {
    // Keep the conversation open for the next input.
    world.handler->handle(1, link::kMsgHello,
                          link::requestPrefix({link::kBlockFlagRelease, 0xC000}, 0) +
                              link::encode(link::HelloRequest{"file.tbl"}));
  }
  if (code == link::kMsgGoodbye || code == link::kMsgCloseTable) world.reopen();
  return 0;
}
