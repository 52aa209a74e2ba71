// The table server's answer to each request: decodes the request block, runs the operation on
// the table store and builds the reply block. Knows nothing of windows; the server loop
// (server.h) carries the blocks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/messages.h"
#include "peers/table_server/table_store.h"

namespace qor::tabur {

class RequestHandler {
 public:
  // `format` is the data format number the replies carry in their header.
  RequestHandler(TableStore& store, std::uint16_t format);
  ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Answers one request block that `client` (the client window) sent with item `code`.
  // Always returns a whole reply block; malformed requests get an error code.
  std::string handle(std::uint64_t client, std::uint16_t code, std::string_view block);

  // Ends a client's conversation: closes every table it left open.
  void endConversation(std::uint64_t client);

  // The clients with a conversation, and the number of open handles (for tests).
  std::vector<std::uint64_t> clients() const;
  std::size_t openHandles() const { return handles_.size(); }

 private:
  struct OpenHandle {
    std::uint64_t client = 0;
    std::shared_ptr<Table> table;
    std::vector<int> slots;  // index number k is slots[k - 1]
    int lastSlot = -1;       // where the last read by key ended
    IndexEntry last;
  };

  std::string answer(std::uint64_t client, std::uint16_t code, std::string_view body);
  std::string hello(std::uint64_t client);
  std::string openTable(std::uint64_t client, std::string_view body);
  std::string readRecords(std::uint64_t client, std::string_view body);
  std::string readByRecordNumbers(OpenHandle& h, const link::ReadRecordsRequest& r,
                                  const std::vector<int>& fields);
  std::string readByKey(OpenHandle& h, int slot, const link::ReadRecordsRequest& r,
                        const std::vector<int>& fields);
  std::string writeRecord(std::uint64_t client, std::string_view body);
  std::string closeTable(std::uint64_t client, std::string_view body);
  std::string fieldList(std::uint64_t client, std::string_view body);
  std::string countRecords(std::uint64_t client, std::string_view body);
  std::string indexKey(std::uint64_t client, std::string_view body);
  std::string createTable(std::string_view body);
  std::string createIndex(std::string_view body);
  std::string verifyTable(std::uint64_t client, std::string_view body);
  std::string bulkAppend(std::uint64_t client, std::string_view body);
  std::string writeGroup(std::uint64_t client, std::string_view body);
  std::string importFiles(std::uint16_t code, std::string_view body);

  std::string reply(std::uint16_t code, std::string_view data = {}) const;
  OpenHandle* find(std::uint64_t client, const link::ServerHandle& handle);
  void closeHandle(std::uint32_t number);

  TableStore& store_;
  std::uint16_t format_;
  std::map<std::uint64_t, std::uint32_t> conversations_;  // client window -> number
  std::uint32_t nextConversation_ = 1;
  std::map<std::uint32_t, OpenHandle> handles_;  // handle number -> open table
  std::uint32_t nextHandle_ = 1;
  std::uint16_t salt_;
};

}  // namespace qor::tabur
