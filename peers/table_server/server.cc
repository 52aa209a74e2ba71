#include "peers/table_server/server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "link/conversation.h"
#include "link/server_settings.h"
#include "platform/text/text.h"

namespace qor::tabur {
namespace {

namespace w = qor::winmsg;

constexpr const char* kServerClassName = "TaburServerWindClass";
constexpr const char* kApplication = "aTabur";
constexpr std::uint16_t kAckPositive = 0x8000;
// How often the server looks for clients that vanished without ending their conversation.
constexpr w::DWORD kSweepMs = 2000;

}  // namespace

Server::Server(std::filesystem::path dataDir) : store_(std::move(dataDir)) {}

Server::~Server() { shutdown(); }

bool Server::start(bool* alreadyRunning, std::string* error) {
  *alreadyRunning = false;
  const std::string lockPath = link::serverLockPath();
  if (lockPath.empty()) {
    *error = link::runtimeDirProblem();
    return false;
  }
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    *error = "cannot open " + lockPath + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd_);
    lockFd_ = -1;
    *alreadyRunning = true;
    return false;
  }
  // The lock file names the directory served, for programs that find this server running.
  const std::string served = store_.dataDir().string() + "\n";
  if (::ftruncate(lockFd_, 0) != 0 ||
      ::pwrite(lockFd_, served.data(), served.size(), 0) != static_cast<ssize_t>(served.size())) {
    *error = "cannot write " + lockPath + ": " + std::strerror(errno);
    return false;
  }

  link::registerFormats();
  handler_ = std::make_unique<RequestHandler>(
      store_, static_cast<std::uint16_t>(link::linkState().ddeFormat));
  w::registerClass(kServerClassName, [this](w::HWND h, w::UINT m, w::WPARAM wp, w::LPARAM lp) {
    return proc(h, m, wp, lp);
  });
  window_ = w::createWindow(kServerClassName, link::serverWindowTitle());
  if (window_ == 0) {
    *error = "cannot create the server window in " + w::runtimeDir();
    return false;
  }
  return true;
}

void Server::run(const std::atomic<bool>& stop) {
  auto lastSweep = std::chrono::steady_clock::now();
  while (!closing_ && !stop.load()) {
    w::MSG m;
    while (!closing_ && w::peekMessage(m, 0, 0, 0, w::PM_REMOVE)) {
      if (m.message == w::WM_QUIT) {
        closing_ = true;
        break;
      }
      w::dispatchMessage(m);
    }
    if (closing_) break;
    w::waitMessage(kSweepMs);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSweep >= std::chrono::milliseconds(kSweepMs)) {
      sweepVanishedClients();
      lastSweep = now;
    }
  }
  shutdown();
}

w::LRESULT Server::proc(w::HWND hwnd, w::UINT msg, w::WPARAM wParam, w::LPARAM lParam) {
  switch (msg) {
    case w::WM_DDE_INITIATE: {
      // Answer initiates for our application, or for any application (atom 0).
      const auto app = static_cast<w::ATOM>(w::loWord(lParam));
      if (app != 0 && !text::equalsNoCase(w::globalGetAtomName(app), kApplication)) return 0;
      const w::ATOM ours = w::globalAddAtom(kApplication);
      w::sendMessage(static_cast<w::HWND>(wParam), w::WM_DDE_ACK, hwnd, w::makeLParam(ours, 0));
      return 0;
    }
    case w::WM_DDE_POKE:
      onPoke(static_cast<w::HWND>(wParam), lParam);
      return 0;
    case w::WM_DDE_TERMINATE:
      endConversation(static_cast<w::HWND>(wParam), true);
      return 0;
    case w::WM_CLOSE:
      closing_ = true;
      return 0;
    default:
      return w::defWindowProc(hwnd, msg, wParam, lParam);
  }
}

void Server::onPoke(w::HWND client, w::LPARAM lParam) {
  std::uint64_t data = 0;
  std::uint64_t item = 0;
  w::unpackDDElParam(w::WM_DDE_POKE, lParam, &data, &item);
  w::freeDDElParam(w::WM_DDE_POKE, lParam);
  const auto block = static_cast<w::HGLOBAL>(data);
  const auto code = static_cast<std::uint16_t>(item);

  const void* p = w::globalLock(block);
  if (p == nullptr) {
    // Nothing to read: refuse the poke.
    w::postMessage(client, w::WM_DDE_ACK, window_, w::packDDElParam(w::WM_DDE_ACK, 0, item));
    return;
  }
  const std::string request(static_cast<const char*>(p), w::globalSize(block));
  w::globalUnlock(block);
  w::globalFree(block);

  const std::string answer = handler_->handle(client, code, request);
  w::postMessage(client, w::WM_DDE_ACK, window_,
                 w::packDDElParam(w::WM_DDE_ACK, kAckPositive, item));
  const w::HGLOBAL reply = w::globalAlloc(w::GMEM_MOVEABLE | w::GMEM_DDESHARE, answer.size());
  if (reply == 0) return;
  std::memcpy(w::globalLock(reply), answer.data(), answer.size());
  w::globalUnlock(reply);
  if (!w::postMessage(client, w::WM_DDE_DATA, window_,
                      w::packDDElParam(w::WM_DDE_DATA, reply, item))) {
    w::globalFree(reply);
  }
}

void Server::endConversation(w::HWND client, bool answer) {
  handler_->endConversation(client);
  if (answer && w::isWindow(client)) w::postMessage(client, w::WM_DDE_TERMINATE, window_, 0);
}

void Server::sweepVanishedClients() {
  for (auto client : handler_->clients()) {
    if (!w::isWindow(client)) endConversation(client, false);
  }
}

void Server::shutdown() {
  if (handler_) {
    for (auto client : handler_->clients()) endConversation(client, true);
    handler_.reset();
  }
  if (window_ != 0) {
    w::destroyWindow(window_);
    window_ = 0;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

}  // namespace qor::tabur
