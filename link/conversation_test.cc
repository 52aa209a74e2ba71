// The client side of the conversation against a scripted server built on the window layer.
#include "link/conversation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "link/link_log.h"
#include "link/table_ops.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"

namespace qor::link {
namespace {

namespace w = qor::winmsg;
namespace fs = std::filesystem;

// A fresh runtime directory and current directory for the process (dbg.txt lands there).
class LinkTest : public ::testing::Test {
 protected:
  // The local static is built on the first call and destroyed when the process exits, so the
  // runtime directory is made once and removed at exit. QOR_RUNTIME_DIR is set before any test
  // calls into the link.
  static void SetUpTestSuite() {
    // One runtime directory for the process, removed when the process ends.
    struct RuntimeDir {
      // mkdtemp replaces the six X characters in place, so the name needs a writable array.
      char path[32] = "/tmp/qor-conv-XXXXXX";
      RuntimeDir() {
        ::mkdtemp(path);
        ::setenv("QOR_RUNTIME_DIR", path, 1);
      }
      ~RuntimeDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    };
    static RuntimeDir dir;
  }
  // Each test runs in a fresh temporary current directory, so a test's dbg.txt never holds another
  // test's lines. serverWindow outlives closeLink, so without the reset a test could start from
  // the window of an earlier test's destroyed server. Default timing is restored because some
  // tests shorten it.
  void SetUp() override {
    char cwd[] = "/tmp/qor-cwd-XXXXXX";
    ASSERT_NE(::mkdtemp(cwd), nullptr);
    work_ = cwd;
    old_ = fs::current_path();
    fs::current_path(work_);
    linkState().serverWindow = 0;
    linkState().conversationWindow = 0;
    setConnectTiming(10000, 1000);
  }
  // closeLink runs first, so any terminate is sent while this test's directory is still the
  // current one. The old directory is restored before the temporary one is removed.
  void TearDown() override {
    closeLink();
    fs::current_path(old_);
    fs::remove_all(work_);
  }
  // Reads the whole log in binary mode, so the newline bytes compare exactly. An absent file gives
  // an empty string.
  std::string log() const {
    std::ifstream in(work_ / "dbg.txt", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path work_;
  fs::path old_;
};

// A server window on a thread of its own that answers initiates and pokes as told.
class ScriptedServer {
 public:
  using Answer = std::function<std::optional<std::string>(std::uint16_t code,
                                                          const std::string& request)>;

  // thread_ is assigned in the body, after every member has its initial value, because loop reads
  // them. The busy wait returns only once the server's window exists, so the directed initiate of
  // openLink can find it.
  ScriptedServer(std::string title, Answer answer, bool wrongItemFirst = false)
      : title_(std::move(title)), answer_(std::move(answer)), wrongItemFirst_(wrongItemFirst) {
    thread_ = std::thread([this] { loop(); });
    while (hwnd_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop checks stop_ after each wait of at most 10 ms. The window is then destroyed on the
  // thread that created it.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }

  w::HWND hwnd() const { return hwnd_; }
  int initiates() const { return initiates_; }
  int terminatesReceived() const { return terminates_; }
  // Returns a copy under the lock, because the server thread appends to the list while the test
  // reads it.
  std::vector<std::pair<std::uint16_t, std::string>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Ends the conversation from the server's side with the client window.
  void terminate(w::HWND client) { terminateTo_ = client; }

 private:
  // Every instance registers a class name of its own from a shared counter, so two servers in one
  // process never collide. Each pass empties the queue, posts at most one pending terminate and
  // then waits up to 10 ms.
  void loop() {
    static std::atomic<int> n{0};
    const std::string cls = "ScriptedServer" + std::to_string(n++);
    w::registerClass(cls, [this](w::HWND h, w::UINT m, w::WPARAM wp, w::LPARAM lp) {
      return proc(h, m, wp, lp);
    });
    hwnd_ = w::createWindow(cls, title_);
    while (!stop_) {
      w::MSG m;
      while (w::peekMessage(m, 0, 0, 0, w::PM_REMOVE)) w::dispatchMessage(m);
      // exchange(0) takes the pending client, so each call to terminate leads to exactly one
      // posted terminate.
      if (const w::HWND client = terminateTo_.exchange(0)) {
        w::postMessage(client, w::WM_DDE_TERMINATE, hwnd_, 0);
      }
      w::waitMessage(10);
    }
    w::destroyWindow(hwnd_);
  }

  // Every initiate is answered at once with an acknowledgement naming this window, whatever
  // application or topic was asked for. The count lets tests tell directed connects from broadcast
  // ones.
  w::LRESULT proc(w::HWND hwnd, w::UINT msg, w::WPARAM wParam, w::LPARAM lParam) {
    if (msg == w::WM_DDE_INITIATE) {
      ++initiates_;
      w::sendMessage(static_cast<w::HWND>(wParam), w::WM_DDE_ACK, hwnd,
                     w::makeLParam(w::globalAddAtom("aTabur"), 0));
    } else if (msg == w::WM_DDE_TERMINATE) {
      ++terminates_;
    } else if (msg == w::WM_DDE_POKE) {
      std::uint64_t data = 0;
      std::uint64_t item = 0;
      // The item of a poke is the request code, and the data is the request block.
      w::unpackDDElParam(msg, lParam, &data, &item);
      const std::string request(static_cast<const char*>(w::globalLock(data)), w::globalSize(data));
      w::globalUnlock(data);
      {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(static_cast<std::uint16_t>(item), request);
      }
      const auto client = static_cast<w::HWND>(wParam);
      const auto reply = answer_(static_cast<std::uint16_t>(item), request);
      // The acknowledgement is posted before any data. 0x8000 marks it as positive, and a missing
      // answer gives a negative one.
      w::postMessage(client, w::WM_DDE_ACK, hwnd,
                     w::packDDElParam(w::WM_DDE_ACK, reply ? 0x8000 : 0, item));
      // After a negative acknowledgement no data follows. The client must treat this as having no
      // reply.
      if (!reply) return 0;
      // With wrongItemFirst set, data carrying item + 1 arrives before the real reply. This checks
      // that the client matches a reply by its item.
      if (wrongItemFirst_) post(client, item + 1, "stray");
      post(client, item, *reply);
    }
    return 0;
  }

  // Copies the bytes into a fresh moveable block and posts it as data under the given item.
  void post(w::HWND client, std::uint64_t item, const std::string& bytes) {
    const w::HGLOBAL block = w::globalAlloc(w::GMEM_MOVEABLE, bytes.size());
    std::memcpy(w::globalLock(block), bytes.data(), bytes.size());
    w::globalUnlock(block);
    w::postMessage(client, w::WM_DDE_DATA, hwnd_, w::packDDElParam(w::WM_DDE_DATA, block, item));
  }

  std::string title_;
  Answer answer_;
  bool wrongItemFirst_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<w::HWND> hwnd_{0};
  std::atomic<int> initiates_{0};
  std::atomic<int> terminates_{0};
  // Hands a client window from the test thread to the server thread. 0 means nothing is pending.
  std::atomic<w::HWND> terminateTo_{0};
  // Guards requests_ only, while the counters are atomic.
  std::mutex mutex_;
  std::vector<std::pair<std::uint16_t, std::string>> requests_;
};

// Answers hello with conversation 42 and everything else with success and no data.
std::optional<std::string> friendly(std::uint16_t code, const std::string&) {
  // The count 1234 is distinctive, so a test can tell that the decoded value came from this reply.
  if (code == kMsgHello) return helloReply({kBlockFlagRelease, 0}, 42, 0);
  if (code == kMsgCountRecords) return replyHead({kBlockFlagRelease, 0}, 0) + encodeCount(1234);
  return replyHead({kBlockFlagRelease, 0}, 0);
}

// A window that only counts the initiates it sees.
class Bystander {
 public:
  // Any window receives a broadcast initiate, so this counter stays 0 under a directed initiate
  // and rises under a broadcast.
  Bystander() {
    thread_ = std::thread([this] {
      static std::atomic<int> n{0};
      const std::string cls = "Bystander" + std::to_string(n++);
      w::registerClass(cls, [this](w::HWND, w::UINT m, w::WPARAM, w::LPARAM) {
        if (m == w::WM_DDE_INITIATE) ++initiates;
        return w::LRESULT{0};
      });
      hwnd = w::createWindow(cls, "bystander");
      while (!stop) {
        w::MSG m;
        while (w::peekMessage(m, 0, 0, 0, w::PM_REMOVE)) w::dispatchMessage(m);
        w::waitMessage(10);
      }
      w::destroyWindow(hwnd);
    });
    while (hwnd.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Bystander() {
    stop = true;
    thread_.join();
  }
  std::atomic<int> initiates{0};
  std::atomic<w::HWND> hwnd{0};

 private:
  std::thread thread_;
  std::atomic<bool> stop{false};
};

// The server has the title openLink looks for, so the directed initiate succeeds. The bystander's
// zero count shows no broadcast took place, and the time under 900 ms shows no one-second retry
// pause was taken.
TEST_F(LinkTest, DirectedInitiateAnsweredMeansNoBroadcastAndNoPause) {
  Bystander bystander;
  ScriptedServer server(serverWindowTitle(), friendly);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(openLink(kProviderClassName));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(server.initiates(), 1);
  EXPECT_EQ(bystander.initiates, 0);
  EXPECT_EQ(linkState().serverWindow, server.hwnd());
  EXPECT_EQ(linkState().conversation, 42u);
  EXPECT_EQ(linkState().conversationWindow, providerWindow());
  EXPECT_EQ(w::getClassName(providerWindow()), kProviderClassName);
  EXPECT_EQ(w::getWindowText(providerWindow()), kProviderWindowTitle);

  // The hello request: prefix with the flag word, the registered format and conversation 0.
  const auto requests = server.requests();
  // Exactly one request means hello was the only traffic of the connect.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, kMsgHello);
  EXPECT_EQ(requests[0].second,
            requestPrefix({kBlockFlagRelease, static_cast<std::uint16_t>(linkState().ddeFormat)}, 0) +
                encode(HelloRequest{"file.tbl"}));
  // Registering the same name again returns the same format, so this compares with the format the
  // link registered.
  EXPECT_EQ(linkState().ddeFormat, w::registerClipboardFormat("DDE_FMT"));
}

// No window has the expected title, so only the broadcast round finds the server, reaching it and
// the bystander once each. An empty class name selects the default class.
TEST_F(LinkTest, ServerFoundOnlyByBroadcast) {
  Bystander bystander;
  ScriptedServer server("another title", friendly);
  ASSERT_TRUE(openLink(""));
  EXPECT_EQ(w::getClassName(providerWindow()), kDefaultClassName);
  EXPECT_EQ(linkState().serverWindow, server.hwnd());
  EXPECT_EQ(server.initiates(), 1);
  EXPECT_EQ(bystander.initiates, 1);
}

// The stray data under item + 1 arrives first. Getting 1234 shows it was passed over and the real
// reply was used.
TEST_F(LinkTest, ReplyWithAnotherItemIsNotTheReply) {
  ScriptedServer server(serverWindowTitle(), friendly, /*wrongItemFirst=*/true);
  ASSERT_TRUE(openLink(kProviderClassName));
  TableHandle handle;
  std::uint32_t count = 0;
  EXPECT_EQ(countRecords(providerWindow(), handle, &count), kLinkOk);
  EXPECT_EQ(count, 1234u);
}

// A negative acknowledgement for the count request must give kLinkNoReply rather than waiting for
// data.
TEST_F(LinkTest, NegativeAcknowledgementGivesNoReply) {
  ScriptedServer server(serverWindowTitle(), [](std::uint16_t code, const std::string& r) {
    if (code == kMsgCountRecords) return std::optional<std::string>();
    return friendly(code, r);
  });
  ASSERT_TRUE(openLink(kProviderClassName));
  TableHandle handle;
  std::uint32_t count = 0;
  EXPECT_EQ(countRecords(providerWindow(), handle, &count), kLinkNoReply);
}

// The server's terminate is handled only while the client thread dispatches its own messages. The
// loop therefore pumps them until the conversation window is cleared or 5 s pass.
TEST_F(LinkTest, ServerEndingTheConversationGetsGoodbyeAndAnAnswer) {
  ScriptedServer server(serverWindowTitle(), friendly);
  ASSERT_TRUE(openLink(kProviderClassName));
  const w::HWND client = providerWindow();
  server.terminate(client);
  // The client's thread serves its window's messages the way an application loop does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (linkState().conversationWindow != 0 && std::chrono::steady_clock::now() < deadline) {
    w::MSG m;
    while (w::peekMessage(m, 0, 0, 0, w::PM_REMOVE)) w::dispatchMessage(m);
    w::waitMessage(10);
  }
  EXPECT_EQ(linkState().conversationWindow, 0u);
  const auto requests = server.requests();
  // Hello, then goodbye as the last request. The link says goodbye before it answers the server's
  // terminate.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back().first, kMsgGoodbye);
  while (server.terminatesReceived() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server.terminatesReceived(), 1);
}

// Destroying the provider window sends one terminate but keeps serverWindow. A second openLink
// then makes a new provider window, and requests travel through that one.
TEST_F(LinkTest, TeardownTerminatesAndTheNextConnectUsesItsOwnWindow) {
  ScriptedServer server(serverWindowTitle(), friendly);
  ASSERT_TRUE(openLink(kProviderClassName));
  const w::HWND first = providerWindow();
  closeLink();
  EXPECT_FALSE(w::isWindow(first));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.terminatesReceived() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server.terminatesReceived(), 1);
  EXPECT_EQ(linkState().serverWindow, server.hwnd());  // kept for the next connection

  ASSERT_TRUE(openLink(kProviderClassName));
  TableHandle handle;
  std::uint32_t count = 0;
  EXPECT_EQ(countRecords(providerWindow(), handle, &count), kLinkOk);
}

// Each log line starts with a newline. logLine writes its number in decimal and then in hex in
// parentheses, so 0x2345 appears as 9029 and (2345).
TEST_F(LinkTest, LogLinesHaveTheirExactForm) {
  ScriptedServer server(serverWindowTitle(), friendly);
  ASSERT_TRUE(openLink(kProviderClassName));
  EXPECT_EQ(log(), "\nqlink.lib(DD_Hinit)(" + shell::moduleFileName() +
                       ") QlinklibWaitTaburRiskMode 0   (00)");
  logLine("DDEFree Not GlobalFree", 0x2345);
  EXPECT_NE(log().find("\nDDEFree Not GlobalFree 9029   (2345)"), std::string::npos);
}

// A flag word of 0 lacks the release flag. The reply is still decoded, but the block is logged
// instead of freed.
TEST_F(LinkTest, ReplyWithoutTheReleaseFlagIsLoggedNotFreed) {
  ScriptedServer server(serverWindowTitle(), [](std::uint16_t code, const std::string& r) {
    if (code == kMsgCountRecords) {
      return std::optional<std::string>(replyHead({0, 0}, 0) + encodeCount(5));
    }
    return friendly(code, r);
  });
  ASSERT_TRUE(openLink(kProviderClassName));
  TableHandle handle;
  std::uint32_t count = 0;
  EXPECT_EQ(countRecords(providerWindow(), handle, &count), kLinkOk);
  EXPECT_EQ(count, 5u);
  EXPECT_NE(log().find("\nDDEFree Not GlobalFree 0   (00)"), std::string::npos);
}

// A nonzero read status is both returned and shown in a box. Status 0x14 appears as "Ret=0x14"
// under the caption "Kmatch Error".
TEST_F(LinkTest, ReadErrorsAreShownAsKmatchError) {
  ScriptedServer server(serverWindowTitle(), [](std::uint16_t code, const std::string& r) {
    if (code == kMsgReadRecords) return std::optional<std::string>(replyHead({kBlockFlagRelease, 0}, 0x14));
    return friendly(code, r);
  });
  ASSERT_TRUE(openLink(kProviderClassName));
  shell::MessageBoxCapture boxes;
  TableHandle handle;
  ReadRecordsRequest r;
  ReadRecordsReply reply;
  EXPECT_EQ(readRecords(providerWindow(), handle, r, &reply), 0x14);
  ASSERT_EQ(boxes.calls().size(), 1u);
  EXPECT_EQ(boxes.calls()[0].text, "Ret=0x14");
  EXPECT_EQ(boxes.calls()[0].caption, "Kmatch Error");
}

// Request 0 is hello, so the two reads are requests 1 and 2, and decode skips each request's
// prefix. A nonzero continuation adds kMatchContinued to matchLength, so 3 becomes 3 |
// kMatchContinued.
TEST_F(LinkTest, ContinuedReadsCarryTheContinuationFlag) {
  ScriptedServer server(serverWindowTitle(), [](std::uint16_t code, const std::string& r) {
    if (code == kMsgReadRecords) {
      return std::optional<std::string>(replyHead({kBlockFlagRelease, 0}, 0) + encode(ReadRecordsReply{}));
    }
    return friendly(code, r);
  });
  ASSERT_TRUE(openLink(kProviderClassName));
  TableHandle handle;
  ReadRecordsRequest r;
  r.index = 1;
  r.matchLength = 3;
  r.maxRecords = 30;
  ReadRecordsReply reply;
  EXPECT_EQ(readRecords(providerWindow(), handle, r, &reply), kLinkOk);
  r.continuation = 77;
  EXPECT_EQ(readRecords(providerWindow(), handle, r, &reply), kLinkOk);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  ReadRecordsRequest first;
  ReadRecordsRequest second;
  ASSERT_TRUE(decode(std::string_view(requests[1].second).substr(kRequestPrefixSize), &first));
  ASSERT_TRUE(decode(std::string_view(requests[2].second).substr(kRequestPrefixSize), &second));
  EXPECT_EQ(first.matchLength, 3);
  EXPECT_EQ(second.matchLength, 3 | kMatchContinued);
  EXPECT_EQ(second.continuation, 77u);
}

// With a 300 ms limit and 100 ms retries the connect gives up quickly. The log still says 10[s],
// because that wording does not follow the limit.
TEST_F(LinkTest, UnansweredConnectGivesUpWithTheSystemsTexts) {
  setConnectTiming(300, 100);
  shell::MessageBoxCapture boxes;
  EXPECT_FALSE(openLink(kProviderClassName));
  EXPECT_EQ(providerWindow(), 0u);
  ASSERT_EQ(boxes.calls().size(), 1u);
  EXPECT_EQ(boxes.calls()[0].text, "Cannot get a DB window handle.");
  EXPECT_NE(log().find("Timeout(10[s]): cannot invoke a Tabur."), std::string::npos);
}

// The server answers the directed initiate, so there is one initiate and no start is tried. A
// hello status of 5 then fails the connect with "コードは5です。" under "QorDealObject".
TEST_F(LinkTest, RecordObjectReportsAFailedHelloWithItsCode) {
  ScriptedServer server(serverWindowTitle(), [](std::uint16_t code, const std::string& r) {
    if (code == kMsgHello) return std::optional<std::string>(helloReply({kBlockFlagRelease, 0}, 0, 5));
    return friendly(code, r);
  });
  shell::MessageBoxCapture boxes;
  EXPECT_FALSE(openLinkForRecordObject(kProviderClassName));
  ASSERT_EQ(boxes.calls().size(), 1u);
  EXPECT_EQ(text::sjisToUtf8(boxes.calls()[0].text), "コードは5です。");
  EXPECT_EQ(boxes.calls()[0].caption, "QorDealObject");
  EXPECT_EQ(server.initiates(), 1);
}

// No server runs and none can start: the record object's connect gives up at once (it does
// not wait out its time limit, so nothing is logged as a timeout) and its box says why under
// the system's own text; the reason stays for the members that fail later.
TEST_F(LinkTest, RecordObjectWithoutAServerThatCanStartSaysWhyAtOnce) {
  // XDG_CONFIG_HOME points at a path that does not exist inside this test's directory. This keeps
  // settings outside the test from naming a data directory.
  const fs::path config = work_ / "config";
  const std::string missing = (work_ / "missing").string();
  struct Case {
    const char* what;
    std::optional<std::string> dataDir;  // QOR_DATA_DIR
    std::string why;
  };
  const Case cases[] = {
      {"nothing names a data directory", std::nullopt,
       "no data directory is configured for it (rowgate --data DIR or tabur-admin --data DIR "
       "records one; QOR_DATA_DIR names one)"},
      {"QOR_DATA_DIR names a missing one", missing,
       "the data directory " + missing + " (from QOR_DATA_DIR) does not exist; set QOR_DATA_DIR to"},
  };
  // The values are copied before setenv and unsetenv run, because those calls may invalidate the
  // pointers getenv returned. They are restored after the loop.
  const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
  const char* savedData = std::getenv("QOR_DATA_DIR");
  const std::optional<std::string> oldConfig =
      savedConfig ? std::optional<std::string>(savedConfig) : std::nullopt;
  const std::optional<std::string> oldData =
      savedData ? std::optional<std::string>(savedData) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  for (const Case& c : cases) {
    if (c.dataDir) {
      ::setenv("QOR_DATA_DIR", c.dataDir->c_str(), 1);
    } else {
      ::unsetenv("QOR_DATA_DIR");
    }
    // Each failed connect raises the count by exactly one, which is what lets a caller report the
    // reason once per failure.
    const unsigned failuresBefore = failedConnects();
    shell::MessageBoxCapture boxes;
    EXPECT_FALSE(openLinkForRecordObject(kDefaultClassName)) << c.what;
    EXPECT_EQ(providerWindow(), 0u);
    ASSERT_EQ(boxes.calls().size(), 1u) << c.what;
    const std::string box = text::sjisToUtf8(boxes.calls()[0].text);
    // rfind with position 0 can only match at the start, so this checks that the box begins with
    // the system's text followed by the reason.
    EXPECT_EQ(box.rfind("Cannot get a DB window handle.\nno table server runs and none can start: ", 0),
              0u)
        << box;
    EXPECT_NE(box.find(c.why), std::string::npos) << box;
    // Giving up without a server uses a different caption from a failed hello.
    EXPECT_EQ(boxes.calls()[0].caption, "CTaburWnd Error");
    EXPECT_NE(connectProblem().find(c.why), std::string::npos) << connectProblem();
    EXPECT_EQ(failedConnects(), failuresBefore + 1);
    // No "Timeout" line shows that the connect returned at once instead of waiting out the limit.
    EXPECT_EQ(log().find("Timeout"), std::string::npos) << c.what << ": " << log();
  }
  // Restores both variables, so later tests see the environment as it was.
  if (oldConfig) ::setenv("XDG_CONFIG_HOME", oldConfig->c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  if (oldData) ::setenv("QOR_DATA_DIR", oldData->c_str(), 1); else ::unsetenv("QOR_DATA_DIR");
}

}  // namespace
}  // namespace qor::link
