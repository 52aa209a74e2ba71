// The small containers of the visit model: a record's slots in one buffer, the disease
// handles held inline up to 14 and on the heap beyond, the tag strings that cost nothing
// while empty, a freshly made element, and the trace ring once it wraps.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "record_object/trace.h"
#include "record_object/visit_model.h"

namespace qor::record {
namespace {

std::vector<std::uint16_t> valuesOf(const DiseaseList& d) { return {d.begin(), d.end()}; }

std::vector<std::uint16_t> counting(std::size_t n, std::uint16_t from = 1) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(from + i);
  return v;
}

DiseaseList listOf(const std::vector<std::uint16_t>& values) {
  DiseaseList d;
  d.assign(0, 0);
  for (auto v : values) d.push_back(v);
  return d;
}

TEST(DiseaseListTest, ResizeAcrossTheInlineLimitKeepsValues) {
  struct Case {
    std::size_t from;
    std::size_t to;
  };
  // Growing inline, inline to heap, heap to larger heap, heap back inline, heap to empty.
  const Case cases[] = {{2, 9}, {9, 15}, {14, 40}, {20, 30}, {30, 14}, {20, 3}, {20, 0}};
  for (const auto& c : cases) {
    DiseaseList d = listOf(counting(c.from));
    d.resize(c.to, 7);
    std::vector<std::uint16_t> expected = counting(std::min(c.from, c.to));
    expected.resize(c.to, 7);
    EXPECT_EQ(valuesOf(d), expected) << c.from << " -> " << c.to;
    d.push_back(99);
    EXPECT_EQ(d.back(), 99) << c.from << " -> " << c.to;
    EXPECT_EQ(d.size(), c.to + 1) << c.from << " -> " << c.to;
  }
}

TEST(DiseaseListTest, CopiesAreDeepAndMovesLeaveAnEmptyList) {
  for (std::size_t n : {std::size_t{2}, std::size_t{14}, std::size_t{15}, std::size_t{33}}) {
    const DiseaseList original = listOf(counting(n, 100));
    DiseaseList copy = original;
    copy[0] = 1;
    EXPECT_EQ(original[0], 100) << n;
    EXPECT_EQ(valuesOf(copy).size(), n) << n;

    DiseaseList assigned = listOf(counting(20, 500));  // on the heap before the assignment
    assigned = original;
    EXPECT_EQ(assigned, original) << n;

    DiseaseList source = original;
    DiseaseList moved = std::move(source);
    EXPECT_EQ(moved, original) << n;
    EXPECT_TRUE(source.empty()) << n;  // a moved-from list is empty and stays usable
    source.push_back(3);
    EXPECT_EQ(valuesOf(source), (std::vector<std::uint16_t>{3})) << n;

    DiseaseList target = listOf(counting(16));
    target = std::move(moved);
    EXPECT_EQ(target, original) << n;
  }
}

TEST(SlotListTest, SlotsShareTheFirstSlotsWidth) {
  SlotList slots;
  slots.push_back(std::string(15, 'a'));
  slots.push_back("short");                // zero-padded to 15
  slots.push_back(std::string(20, 'c'));   // cut to 15
  slots.append(std::string(20, 'd'), 2);   // one whole slot and 5 bytes, then zeros
  ASSERT_EQ(slots.size(), 5u);
  EXPECT_EQ(slots.width(), 15u);
  EXPECT_EQ(slots[1], std::string("short") + std::string(10, '\0'));
  EXPECT_EQ(slots[2], std::string(15, 'c'));
  EXPECT_EQ(slots[3], std::string(15, 'd'));
  EXPECT_EQ(slots[4], std::string(5, 'd') + std::string(10, '\0'));
  EXPECT_EQ(slots.bytes().size(), 75u);

  slots.resize(2);
  EXPECT_EQ(slots, (std::vector<std::string>{std::string(15, 'a'), std::string("short") + std::string(10, '\0')}));
  slots.resize(3, "z");
  EXPECT_EQ(slots[2], std::string("z") + std::string(14, '\0'));

  // An empty list takes its width from the fill of a resize.
  SlotList items;
  items.resize(2, std::string(30, '\0'));
  EXPECT_EQ(items.width(), 30u);
  EXPECT_EQ(items.bytes(), std::string(60, '\0'));
}

TEST(CompactStringTest, ReadsAndCopiesLikeItsText) {
  CompactString empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(std::string_view(empty), "");

  CompactString text = std::string("\x83\x52)abc", 6);
  CompactString copy = text;
  copy = "other";
  EXPECT_EQ(text, std::string_view("\x83\x52)abc", 6));
  EXPECT_EQ(copy.str(), "other");
  EXPECT_EQ(text.size(), 6u);
  EXPECT_EQ(text[2], ')');

  copy = std::string();  // assigning an empty text empties it
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy, empty);

  // A key of zero bytes is still a key of two bytes.
  const CompactString zeroKey = std::string("\x00\x00", 2);
  EXPECT_FALSE(zeroKey.empty());
  EXPECT_EQ(zeroKey.size(), 2u);
  EXPECT_FALSE(zeroKey == empty);
}

TEST(CDealElementTest, AFreshElementIsBlank) {
  const CDealElement e;
  EXPECT_EQ(e.bytes, (std::array<std::uint8_t, 30>{}));
  EXPECT_EQ(e.size, kPacketSize);
  EXPECT_EQ(e.state, kStateUnchanged);
  EXPECT_EQ(e.prescription, PrescriptionFields{});
  EXPECT_EQ(valuesOf(e.prescription.diseases), (std::vector<std::uint16_t>{0, 0}));
  EXPECT_EQ(e.dayTotal, 0u);
  EXPECT_EQ(e.mergedPackets, 0u);
  EXPECT_TRUE(e.tagKey.empty());
  EXPECT_TRUE(e.tagText.empty());
  EXPECT_EQ(e.saved, nullptr);
  EXPECT_FALSE(e.expanded);
}

TEST(TraceTest, TheRingKeepsTheLatestEntriesOldestFirst) {
  clearTrace();
  for (int i = 0; i < 2500; ++i) trace("title", "entry %d", i);
  traceText("last", "plain");
  const auto entries = traceEntries();
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries.front().text, "entry 1501");
  EXPECT_EQ(entries[998].text, "entry 2499");
  EXPECT_EQ(entries.back().title, "last");
  EXPECT_EQ(entries.back().text, "plain");
  clearTrace();
  trace("t", "%s", std::string(600, 'x').c_str());  // longer than the formatting buffer
  ASSERT_EQ(traceEntries().size(), 1u);
  EXPECT_EQ(traceEntries()[0].text, std::string(600, 'x'));
  clearTrace();
}

}  // namespace
}  // namespace qor::record
