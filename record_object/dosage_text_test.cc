#include "record_object/dosage_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/shell/shell.h"
#include "platform/text/text.h"

namespace qor::record {
namespace {

std::string sjis(const char* utf8) { return text::utf8ToSjis(utf8); }

DosageValue one(int v) { return {1, static_cast<std::uint32_t>(v) & 0xFF}; }
DosageValue two(int v) { return {2, static_cast<std::uint32_t>(v) & 0xFFFF}; }
DosageValue four(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return {4, bits};
}

// A dosage packet (code 0x0102, prescription 3) with `values` packed from byte 4 on.
Packet dosage(const std::vector<DosageValue>& values) {
  Packet p{};
  p[0] = kKindDosage;
  p[1] = 0x01;
  p[2] = 0x02;
  p[3] = 3;
  EXPECT_TRUE(encodeDosageValues(values, &p));
  return p;
}

TEST(DosageTextTest, FormatsEachValueByItsSizeAndItsOwnConversion) {
  struct Case {
    std::vector<DosageValue> values;
    const char* format;
    const char* expected;
  };
  const Case cases[] = {
      // 2 bytes with width and decimals: a fraction right-aligned in width - 1.
      {{two(25)}, "%4.1i", "2.5"},
      {{two(25)}, "%6.1i", "  2.5"},
      {{two(-25)}, "%6.1i", " -2.5"},
      {{two(30)}, "%4.1i", "  3"},       // all-zero fraction dropped
      {{two(25)}, "%4.0i", " 25"},
      {{two(250)}, "%6.2i", " 2.50"},
      {{two(5)}, "%5.2i", "0.05"},       // below 0.1: two decimals at least
      // 2 bytes without width or decimals: an integer, aligned to the full width.
      {{two(25)}, "%i", "25"},
      {{two(25)}, "%4i", "  25"},
      {{two(25)}, "%.1i", "25"},
      {{two(-300)}, "%s", "-300"},
      // 1 byte, signed, aligned to the width; the letter does not matter.
      {{one(3)}, "%3c", "  3"},
      {{one(0xFF)}, "%c", "-1"},
      {{one(7)}, "%5.2f", "    7"},
      // 4 bytes: width 5 and 2 decimals unless a width is given.
      {{four(1.5f)}, "%f", "1.50"},
      {{four(1.5f)}, "%8.3i", "  1.500"},
      {{four(1.5f)}, "%8f", "   1.50"},
      {{four(2.0f)}, "%f", "   2"},
      {{four(-0.5f)}, "%f", "-0.50"},
      {{four(0.05f)}, "%6.1f", " 0.05"},
      {{four(0.003f)}, "%f", "0.003"},
      {{four(0.00002f)}, "%f", "0.00002"},
      {{four(0.000001f)}, "%f", "   0"},
      // Texts around conversions, "%%", and what is not a conversion.
      {{one(3), two(25)}, "1日%c回 %4.1i錠", "1日3回 2.5錠"},
      {{two(50)}, "%i%%", "50%"},
      {{two(50)}, "%d%i", "%d50"},
      {{two(50)}, "100%", "100%"},
      // Each conversion uses its own width and decimals.
      {{two(250), two(7)}, "%6.2i|%i", " 2.50|7"},
      // Conversions without a value print nothing; values without a conversion are dropped.
      {{one(1)}, "%c-%c", "1-"},
      {{one(1), one(2)}, "%c", "1"},
      {{}, "x%cy", "xy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDosageText(dosage(c.values), sjis(c.format)), sjis(c.expected))
        << c.format;
  }
}

TEST(DosageTextTest, ParsesAndPacksEachPieceByItsLetter) {
  struct Case {
    const char* text;
    const char* format;
    std::vector<DosageValue> expected;
  };
  const Case cases[] = {
      {"2.5", "%4.1i", {two(25)}},
      {"2.5", "%4.2i", {two(250)}},
      {"3276.7", "%4.1i", {two(32767)}},
      {"0.29", "%4.2i", {two(29)}},  // + 0.1 before truncating
      {"25", "%i", {two(25)}},
      {"2.9", "%i", {two(2)}},
      {"3", "%c", {one(3)}},
      {"127", "%c", {one(127)}},
      {"1.5", "%f", {four(1.5f)}},
      {"100", "%s", {one(100)}},
      {"200", "%s", {two(200)}},
      {"-200", "%s", {two(-200)}},
      {"1.25", "%s", {four(1.25f)}},
      // Unit texts after a number, inside a run and as format text.
      {"2.5錠", "%4.1i錠", {two(25)}},
      {"2.5mg", "%f", {four(2.5f)}},
      {"1日 3回 2.5錠", "1日 %c回 %4.1i錠", {one(3), two(25)}},
      {"1日3回2.5錠", "1日%c回%4.1i錠", {one(3), two(25)}},
      {"1-2", "%c-%c", {one(1), one(2)}},
      {"  4   5 ", "%c %c", {one(4), one(5)}},
      // The text ends before the format: so does the list.
      {"3", "%c %c", {one(3)}},
      {"1日", "1日%c回", {}},
      {"", "%c %i", {}},
      // Only nine bytes follow the descriptor: the third single is not stored.
      {"1 2 3", "%f %f %f", {four(1), four(2)}},
      // Text after the last conversion is not looked at.
      {"3 times", "%c", {one(3)}},
  };
  for (const Case& c : cases) {
    Packet p = dosage({one(9), one(9), one(9)});
    ASSERT_TRUE(parseDosageText(sjis(c.text), sjis(c.format), &p)) << c.text << " / " << c.format;
    EXPECT_EQ(p, dosage(c.expected)) << c.text << " / " << c.format;
    EXPECT_EQ(p[0], kKindDosage);  // bytes 0-3 kept
    EXPECT_EQ(p[3], 3);
  }
}

TEST(DosageTextTest, RefusedTextsLeaveThePacketUnchanged) {
  struct Case {
    const char* text;
    const char* format;
  };
  const Case cases[] = {
      {"128", "%c"},        {"-1", "%c"},         {"300", "%c"},
      {"3276.8", "%4.1i"},  {"-0.5", "%4.1i"},     {"-2", "%i"},
      {"40000", "%i"},      {"-1.5", "%f"},        {"1e39", "%f"},
      {"inf", "%f"},        {"-5", "%s"},          {"-127", "%s"},
      {"40000", "%s"},      {"-0.5", "%s"},
      {"2日3回", "1日%c回"},  // the format's text does not match
      {"1 2 3 4 5 6 7 8 9", "%c %c %c %c %c %c %c %c %c"},  // a ninth value
  };
  for (const Case& c : cases) {
    Packet p = dosage({two(25)});
    const Packet before = p;
    EXPECT_FALSE(parseDosageText(sjis(c.text), sjis(c.format), &p)) << c.text << " / " << c.format;
    EXPECT_EQ(p, before) << c.text;
  }
}

TEST(DosageTextTest, WrittenTextsReadBackWithTheSameFormat) {
  const std::pair<const char*, const char*> cases[] = {
      {"2.5", "%4.1i"},
      {"1日3回 2.5錠", "1日%c回 %4.1i錠"},
      {"0.75", "%f"},
      {"200 3", "%s %s"},
  };
  for (const auto& [text, format] : cases) {
    Packet p = dosage({});
    ASSERT_TRUE(parseDosageText(sjis(text), sjis(format), &p)) << text;
    EXPECT_EQ(formatDosageText(p, sjis(format)), sjis(text)) << format;
  }
}

TEST(DosageTextTest, EmptyTextClearsTheValues) {
  Packet p = dosage({two(25), one(3)});
  ASSERT_TRUE(parseDosageText("", "%4.1i %c", &p));
  for (std::size_t i = 4; i < kPacketSize; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(formatDosageText(p, "%4.1i %c"), " ");
}

TEST(DosageTextTest, PutShowsTheMismatchMessageOnlyOnError) {
  shell::MessageBoxCapture capture;
  Packet p = dosage({});
  EXPECT_TRUE(setDosageText("2.5", "%4.1i", &p));
  EXPECT_TRUE(capture.calls().empty());
  EXPECT_FALSE(setDosageText("-2.5", "%4.1i", &p));
  ASSERT_EQ(capture.calls().size(), 1u);
  EXPECT_EQ(capture.calls()[0].text, sjis(kDosageTextMismatchUtf8));
  EXPECT_EQ(capture.calls()[0].caption, kDosageTextMismatchTitle);
  EXPECT_EQ(p, dosage({two(25)}));
}

}  // namespace
}  // namespace qor::record
