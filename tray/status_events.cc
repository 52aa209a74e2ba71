#include "tray/status_events.h"

#include <cstdio>

namespace qor::tray {
namespace {

// One format per kind, in kind order. Each is filled twice: first with the line digit (the
// doubled percent sign becomes a single one), then with the window number.
constexpr const char* kStatusFormats[kKinds] = {
    "P_QORSTS_SAIRAI_DATALOAD_COMPLETED%d32/%%d",
    "P_QORSTS_PERSONALDATA_UNLOAD_COMPLETED%d32/%%d",
    "P_QORSTS_ACTIVATEAPP%d32/%%d",
    "P_QORSTS_MINIMIZESIZE%d32/%%d",
    "P_QORSTS_RESTORESIZE%d32/%%d",
    "P_QORSTS_SHINKAN_NUMBER_OBTAINED%d32/%%d",
    "P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA%d32/%%d",
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class... Args>
std::string format(const char* pattern, Args... args) {
  char buffer[128];
  const int n = std::snprintf(buffer, sizeof buffer, pattern, args...);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}
#pragma GCC diagnostic pop

}  // namespace

std::string statusEventName(int lineDigit, StatusKind kind, int window) {
  const std::string perLine = format(kStatusFormats[static_cast<int>(kind)], lineDigit);
  return format(perLine.c_str(), window);
}

std::string completionEventName(int lineDigit, int window) {
  return format("P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA%d32/%d_COMPLETED", lineDigit, window);
}

std::string bridgeMoniker(int lineDigit, int window) {
  return format("KW%d32_VX_%d", lineDigit, window);
}

}  // namespace qor::tray
