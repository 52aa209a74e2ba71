// Internal pieces of the window-messaging layer, shared by its source files and its tests.
//
//   registry.cc       the runtime directory, the published window records, name keys
//   transport.cc      frames, a thread's listening socket (Inbox), the cached outgoing
//                     connections (Outbox)
//   shared_ring.cc    the shared-memory streams that carry the frames of a connection
//   global_memory.cc  global memory blocks, the atom table, packed DDE parameters
//   winmsg.cc         classes, windows, per-thread message queues and the message calls
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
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
// Empty when runtimeDirPath() can be used; otherwise why not, in words.
std::string runtimeDirProblemText();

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

// ---- shared-memory streams (shared_ring.cc) ---------------------------------------------

// One direction of a connection: frame bytes written by one process into memory it shares
// with the reading queue, and two doorbells (eventfds): "data" that the reader polls and
// "space" that a writer waiting for room polls. The socket of the connection stays open
// beside it to carry the descriptors and to tell each side when the other has gone.
class SharedRing {
 public:
  struct Header;

  // Writer side: new memory of `capacity` bytes (a power of two, 64 KiB to 64 MiB).
  static std::unique_ptr<SharedRing> create(std::size_t capacity);
  // Reader side: takes the three descriptors (closing them when it fails); null when they do
  // not make a sound ring (the memory must be sealed against shrinking).
  static std::unique_ptr<SharedRing> attach(int memFd, int dataEvent, int spaceEvent);
  ~SharedRing();
  SharedRing(const SharedRing&) = delete;
  SharedRing& operator=(const SharedRing&) = delete;

  int memFd() const { return memFd_; }
  int dataEvent() const { return dataEvent_; }
  int spaceEvent() const { return spaceEvent_; }
  std::size_t capacity() const { return capacity_; }

  // Writer: copies as much of `bytes` as there is room for, publishes it and rings the data
  // doorbell when the reader may be asleep. Returns the count copied.
  std::size_t write(const std::uint8_t* bytes, std::size_t n);
  std::size_t room() const;
  // Writer about to sleep for room: true when it must (the reader then rings "space"); false
  // when room appeared meanwhile.
  bool announceWait();
  void endWait();

  // How recently the reader must have started reading for a writer to take its queue as
  // alive without asking the system.
  static constexpr std::int64_t kVouchNs = 1'000'000;

  // Writer: true when the reader's queue is open and the reader started reading within
  // kVouchNs of `nowNs` (steady clock). A process that reads is alive, so a writer may skip
  // its checks of the reader's liveness then.
  bool readerVouches(std::int64_t nowNs) const;
  // Writer: how many windows of the reader's queue have gone so far. A window checked while
  // this count stood still is still there.
  std::uint64_t windowsGone() const;

  // Reader: whether it is looking right now (writers skip the doorbell while it is).
  void setAwake(bool awake);
  void noteReading(std::int64_t nowNs);
  void noteWindowGone();
  void noteClosed();
  // Whether bytes arrived since the last available().
  bool hasNews() const;
  // Answers the data doorbell and tells how many bytes wait; nullopt when the writer broke
  // the ring's counters.
  std::optional<std::size_t> available();
  // The next byte to read; the bytes up to available() follow it without a break.
  const std::uint8_t* readPointer() const { return data_ + (readTail_ & (capacity_ - 1)); }
  void consume(std::size_t n);
  // After consuming: wakes a writer that waits for room.
  void finishReading();

 private:
  SharedRing() = default;
  bool map(int memFd, std::size_t capacity);

  std::uint8_t* base_ = nullptr;
  Header* header_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  int memFd_ = -1;
  int dataEvent_ = -1;
  int spaceEvent_ = -1;
  std::uint64_t writeHead_ = 0;  // writer's own count
  std::uint64_t readTail_ = 0;   // reader's own count
  std::uint64_t seenHead_ = 0;   // the writer's count at the reader's last look
};

// A whole number from the environment variable `name`, from `low` to `high`; unset or empty
// gives `fallback`. Any other value also gives `fallback`, and says so on standard error: a
// mistyped setting must not silently change how the layer behaves.
long countSetting(const char* name, long fallback, long low, long high);

// Size of the stream each new connection gets; 0 when connections carry frames on their
// socket (QOR_WINMSG_RING=0; 1 or unset gives the stream; any other value is reported on
// standard error and gives it too).
constexpr std::size_t kDefaultRingBytes = std::size_t{1} << 20;
std::size_t ringBytes();

// ---- frames and sockets (transport.cc) --------------------------------------------------

// kRing is the first frame of a connection that carries its frames in shared memory; its
// descriptors travel with it over the socket.
enum class FrameKind : std::uint8_t { kPost = 1, kSend = 2, kReply = 3, kRing = 4 };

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

// The length word and fixed header that come before a frame's data block.
constexpr std::size_t kFrameHeadBytes = 64;
void encodeFrameHead(const Frame& frame, std::uint8_t (&out)[kFrameHeadBytes]);
std::vector<std::uint8_t> encodeFrame(const Frame& frame);

using FrameSink = std::function<void(Frame&&)>;

// How long a thread waiting for its queue looks for input before it sleeps, in microseconds;
// QOR_WINMSG_SPIN_US overrides it with a count of 0 to 1,000,000 (0: sleep at once); any other
// value keeps the default and is reported on standard error.
constexpr long kDefaultSpinUs = 30;

// The receiving end of a thread's queue: the listening socket and the connections other
// queues opened to it, with the shared-memory streams they brought. Frames are read only
// when the owning thread asks.
class Inbox {
 public:
  Inbox() = default;
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  bool open(const std::string& socketPath);
  // Closes every socket. `ending`: the queue ends, so writers are told and the socket file
  // is removed (a forked child leaves the parent's queue alone instead).
  void close(bool ending);

  // A window of this queue has gone (after its record was removed): writers check their
  // windows again.
  void noteWindowGone();

  // Waits up to `timeoutMs` (-1: without limit) for input, looking for it for up to the spin
  // time before sleeping, then reads every complete frame that has arrived and hands it to
  // `sink`.
  void receive(int timeoutMs, const FrameSink& sink);

  // For waits that also watch other sockets: appends this inbox's descriptors to `fds`,
  // and after poll() handles the ones that are ready (`ready` points at the first of them).
  // A thread that sleeps on these descriptors outside receive() must first check
  // hasUnreadInput(): bytes that arrived while it was reading ring no doorbell.
  void appendPollFds(std::vector<pollfd>& fds) const;
  void handleReady(const pollfd* ready, const FrameSink& sink);
  bool hasUnreadInput() const;

 private:
  struct Peer {
    int fd = -1;
    std::vector<std::uint8_t> buf;  // bytes of frames not yet complete
    std::size_t start = 0;
    std::size_t end = 0;
    std::unique_ptr<SharedRing> ring;
    std::vector<int> passedFds;  // descriptors that came over the socket, for a kRing frame
  };
  static void closePeer(Peer& peer);
  bool readPeer(Peer& peer, const FrameSink& sink);
  bool takeFrames(Peer& peer, const FrameSink& sink);
  bool drainRing(Peer& peer, const FrameSink& sink);
  // Reads every ring; true when a frame or bytes came. Peers whose ring broke are closed.
  bool drainRings(const FrameSink& sink);
  // Tells every ring's writer that this thread is reading (and when it started), so that
  // writers skip the doorbell and may take the queue as alive.
  void startLooking();
  // Tells them it no longer is, then reads what came before that; true when it read any.
  bool stopLooking(const FrameSink& sink);
  void dropClosedPeers();
  void acceptPeers();

  int listenFd_ = -1;
  std::string path_;
  std::vector<Peer> peers_;
  std::vector<pollfd> scratch_;
  Clock::time_point socketsLookedAt_{};  // when poll() last looked at the sockets
};

// While a write waits for a slow reader, the writing thread keeps reading its own inbox
// so that two queues writing to each other cannot block each other.
struct Pump {
  Inbox* inbox = nullptr;
  const FrameSink* sink = nullptr;
};

// Writes `frame` to the queue at `to` over a cached connection, opening one (in the runtime
// directory) when needed.
// False when the queue cannot be reached or the frame could not be written by `deadline`;
// the connection is dropped then.
bool sendToQueue(QueueAddr to, const Frame& frame, Clock::time_point deadline, Pump pump);

// True when the queue at `to` accepts connections.
bool probeQueue(const std::string& dir, QueueAddr to);

// A window of the queue at `to` known to be there without asking the system again: this
// process writes to that queue through shared memory, its reader is reading (so its
// process is alive), and none of its windows has gone since `hwnd` was last confirmed.
bool windowVouchedFor(QueueAddr to, HWND hwnd);
// Records that `hwnd` of the queue at `to` was found to be there; call vouchEpoch() before
// checking and pass what it returned.
std::optional<std::uint64_t> vouchEpoch(QueueAddr to);
void confirmWindow(QueueAddr to, HWND hwnd, std::uint64_t epoch);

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
