// The table operations over the link, as the provider and the record object call them.
//
// Each operation takes the provider window, its arguments and output places, and returns a
// 16-bit result: 0 success, the server's return code, kLinkNoReply (1) when the link
// delivered no reply, or kLinkNoMemory (0x48) when the request block could not be allocated.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/conversation.h"
#include "link/messages.h"

namespace qor::link {

// A table handle as callers hold it: the server's 8 bytes, of which bytes 6-9 are then
// overwritten with the number of a local bookkeeping record (0 when the server sent no table
// information).
struct TableHandle {
  std::array<std::uint8_t, 10> bytes{};

  ServerHandle server() const;
  std::uint32_t bookkeeping() const;
};

// What the caller keeps about an opened table.
struct TableBookkeeping {
  std::string tableName;  // file name without extension
  std::string tableExtension;
  std::string indexName;  // the first index's file name without extension
  std::string indexExtension;
  std::uint16_t indexNumber = 0;  // the first index's number
  std::string tableInfo;          // the 148 bytes of table information
};

// The bookkeeping record of an open handle (nullptr when it has none).
const TableBookkeeping* bookkeeping(const TableHandle& handle);

std::uint16_t hello(HWND window, std::string_view tableList, std::uint32_t* conversation);
std::uint16_t goodbye(HWND window);

// Opens a table with up to 8 index files; `indexNumbers` receives one number per index.
std::uint16_t openTable(HWND window, std::string_view table,
                        const std::vector<std::string>& indexes, TableHandle* handle,
                        std::vector<std::uint16_t>* indexNumbers);

// Reads one batch. The request's handle is taken from `handle`; the match length gets the
// continuation flag whenever the continuation record number is not 0. A non-zero server code
// is shown as "Ret=0x%2.2x" / "Kmatch Error" before it is returned.
std::uint16_t readRecords(HWND window, const TableHandle& handle, ReadRecordsRequest request,
                          ReadRecordsReply* reply);

// Writes one record; `recnoOut` receives the reply's record number (the appended record's
// number for mode 2).
std::uint16_t writeRecord(HWND window, const TableHandle& handle, std::uint16_t index,
                          std::uint32_t recno, std::uint16_t mode,
                          const std::vector<FieldDescriptor>& fields, std::string_view values,
                          std::uint32_t* recnoOut);

// Closes a table; on success the handle's bookkeeping record is freed.
std::uint16_t closeTable(HWND window, TableHandle* handle, std::uint32_t argument = 0);

// Asks for the table's fields. `slots` holds the caller's descriptors (empty, or an empty
// first descriptor: every field) and receives the reply's descriptors (at most 33).
std::uint16_t fieldList(HWND window, const TableHandle& handle,
                        std::vector<FieldDescriptor>* slots);

std::uint16_t countRecords(HWND window, const TableHandle& handle, std::uint32_t* count);

std::uint16_t indexKey(HWND window, const TableHandle& handle, std::uint16_t index,
                       std::uint16_t* keyLength, std::string* expression);

std::uint16_t createTable(HWND window, std::string_view table,
                          const std::vector<FieldDescriptor>& fields);

std::uint16_t createIndex(HWND window, std::string_view table, std::string_view index,
                          const std::vector<FieldDescriptor>& keyFields);

// One exchange: builds the request block (prefix and `body`), sends it with `code` and
// reads the reply into `data` (return code in the result). The building block of every
// operation above, open for tools and tests that speak to a server directly.
std::uint16_t exchange(HWND window, std::uint16_t code, std::string_view body,
                       std::string* data, std::uint32_t* helloConversation = nullptr);

}  // namespace qor::link
