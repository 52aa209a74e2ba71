// Binding the bridge to a running chart program: the display name is looked up in the
// running-object table, the object bound, and the chart program asked for a link.
//
// Binding is serialised across every process that uses the bridge by the named mutex
// "RUVOda Mutex". A failure raised by the chart program during the link call is written to
// "ruvoda.log" in the current directory, with the step the binder had reached. A binder
// waits for the mutex at most QOR_BIND_WAIT_MS milliseconds (30 s unless set): the binding
// that holds it may wait without limit on a chart program that no longer answers, and the
// others give up (-1, logged) instead of waiting behind it for ever.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/automation/com.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/running_objects.h"

namespace qor::bridge {

enum class BindMode { link = 1, readOnly = 2 };

// Results of the binder.
constexpr int kBound = 3;            // bound, the link call gave a value >= 0
constexpr int kLinkRefused = 2;      // bound, but the link call gave a negative value
constexpr int kNotBindable = 4;      // no moniker from the name, or binding it failed
constexpr int kTableFailed = 5;      // the running-object table could not be asked
constexpr int kLinkFailed = -1;      // the link call raised a failure, or the wait for the
                                     // binding mutex was given up (logged)

// GetCVXSafe: binds `displayName` (Shift-JIS). `object` receives the bound chart object
// (one reference) only for kBound. With `useMutex` the bind runs under "RUVOda Mutex"; when
// another binding keeps it longer than bindMutexWaitMs(), the wait is given up, logged with
// the step "GetCVXSafe 1004", and the result is kLinkFailed.
int getCVXSafe(std::string_view displayName, com::ComPtr<com::IDispatch>& object, BindMode mode,
               bool useMutex);

// BindToMoniker, the inner step: parse, ask whether running, bind, link.
int bindToMoniker(std::string_view displayName, com::ComPtr<com::IDispatch>& object,
                  com::IBindCtx* context, com::IRunningObjectTable* table, BindMode mode);

// The text of the step the binder reached last in this thread ("GetCVXSafe 1004", ...).
std::string currentStepLabel();

// Appends one entry to "ruvoda.log" in the current directory: a line break (CR LF), the
// local time, a blank, `message` (Shift-JIS, cut to 256 bytes at a character boundary)
// followed directly by `label`, a blank and "0(==0x0000)". Dropped when the file cannot be
// opened.
void writeBindLog(std::string_view message, std::string_view label);

// How long a binder waits for the binding mutex: QOR_BIND_WAIT_MS (milliseconds, above 0),
// else kDefaultBindWaitMs. A value that is not such a number is reported on standard error
// and the default used.
inline constexpr const char* kBindWaitSetting = "QOR_BIND_WAIT_MS";
inline constexpr std::uint32_t kDefaultBindWaitMs = 30000;
std::uint32_t bindMutexWaitMs();

// The name of the binding mutex.
inline constexpr const char* kBindMutexName = "RUVOda Mutex";
inline constexpr const char* kBindLogName = "ruvoda.log";

}  // namespace qor::bridge
