// A request of the system's own beside the table operations: the table server names the data
// directory it serves. Messages that name a table's directory ask the server that answers the
// conversation instead of guessing from settings that may name another one.
//
//   request (after the prefix): nothing
//   reply (after header and return code): 16-bit length, then that many bytes of the
//       absolute path of the directory served
//
// A server that predates the request answers 0x11 (unknown operation); the table operations'
// layouts are untouched by it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "link/conversation.h"

namespace qor::link {

inline constexpr std::uint16_t kMsgServedDirectory = 604;

std::string encodeServedDirectory(std::string_view dir);
bool decodeServedDirectory(std::string_view data, std::string* dir);

// Sends the request over the conversation of `window`; 0 with the directory in `dir`.
std::uint16_t servedDirectory(HWND window, std::string* dir);

// The data directory of the table server that runs for this runtime directory, asked of the
// server itself: over the conversation this process has open when there is one, else over a
// short conversation of its own. When the server does not answer the request (one that
// predates it), the directory its lock file names. Empty when no server runs.
std::string askServedDataDir();

}  // namespace qor::link
