// The chart program's status events that Tolvar follows, and where each one lands: two
// product lines (line digits 8 and 7), ten chart windows per line, seven kinds of status.
//
// Index layout of the 140 status events: index = group × 70 + kind × 10 + (window − 1), group 0
// for line digit 8 and 1 for line digit 7. The 20 completion events and the 20 browser slots are
// indexed by slot = group × 10 + (window − 1).
#pragma once

#include <array>
#include <string>

namespace qor::tray {

inline constexpr int kGroups = 2;
inline constexpr int kKinds = 7;
inline constexpr int kWindowsPerLine = 10;
inline constexpr int kStatusEvents = kGroups * kKinds * kWindowsPerLine;  // 140
inline constexpr int kSlots = kGroups * kWindowsPerLine;                   // 20
inline constexpr std::array<int, kGroups> kLineDigits = {8, 7};

// What a status event says about its chart window.
enum class StatusKind : int {
  dataLoaded = 0,        // a patient was loaded
  dataUnloaded = 1,      // the patient was unloaded
  activated = 2,         // the chart window was activated
  minimized = 3,
  restored = 4,
  numberObtained = 5,    // a new patient number was obtained
  headerUpdated = 6,     // the patient's header data was updated
};

// One status event's place: its group and line digit, its kind, its window (1-10) and slot.
struct StatusTarget {
  int group = 0;
  int lineDigit = 8;
  StatusKind kind = StatusKind::dataLoaded;
  int window = 1;
  int slot = 0;
};

constexpr int statusIndex(int group, StatusKind kind, int window) {
  return group * kKinds * kWindowsPerLine + static_cast<int>(kind) * kWindowsPerLine +
         (window - 1);
}

constexpr int slotOf(int group, int window) { return group * kWindowsPerLine + window - 1; }

// The event at `index` (0-139); the caller checks the range.
constexpr StatusTarget statusTarget(int index) {
  StatusTarget t;
  t.group = index / (kKinds * kWindowsPerLine);
  const int k = index % (kKinds * kWindowsPerLine);
  t.lineDigit = kLineDigits[static_cast<std::size_t>(t.group)];
  t.window = k % kWindowsPerLine + 1;
  t.kind = static_cast<StatusKind>(k / kWindowsPerLine);
  t.slot = slotOf(t.group, t.window);
  return t;
}

// "P_QORSTS_ACTIVATEAPP832/3" for kind 2, line digit 8, window 3.
std::string statusEventName(int lineDigit, StatusKind kind, int window);
// "P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA832/3_COMPLETED".
std::string completionEventName(int lineDigit, int window);
// The display name of a chart window's root object, "KW832_VX_3".
std::string bridgeMoniker(int lineDigit, int window);

}  // namespace qor::tray
