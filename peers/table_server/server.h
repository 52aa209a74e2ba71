// The table server's side of the conversation: a window titled "Ｔ.Ａ.ｂｕｒ３２" that
// acknowledges initiates, acknowledges each poke and answers it with a data message carrying
// the request's item, for any number of clients at once.
#pragma once

#include <atomic>
#include <chrono>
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

  // Ends the server after `idle` without any conversation and without any message (zero:
  // never), counted from the last message of the last conversation. Before its first
  // conversation the server waits at least 15 s (its starter is still connecting).
  void setIdleExit(std::chrono::milliseconds idle) { idleExit_ = idle; }

  // A descriptor that becomes readable when the server must look at `stop` at once (a signal
  // handler writes to it); its bytes are read and dropped. -1: none.
  void setWakeDescriptor(int fd) { wakeFd_ = fd; }

  // Why run() ended.
  enum class Ending { kAsked, kIdle, kRuntimeDirGone };

  // Serves messages until the window is closed (WM_CLOSE), `stop` becomes true, the idle time
  // passes with no conversation, or the runtime directory disappears (its lock file is
  // removed or replaced: no client can find the server any more). Every table is flushed and
  // closed before it returns.
  Ending run(const std::atomic<bool>& stop);

  winmsg::HWND window() const { return window_; }

 private:
  winmsg::LRESULT proc(winmsg::HWND hwnd, winmsg::UINT msg, winmsg::WPARAM wParam,
                       winmsg::LPARAM lParam);
  void onPoke(winmsg::HWND client, winmsg::LPARAM lParam);
  void endConversation(winmsg::HWND client, bool answer);
  void sweepVanishedClients();
  bool runtimeDirGone() const;
  // Waits until a message may have arrived, `wakeFd_` is readable, or `timeout` passes. True
  // when something arrived for the window layer (a message, or only a probe of the queue).
  bool waitForWork(std::chrono::milliseconds timeout);
  void shutdown();

  TableStore store_;
  std::unique_ptr<RequestHandler> handler_;
  winmsg::HWND window_ = 0;
  int lockFd_ = -1;
  int wakeFd_ = -1;
  bool closing_ = false;
  bool initiated_ = false;  // an initiate was acknowledged since the loop last looked
  std::chrono::milliseconds idleExit_{0};
};

}  // namespace qor::tabur
