#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qor::text {
namespace {

struct Mapping {
  const char* name;
  std::string sjis;
  std::u16string wide;
  std::string utf8;
};

// Characters whose mapping the rest of the system relies on: ASCII (0x5C stays a
// backslash), half-width katakana, ordinary kanji, the NEC special row and the user-defined
// area, which maps to the private use area.
const Mapping kMappings[] = {
    {"ascii", "Abc \\~", u"Abc \\~", "Abc \\~"},
    {"halfwidth katakana", "\xB1\xDF", u"\uFF71\uFF9F", "\xEF\xBD\xB1\xEF\xBE\x9F"},
    {"katakana a", "\x83\x41", u"\u30A2", "ア"},
    {"kanji", "\x8A\xBF\x8E\x9A", u"漢字", "漢字"},
    {"circled one", "\x87\x40", u"\u2460", "①"},
    {"user defined F79D", "\xF7\x9D", u"\uE580", "\xEE\x96\x80"},
    {"user defined F961", "\xF9\x61", u"\uE6BD", "\xEE\x9A\xBD"},
    {"user defined F35C", "\xF3\x5C", u"\uE250", "\xEE\x89\x90"},
    {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    {"empty", "", u"", ""},
};

TEST(TextConversion, MapsBothWaysAndRoundTrips) {
  for (const Mapping& m : kMappings) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(sjisToUtf16(m.sjis), m.wide);
    EXPECT_EQ(utf16ToSjis(m.wide), m.sjis);
    EXPECT_EQ(sjisToUtf8(m.sjis), m.utf8);
    EXPECT_EQ(utf8ToSjis(m.utf8), m.sjis);
    EXPECT_EQ(utf16ToUtf8(m.wide), m.utf8);
    EXPECT_EQ(utf8ToUtf16(m.utf8), m.wide);
    EXPECT_EQ(utf8ToSjisChecked(m.utf8), m.sjis);
    EXPECT_EQ(sjisToUtf8Checked(m.sjis), m.utf8);
  }
}

TEST(TextConversion, LongTextsConvertCompletely) {
  // Longer than any internal buffer, so the conversion has to continue after filling it.
  std::string sjis;
  std::u16string wide;
  for (int i = 0; i < 3000; ++i) {
    sjis += "\x8A\xBF" "a";
    wide += u"漢a";
  }
  EXPECT_EQ(sjisToUtf16(sjis), wide);
  EXPECT_EQ(utf16ToSjis(wide), sjis);
  EXPECT_EQ(utf8ToSjis(sjisToUtf8(sjis)), sjis);
}

TEST(TextConversion, UnmappableCharactersToSjis) {
  struct Case {
    const char* name;
    std::u16string wide;
    std::string expected;
  };
  const Case cases[] = {
      {"latin e acute", u"x\u00E9y", "x?y"},
      {"surrogate pair is one character", u"a\U0001F600b", "a?b"},
      {"lone low surrogate", std::u16string(u"a") + char16_t(0xDC00) + u"b", "a?b"},
      {"lone high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", "a?b"},
      {"high surrogate at the end", std::u16string(u"ab") + char16_t(0xD800), "ab?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16ToSjis(c.wide), c.expected);
    EXPECT_EQ(utf8ToSjisChecked(utf16ToUtf8(c.wide)), std::nullopt);
  }
}

TEST(TextConversion, MalformedSjis) {
  struct Case {
    const char* name;
    std::string sjis;
    std::u16string expected;
  };
  const Case cases[] = {
      {"undefined single byte", "a\x80" "b", u"a\uFFFDb"},
      {"byte 0xFD", "\xFD", u"\uFFFD"},
      {"lead byte at the end", "ab\x83", u"ab\uFFFD"},
      {"lead byte before a blank keeps the blank", "\x83 x", u"\uFFFD x"},
      {"unassigned pair is one character", "\x85\x40z", u"\uFFFDz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sjisToUtf16(c.sjis), c.expected);
    EXPECT_EQ(sjisToUtf8(c.sjis), utf16ToUtf8(c.expected));
    EXPECT_EQ(sjisToUtf8Checked(c.sjis), std::nullopt);
  }
}

TEST(TextConversion, MalformedUtf8) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string expected;
  };
  const Case cases[] = {
      {"truncated sequence", "a\xE3\x82", u"a\uFFFD"},
      {"overlong slash", "\xC0\xAF" "b", u"\uFFFD\uFFFDb"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
      {"stray continuation byte", "\x80" "a", u"\uFFFDa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.expected);
    EXPECT_EQ(utf8ToSjisChecked(c.utf8), std::nullopt);
  }
  EXPECT_EQ(utf8ToSjis("a\xE3\x82"), "a?");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xDFFF))), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
}

TEST(TextCase, ToUpperLeavesDoubleByteCharactersAlone) {
  struct Case {
    std::string in;
    std::string expected;
  };
  const Case cases[] = {
      {"select * from deal", "SELECT * FROM DEAL"},
      {"\x83\x41", "\x83\x41"},                   // katakana a: trail byte is 'A'
      {"\x83\x61", "\x83\x61"},                   // trail byte 'a' is not a letter here
      {"a\x83\x61" "b", "A\x83\x61" "B"},
      {"\xE0\x7A" "z", "\xE0\x7A" "Z"},           // lead byte from the upper range
      {"\xB1" "a", "\xB1" "A"},                   // half-width katakana is single-byte
      {"x\x83", "X\x83"},                         // lone lead byte at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toUpperSjis(c.in), c.expected) << c.in;
  }
}

int sign(int v) { return (v > 0) - (v < 0); }

TEST(TextCase, Comparisons) {
  struct Case {
    std::string a;
    std::string b;
    int noCase;
    int exact;
  };
  const Case cases[] = {
      {"Didnum", "DIDNUM", 0, 1},
      {"\x83\x41", "\x83\x61", -1, -1},           // "ア" is not its trail byte folded
      {"a\x83\x61", "A\x83\x41", 1, 1},
      {"abc", "abcd", -1, -1},
      {"", "", 0, 0},
      {"a", "B", -1, 1},
      {"_", "a", 1, -1},                          // letters fold to upper case
      {"\x83\x41", "z", 1, 1},                    // bytes compare unsigned
      {"\xB1", "\x83\x40", 1, 1},
      {"\x83", "\x83\x40", -1, -1},               // a cut character is the shorter unit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(sign(compareNoCase(c.a, c.b)), c.noCase);
    EXPECT_EQ(sign(compareNoCase(c.b, c.a)), -c.noCase);
    EXPECT_EQ(sign(compareSjis(c.a, c.b)), c.exact);
    EXPECT_EQ(sign(compareSjis(c.b, c.a)), -c.exact);
    EXPECT_EQ(equalsNoCase(c.a, c.b), c.noCase == 0);
  }
}

TEST(TextCase, NoCaseAgreesWithUpperCasedCompare) {
  // Texts built from letters, lead bytes and bytes that are letters when they are not
  // trail bytes; the case-insensitive order must be the exact order of the upper-cased texts.
  const unsigned char alphabet[] = {'a', 'A', 'b', 'B', 'z', '_', 0x81, 0x83, 0xE0, 0xB1, 0x41, 0x61};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<int> length(0, 6);
  auto randomText = [&] {
    std::string s;
    for (int n = length(rng); n > 0; --n) s.push_back(static_cast<char>(alphabet[pick(rng)]));
    return s;
  };
  for (int i = 0; i < 5000; ++i) {
    std::string a = randomText();
    std::string b = randomText();
    ASSERT_EQ(sign(compareNoCase(a, b)), sign(compareSjis(toUpperSjis(a), toUpperSjis(b))))
        << a << " / " << b;
  }
}

}  // namespace
}  // namespace qor::text
