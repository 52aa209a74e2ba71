// The floor the benchmarks measure the link against: an echo process built on the same
// window layer that answers each poke with an acknowledgement and a data block of the size
// the poke asks for, so a bare round trip costs what the transport costs and nothing else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/winmsg/winmsg.h"

namespace qor::bench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d);
double median(std::vector<double> values);

class EchoFloor {
 public:
  // Forks the echo process; call before this process uses the window layer.
  static pid_t fork();
  // Waits for the echo window and makes the client window.
  explicit EchoFloor(pid_t child);
  ~EchoFloor();
  EchoFloor(const EchoFloor&) = delete;
  EchoFloor& operator=(const EchoFloor&) = delete;

  // One bare round trip: a poke of `requestSize` bytes, its acknowledgement and a data reply
  // of `replySize` bytes.
  void roundTrip(std::uint32_t requestSize, std::uint32_t replySize) const;
  // Seconds for `count` round trips of those sizes.
  double time(std::size_t count, std::uint32_t requestSize, std::uint32_t replySize) const;

 private:
  pid_t pid_ = -1;
  winmsg::HWND window_ = 0;
  winmsg::HWND client_ = 0;
};

// The physical floor of one exchange between two processes: a ping-pong through a shared
// page, waiting the way the window layer waits (looking for up to its spin time, then
// sleeping on a futex that the other side wakes only when it must).
class SharedMemoryPingPong {
 public:
  // Forks the answering process; call before this process starts threads.
  SharedMemoryPingPong();
  ~SharedMemoryPingPong();
  SharedMemoryPingPong(const SharedMemoryPingPong&) = delete;
  SharedMemoryPingPong& operator=(const SharedMemoryPingPong&) = delete;

  // Seconds for `count` round trips.
  double time(std::size_t count) const;

  struct Page;

 private:
  Page* page_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace qor::bench
