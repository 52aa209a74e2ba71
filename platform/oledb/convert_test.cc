/*
 * Tests convertValue, canConvert and fixedSizeOf by running tables of cases. Each value is held as
 * a Raw: a type and the bytes of the value as they sit in memory, built by small helpers. A case
 * pairs a source Raw with the expected destination Raw and status. Each loop sizes the destination
 * buffer exactly and fills it with 0xCC, then converts. It then checks the status, the reported
 * length, the bytes written and that nothing past them changed, so an overrun shows as a changed
 * fill byte or, under the address sanitizer, as a write past the allocation. Further tests cover
 * by-reference task memory, variant sources and destinations, and the canConvert pair table.
 */
#include "platform/oledb/convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace qor::oledb {
namespace {

// "日本語" in Shift-JIS.
const std::string kNihongoSjis = "\x93\xFA\x96\x7B\x8C\xEA";

// A value of some type as raw bytes, with its length part.
struct Raw {
  // For a source, the type handed to convertValue. For an expected value, the destination type,
  // which decides what conversion is asked for.
  DBTYPE type = DBTYPE_EMPTY;
  // The value in host byte order. For STR, WSTR and BYTES its size is both the sourceLength passed
  // in and the expected length, with no terminator counted.
  std::vector<unsigned char> bytes;
};

// Copies the object representation of value, so the bytes match what convertValue reads through a
// pointer of that type. The width comes from T: i2(-7) gives two bytes, i8(7) eight.
template <class T>
Raw fixed(DBTYPE type, T value) {
  Raw raw{type, std::vector<unsigned char>(sizeof value)};
  std::memcpy(raw.bytes.data(), &value, sizeof value);
  return raw;
}
Raw i1(std::int8_t v) { return fixed(DBTYPE_I1, v); }
Raw i2(std::int16_t v) { return fixed(DBTYPE_I2, v); }
Raw i4(std::int32_t v) { return fixed(DBTYPE_I4, v); }
Raw i8(std::int64_t v) { return fixed(DBTYPE_I8, v); }
Raw ui1(std::uint8_t v) { return fixed(DBTYPE_UI1, v); }
Raw ui2(std::uint16_t v) { return fixed(DBTYPE_UI2, v); }
Raw ui4(std::uint32_t v) { return fixed(DBTYPE_UI4, v); }
Raw ui8(std::uint64_t v) { return fixed(DBTYPE_UI8, v); }
Raw r4(float v) { return fixed(DBTYPE_R4, v); }
Raw r8(double v) { return fixed(DBTYPE_R8, v); }
// The explicit int16_t argument makes the stored value two bytes wide, the size of VARIANT_BOOL.
// Without it the conditional has type int and four bytes would be stored.
Raw boolean(bool v) { return fixed<std::int16_t>(DBTYPE_BOOL, v ? -1 : 0); }
Raw str(const std::string& s) { return Raw{DBTYPE_STR, {s.begin(), s.end()}}; }
Raw wstr(const std::u16string& s) {
  Raw raw{DBTYPE_WSTR, std::vector<unsigned char>(s.size() * 2)};
  // memcpy must not be given the data pointer of an empty vector, which may be null, even with a
  // zero count.
  if (!s.empty()) std::memcpy(raw.bytes.data(), s.data(), s.size() * 2);
  return raw;
}
Raw bytes(std::vector<unsigned char> b) { return Raw{DBTYPE_BYTES, std::move(b)}; }
// Only the destination type matters: the conversion fails.
Raw fails(DBTYPE type) { return Raw{type, {}}; }

// The types whose destination size in the first test comes from the expected value plus a
// terminator rather than from fixedSizeOf.
bool isVariable(DBTYPE type) {
  return type == DBTYPE_STR || type == DBTYPE_WSTR || type == DBTYPE_BYTES;
}

// Spells out the type number and each byte in decimal, for the message printed when a case returns
// the wrong status.
std::string describe(const Raw& raw) {
  std::string out = "type " + std::to_string(raw.type) + " [";
  for (unsigned char b : raw.bytes) out += " " + std::to_string(b);
  return out + " ]";
}

struct ConversionCase {
  const char* what;
  Raw source;
  Raw expected;  // destination type and the value written (without a terminator)
  // When this is not DBSTATUS_S_OK, only the status is checked, and expected carries just the
  // destination type.
  DBSTATUS status;
};

TEST(ConvertValue, ConvertsBetweenNumbersTextAndBytes) {
  const DBSTATUS ok = DBSTATUS_S_OK;
  const DBSTATUS cant = DBSTATUS_E_CANTCONVERTVALUE;
  const DBSTATUS overflow = DBSTATUS_E_DATAOVERFLOW;
  const DBSTATUS sign = DBSTATUS_E_SIGNMISMATCH;
  // The order of checks shows in some rows. Reals round before the sign is checked, so -0.4 into
  // UI4 becomes 0 and succeeds. The sign is checked before the range, so -99999999999999999999
  // into UI1 is a sign mismatch rather than an overflow. Halves go to even: 2.5 gives 2, 3.5 gives
  // 4, -1.5 gives -2.
  const ConversionCase cases[] = {
      // Numbers to text.
      {"integer to text", i4(123), str("123"), ok},
      {"negative integer to wide text", i4(-45), wstr(u"-45"), ok},
      {"smallest I8 to text", i8(std::numeric_limits<std::int64_t>::min()),
       str("-9223372036854775808"), ok},
      {"largest UI8 to text", ui8(std::numeric_limits<std::uint64_t>::max()),
       str("18446744073709551615"), ok},
      {"I1 to text", i1(-128), str("-128"), ok},
      {"real to text", r8(1.5), str("1.5"), ok},
      {"whole real to text", r8(100.0), str("100"), ok},
      {"negative real to wide text", r8(-0.25), wstr(u"-0.25"), ok},
      {"float keeps float precision", r4(0.1f), str("0.1"), ok},
      {"true to text", boolean(true), str("True"), ok},
      {"false to text", boolean(false), str("False"), ok},
      // Text to numbers.
      {"text to integer", str("42"), i4(42), ok},
      {"blanks trimmed", str("  42 \t"), i4(42), ok},
      {"negative text to I2", str("-7"), i2(-7), ok},
      {"plus sign", str("+8"), ui1(8), ok},
      {"exponent text to integer", str("1e3"), i4(1000), ok},
      {"wide text to real", wstr(u" 3.5"), r4(3.5f), ok},
      {"text to real", str("1.25"), r8(1.25), ok},
      {"integer text to real", str("-12"), r8(-12.0), ok},
      {"smallest I8 from text", str("-9223372036854775808"),
       i8(std::numeric_limits<std::int64_t>::min()), ok},
      {"largest UI4 from text", str("4294967295"), ui4(4294967295u), ok},
      {"letters after digits", str("12abc"), fails(DBTYPE_I4), cant},
      {"empty text", str(""), fails(DBTYPE_I4), cant},
      {"blank text", str("   "), fails(DBTYPE_R8), cant},
      {"two numbers", str("1 2"), fails(DBTYPE_I4), cant},
      {"two signs", str("+-3"), fails(DBTYPE_I4), cant},
      {"doubled minus", str("--3"), fails(DBTYPE_R8), cant},
      {"infinity is not a number", str("inf"), fails(DBTYPE_R8), cant},
      {"lone point", str("."), fails(DBTYPE_R8), cant},
      {"two points", str("1.2.3"), fails(DBTYPE_R8), cant},
      // Reals into integers round, halves to even.
      {"2.5 rounds to 2", str("2.5"), i4(2), ok},
      {"3.5 rounds to 4", str("3.5"), i4(4), ok},
      {"negative half", r8(-1.5), i4(-2), ok},
      {"below a half", r8(2.4999), i2(2), ok},
      {"small negative into unsigned rounds to zero", r8(-0.4), ui4(0), ok},
      {"float into integer", r4(6.75f), i8(7), ok},
      // Ranges.
      {"I2 lower bound", i4(-32768), i2(-32768), ok},
      {"I2 upper bound exceeded", i4(32768), fails(DBTYPE_I2), overflow},
      {"I1 overflow", i4(300), fails(DBTYPE_I1), overflow},
      {"UI1 overflow", i4(256), fails(DBTYPE_UI1), overflow},
      {"UI4 overflow from text", str("4294967296"), fails(DBTYPE_UI4), overflow},
      {"I8 overflow from text", str("99999999999999999999"), fails(DBTYPE_I8), overflow},
      {"real beyond I4", r8(1e10), fails(DBTYPE_I4), overflow},
      {"real beyond R4", r8(1e300), fails(DBTYPE_R4), overflow},
      {"text beyond R8", str("1e999"), fails(DBTYPE_R8), overflow},
      {"text beyond R8 into an integer", str("-1e999"), fails(DBTYPE_I8), overflow},
      {"underflowing text reads as zero", str("1e-999"), r8(0.0), ok},
      {"UI8 beyond I8", ui8(1ull << 63), fails(DBTYPE_I8), overflow},
      {"widening keeps the value", ui2(65535), i4(65535), ok},
      {"negative into UI4", i4(-1), fails(DBTYPE_UI4), sign},
      {"negative text into UI2", str("-1"), fails(DBTYPE_UI2), sign},
      {"negative real into UI8", r8(-3.0), fails(DBTYPE_UI8), sign},
      {"huge negative into unsigned is a sign fault", str("-99999999999999999999"),
       fails(DBTYPE_UI1), sign},
      // BOOL is -1 / 0.
      {"true to integer", boolean(true), i4(-1), ok},
      {"true into unsigned", boolean(true), fails(DBTYPE_UI1), sign},
      {"non-zero to bool", i4(5), boolean(true), ok},
      {"zero to bool", r8(0.0), boolean(false), ok},
      {"text true", str("true"), boolean(true), ok},
      {"text FALSE", str(" FALSE "), boolean(false), ok},
      {"numeric text to bool", str("-1"), boolean(true), ok},
      {"other text to bool", str("maybe"), fails(DBTYPE_BOOL), cant},
      // Bytes.
      {"bytes copied", bytes({0, 1, 0xFE}), bytes({0, 1, 0xFE}), ok},
      {"bytes to hex text", bytes({0x01, 0xAB}), str("01AB"), ok},
      {"hex text to bytes", str("01ab"), bytes({0x01, 0xAB}), ok},
      {"odd hex text", str("0"), fails(DBTYPE_BYTES), cant},
      {"non-hex text", str("zz"), fails(DBTYPE_BYTES), cant},
      // Text to text.
      {"Shift-JIS to UTF-16", str(kNihongoSjis), wstr(u"日本語"), ok},
      {"UTF-16 to Shift-JIS", wstr(u"日本語"), str(kNihongoSjis), ok},
      {"mixed text to UTF-16", str("A" + kNihongoSjis + "1"), wstr(u"A日本語1"), ok},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected value's type picks the destination, so fails(DBTYPE_I4) still asks for an I4
    // conversion.
    const DBTYPE to = c.expected.type;
    // A buffer of exactly the needed size (plus a terminator for text): a write past it
    // is caught by the address sanitizer.
    std::size_t terminator = to == DBTYPE_STR ? 1 : to == DBTYPE_WSTR ? 2 : 0;
    // For example, str("123") gets 3 + 1 = 4 bytes and i4 gets 4 from fixedSizeOf. bytes({0, 1,
    // 0xFE}) gets exactly 3. A failing BYTES case such as "odd hex text" gets 0.
    std::size_t size = isVariable(to) ? c.expected.bytes.size() + terminator : fixedSizeOf(to);
    auto buffer = std::make_unique<unsigned char[]>(size);
    // The 0xCC fill tells bytes left alone from written zeros. A zero size allocates nothing, so
    // the fill is skipped.
    if (size) std::memset(buffer.get(), 0xCC, size);
    // No case expects 12345, so a length the conversion never wrote fails the check below.
    DBLENGTH length = 12345;
    DBSTATUS status = convertValue(c.source.type, c.source.bytes.data(), c.source.bytes.size(),
                                   to, buffer.get(), size, &length);
    // ASSERT ends the whole test at the first wrong status; SCOPED_TRACE names the case that did
    // it.
    ASSERT_EQ(status, c.status) << describe(c.source);
    // Failed conversions are not checked for bytes written or length reported.
    if (status != DBSTATUS_S_OK) continue;
    // The reported length excludes the terminator, e.g. 3 for "123".
    EXPECT_EQ(length, c.expected.bytes.size());
    std::vector<unsigned char> written(buffer.get(), buffer.get() + c.expected.bytes.size());
    EXPECT_EQ(written, c.expected.bytes);
    // The terminator of text follows the value.
    for (std::size_t k = c.expected.bytes.size(); k < size; ++k) EXPECT_EQ(buffer[k], 0);
  }
}

struct CutCase {
  const char* what;
  Raw source;
  DBTYPE to;
  DBLENGTH max;
  DBSTATUS status;
  std::vector<unsigned char> written;  // the bytes at the start of the destination
  // The length convertValue reports, which stays the full uncut size even when the status is
  // DBSTATUS_S_TRUNCATED.
  DBLENGTH length;
};

TEST(ConvertValue, CutsTextAndBytesToTheDestinationAndReportsTheFullLength) {
  const DBSTATUS ok = DBSTATUS_S_OK;
  const DBSTATUS cut = DBSTATUS_S_TRUNCATED;
  // Builds expected STR output: the Shift-JIS bytes, followed by one zero when the cut left room
  // for a terminator.
  auto sjis = [](const std::string& s, bool terminated) {
    std::vector<unsigned char> v(s.begin(), s.end());
    if (terminated) v.push_back(0);
    return v;
  };
  // Builds expected WSTR output: the UTF-16 units and then two zero bytes, which the zero-filled
  // vector already holds.
  auto wide = [](const std::u16string& s) {
    std::vector<unsigned char> v(s.size() * 2 + 2, 0);
    std::memcpy(v.data(), s.data(), s.size() * 2);
    return v;
  };
  // In "double-byte character kept whole", max 4 holds the first two-byte character and its
  // terminator (3 bytes). The next character would need 2 + 2 + 1 = 5 bytes, so byte 3 keeps 0xCC.
  // In "surrogate pair kept whole", "a" plus the pair is 6 bytes. After "a" the pair and a
  // terminator would need 8 bytes in total, more than 6, so only "a" and its terminator are
  // written.
  const CutCase cases[] = {
      {"fits with terminator", str("hello"), DBTYPE_STR, 6, ok, sjis("hello", true), 5},
      {"no room for terminator", str("hello"), DBTYPE_STR, 5, cut, sjis("hell", true), 5},
      {"room for terminator only", str("hello"), DBTYPE_STR, 1, cut, sjis("", true), 5},
      {"no room at all", str("hello"), DBTYPE_STR, 0, cut, {}, 5},
      {"number cut", i4(-12345), DBTYPE_STR, 4, cut, sjis("-12", true), 6},
      {"double-byte character kept whole", str(kNihongoSjis), DBTYPE_STR, 4, cut,
       sjis(kNihongoSjis.substr(0, 2), true), 6},
      {"double-byte character not split", str(kNihongoSjis), DBTYPE_STR, 5, cut,
       sjis(kNihongoSjis.substr(0, 4), true), 6},
      {"wide fits", str("hello"), DBTYPE_WSTR, 12, ok, wide(u"hello"), 10},
      {"wide cut", str("hello"), DBTYPE_WSTR, 10, cut, wide(u"hell"), 10},
      {"wide odd room", str("hello"), DBTYPE_WSTR, 11, cut, wide(u"hell"), 10},
      {"wide Japanese cut", str(kNihongoSjis), DBTYPE_WSTR, 6, cut, wide(u"日本"), 6},
      {"surrogate pair kept whole", wstr(u"a\U00020BB7"), DBTYPE_WSTR, 6, cut, wide(u"a"), 6},
      {"bytes fit", bytes({1, 2, 3}), DBTYPE_BYTES, 3, ok, {1, 2, 3}, 3},
      {"bytes cut", bytes({1, 2, 3}), DBTYPE_BYTES, 2, cut, {1, 2}, 3},
      {"empty text in no room", str(""), DBTYPE_STR, 0, ok, {}, 0},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto buffer = std::make_unique<unsigned char[]>(c.max);  // exactly destinationMax
    // Fill with 0xCC so untouched bytes can be told apart. A max of 0 allocates nothing and skips
    // the fill.
    if (c.max) std::memset(buffer.get(), 0xCC, c.max);
    DBLENGTH length = 0;
    DBSTATUS status = convertValue(c.source.type, c.source.bytes.data(), c.source.bytes.size(),
                                   c.to, buffer.get(), c.max, &length);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(length, c.length);
    std::vector<unsigned char> written(buffer.get(), buffer.get() + c.written.size());
    EXPECT_EQ(written, c.written);
    // Bytes past the expected output must keep the fill. In "wide odd room", max 11 takes "hell"
    // plus its terminator, 10 bytes, and byte 10 stays 0xCC because half a character is never
    // written.
    for (std::size_t k = c.written.size(); k < c.max; ++k) {
      EXPECT_EQ(buffer[k], 0xCC) << "byte " << k << " written";
    }
  }
}

TEST(ConvertValue, ReadsSourceTextOnlyUpToItsLengthOrItsFirstZero) {
  std::int32_t value = 0;
  const char digits[] = {'1', '2', '3', '4', '5'};
  // Only 3 of the 5 digits are read, giving 123; the source needs no terminator.
  EXPECT_EQ(convertValue(DBTYPE_STR, digits, 3, DBTYPE_I4, &value, 4, nullptr), DBSTATUS_S_OK);
  EXPECT_EQ(value, 123);

  // A zero-padded cell of a row buffer.
  const char cell[8] = {'4', '2', 0, 0, 0, 0, 0, 0};
  char out[16];
  DBLENGTH length = 0;
  // The full 8-byte cell is passed, but reading stops at the first zero, so the reported length is
  // 2, not 8.
  EXPECT_EQ(convertValue(DBTYPE_STR, cell, sizeof cell, DBTYPE_STR, out, sizeof out, &length),
            DBSTATUS_S_OK);
  EXPECT_EQ(length, 2u);
  EXPECT_STREQ(out, "42");

  const char16_t wide[] = {u'7', u'8', u'9'};
  // sourceLength counts bytes, so 4 bytes of wide text are the two characters '7' and '8', giving
  // 78.
  EXPECT_EQ(convertValue(DBTYPE_WSTR, wide, 4, DBTYPE_I4, &value, 4, nullptr), DBSTATUS_S_OK);
  EXPECT_EQ(value, 78);
}

TEST(ConvertValue, ByReferenceTextIsHandedOverInTaskMemory) {
  const std::string source = "text " + kNihongoSjis;
  void* block = nullptr;
  DBLENGTH length = 0;
  // destinationMax is 0 because a BYREF destination receives only a pointer, written into block,
  // and the block is sized to the whole value.
  ASSERT_EQ(convertValue(DBTYPE_STR, source.data(), source.size(), DBTYPE_STR | DBTYPE_BYREF,
                         &block, 0, &length),
            DBSTATUS_S_OK);
  ASSERT_NE(block, nullptr);
  // The length is the text without its terminator: 5 ASCII bytes plus the 6 bytes of kNihongoSjis,
  // 11 in all.
  EXPECT_EQ(length, source.size());
  EXPECT_EQ(std::string(static_cast<const char*>(block)), source);
  // The block comes from com::taskAlloc, so it must go back through com::taskFree.
  com::taskFree(block);

  ASSERT_EQ(convertValue(DBTYPE_STR, source.data(), source.size(), DBTYPE_WSTR | DBTYPE_BYREF,
                         &block, 0, &length),
            DBSTATUS_S_OK);
  // 8 UTF-16 units, five ASCII and three Japanese characters, at two bytes each.
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(block)), u"text 日本語");
  com::taskFree(block);

  // A by-reference source is a pointer to its value.
  const char* digits = "77";
  std::int32_t value = 0;
  // The source argument is the address of the pointer; sourceLength 2 still bounds the text it
  // points to.
  EXPECT_EQ(convertValue(DBTYPE_STR | DBTYPE_BYREF, &digits, 2, DBTYPE_I4, &value, 4, nullptr),
            DBSTATUS_S_OK);
  EXPECT_EQ(value, 77);
}

TEST(ConvertValue, VariantAndBstrDestinationsAreAssigned) {
  // The destination already holds a string: it is replaced, not leaked or overwritten raw.
  Variant destination(u"previous value");
  std::int32_t number = 42;
  DBLENGTH length = 0;
  // Both sizes are 0: a fixed-size source and a variant destination ignore them.
  ASSERT_EQ(convertValue(DBTYPE_I4, &number, 0, DBTYPE_VARIANT, &destination, 0, &length),
            DBSTATUS_S_OK);
  // The variant takes the source's own type, so I4 gives VT_I4 and I2 below gives VT_I2.
  EXPECT_EQ(destination.type(), com::VT_I4);
  EXPECT_EQ(destination.integer(), 42);

  std::int16_t small = -3;
  ASSERT_EQ(convertValue(DBTYPE_I2, &small, 0, DBTYPE_VARIANT, &destination, 0, nullptr),
            DBSTATUS_S_OK);
  EXPECT_EQ(destination.type(), com::VT_I2);
  EXPECT_EQ(destination.integer(), -3);

  ASSERT_EQ(convertValue(DBTYPE_STR, kNihongoSjis.data(), kNihongoSjis.size(), DBTYPE_VARIANT,
                         &destination, 0, nullptr),
            DBSTATUS_S_OK);
  ASSERT_EQ(destination.type(), com::VT_BSTR);
  EXPECT_EQ(destination.string(), u"日本語");

  double real = 1.5;
  Variant text;
  ASSERT_EQ(convertValue(DBTYPE_R8, &real, 0, DBTYPE_BSTR, &text, 0, nullptr), DBSTATUS_S_OK);
  ASSERT_EQ(text.type(), com::VT_BSTR);
  EXPECT_EQ(text.string(), u"1.5");

  const std::vector<unsigned char> raw = {9, 8};
  ASSERT_EQ(convertValue(DBTYPE_BYTES, raw.data(), raw.size(), DBTYPE_VARIANT, &destination, 0,
                         nullptr),
            DBSTATUS_S_OK);
  // BYTES into a variant become a byte array, VT_ARRAY combined with VT_UI1.
  EXPECT_EQ(destination.type(), com::VT_ARRAY | com::VT_UI1);
  EXPECT_EQ(destination.bytes(), (std::vector<std::uint8_t>{9, 8}));
}

TEST(ConvertValue, VariantSourcesConvertByTheirOwnType) {
  std::int32_t value = 0;
  Variant text(u" 12 ");
  // Text inside a variant follows the same trimming as STR, so " 12 " reads as 12.
  EXPECT_EQ(convertValue(DBTYPE_VARIANT, &text, 0, DBTYPE_I4, &value, 4, nullptr), DBSTATUS_S_OK);
  EXPECT_EQ(value, 12);

  Variant negative(std::int32_t{-5});
  std::uint16_t unsignedValue = 0;
  EXPECT_EQ(convertValue(DBTYPE_VARIANT, &negative, 0, DBTYPE_UI2, &unsignedValue, 2, nullptr),
            DBSTATUS_E_SIGNMISMATCH);

  Variant null = Variant::null();
  DBLENGTH length = 99;
  value = 7;
  // A null variant yields DBSTATUS_S_ISNULL and leaves a non-variant destination untouched, so
  // value stays 7.
  EXPECT_EQ(convertValue(DBTYPE_VARIANT, &null, 0, DBTYPE_I4, &value, 4, &length),
            DBSTATUS_S_ISNULL);
  EXPECT_EQ(value, 7);

  // Shift-JIS out of a wide string.
  Variant wide(u"日本語");
  char out[8];
  EXPECT_EQ(convertValue(DBTYPE_VARIANT, &wide, 0, DBTYPE_STR, out, sizeof out, &length),
            DBSTATUS_S_OK);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(std::string(out), kNihongoSjis);

  // A variant into a variant is copied whole, following a reference.
  Variant target(true);
  // The reference is followed, so the copy holds the target's VT_BOOL rather than a reference.
  Variant reference = Variant::byRef(&target);
  Variant copy;
  EXPECT_EQ(convertValue(DBTYPE_VARIANT, &reference, 0, DBTYPE_VARIANT, &copy, 0, nullptr),
            DBSTATUS_S_OK);
  EXPECT_EQ(copy.type(), com::VT_BOOL);
  EXPECT_TRUE(copy.boolean());

  Variant flag(true);
  std::int16_t boolValue = 0;
  EXPECT_EQ(convertValue(DBTYPE_VARIANT, &flag, 0, DBTYPE_BOOL, &boolValue, 2, nullptr),
            DBSTATUS_S_OK);
  EXPECT_EQ(boolValue, com::VARIANT_TRUE);
}

TEST(CanConvert, AnswersForEveryPairOfTheSupportedTypes) {
  struct Pair {
    DBTYPE from;
    DBTYPE to;
    bool can;
  };
  const Pair pairs[] = {
      {DBTYPE_I4, DBTYPE_STR, true},
      {DBTYPE_STR, DBTYPE_R8, true},
      {DBTYPE_WSTR, DBTYPE_UI8, true},
      {DBTYPE_BOOL, DBTYPE_WSTR, true},
      {DBTYPE_R4, DBTYPE_I1, true},
      {DBTYPE_I2, DBTYPE_VARIANT, true},
      {DBTYPE_VARIANT, DBTYPE_BYTES, true},
      {DBTYPE_BYTES, DBTYPE_STR, true},
      {DBTYPE_STR, DBTYPE_BYTES, true},
      {DBTYPE_BYTES, DBTYPE_I4, false},
      {DBTYPE_I4, DBTYPE_BYTES, false},
      {DBTYPE_BOOL, DBTYPE_BYTES, false},
      {DBTYPE_STR | DBTYPE_BYREF, DBTYPE_WSTR | DBTYPE_BYREF, true},
      {DBTYPE_I4 | DBTYPE_BYREF, DBTYPE_STR, false},
      {DBTYPE_I4, DBTYPE_R8 | DBTYPE_BYREF, false},
      {DBTYPE_GUID, DBTYPE_STR, false},
      {DBTYPE_STR, DBTYPE_EMPTY, false},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(canConvert(p.from, p.to), p.can) << p.from << " -> " << p.to;
  }
  // An unsupported pair is refused by the conversion too.
  std::int32_t value = 1;
  unsigned char out[4];
  // An unsupported pair is also refused at conversion time, with DBSTATUS_E_CANTCONVERTVALUE.
  EXPECT_EQ(convertValue(DBTYPE_I4, &value, 0, DBTYPE_BYTES, out, sizeof out, nullptr),
            DBSTATUS_E_CANTCONVERTVALUE);
}

TEST(FixedSizeOf, GivesTheSizeOfFixedTypesAndZeroForVariableOnes) {
  EXPECT_EQ(fixedSizeOf(DBTYPE_I1), 1u);
  EXPECT_EQ(fixedSizeOf(DBTYPE_BOOL), 2u);
  EXPECT_EQ(fixedSizeOf(DBTYPE_UI4), 4u);
  EXPECT_EQ(fixedSizeOf(DBTYPE_R8), 8u);
  // A variant destination is the Variant object itself, so its size is sizeof(Variant).
  EXPECT_EQ(fixedSizeOf(DBTYPE_VARIANT), sizeof(Variant));
  EXPECT_EQ(fixedSizeOf(DBTYPE_STR), 0u);
  EXPECT_EQ(fixedSizeOf(DBTYPE_WSTR), 0u);
  EXPECT_EQ(fixedSizeOf(DBTYPE_BYTES), 0u);
  // A by-reference type holds only a pointer, so even a variable-length base type has a fixed
  // size.
  EXPECT_EQ(fixedSizeOf(DBTYPE_STR | DBTYPE_BYREF), sizeof(void*));
}

}  // namespace
}  // namespace qor::oledb
