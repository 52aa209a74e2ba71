#include "peers/table_server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "link/conversation.h"
#include "link/server_settings.h"
#include "platform/text/text.h"

namespace qor::tabur {
namespace {

namespace w = qor::winmsg;

constexpr const char* kServerClassName = "TaburServerWindClass";
constexpr const char* kApplication = "aTabur";
constexpr std::uint16_t kAckPositive = 0x8000;
// How often the server looks for clients that vanished without ending their conversation,
// and whether its runtime directory is still there.
constexpr std::chrono::milliseconds kSweep{1000};
// A server started on demand waits at least this long for its first conversation, whatever
// its idle time: the program that started it is still connecting (a connect retries for up
// to 10 s).
constexpr std::chrono::seconds kFirstConversationWait{15};
// How long the server waits in the window layer's own wait (which does not end on a signal)
// before it waits on its descriptors and the signal pipe together.
constexpr std::chrono::milliseconds kBriefWait{1};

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

Server::Ending Server::run(const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  Ending ending = Ending::kAsked;
  auto lastSweep = Clock::now();
  auto lastActivity = lastSweep;
  bool hadConversation = false;
  while (!closing_ && !stop.load()) {
    w::MSG m;
    while (!closing_ && w::peekMessage(m, 0, 0, 0, w::PM_REMOVE)) {
      if (m.message == w::WM_QUIT) {
        closing_ = true;
        break;
      }
      w::dispatchMessage(m);
      lastActivity = Clock::now();
    }
    if (initiated_) lastActivity = Clock::now();
    initiated_ = false;
    if (closing_ || stop.load()) break;
    auto now = Clock::now();
    if (now - lastSweep >= kSweep) {
      sweepVanishedClients();
      lastSweep = now;
      if (runtimeDirGone()) {
        ending = Ending::kRuntimeDirGone;
        break;
      }
    }
    // A conversation keeps the server; the idle time counts from the last message after it.
    if (!handler_->clients().empty()) {
      lastActivity = now;
      hadConversation = true;
    }
    auto timeout = lastSweep + kSweep - now;
    if (idleExit_.count() > 0) {
      const Clock::duration idle =
          hadConversation ? Clock::duration(idleExit_)
                          : std::max<Clock::duration>(idleExit_, kFirstConversationWait);
      const auto idleLeft = lastActivity + idle - now;
      if (idleLeft <= Clock::duration::zero()) {
        ending = Ending::kIdle;
        break;
      }
      timeout = std::min(timeout, idleLeft);
    }
    // Messages count as activity, the initiates that are sent, not posted, included (a client
    // that was just acknowledged says hello next); a program that only looks whether the
    // server is there (its queue is probed) does not.
    waitForWork(std::chrono::ceil<std::chrono::milliseconds>(
        std::max(timeout, Clock::duration::zero())));
    if (initiated_) lastActivity = Clock::now();
  }
  shutdown();
  return ending;
}

bool Server::waitForWork(std::chrono::milliseconds timeout) {
  // The window layer's own wait first, for a moment: it looks for a request that follows at
  // once (the next request of a running conversation comes within microseconds) before it
  // sleeps. A signal cuts that moment short no later than its end.
  if (w::waitMessage(static_cast<w::DWORD>(std::min<std::chrono::milliseconds>(timeout, kBriefWait).count()))) {
    return true;
  }
  std::vector<int> fds;
  // Messages queued already: no wait.
  if (w::queuePollDescriptors(fds)) return true;
  std::vector<pollfd> polled;
  polled.reserve(fds.size() + 1);
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  if (wakeFd_ >= 0) polled.push_back({wakeFd_, POLLIN, 0});
  const int n = ::poll(polled.data(), polled.size(), static_cast<int>(timeout.count()));
  if (n > 0 && wakeFd_ >= 0 && (polled.back().revents & POLLIN) != 0) {
    char drained[64];
    while (::read(wakeFd_, drained, sizeof drained) > 0) {
    }
  }
  // EINTR (a signal) and timeouts alike return to the loop, which looks at what changed.
  for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
    if (polled[i].revents != 0) return true;
  }
  return false;
}

bool Server::runtimeDirGone() const {
  // The lock file this server holds is the one its clients find it by; when it was removed
  // (the runtime directory deleted) or replaced (deleted and made anew), nobody reaches this
  // server any more.
  struct stat held {};
  struct stat named {};
  if (::fstat(lockFd_, &held) != 0) return false;
  if (::stat(link::serverLockPath().c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR;
  return held.st_dev != named.st_dev || held.st_ino != named.st_ino;
}

w::LRESULT Server::proc(w::HWND hwnd, w::UINT msg, w::WPARAM wParam, w::LPARAM lParam) {
  switch (msg) {
    case w::WM_DDE_INITIATE: {
      // Answer initiates for our application, or for any application (atom 0).
      const auto app = static_cast<w::ATOM>(w::loWord(lParam));
      if (app != 0 && !text::equalsNoCase(w::globalGetAtomName(app), kApplication)) return 0;
      const w::ATOM ours = w::globalAddAtom(kApplication);
      w::sendMessage(static_cast<w::HWND>(wParam), w::WM_DDE_ACK, hwnd, w::makeLParam(ours, 0));
      initiated_ = true;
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
