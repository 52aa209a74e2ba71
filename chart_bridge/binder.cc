/*
 * Binds to a running chart program by its display name and asks it for a link, keeping the
 * process-wide state this needs. getCVXSafe makes the bind context and running-object table, may
 * take the named binding mutex with a bounded wait, and then calls bindToMoniker. bindToMoniker
 * parses the name, checks the table, binds the object and invokes BeginLink or BeginReadOnlyLink.
 * Each stage records a numbered step in a per-thread label, and writeBindLog appends that label to
 * a failure entry. The link member's dispatch id is looked up once per mode and reused for every
 * later bind in the process.
 */
#include "chart_bridge/binder.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "chart_bridge/chart_call.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/private_files.h"
#include "platform/text/text.h"

namespace qor::bridge {
namespace {

using namespace com;

// Process-wide binder state: written without a lock, as the bridge objects are used from
// the apartment that created them.
// The object runtime needs no per-thread start; the flag records that the binder has run.
bool gComInitialised = false;
// A dispatch id that is looked up once and then kept. valid stays false until a lookup succeeds,
// so a failed lookup is tried again on the next bind.
struct CachedMember {
  bool valid = false;
  DISPID id = DISPID_UNKNOWN;
};
CachedMember gBeginLink;
CachedMember gBeginReadOnlyLink;

// Kept per thread, so binders in different threads each keep their own last step. currentStepLabel
// returns this text, and failure log entries end with it.
thread_local char gStep[256] = "";

void setStep(const char* operation, int step) {
  std::snprintf(gStep, sizeof gStep, "%s %d", operation, step);
}

// The longest prefix of `text` of at most `limit` bytes that does not split a double-byte
// character.
std::string_view cutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = 0;
  // Walks the characters from the start, and a lead byte with a following byte counts as two. For
  // example, limit 3 with "ab" followed by a two-byte character gives "ab", because the pair would
  // end at byte 4. A lead byte in the last position counts as one.
  while (end < text.size()) {
    const std::size_t width =
        text::isLeadByte(static_cast<unsigned char>(text[end])) && end + 1 < text.size() ? 2 : 1;
    if (end + width > limit) break;
    end += width;
  }
  return text.substr(0, end);
}

}  // namespace

std::uint32_t bindMutexWaitMs() {
  const char* text = std::getenv(kBindWaitSetting);
  // An unset or empty setting falls back to the default without a message.
  if (text == nullptr || *text == '\0') return kDefaultBindWaitMs;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // The first-character test rejects a leading sign or blank that strtoul would accept, such as
  // "-5". Trailing text such as "250ms", the value 0, and values from kernel::INFINITE up are also
  // refused. "250" gives 250.
  if (*text < '0' || *text > '9' || *end != '\0' || value == 0 || value >= kernel::INFINITE) {
    std::fprintf(stderr, "%s=%s is not a whole number of milliseconds above 0; %u is used\n",
                 kBindWaitSetting, text, static_cast<unsigned>(kDefaultBindWaitMs));
    return kDefaultBindWaitMs;
  }
  return static_cast<std::uint32_t>(value);
}

std::string currentStepLabel() { return gStep; }

void writeBindLog(std::string_view message, std::string_view label) {
  char when[64] = "";
  {
    // std::localtime hands out one shared buffer.
    static std::mutex clockMutex;
    // Guards both the call to localtime and the copy out of its buffer. If localtime fails, the
    // time stays empty and the entry starts with only the line break and a blank.
    const std::lock_guard lock(clockMutex);
    const std::time_t now = std::time(nullptr);
    if (const std::tm* local = std::localtime(&now); local != nullptr) {
      std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", local);
    }
  }
  std::string entry = "\r\n";
  entry += when;
  entry += ' ';
  // Only the message is cut; the label follows it uncut.
  entry += cutAtCharacter(message, 256);
  entry += label;
  char number[32];
  std::snprintf(number, sizeof number, " %d(==0x%4.4x)", 0, 0u);
  entry += number;
  // The file is opened and closed for each entry, so nothing stays open between failures.
  std::FILE* log = kernel::openLogForAppend(kBindLogName);
  if (log == nullptr) return;  // the entry is dropped
  std::fwrite(entry.data(), 1, entry.size(), log);
  std::fclose(log);
}

int bindToMoniker(std::string_view displayName, ComPtr<IDispatch>& object, IBindCtx* context,
                  IRunningObjectTable* table, BindMode mode) {
  constexpr const char* kOp = "BindToMoniker";
  // Cleared first, so that every result other than kBound leaves `object` empty.
  object.reset();
  setStep(kOp, 2001);
  const std::u16string wide = text::sjisToUtf16(displayName);
  setStep(kOp, 2002);
  ComPtr<IMoniker> moniker;
  ULONG eaten = 0;
  const HRESULT parsed = mkParseDisplayName(context, wide, &eaten, moniker.put());
  setStep(kOp, 2003);
  setStep(kOp, 2004);
  if (parsed != S_OK || !moniker) return kNotBindable;

  setStep(kOp, 2005);
  // A missing table gives kTableFailed before any bind is tried.
  if (table == nullptr || qor::failed(table->IsRunning(moniker.get()))) return kTableFailed;

  setStep(kOp, 2006);
  ComPtr<IDispatch> bound;
  if (moniker->BindToObject(context, nullptr, IDispatch::kIid, bound.putVoid()) != S_OK ||
      !bound) {
    return kNotBindable;
  }

  setStep(kOp, 2007);
  CachedMember& cache = mode == BindMode::link ? gBeginLink : gBeginReadOnlyLink;
  const char16_t* linkName = mode == BindMode::link ? u"BeginLink" : u"BeginReadOnlyLink";
  setStep(kOp, mode == BindMode::link ? 2008 : 2009);
  // The id cached for this mode was found on whichever object was bound first in the process, and
  // later objects reuse it. When the name is not found, no link call is made, linkValue stays 0
  // and the result is kBound.
  if (!cache.valid) {
    DISPID id = DISPID_UNKNOWN;
    if (qor::succeeded(bound->GetIDsOfNames(linkName, &id))) {
      cache.valid = true;
      cache.id = id;
    }
  }
  std::int32_t linkValue = 0;
  if (cache.valid) {
    Variant result;
    EXCEPINFO exception;
    std::uint32_t argError = 0;
    const HRESULT hr = bound->Invoke(cache.id, DISPATCH_METHOD, {}, &result, &exception, &argError);
    if (qor::failed(hr)) {
      ChartFailure failure;
      failure.hr = hr;
      failure.exception = std::move(exception);
      failure.member = text::utf16ToUtf8(linkName);
      writeBindLog(text::utf8ToSjis(failure.message()), gStep);
      return kLinkFailed;  // `bound` goes with its reference
    }
    // A result that cannot be read as a 32-bit integer counts as 0, which is a successful link.
    if (!result.deref().toInt32(linkValue)) linkValue = 0;
  }

  setStep(kOp, 2010);
  // For example, a link value of -2 gives kLinkRefused. `bound` is then released on return and
  // `object` stays empty.
  const int code = linkValue >= 0 ? kBound : kLinkRefused;
  setStep(kOp, 2011);
  if (code == kBound) object = std::move(bound);
  return code;
}

int getCVXSafe(std::string_view displayName, ComPtr<IDispatch>& object, BindMode mode,
               bool useMutex) {
  constexpr const char* kOp = "GetCVXSafe";
  setStep(kOp, 1001);
  gComInitialised = true;
  object.reset();
  ComPtr<IBindCtx> context;
  createBindCtx(context.put());
  setStep(kOp, 1002);
  ComPtr<IRunningObjectTable> table;
  if (context) context->GetRunningObjectTable(table.put());
  setStep(kOp, 1003);

  int code = kNotBindable;
  if (useMutex) {
    // Asks for initial ownership. Ownership is taken as granted only when this call created the
    // mutex, so a mutex that already existed is waited for below.
    kernel::HANDLE mutex = kernel::createMutex(true, kBindMutexName);
    const bool existed = kernel::getLastError() == kernel::ERROR_ALREADY_EXISTS;
    setStep(kOp, 1004);
    bool owned = mutex != 0 && !existed;
    if (mutex != 0 && existed) {
      // A binding that holds the mutex may wait without limit on a chart program that has
      // stopped answering; waiting behind it is bounded, so that one hung chart window does
      // not hold up every other program that binds.
      const std::uint32_t limit = bindMutexWaitMs();
      const kernel::DWORD waited = kernel::waitForSingleObject(mutex, limit);
      // An abandoned mutex, left by a holder that ended without releasing it, counts as owned all
      // the same, and the bind goes ahead.
      owned = waited == kernel::WAIT_OBJECT_0 || waited == kernel::WAIT_ABANDONED_0;
      if (waited == kernel::WAIT_TIMEOUT) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "Gave up waiting for %s after %u ms (another binding has not ended) at ",
                      kBindMutexName, static_cast<unsigned>(limit));
        writeBindLog(message, gStep);
        // No bind is tried, so `object` stays empty.
        code = kLinkFailed;
      } else {
        setStep(kOp, 1006);
        code = bindToMoniker(displayName, object, context.get(), table.get(), mode);
        setStep(kOp, 1007);
      }
    } else {
      // Reached when this call created the mutex, or when no mutex could be made; in the second
      // case the bind runs without one.
      code = bindToMoniker(displayName, object, context.get(), table.get(), mode);
      setStep(kOp, 1005);
    }
    // The mutex is released only if owned, and the handle is closed afterwards, in that order.
    if (owned) kernel::releaseMutex(mutex);
    setStep(kOp, 1008);
    if (mutex != 0) kernel::closeHandle(mutex);
    setStep(kOp, 1009);
  } else {
    code = bindToMoniker(displayName, object, context.get(), table.get(), mode);
    setStep(kOp, 1010);
  }
  context.reset();
  setStep(kOp, 1011);
  table.reset();
  setStep(kOp, 1012);
  // Clears the object again for any result other than kBound.
  if (code != kBound) object.reset();
  return code;
}

}  // namespace qor::bridge
