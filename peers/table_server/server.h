// The table server's side of the conversation: a window titled "Ｔ.Ａ.ｂｕｒ３２" that
// acknowledges initiates, acknowledges each poke and answers it with a data message carrying
// the request's item, for any number of clients at once.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "peers/table_server/request_handler.h"
#include "peers/table_server/table_store.h"
#include "platform/winmsg/winmsg.h"

namespace qor::tabur {

class Server {
 public:
  explicit Server(std::filesystem::path dataDir);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes the server lock of the runtime directory and creates the server window. False
  // with `alreadyRunning` set when another server serves this runtime directory; false with
  // an error text otherwise.
  bool start(bool* alreadyRunning, std::string* error);

  // Serves messages until the window is closed (WM_CLOSE) or `stop` becomes true.
  void run(const std::atomic<bool>& stop);

  winmsg::HWND window() const { return window_; }

 private:
  winmsg::LRESULT proc(winmsg::HWND hwnd, winmsg::UINT msg, winmsg::WPARAM wParam,
                       winmsg::LPARAM lParam);
  void onPoke(winmsg::HWND client, winmsg::LPARAM lParam);
  void endConversation(winmsg::HWND client, bool answer);
  void sweepVanishedClients();
  void shutdown();

  TableStore store_;
  std::unique_ptr<RequestHandler> handler_;
  winmsg::HWND window_ = 0;
  int lockFd_ = -1;
  bool closing_ = false;
};

}  // namespace qor::tabur
