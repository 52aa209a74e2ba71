/*
 * Checks the field codec against fixed byte cases and a randomized property. The checks cover type
 * codes, compressed and packed text in both directions, stored bytes to text and back, search
 * keys, whether a stored record's index key matches the search key of the same value, key order
 * against number order, and the raw integer and visit-key helpers. Most tables compare results
 * through `hex`, so a mismatch prints both sides as spaced hexadecimal. The tests share no state;
 * the random test uses a fixed seed, so its 3000 cases repeat on every run.
 */
#include "link/field_codec.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>

namespace qor::link {
namespace {

// Builds a string from integer byte values so that cases can spell bytes above 0x7F and embedded
// NULs directly; each int is narrowed to one char, so 0xA0 becomes the byte A0.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Renders an optional byte string as upper-case hexadecimal pairs separated by one blank, and an
// absent value as "nullopt". Both sides of a comparison go through it, so the comparison still
// checks every byte and a failure stays readable. For example, bytes 12 EF give "12 EF" and an
// empty string gives "".
std::string hex(const std::optional<std::string>& value) {
  if (!value) return "nullopt";
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Reading each byte as unsigned char keeps values above 0x7F positive, so `c >> 4` and `c &
  // 0x0F` both index 0..15 in kDigits.
  for (unsigned char c : *value) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

TEST(FieldCodec, TypeCodes) {
  struct Case {
    char letter;
    std::size_t length;
    TypeCode code;
  };
  const Case cases[] = {
      {'C', 10, kTypeText},    {'c', 10, kTypeText},     {'Y', 5, kTypeCompressed},
      {'I', 1, kTypeInt16},    {'I', 2, kTypeInt16},     {'i', 3, kTypeInt32},
      {'I', 4, kTypeInt32},    {'F', 4, kTypeFloat},     {'F', 8, kTypeDouble},
      {'f', 1, kTypeDouble},   {'B', 4, kTypeBinary},    {'P', 3, kTypePacked},
      {'N', 8, kTypeNumeric},  {'V', 3, kTypeNone},      {'H', 1, kTypeNone},
      {'X', 4, kTypeNone},     {'M', 30, kTypeNone},     {'D', 8, kTypeNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(typeCodeOf(c.letter, c.length), c.code) << c.letter << c.length;
  }
}

TEST(FieldCodec, CompressedText) {
  struct Read {
    const char* name;
    std::string stored;
    std::string text;
  };
  // Traced by the header's ranges: 'A' and 'N' lie in 0x40-0x4E, so each reads as 0x81 plus the
  // byte, 'N' being the last of that row. 0xF2 is just above the 0x82 row's end 0xF1, so it is
  // copied unchanged.
  const Read reads[] = {
      {"capital letters read as 0x81 row", "AN", bytes({0x81, 'A', 0x81, 'N'})},
      {"0x40 is the full-width blank", bytes({0x40}), bytes({0x81, 0x40})},
      {"0x4F-0xF1 read as 0x82 row", bytes({0x4F, 0xA0, 0xF1}),
       bytes({0x82, 0x4F, 0x82, 0xA0, 0x82, 0xF1})},
      {"other bytes as they are", bytes({'!', '3', '?', 0xF2}), bytes({'!', '3', '?', 0xF2})},
      {"a blank ends the text", bytes({0xA0, ' ', 0xA2}), bytes({0x82, 0xA0})},
      {"a NUL ends the text", bytes({'1', 0, '2'}), "1"},
      {"empty", "", ""},
  };
  for (const Read& r : reads) EXPECT_EQ(hex(decodeCompressed(r.stored)), hex(r.text)) << r.name;

  struct Write {
    const char* name;
    std::string text;
    std::size_t length;
    std::optional<std::string> stored;
  };
  // The length counts stored bytes, not text bytes: one two-byte character fills one stored byte.
  // So "exactly full" puts two characters into 2 bytes, and the same text in 1 byte gives nullopt.
  // The rejected rows each fall outside the accepted inputs: lead byte 0x8A is not 0x81 or 0x82,
  // and the blank, 0xA6, 0xDF and tab lie outside 0x21-0x7E and 0xA7-0xDE. The trailing 0x82 has
  // no trail byte.
  const Write writes[] = {
      {"hiragana a", bytes({0x82, 0xA0}), 3, bytes({0xA0, ' ', ' '})},
      {"ideographic comma", bytes({0x81, 0x41}), 1, bytes({0x41})},
      {"single bytes as they are", bytes({'A', '~', 0xA7, 0xDE}), 4, bytes({'A', '~', 0xA7, 0xDE})},
      {"empty text is all blanks", "", 2, "  "},
      {"exactly full", bytes({0x82, 0xA0, 0x82, 0xA2}), 2, bytes({0xA0, 0xA2})},
      {"too long", bytes({0x82, 0xA0, 0x82, 0xA2}), 1, std::nullopt},
      {"kanji (lead byte 0x8A)", bytes({0x8A, 0xBF}), 4, std::nullopt},
      {"blank", "a b", 4, std::nullopt},
      {"half-width 0xA6", bytes({0xA6}), 4, std::nullopt},
      {"half-width 0xDF", bytes({0xDF}), 4, std::nullopt},
      {"lead byte without trail byte", bytes({'a', 0x82}), 4, std::nullopt},
      {"control character", "\t", 4, std::nullopt},
  };
  for (const Write& w : writes) {
    EXPECT_EQ(hex(encodeCompressed(w.text, w.length)), hex(w.stored)) << w.name;
  }

  // A full-width text of the two rows survives; plain capital letters come back full-width.
  std::string fullWidth = bytes({0x82, 0xA0, 0x81, 0x40, 0x82, 0x60, 0x81, 0x4E});
  // Four characters are encoded into 6 bytes, so the last two are blank padding; decoding stops at
  // the first blank and returns exactly the original text.
  EXPECT_EQ(decodeCompressed(encodeCompressed(fullWidth, 6).value()), fullWidth);
  // "AB1" is stored as 41 42 31 20. 0x41 and 0x42 lie in the 0x81 row and come back full-width.
  // '1' (0x31) is below 0x40 and copied as it is, and the pad blank ends the text.
  EXPECT_EQ(hex(storedToText('Y', encodeCompressed("AB1", 4).value())),
            hex(bytes({0x81, 'A', 0x81, 'B', '1'})));
}

TEST(FieldCodec, PackedDecimal) {
  struct Write {
    std::string text;
    std::size_t length;
    std::optional<std::string> stored;
  };
  // Traced half by half: "-1" in 2 bytes gives D (not a digit), 1, F (end), then F padding, which
  // is D1 FF. "1a/" gives 1, D, D, F, which is 1D DF.
  const Write writes[] = {
      {"12 ", 2, bytes({0x12, 0xEF})},
      {"12 ", 4, bytes({0x12, 0xEF, 0xFF, 0xFF})},
      {"1234", 2, bytes({0x12, 0x34})},  // full: no end mark
      {"1", 1, bytes({0x1F})},
      {"-1", 2, bytes({0xD1, 0xFF})},
      {"1a/", 2, bytes({0x1D, 0xDF})},
      {"", 2, bytes({0xFF, 0xFF})},
      {"12345", 2, std::nullopt},
  };
  for (const Write& w : writes) {
    EXPECT_EQ(hex(encodePacked(w.text, w.length)), hex(w.stored)) << w.text << "/" << w.length;
  }

  struct Read {
    std::string stored;
    std::string text;
  };
  // 1D AB reads 1, then D, A and B, none a digit, blank or end mark, so each gives "-", making
  // "1---". E0 9F reads blank, 0, 9, and the F ends the text.
  const Read reads[] = {
      {bytes({0x12, 0xEF, 0xFF}), "12 "},
      {bytes({0x12, 0x34}), "1234"},
      {bytes({0x1D, 0xAB}), "1---"},
      {bytes({0xF1, 0x23}), ""},      // a high-half end mark ends at once
      {bytes({0x1F, 0x23}), "1"},     // nothing after the end mark is read
      {bytes({0xE0, 0x9F}), " 09"},
      {"", ""},
  };
  for (const Read& r : reads) EXPECT_EQ(decodePacked(r.stored), r.text) << hex(r.stored);
}

TEST(FieldCodec, StoredToText) {
  struct Case {
    char letter;
    std::string stored;
    std::string text;
  };
  const Case cases[] = {
      {'C', bytes({'A', 'B', 0, 'C'}), "AB"},
      {'C', "ab  ", "ab  "},
      {'Y', bytes({0xA0, ' '}), bytes({0x82, 0xA0})},
      {'P', bytes({0x19, 0x85, 0xEF}), "1985 "},
      {'I', bytes({0xFE, 0xFF}), "-2"},
      {'I', bytes({0xFF}), "255"},  // the low byte of a 16-bit value
      {'I', bytes({0x02, 0x01, 0x00, 0x00}), "258"},
      {'I', bytes({0xFF, 0xFF, 0xFF, 0xFF}), "-1"},
      {'I', bytes({0xFF, 0xFF, 0xFF}), "16777215"},  // the low bytes of a 32-bit value
      {'F', bytes({0x00, 0x00, 0xC0, 0x3F}), "1.500000"},
      {'F', bytes({0, 0, 0, 0, 0, 0, 0x02, 0xC0}), "-2.25000000"},
      {'F', bytes({0x01}), "1.00000000"},  // a 1-byte flag: an integer
      {'B', bytes({0x0A, 0xFF, 0x00}), "0x0aff00"},
      {'X', bytes({0x80, 0, 0, 0}), "0x80000000"},
      {'M', bytes({0x01}), "0x01"},
      {'N', "   12.50", "12.50"},
      {'N', "     -3 ", "-3"},
      {'N', "        ", ""},
      {'V', bytes({0xFF, 0xFF, 0xFF}), "16777215"},
      {'H', bytes({0x05}), "5"},
      {'i', bytes({0x07, 0x00}), "7"},
      {'Q', "abc", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storedToText(c.letter, c.stored), c.text) << c.letter << " " << hex(c.stored);
  }
}

TEST(FieldCodec, TextToStored) {
  struct Case {
    char letter;
    std::string text;
    std::size_t length;
    int decimals;
    std::optional<std::string> stored;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {'C', "ab", 4, 0, "ab  "},
      {'C', "abcde", 4, 0, none},
      {'Y', bytes({0x82, 0xA0}), 2, 0, bytes({0xA0, ' '})},
      {'P', "12 ", 2, 0, bytes({0x12, 0xEF})},
      {'I', "-1", 2, 0, bytes({0xFF, 0xFF})},
      {'I', " 258 ", 4, 0, bytes({0x02, 0x01, 0x00, 0x00})},
      {'I', "65535", 2, 0, bytes({0xFF, 0xFF})},
      {'I', "65536", 2, 0, none},
      {'I', "-32769", 2, 0, none},
      {'I', "1.5", 2, 0, none},
      {'I', "", 2, 0, none},
      {'I', "12x", 2, 0, none},
      {'I', "99999999999999999999", 4, 0, none},
      {'V', "16777215", 3, 0, bytes({0xFF, 0xFF, 0xFF})},
      {'V', "-1", 3, 0, none},
      {'H', "256", 1, 0, none},
      {'F', "1.5", 4, 0, bytes({0x00, 0x00, 0xC0, 0x3F})},
      {'F', "-2.25", 8, 0, bytes({0, 0, 0, 0, 0, 0, 0x02, 0xC0})},
      {'F', "1e39", 4, 0, none},
      {'F', "nan", 8, 0, none},
      {'F', "x", 8, 0, none},
      {'F', "1", 1, 0, bytes({0x01})},
      {'B', "0x0a", 2, 0, bytes({0x0A, 0x00})},
      {'B', "0xabc", 2, 0, bytes({0xAB, 0xC0})},
      {'B', "0XAB", 1, 0, bytes({0xAB})},
      {'B', "0x0a0b0c", 2, 0, none},
      {'B', "0a0b", 2, 0, none},
      {'B', "0xzz", 1, 0, none},
      {'X', "0x80", 4, 0, bytes({0x80, 0, 0, 0})},
      {'N', "12.5", 8, 2, "   12.50"},
      {'N', "-3", 5, 1, " -3.0"},
      {'N', "12.345", 6, 2, " 12.35"},  // rounded on the digits, not through binary
      {'N', "99.995", 6, 2, "100.00"},
      {'N', "-0.001", 5, 2, " 0.00"},
      {'N', ".5", 4, 1, " 0.5"},
      {'N', "0012", 4, 0, "  12"},
      {'N', "12.5", 3, 0, " 13"},
      {'N', "123456", 5, 0, none},
      {'N', "1x", 4, 0, none},
      {'N', "", 4, 0, "    "},  // a blank number
      {'Z', "1", 1, 0, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(textToStored(c.letter, c.text, c.length, c.decimals)), hex(c.stored))
        << c.letter << " '" << c.text << "' " << c.length;
  }
}

TEST(FieldCodec, TextRoundTrips) {
  struct Case {
    char letter;
    std::string text;
    std::size_t length;
    int decimals;
  };
  // Each text is already in the exact form storedToText writes, such as six decimals for a 4-byte
  // F or the blank kept in a P value. So text to stored to text must give back the same string,
  // and the stored size must equal the field length. "0.100000" survives even though 0.1 is not
  // exact as a float, because "%.6f" rounds it back.
  const Case cases[] = {
      {'I', "-2", 2, 0},     {'I', "-2147483648", 4, 0}, {'I', "2147483647", 4, 0},
      {'V', "16777215", 3, 0}, {'H', "200", 1, 0},       {'F', "0.100000", 4, 0},
      {'F', "-1234.56789012", 8, 0},                      {'B', "0x00ff10", 3, 0},
      {'N', "-12.75", 8, 2}, {'P', "1985 12", 4, 0},     {'C', "ABC", 3, 0},
  };
  for (const Case& c : cases) {
    std::optional<std::string> stored = textToStored(c.letter, c.text, c.length, c.decimals);
    ASSERT_TRUE(stored) << c.letter << " " << c.text;
    EXPECT_EQ(stored->size(), c.length);
    EXPECT_EQ(storedToText(c.letter, *stored), c.text);
  }
}

TEST(FieldCodec, SearchKeys) {
  struct Case {
    char letter;
    std::string value;
    std::size_t length;
    std::optional<std::string> key;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {'I', "-1", 4, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {'I', "258", 4, bytes({0x00, 0x00, 0x01, 0x02})},
      {'I', "255", 1, bytes({0xFF})},
      {'I', "256", 1, none},
      {'I', "-129", 1, none},
      {'I', "12.9", 2, bytes({0x00, 0x0C})},  // a fraction is cut off
      {'I', "abc", 2, none},
      {'I', "", 2, none},
      {'V', "16777215", 3, bytes({0xFF, 0xFF, 0xFF})},
      {'H', "3", 1, bytes({0x03})},
      {'N', "12", 8, bytes({0, 0, 0, 0, 0, 0, 0, 0x0C})},
      {'N', "-12.9", 4, bytes({0xFF, 0xFF, 0xFF, 0xF4})},  // toward zero: -12
      {'N', "99999", 1, bytes({0x7F})},                     // clamped to the field
      {'F', "12.75", 4, bytes({0, 0, 0, 0x0C})},
      {'F', "-0.5", 8, bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {'C', "ab", 4, "ab  "},
      {'C', "abcdef", 4, "abcd"},  // cut: only widens what a read fetches
      {'D', "2024", 8, "2024    "},
      {'B', "0x0102", 2, bytes({0x01, 0x02})},
      {'B', "0x01", 2, bytes({0x01, 0x00})},
      {'B', "0102", 2, none},
      {'X', "0x80", 4, bytes({0x80, 0, 0, 0})},
      {'Y', bytes({0x82, 0xA0}), 2, bytes({0xA0, ' '})},
      {'Y', "a b", 4, none},
      {'P', "12 ", 2, bytes({0x12, 0xEF})},
      {'P', "123", 1, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(searchKey(c.letter, c.value, c.length)), hex(c.key))
        << c.letter << " '" << c.value << "' " << c.length;
  }
}

// The table server keys a stored record by indexKeyOfStored; a read finds it only when the
// condition's search key has the same bytes.
TEST(FieldCodec, StoredKeysAgreeWithSearchKeys) {
  struct Case {
    char letter;
    std::string written;  // the value as stored through textToStored
    std::size_t length;
    int decimals;
    std::string searched;  // the condition value that must find it
  };
  // A fractional N or F value must match the search key of its whole part: "-3.75" keys as -3 by
  // truncation toward zero. F "1e20" stored as a 4-byte float keys clamped to the 4-byte signed
  // maximum, which is the same clamp searchKey applies to the 21-digit condition text.
  const Case cases[] = {
      {'I', "-1", 4, 0, "-1"},        {'I', "258", 4, 0, "258"},
      {'I', "-2", 2, 0, "-2"},        {'I', "200", 1, 0, "200"},
      {'I', "70000", 3, 0, "70000"},  {'V', "16777215", 3, 0, "16777215"},
      {'H', "7", 1, 0, "7"},          {'N', "12.5", 8, 2, "12"},
      {'N', "-3.75", 6, 2, "-3"},     {'N', "42", 4, 0, "42"},
      {'F', "12.75", 4, 0, "12"},     {'F', "-12.75", 8, 0, "-12"},
      {'F', "1e20", 4, 0, "100000000000000000000"},
      {'C', "ab", 4, 0, "ab"},        {'B', "0x0a0b", 2, 0, "0x0a0b"},
      {'X', "0x80", 4, 0, "0x80"},    {'M', "0x0102", 3, 0, "0x0102"},
      {'P', "12 ", 3, 0, "12 "},      {'Y', bytes({0x82, 0xA0}), 3, 0, bytes({0x82, 0xA0})},
  };
  for (const Case& c : cases) {
    std::optional<std::string> stored = textToStored(c.letter, c.written, c.length, c.decimals);
    ASSERT_TRUE(stored) << c.letter << " " << c.written;
    EXPECT_EQ(hex(indexKeyOfStored(c.letter, *stored)), hex(searchKey(c.letter, c.searched, c.length)))
        << c.letter << " " << c.written;
  }
  // Blank numeric text keys as zero.
  EXPECT_EQ(hex(indexKeyOfStored('N', "    ")), hex(bytes({0, 0, 0, 0})));
}

// Only non-negative values are drawn, because two's complement keys sort negative values after
// non-negative ones, so order would not hold across the sign.
TEST(FieldCodec, KeyOrderFollowsNumberOrder) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::size_t length = 1 + rng() % 4;
    char letter = "IIN"[rng() % 3];
    // Non-negative values that fit the field: below 2^(8n-1) for I, n digits for N.
    std::uint64_t limit = letter == 'I' ? (std::uint64_t{1} << (8 * length - 1)) : 1;
    if (letter == 'N') {
      for (std::size_t i = 0; i < length; ++i) limit *= 10;
    }
    auto a = static_cast<std::int64_t>(rng() % limit);
    auto b = static_cast<std::int64_t>(rng() % limit);
    std::optional<std::string> sa = textToStored(letter, std::to_string(a), length);
    std::optional<std::string> sb = textToStored(letter, std::to_string(b), length);
    ASSERT_TRUE(sa && sb) << letter << length << " " << a << " " << b;
    std::string ka = indexKeyOfStored(letter, *sa);
    std::string kb = indexKeyOfStored(letter, *sb);
    ASSERT_EQ(ka.size(), length);
    // std::string comparison orders chars as unsigned char, so it matches the byte order the table
    // server's keys rely on.
    ASSERT_EQ(a < b, ka < kb) << letter << length << " " << a << " " << b;
    ASSERT_EQ(a == b, ka == kb);
    // The key of the stored record must also equal the search key of the same number written as a
    // condition.
    ASSERT_EQ(ka, searchKey(letter, std::to_string(a), length).value());
  }
}

TEST(FieldCodec, Integers) {
  EXPECT_EQ(hex(bigEndian(258, 2)), "01 02");
  // Lengths below 8 keep only the low bytes, so 258 (0x0102) in 1 byte becomes 02. At length 10,
  // -1 and 1 are sign-extended over the two extra high bytes.
  EXPECT_EQ(hex(bigEndian(258, 1)), "02");  // the low bytes only
  EXPECT_EQ(hex(bigEndian(-2, 3)), "FF FF FE");
  EXPECT_EQ(hex(bigEndian(-1, 10)), "FF FF FF FF FF FF FF FF FF FF");
  EXPECT_EQ(hex(bigEndian(1, 10)), "00 00 00 00 00 00 00 00 00 01");
  EXPECT_EQ(hex(littleEndian(258, 4)), "02 01 00 00");
  EXPECT_EQ(hex(littleEndian(-2, 2)), "FE FF");

  EXPECT_EQ(fromBigEndian(bytes({0xFF, 0xFE}), true), -2);
  EXPECT_EQ(fromBigEndian(bytes({0xFF, 0xFE}), false), 65534);
  EXPECT_EQ(fromBigEndian(bytes({0x01, 0x02, 0x03}), true), 0x010203);
  EXPECT_EQ(fromLittleEndian(bytes({0xFE, 0xFF}), true), -2);
  EXPECT_EQ(fromLittleEndian(bytes({0xFE, 0xFF}), false), 65534);
  EXPECT_EQ(fromLittleEndian(bytes({0xFF, 0xFF, 0xFF}), false), 0xFFFFFF);
  EXPECT_EQ(fromLittleEndian("", true), 0);
  EXPECT_EQ(fromBigEndian(bigEndian(INT64_MIN, 8), true), INT64_MIN);
  EXPECT_EQ(fromLittleEndian(littleEndian(INT64_MAX, 8), false), INT64_MAX);
  // Longer than 8 bytes: the 8 least significant ones count.
  EXPECT_EQ(fromBigEndian(bigEndian(-5, 12), true), -5);
  EXPECT_EQ(fromLittleEndian(littleEndian(-5, 12), true), -5);
}

TEST(FieldCodec, VisitKeys) {
  // Each number is big-endian in its own length and the two are joined with no separator, so
  // patient 3 in 4 bytes gives 00 00 00 03, and the key is patientLength + visitLength bytes long.
  EXPECT_EQ(hex(visitKey(0x01020304, 4, 0x050607, 3)), "01 02 03 04 05 06 07");
  EXPECT_EQ(hex(visitKey(3, 4, 0xFFFFFF, 3)), "00 00 00 03 FF FF FF");
  EXPECT_EQ(hex(visitKey(0x010203, 3, 0x0405, 2)), "01 02 03 04 05");
  EXPECT_EQ(hex(visitKey(0x0102, 2, 0x0304, 2)), "01 02 03 04");
}

}  // namespace
}  // namespace qor::link
