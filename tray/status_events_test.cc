// Status-event names, their indexes and the slots they land in.
#include "tray/status_events.h"

#include <gtest/gtest.h>

#include <set>

namespace qor::tray {
namespace {

TEST(StatusEventsTest, IndexesSlotsAndNamesOfBothLines) {
  struct Case {
    int group;
    StatusKind kind;
    int window;
    int index;
    int slot;
    const char* name;
  };
  // Each row is worked out by hand. For example, group 1, activated, window 7 gives index 1×70 +
  // 2×10 + 6 = 96 and slot 1×10 + 6 = 16.
  const Case cases[] = {
      {0, StatusKind::dataLoaded, 1, 0, 0, "P_QORSTS_SAIRAI_DATALOAD_COMPLETED832/1"},
      {0, StatusKind::dataUnloaded, 10, 19, 9, "P_QORSTS_PERSONALDATA_UNLOAD_COMPLETED832/10"},
      {0, StatusKind::activated, 3, 22, 2, "P_QORSTS_ACTIVATEAPP832/3"},
      {0, StatusKind::minimized, 4, 33, 3, "P_QORSTS_MINIMIZESIZE832/4"},
      {0, StatusKind::restored, 5, 44, 4, "P_QORSTS_RESTORESIZE832/5"},
      {0, StatusKind::numberObtained, 6, 55, 5, "P_QORSTS_SHINKAN_NUMBER_OBTAINED832/6"},
      {0, StatusKind::headerUpdated, 10, 69, 9, "P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA832/10"},
      {1, StatusKind::dataLoaded, 1, 70, 10, "P_QORSTS_SAIRAI_DATALOAD_COMPLETED732/1"},
      {1, StatusKind::activated, 7, 96, 16, "P_QORSTS_ACTIVATEAPP732/7"},
      {1, StatusKind::headerUpdated, 10, 139, 19, "P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA732/10"},
  };
  // Each case is checked both ways: the index built from its parts, then the parts decoded back
  // from that index. The name is built from the decoded line digit, so a wrong group-to-digit
  // mapping shows up in the name too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusIndex(c.group, c.kind, c.window), c.index);
    const StatusTarget t = statusTarget(c.index);
    EXPECT_EQ(t.group, c.group);
    EXPECT_EQ(t.lineDigit, c.group == 0 ? 8 : 7);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.window, c.window);
    EXPECT_EQ(t.slot, c.slot);
    EXPECT_EQ(statusEventName(t.lineDigit, c.kind, c.window), c.name);
  }
  // These names are formatted in a single pass, so they need no doubled percent sign.
  EXPECT_EQ(completionEventName(7, 10), "P_QORSTS_AFTER_UPDATE_ATAMAGAKIDATA732/10_COMPLETED");
  EXPECT_EQ(bridgeMoniker(8, 3), "KW832_VX_3");
  EXPECT_EQ(bridgeMoniker(7, 10), "KW732_VX_10");
}

// Every index names one event and back again; the names are all different.
TEST(StatusEventsTest, EveryIndexRoundTripsToADistinctName) {
  std::set<std::string> names;
  // Every index from 0 to 139 must encode back to itself and land in a slot from 0 to 19. A set
  // size of 140 at the end means no two indexes share a name.
  for (int i = 0; i < kStatusEvents; ++i) {
    const StatusTarget t = statusTarget(i);
    ASSERT_EQ(statusIndex(t.group, t.kind, t.window), i);
    ASSERT_GE(t.slot, 0);
    ASSERT_LT(t.slot, kSlots);
    names.insert(statusEventName(t.lineDigit, t.kind, t.window));
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kStatusEvents));
}

}  // namespace
}  // namespace qor::tray
