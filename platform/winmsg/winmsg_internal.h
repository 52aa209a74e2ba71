// Internal pieces of the window-messaging layer, shared by its source files and its tests.
//
//   registry.cc       the runtime directory, the published window records, name keys
//   transport.cc      frames, a thread's listening socket (Inbox), the cached outgoing
//                     connections (Outbox)
//   global_memory.cc  global memory blocks, the atom table, packed DDE parameters
//   winmsg.cc         classes, windows, per-thread message queues and the message calls
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/winmsg/winmsg.h"

namespace qor::winmsg::internal {

using Clock = std::chrono::steady_clock;

// ---- names and byte strings (registry.cc) --------------------------------------------------

// Key for comparing class and atom names: ASCII letters fold to upper case; both bytes of a
// Shift-JIS double-byte character are kept as they are (a trail byte may look like a letter).
std::string foldName(const std::string& name);

// Byte strings (titles may be Shift-JIS) stored in text files as lower-case hex.
std::string toHex(const std::string& bytes);
std::optional<std::string> fromHex(const std::string& hex);

// ---- runtime directory and window registry (registry.cc) ------------------------------

// The runtime directory, resolved from the environment on first use in this process and
// checked to be a directory of ours that nobody else may enter. Empty when unusable.
std::string runtimeDirPath();

// Forgets the resolved directory so that the next use resolves it again.
void forgetRuntimeDir();

// Address of a thread's message queue.
struct QueueAddr {
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  auto operator<=>(const QueueAddr&) const = default;
};

// `<dir>/q/<pid>.<tid>`; empty when it does not fit a socket address.
std::string queueSocketPath(const std::string& dir, QueueAddr addr);

// What a published window tells other processes about itself.
struct WindowRecord {
  HWND hwnd = 0;
  QueueAddr owner;
  std::string className;
  std::string title;
  bool topLevel = true;
};

bool publishWindow(const std::string& dir, const WindowRecord& record);
void unpublishWindow(const std::string& dir, HWND hwnd);
bool windowRecordExists(const std::string& dir, HWND hwnd);
std::optional<WindowRecord> readWindowRecord(const std::string& dir, HWND hwnd);

// Every readable record, in handle order. Liveness is not checked here.
std::vector<WindowRecord> listWindowRecords(const std::string& dir);

// False only when the process is known to be gone.
bool processAlive(std::uint32_t pid);

// ---- global memory (global_memory.cc) ---------------------------------------------------

// A copy of a block's bytes; nullopt when the handle names no block.
std::optional<std::vector<std::uint8_t>> copyBlockBytes(HGLOBAL mem);

// Makes a block that holds `bytes`; 0 when out of memory.
HGLOBAL adoptBlock(std::vector<std::uint8_t> bytes);

// Handle of the block a DDE message carries in `lParam`, 0 when it carries none.
HGLOBAL blockCarriedBy(UINT msg, LPARAM lParam);

// `lParam` with the carried block replaced by `mem`.
LPARAM replaceCarriedBlock(UINT msg, LPARAM lParam, HGLOBAL mem);

// ---- frames and sockets (transport.cc) --------------------------------------------------

enum class FrameKind : std::uint8_t { kPost = 1, kSend = 2, kReply = 3 };

struct Frame {
  FrameKind kind = FrameKind::kPost;
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::uint64_t sendId = 0;
  LRESULT result = 0;
  QueueAddr from;  // where the reply to a sent message goes
  bool hasBlob = false;
  std::vector<std::uint8_t> blob;
};

// The lines of a small text file of the runtime directory (the last may lack its '\n').
std::vector<std::string> splitLines(const std::string& text);

// Largest data block a frame may carry.
constexpr std::size_t kMaxBlobBytes = std::size_t{256} << 20;

std::vector<std::uint8_t> encodeFrame(const Frame& frame);

using FrameSink = std::function<void(Frame&&)>;

// How long a thread waiting for its queue looks for input before it sleeps, in microseconds;
// QOR_WINMSG_SPIN_US overrides it with a count of 0 to 1,000,000 (0: sleep at once); any other
// value keeps the default.
constexpr long kDefaultSpinUs = 30;

// The receiving end of a thread's queue: the listening socket and the connections other
// queues opened to it. Frames are read only when the owning thread asks.
class Inbox {
 public:
  Inbox() = default;
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  bool open(const std::string& socketPath);
  // Closes every socket; removes the socket file when `removePath`.
  void close(bool removePath);

  // Waits up to `timeoutMs` (-1: without limit) for input, looking for it for up to the spin
  // time before sleeping, then reads every complete frame that has arrived and hands it to
  // `sink`.
  void receive(int timeoutMs, const FrameSink& sink);

  // For waits that also watch other sockets: appends this inbox's descriptors to `fds`,
  // and after poll() handles the ones that are ready (`ready` points at the first of them).
  void appendPollFds(std::vector<pollfd>& fds) const;
  void handleReady(const pollfd* ready, const FrameSink& sink);

 private:
  struct Peer {
    int fd = -1;
    std::vector<std::uint8_t> buf;
    std::size_t start = 0;
    std::size_t end = 0;
  };
  bool readPeer(Peer& peer, const FrameSink& sink);
  void acceptPeers();

  int listenFd_ = -1;
  std::string path_;
  std::vector<Peer> peers_;
  std::vector<pollfd> scratch_;
};

// While a write waits for a slow reader, the writing thread keeps reading its own inbox
// so that two queues writing to each other cannot block each other.
struct Pump {
  Inbox* inbox = nullptr;
  const FrameSink* sink = nullptr;
};

// Writes `bytes` to the queue at `to` over a cached connection, opening one when needed.
// False when the queue cannot be reached or the frame could not be written by `deadline`;
// the connection is dropped then.
bool sendToQueue(const std::string& dir, QueueAddr to, const std::vector<std::uint8_t>& bytes,
                 Clock::time_point deadline, Pump pump);

// True when the queue at `to` accepts connections.
bool probeQueue(const std::string& dir, QueueAddr to);

void closeAllConnections();

// Milliseconds from now until `deadline`, for poll(): 0 when passed, at most a minute.
int msUntil(Clock::time_point deadline);

// Longest a frame write may wait for a reader (see sendToQueue).
constexpr std::chrono::milliseconds kDefaultWriteTimeLimit{10000};
std::chrono::milliseconds writeTimeLimit();
void setWriteTimeLimit(std::chrono::milliseconds limit);

// ---- fork and test support ------------------------------------------------------------------

// Registers the fork handlers once per process: the child of a fork starts without the
// parent's windows, queues and connections and resolves the runtime directory afresh.
void ensureForkHandlers();

enum class ForkPhase { kPrepare, kParent, kChild };
void runtimeDirAtFork(ForkPhase phase);
void memoryAtFork(ForkPhase phase);
void connectionsAtFork(ForkPhase phase);

// Returns the process to a clean state for the next test: unpublishes and forgets every
// window, forgets classes, closes the calling thread's queue and every connection, and
// forgets the runtime directory and the write time limit. Other threads must not be using
// the layer.
void resetForTesting();

}  // namespace qor::winmsg::internal
