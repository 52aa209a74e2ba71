// Forwarded calls across processes: a property get through the bridge, bound to the chart
// program's stand-in in another process, against the bare round trip of the window layer
// measured in the same run.
//
// The bench starts `chart-program` with one chart window, loads patient 4711 in it, creates
// `VXHlp.VXHlp` from a private registry and binds it with InitVxHlpReadOnly("KW832_VX_1").
// Then, each run, in turns:
//  - C gets of `Pidnum` by dispatch id through the bridge (each one a name lookup and an
//    invocation in the chart program);
//  - C bare round trips of the echo floor (a small poke, its acknowledgement and a small
//    data reply).
// Printed: calls per second each way and the ratio of a forwarded call to a bare round trip.
//
//   bridge_bench [--calls C] [--repeat R]     (defaults 2000 and 5)
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/echo_floor.h"
#include "bench/options.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;
using bench::Clock;
using bench::median;
using bench::seconds;

constexpr std::int32_t kPatient = 4711;
constexpr std::uint32_t kFloorBytes = 64;  // poke and reply of the bare round trip

// chart-program driven through its standard input, read line by line from its output.
class ChartProgram {
 public:
  explicit ChartProgram(const fs::path& exe) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      ::execl(exe.c_str(), "chart-program", "--windows", "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChartProgram() { stop(); }
  ChartProgram(const ChartProgram&) = delete;
  ChartProgram& operator=(const ChartProgram&) = delete;

  // The next line of output; "" when the program ended or 20 seconds passed.
  std::string readLine() {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (out_ >= 0 && Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }
  // Sends a command and returns the line that answers it.
  std::string answer(const std::string& command) {
    const std::string text = command + "\n";
    if (in_ < 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return {};
    }
    return readLine();
  }
  // Ends the program: `quit` and the end of its input, then a kill if it has not gone
  // within two seconds.
  void stop() {
    if (pid_ <= 0) return;
    answer("quit");
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10000);
    }
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// A member's dispatch id on `object`, or DISPID_UNKNOWN.
com::DISPID idOf(com::IDispatch* object, const std::u16string& name) {
  com::DISPID id = com::DISPID_UNKNOWN;
  if (failed(object->GetIDsOfNames(name, &id))) return com::DISPID_UNKNOWN;
  return id;
}

HRESULT invoke(com::IDispatch* object, com::DISPID id, std::uint16_t flags,
               std::vector<com::Variant> args, com::Variant* result) {
  com::EXCEPINFO exception;
  std::uint32_t argError = 0;
  return object->Invoke(id, flags, args, result, &exception, &argError);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t calls = 2000;
  std::uint32_t repeat = 5;
  bench::readOptions(argc, argv, {{"--calls", &calls, 10}, {"--repeat", &repeat, 1}});
  const fs::path work = bench::makeWorkDir("qor-bridgebench");
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  ::setenv("QOR_REGISTRY", (work / "registry.ini").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  if (::chdir(work.c_str()) != 0) return 1;
  const pid_t echo = bench::EchoFloor::fork();
  const std::string vxhlp = (bin / "libvxhlp.so").string();
  int exitCode = 0;
  std::string message;
  {
    bench::EchoFloor floor(echo);
    ChartProgram chart(bin / "chart-program");
    const std::string ready = chart.readLine();
    const std::string load = "load 1 " + std::to_string(kPatient);
    if (!chart.started() || ready.rfind("ready", 0) != 0) {
      std::fprintf(stderr, "chart-program did not start (it said \"%s\")\n", ready.c_str());
      exitCode = 1;
    } else if (const std::string ack = chart.answer(load); ack != "ok " + load) {
      std::fprintf(stderr, "chart-program did not load patient %d (it said \"%s\")\n", kPatient,
                   ack.c_str());
      exitCode = 1;
    } else if (failed(com::callRegistrationEntry(vxhlp, false, message))) {
      std::fprintf(stderr, "cannot register libvxhlp.so: %s\n", message.c_str());
      exitCode = 1;
    }
    com::ComPtr<com::IDispatch> root;
    com::DISPID pidnum = com::DISPID_UNKNOWN;
    if (exitCode == 0) {
      com::Variant bound;
      const com::DISPID init =
          failed(com::createInstance("VXHlp.VXHlp", root)) ? com::DISPID_UNKNOWN
                                                            : idOf(root.get(), u"InitVxHlpReadOnly");
      std::int32_t result = 0;
      if (init == com::DISPID_UNKNOWN ||
          failed(invoke(root.get(), init, com::DISPATCH_METHOD, {com::Variant(u"KW832_VX_1")},
                        &bound)) ||
          !bound.toInt32(result) || result != 1) {
        std::fprintf(stderr, "cannot create VXHlp.VXHlp and bind it to KW832_VX_1\n");
        exitCode = 1;
      } else if ((pidnum = idOf(root.get(), u"Pidnum")) == com::DISPID_UNKNOWN) {
        std::fprintf(stderr, "VXHlp.VXHlp has no Pidnum\n");
        exitCode = 1;
      }
    }
    std::vector<double> bridgeTimes, floorTimes;
    for (std::size_t rep = 0; rep <= repeat && exitCode == 0; ++rep) {  // run 0 warms up
      double b = 0, f = 0;
      auto viaBridge = [&] {
        const auto start = Clock::now();
        for (std::uint32_t i = 0; i < calls && exitCode == 0; ++i) {
          com::Variant value;
          std::int32_t n = 0;
          if (failed(invoke(root.get(), pidnum, com::DISPATCH_PROPERTYGET, {}, &value)) ||
              !value.toInt32(n) || n != kPatient) {
            std::fprintf(stderr, "Pidnum through the bridge failed or was not %d (call %u)\n",
                         kPatient, i + 1);
            exitCode = 1;
          }
        }
        b = seconds(Clock::now() - start);
      };
      auto viaFloor = [&] { f = floor.time(calls, kFloorBytes, kFloorBytes); };
      if (rep % 2 == 0) {
        viaBridge();
        viaFloor();
      } else {
        viaFloor();
        viaBridge();
      }
      if (rep > 0) {
        bridgeTimes.push_back(b);
        floorTimes.push_back(f);
      }
    }
    if (exitCode == 0) {
      const double b = median(bridgeTimes);
      const double f = median(floorTimes);
      const double ratio = b / f;
      std::printf("\n%u calls, median of %u runs\n", calls, repeat);
      std::printf("  Pidnum through the bridge (by dispatch id)  %10.0f calls/s   (%.3f s)\n",
                  calls / b, b);
      std::printf("  bare round trip of the window layer         %10.0f trips/s   (%.3f s)\n",
                  calls / f, f);
      std::printf("  forwarded call / bare round trip: %.2fx %s\n", ratio,
                  ratio <= 2.5 ? "(goal at most 2.5x: met)" : "(goal at most 2.5x: MISSED)");
    }
    if (root) {
      const com::DISPID release = idOf(root.get(), u"ReleaseReadOnlyLink");
      com::Variant ignored;
      if (release != com::DISPID_UNKNOWN) {
        invoke(root.get(), release, com::DISPATCH_METHOD, {}, &ignored);
      }
      root = nullptr;
    }
    chart.stop();
  }
  com::callRegistrationEntry(vxhlp, true, message);
  std::error_code ec;
  fs::remove_all(work, ec);
  return exitCode;
}
