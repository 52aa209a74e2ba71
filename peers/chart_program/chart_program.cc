/*
 * Turns the operator's command lines into changes on the chart windows and into pulses of named
 * kernel events that other processes wait on. The constructor makes one ChartWindow per configured
 * number, all sharing the program's PatientBook. openEvents must then create, window by window in
 * the same order, seven status events and one completion event, because pulse and header find a
 * window's events by its index in windows_. command parses a line, checks the verb's word count
 * and the window, acts on the window or view, pulses the matching status event and writes one
 * answer through the Output callback. header answers at once and leaves the wait for completion to
 * a background thread, which finishHeaderWaits and the destructor join.
 */
#include "peers/chart_program/chart_program.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace qor::chart {
namespace {

// Indexed by StatusKind value, so the entry order must match the enum. Each string is itself a
// format used in two passes: the first fills %d with the product line and turns %%d into %d, and
// the second fills that %d with the window.
const char* const kStatusFormats[kStatusKinds] = {
    "P_QORSTS_SAIRAI_DATALOAD_COMPLETED%d32/%%d",
    "P_QORSTS_PERSONALDATA_UNLOAD_COMPLETED%d32/%%d",
    "P_QORSTS_ACTIVATEAPP%d32/%%d",
    "P_QORSTS_MINIMIZESIZE%d32/%%d",
    "P_QORSTS_RESTORESIZE%d32/%%d",
    "P_QORSTS_SHINKAN_NUMBER_OBTAINED%d32/%%d",
    "P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA%d32/%%d",
};

// Accepts only when the whole text is a decimal number that fits in long long. from_chars stops at
// the first non-digit, so requiring end to reach the text's end rejects input such as "12x". Empty
// text, a leading '+' and leading spaces also fail.
bool parseNumber(std::string_view text, long long& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits on runs of whitespace, so leading, trailing or doubled blanks give no empty words: "
// load  1 7 " yields three words.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

}  // namespace

std::string statusEventName(int line, int kind, int window) {
  char format[128];
  std::snprintf(format, sizeof format, kStatusFormats[kind], line);
  char name[128];
  std::snprintf(name, sizeof name, format, window);
  return name;
}

std::string completionEventName(int line, int window) {
  char name[128];
  std::snprintf(name, sizeof name, "P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA%d32/%d_COMPLETED", line,
                window);
  return name;
}

const char* const kSynopsis =
    "chart-program [--line 8] [--windows 1,2,...] [--patients FILE] [--header-wait-ms N]";

std::string usageText() {
  return std::string("Usage: ") + kSynopsis +
         "\n"
         "\n"
         "The chart program's stand-in. Publishes the root object of each chart window in the\n"
         "running-object table as KW<line>32_VX_<window> (KW832_VX_1 for line 8, window 1),\n"
         "serves the calls on them, and reads commands on standard input, one a line,\n"
         "answering each with one line (\"error VERB: why\" when it cannot be done).\n"
         "\n"
         "Options:\n"
         "  --line D             the product line, one digit 1-9 (8)\n"
         "  --windows W,...      the chart windows, numbers 1-10 (1)\n"
         "  --patients FILE      the patients to load from (the bundled sample)\n"
         "  --header-wait-ms N   how long `header` waits for the completion (5000)\n"
         "  -h, --help           prints this and ends\n"
         "\n"
         "Commands (W is a chart window number; each answer follows its arrow):\n"
         "  load W PIDNUM         loads patient PIDNUM into W      -> ok load W PIDNUM\n"
         "  unload W              empties W                        -> ok unload W\n"
         "  activate W, minimize W, restore W                      -> ok activate W ...\n"
         "  header W              the header of W was updated; waits for the completion\n"
         "                        -> ok header W, later \"completed W\" or \"not completed W\"\n"
         "  refuse-link W on|off  while on, BeginLink and BeginReadOnlyLink on W answer -1\n"
         "                        (the link is refused)            -> ok refuse-link W on\n"
         "  raise W MEMBER        the next call of MEMBER (a member name, any case) on any\n"
         "                        object of W fails with a description\n"
         "                                                         -> ok raise W MEMBER\n"
         "  answer W MEMBER N     the next call of MEMBER on any object of W answers the\n"
         "                        32-bit number N and does nothing else\n"
         "                                                         -> ok answer W MEMBER N\n"
         "  last W                the last call on W   -> last W Class.Member(arguments)\n"
         "  refs                  the chart objects alive\n"
         "                                            -> refs REFERENCES objects OBJECTS\n"
         "  quit                  ends (so does the end of the input)  -> ok quit\n"
         "\n"
         "Example: load 1 1001, then `raise 1 GetInfo` or `answer 1 SaveToDB -3`, and\n"
         "`last 1` after a client's call.\n";
}

// Options are read as pairs of name and value; -h and --help are not recognised here and fall into
// the unknown-option branch. An option may repeat, and the last value wins. Options that are not
// given keep the ChartOptions defaults. Parsing stops at the first bad option, so values parsed
// before it may already be written into `options`.
bool parseOptions(const std::vector<std::string>& args, ChartOptions& options, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option != "--line" && option != "--windows" && option != "--patients" &&
        option != "--header-wait-ms") {
      error = "unknown option '" + option + "'";
      return false;
    }
    // A name in last place with no value after it is refused instead of reading past the end of
    // args.
    if (i + 1 >= args.size()) {
      error = "the option " + option + " needs a value";
      return false;
    }
    // Advances i here so that the loop's own ++i then lands on the next option name.
    const std::string& value = args[++i];
    long long n = 0;
    if (option == "--line") {
      if (!parseNumber(value, n) || n < 1 || n > 9) {
        error = "--line wants one digit 1-9, not '" + value + "'";
        return false;
      }
      options.line = static_cast<int>(n);
    } else if (option == "--windows") {
      // Walks the comma-separated parts. An empty part, as in "1,,2" or a trailing comma, fails
      // parseNumber and rejects the whole value. A duplicate is caught by a linear scan of the
      // parts already taken, so at most ten windows can pass.
      std::vector<int> list;
      std::size_t start = 0;
      for (;;) {
        std::size_t comma = value.find(',', start);
        // For the last part, npos takes the rest of the text; otherwise the length is the distance
        // to the comma. For example, "2,5" gives "2", and then, from start 2, gives "5".
        std::string part = value.substr(start, comma == std::string::npos ? std::string::npos
                                                                          : comma - start);
        if (!parseNumber(part, n) || n < 1 || n > 10) {
          error = "--windows wants window numbers 1-10 separated by commas, not '" + value + "'";
          return false;
        }
        for (int have : list) {
          if (have == n) {
            error = "--windows names window " + part + " twice";
            return false;
          }
        }
        list.push_back(static_cast<int>(n));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // The parsed list replaces the default {1} rather than adding to it.
      options.windows = list;
    } else if (option == "--patients") {
      options.patientsFile = value;
    } else {
      // The 0–600000 range keeps the value inside uint32, and header can still add its 100 ms
      // margin without overflow.
      if (!parseNumber(value, n) || n < 0 || n > 600000) {
        error = "--header-wait-ms wants milliseconds 0-600000, not '" + value + "'";
        return false;
      }
      options.headerWaitMs = static_cast<std::uint32_t>(n);
    }
  }
  return true;
}

// Each window gets the address of book_, the member rather than the parameter. This works because
// members are initialised in declaration order and book_ comes before windows_. The class cannot
// be copied, so those pointers always refer to this instance's book.
ChartProgram::ChartProgram(ChartOptions options, PatientBook book, Output output)
    : options_(std::move(options)), book_(std::move(book)), output_(std::move(output)) {
  for (int number : options_.windows) {
    windows_.push_back(std::make_shared<ChartWindow>(options_.line, number, &book_));
  }
}

// Joins the header threads first, because they hold copies of the event handles that are closed
// just after.
ChartProgram::~ChartProgram() {
  finishHeaderWaits();
  for (auto& kinds : statusEvents_) {
    for (kernel::HANDLE h : kinds) kernel::closeHandle(h);
  }
  for (kernel::HANDLE h : completionEvents_) kernel::closeHandle(h);
}

// Windows are processed in windows_ order, so statusEvents_[i] and completionEvents_[i] belong to
// windows_[i]. The arguments (true, false) follow the CreateEvent convention of a manual-reset
// event that starts unsignalled.
bool ChartProgram::openEvents(std::string& error) {
  for (const auto& w : windows_) {
    std::vector<kernel::HANDLE> kinds;
    for (int kind = 0; kind < kStatusKinds; ++kind) {
      const std::string name = statusEventName(options_.line, kind, w->number());
      kernel::HANDLE h = kernel::createEvent(true, false, name);
      // A zero handle means failure. The handles already made for this window's kinds are closed
      // here, while those of earlier windows are already in statusEvents_ and completionEvents_,
      // where the destructor closes them.
      if (h == 0) {
        error = "cannot create the status event " + name + ": " + kernel::lastErrorMessage();
        for (kernel::HANDLE made : kinds) kernel::closeHandle(made);
        return false;
      }
      kinds.push_back(h);
    }
    statusEvents_.push_back(std::move(kinds));
    const std::string name = completionEventName(options_.line, w->number());
    kernel::HANDLE h = kernel::createEvent(true, false, name);
    if (h == 0) {
      error = "cannot create the completion event " + name + ": " + kernel::lastErrorMessage();
      return false;
    }
    completionEvents_.push_back(h);
  }
  return true;
}

// Linear search by window number. It returns nullptr for a number that is not configured, which
// command turns into its "there is no chart window" error.
ChartWindow* ChartProgram::window(int number) const {
  for (const auto& w : windows_) {
    if (w->number() == number) return w.get();
  }
  return nullptr;
}

// Relies on windows_ and statusEvents_ sharing index order. The bound on statusEvents_ makes a
// pulse return false when the window's events were never created, for example before openEvents.
bool ChartProgram::pulse(int number, StatusKind kind) {
  for (std::size_t i = 0; i < windows_.size() && i < statusEvents_.size(); ++i) {
    if (windows_[i]->number() == number) {
      return kernel::pulseEvent(statusEvents_[i][static_cast<int>(kind)]);
    }
  }
  return false;
}

// Finds the window's index by address. If that window has no events, the function returns without
// starting a thread, so no later "completed" or "not completed" line follows.
void ChartProgram::header(ChartWindow& w) {
  std::size_t i = 0;
  while (i < windows_.size() && windows_[i].get() != &w) ++i;
  if (i >= statusEvents_.size() || i >= completionEvents_.size()) return;
  const kernel::HANDLE status = statusEvents_[i][static_cast<int>(StatusKind::headerUpdated)];
  const kernel::HANDLE done = completionEvents_[i];
  const int number = w.number();
  // Values are copied into locals before the thread starts, so the thread touches neither this nor
  // its members, only the handles and the copied callback.
  const std::uint32_t limit = options_.headerWaitMs;
  Output output = output_;
  // The lock guards headerThreads_ against finishHeaderWaits swapping the list out from another
  // thread at the same moment.
  std::lock_guard lock(threadsMutex_);
  // The waiting thread is in its wait before the status event is pulsed: the pulse comes
  // from a helper a moment later, so a completion answered at once is not missed.
  headerThreads_.emplace_back([status, done, number, limit, output] {
    std::thread pulser([status] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kernel::pulseEvent(status);
    });
    // The wait gets 100 ms beyond the limit to cover the pulser's delay, so the completion side
    // still has about headerWaitMs after the pulse. Only WAIT_OBJECT_0 counts as completed; a
    // timeout and a failed wait both print "not completed".
    const kernel::DWORD got = kernel::waitForSingleObject(done, limit + 100);
    // Joined before the answer is written, so the waiting thread never ends while its pulser still
    // runs.
    pulser.join();
    output((got == kernel::WAIT_OBJECT_0 ? "completed " : "not completed ") +
           std::to_string(number));
  });
}

// Swaps the list out under the lock and joins outside it, so header can still take the lock
// meanwhile. Each join lasts at most that thread's limit plus 100 ms.
void ChartProgram::finishHeaderWaits() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsMutex_);
    threads.swap(headerThreads_);
  }
  for (std::thread& t : threads) t.join();
}

// Returns false only for quit; every other line, including a failing one, returns true so the
// input loop goes on. A blank line produces no answer at all.
bool ChartProgram::command(const std::string& line) {
  const std::vector<std::string> w = words(line);
  if (w.empty()) return true;
  const std::string& verb = w[0];
  // Every error is written as "error VERB: why" and still returns true, so the program keeps
  // running.
  auto fail = [&](const std::string& what) {
    output_("error " + verb + ": " + what);
    return true;
  };
  if (verb == "quit") {
    output_("ok quit");
    return false;
  }
  if (verb == "refs") {
    output_("refs " + std::to_string(ChartObject::liveReferences()) + " objects " +
            std::to_string(ChartObject::liveObjects()));
    return true;
  }
  // Counts include the verb, so "answer W MEMBER N" is four words. refs and quit are handled above
  // and take no window, so they are not in the table.
  static const std::vector<std::pair<std::string, std::size_t>> kArity = {
      {"load", 3},   {"unload", 2},      {"activate", 2}, {"minimize", 2}, {"restore", 2},
      {"header", 2}, {"refuse-link", 3}, {"raise", 3},    {"answer", 4},   {"last", 2}};
  std::size_t arity = 0;
  for (const auto& [name, n] : kArity) {
    if (name == verb) arity = n;
  }
  if (arity == 0) return fail("unknown command (load, unload, activate, minimize, restore, "
                              "header, refuse-link, raise, answer, last, refs, quit)");
  // For example, "load 1" gives "expected 2 arguments, got 1".
  if (w.size() != arity) {
    return fail("expected " + std::to_string(arity - 1) + " arguments, got " +
                std::to_string(w.size() - 1));
  }
  long long number = 0;
  // From here on, every verb takes the window number as its first argument. A non-number and an
  // unconfigured number produce the same error.
  ChartWindow* target = parseNumber(w[1], number) ? window(static_cast<int>(number)) : nullptr;
  if (target == nullptr) return fail("there is no chart window '" + w[1] + "'");
  const int n = target->number();
  // Echoes the line from its first non-blank character and serves as the answer for raise and
  // answer. The member therefore keeps the case the operator typed, as in "ok raise 1 countHOKEN",
  // and inner spacing is kept as typed.
  const std::string ack = "ok " + line.substr(line.find_first_not_of(" \t"));

  if (verb == "load") {
    long long pidnum = 0;
    // Accepts 1 through 2147483647 so the cast to int32 keeps the value; 0 and negative numbers
    // are refused.
    if (!parseNumber(w[2], pidnum) || pidnum <= 0 || pidnum > 0x7FFFFFFF) {
      return fail("the patient number '" + w[2] + "' is not a number 1-2147483647");
    }
    target->load(static_cast<std::int32_t>(pidnum));
    // Pulsed only after the window changed, so a process woken by the event already finds the new
    // patient.
    pulse(n, StatusKind::dataLoaded);
    output_("ok load " + std::to_string(n) + " " + std::to_string(pidnum));
  } else if (verb == "unload") {
    target->unload();
    pulse(n, StatusKind::dataUnloaded);
    output_("ok unload " + std::to_string(n));
  } else if (verb == "activate" || verb == "minimize" || verb == "restore") {
    const bool activate = verb == "activate";
    const bool minimize = verb == "minimize";
    // The view is optional; without one, only the status event is pulsed.
    if (view_ != nullptr) {
      view_->show(n, activate   ? ChartView::Show::activated
                     : minimize ? ChartView::Show::minimized
                                : ChartView::Show::normal);
    }
    pulse(n, activate ? StatusKind::activated
             : minimize ? StatusKind::minimized
                        : StatusKind::restored);
    output_("ok " + verb + " " + std::to_string(n));
  } else if (verb == "header") {
    // The answer is written before header starts its thread, so "ok header W" always precedes
    // "completed W" or "not completed W".
    output_("ok header " + std::to_string(n));
    header(*target);
  } else if (verb == "refuse-link") {
    // Only the exact lowercase words on and off are accepted.
    if (w[2] != "on" && w[2] != "off") return fail("wants on or off, not '" + w[2] + "'");
    target->refuseLink = w[2] == "on";
    output_("ok refuse-link " + std::to_string(n) + " " + w[2]);
  } else if (verb == "raise" || verb == "answer") {
    std::string member = w[2];
    // Upper-cases ASCII letters only, so "countHOKEN" and "CountHoken" give the same key.
    for (char& c : member) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (verb == "raise") {
      target->raiseNext.insert(member);
    } else {
      long long value = 0;
      // The bounds are -2147483648 and 2147483647. A second answer for the same member, given
      // before that member is called, replaces the first.
      if (!parseNumber(w[3], value) || value < -0x80000000LL || value > 0x7FFFFFFF) {
        return fail("the answer '" + w[3] + "' is not a 32-bit number");
      }
      target->answerNext[member] = com::Variant(static_cast<std::int32_t>(value));
    }
    output_(ack);
  } else if (verb == "last") {
    // Prints lastCall exactly as the window stored it.
    output_("last " + std::to_string(n) + " " + target->lastCall);
  }
  return true;
}

}  // namespace qor::chart
