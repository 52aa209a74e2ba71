#include "bench/echo_floor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace qor::bench {
namespace {

namespace w = qor::winmsg;

constexpr const char* kEchoTitle = "bench echo floor";

int runEchoServer() {
  w::registerClass("BenchEchoFloor", [](w::HWND hwnd, w::UINT msg, w::WPARAM wParam,
                                        w::LPARAM lParam) -> w::LRESULT {
    if (msg == w::WM_CLOSE) {
      w::postQuitMessage(0);
      return 0;
    }
    if (msg != w::WM_DDE_POKE) return 0;
    std::uint64_t data = 0;
    std::uint64_t item = 0;
    w::unpackDDElParam(msg, lParam, &data, &item);
    std::uint32_t replySize = 0;
    std::memcpy(&replySize, w::globalLock(data), 4);
    w::globalUnlock(data);
    w::globalFree(data);
    const auto client = static_cast<w::HWND>(wParam);
    w::postMessage(client, w::WM_DDE_ACK, hwnd, w::packDDElParam(w::WM_DDE_ACK, 0x8000, item));
    const w::HGLOBAL reply = w::globalAlloc(w::GMEM_MOVEABLE, replySize);
    w::postMessage(client, w::WM_DDE_DATA, hwnd, w::packDDElParam(w::WM_DDE_DATA, reply, item));
    return 0;
  });
  const w::HWND hwnd = w::createWindow("BenchEchoFloor", kEchoTitle);
  w::MSG m;
  while (w::getMessage(m, 0, 0, 0) > 0) w::dispatchMessage(m);
  w::destroyWindow(hwnd);
  return 0;
}

}  // namespace

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

pid_t EchoFloor::fork() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(runEchoServer());
  return child;
}

EchoFloor::EchoFloor(pid_t child) : pid_(child) {
  while ((window_ = w::findWindow("", kEchoTitle)) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  w::registerClass("BenchEchoClient", [](w::HWND, w::UINT, w::WPARAM, w::LPARAM) {
    return w::LRESULT{0};
  });
  client_ = w::createWindow("BenchEchoClient", "bench echo client");
}

EchoFloor::~EchoFloor() {
  w::postMessage(window_, w::WM_CLOSE, 0, 0);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  w::destroyWindow(client_);
}

void EchoFloor::roundTrip(std::uint32_t requestSize, std::uint32_t replySize) const {
  const w::HGLOBAL block = w::globalAlloc(w::GMEM_MOVEABLE, std::max<std::uint32_t>(requestSize, 4));
  std::memcpy(w::globalLock(block), &replySize, 4);
  w::globalUnlock(block);
  w::postMessage(window_, w::WM_DDE_POKE, client_, w::packDDElParam(w::WM_DDE_POKE, block, 401));
  w::MSG m;
  w::getMessage(m, client_, w::WM_DDE_ACK, w::WM_DDE_ACK);
  w::getMessage(m, client_, w::WM_DDE_DATA, w::WM_DDE_DATA);
  std::uint64_t data = 0;
  std::uint64_t item = 0;
  w::unpackDDElParam(m.message, m.lParam, &data, &item);
  w::globalFree(data);
  w::globalFree(block);
}

double EchoFloor::time(std::size_t count, std::uint32_t requestSize,
                       std::uint32_t replySize) const {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) roundTrip(requestSize, replySize);
  return seconds(Clock::now() - start);
}

}  // namespace qor::bench
