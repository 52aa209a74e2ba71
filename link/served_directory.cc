/*
 * Encodes and decodes the served-directory reply, a 16-bit length low byte first followed by that
 * many path bytes, and asks the table server for it. askServedDataDir finds the server window,
 * sends the request over this process's conversation with that server or over one opened just for
 * the question, and otherwise reads the directory from the server's lock file.
 */
#include "link/served_directory.h"

#include <algorithm>

#include "link/server_settings.h"
#include "link/table_ops.h"

namespace qor::link {

std::string encodeServedDirectory(std::string_view dir) {
  // Longer paths are cut to 65535 bytes so their length fits the 16-bit field.
  const std::size_t n = std::min<std::size_t>(dir.size(), 0xFFFF);
  std::string out;
  out.push_back(static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>(n >> 8));
  out.append(dir.substr(0, n));
  return out;
}

bool decodeServedDirectory(std::string_view data, std::string* dir) {
  if (data.size() < 2) return false;
  const std::size_t n = static_cast<std::uint8_t>(data[0]) |
                        (static_cast<std::size_t>(static_cast<std::uint8_t>(data[1])) << 8);
  // The length must account for every remaining byte; extra or missing bytes refuse the reply.
  if (data.size() != 2 + n) return false;
  dir->assign(data.substr(2));
  return true;
}

std::uint16_t servedDirectory(HWND window, std::string* dir) {
  std::string data;
  const std::uint16_t rc = exchange(window, kMsgServedDirectory, {}, &data);
  if (rc != kLinkOk) return rc;
  // A reply that does not parse is reported like no reply at all.
  return decodeServedDirectory(data, dir) ? kLinkOk : kLinkNoReply;
}

std::string askServedDataDir() {
  const HWND server = winmsg::findWindow("", serverWindowTitle());
  if (server == 0) return {};
  std::string dir;
  // A conversation of this process with that server serves; otherwise a short one is held
  // for the question alone.
  const LinkState& state = linkState();
  // The existing conversation is used only when it is with this same server window.
  if (providerWindow() != 0 && state.serverWindow == server && state.conversationWindow != 0) {
    if (servedDirectory(providerWindow(), &dir) == kLinkOk) return dir;
  } else if (providerWindow() == 0) {
    if (openLink(kProviderClassName)) {
      const std::uint16_t rc = servedDirectory(providerWindow(), &dir);
      // Closed before the result is looked at, so the short conversation ends whatever the answer.
      closeLink();
      if (rc == kLinkOk) return dir;
    }
  }
  // Also reached when the request fails, such as a server answering that it does not know the
  // operation.
  return servedDataDir();
}

}  // namespace qor::link
