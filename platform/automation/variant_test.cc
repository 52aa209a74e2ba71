/*
 * Exercises Variant conversion through changeType with tables of cases, each giving a source, a
 * target type, the expected HRESULT and, on success, the expected value. The tables cover
 * number-to-number and text conversions, and values that are empty, null, byte arrays, error
 * codes, objects or by-reference. Separate tests cover the convenience forms, reference counting
 * of held objects, writing through a by-reference variant, and GUID text. Helpers make values that
 * have no constructor of their own by converting into them, so those rows also depend on
 * changeType.
 */
#include "platform/automation/variant.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "platform/automation/dispatch.h"

namespace qor::com {

// Readable failure messages: the type and the value as text.
void PrintTo(const Variant& value, std::ostream* out) {
  std::u16string text;
  *out << "vt " << value.type() << " ";
  // Values with no text form, such as null, byte arrays and objects, print only their type because
  // toString fails for them; characters outside ASCII print as '?'.
  if (value.toString(text)) {
    for (char16_t c : text) *out << (c < 0x80 ? static_cast<char>(c) : '?');
  }
}

namespace {

// One row of a conversion table; in failing rows `expected` is left default (empty) and is never
// compared.
struct ConversionCase {
  const char* what;
  Variant from;
  VARTYPE to;
  HRESULT hr;
  Variant expected;  // checked when hr succeeds
};

// out starts as a non-empty string, so a success that never writes out is caught by the type
// check.
void checkConversions(std::span<const ConversionCase> cases) {
  for (const ConversionCase& c : cases) {
    Variant out(u"unchanged");
    EXPECT_EQ(c.from.changeType(c.to, out), c.hr) << c.what;
    if (succeeded(c.hr)) {
      EXPECT_EQ(out.type(), c.to) << c.what;
      EXPECT_EQ(out, c.expected) << c.what;
    }
  }
}

// Builds a value of a type that has no constructor or factory, such as VT_UI8, by converting from
// I8; a failed conversion fails the calling test through the EXPECT.
Variant ofType(VARTYPE type, std::int64_t value) {
  Variant out;
  EXPECT_EQ(Variant::i8(value).changeType(type, out), S_OK);
  return out;
}

// The UI8 maximum lies above INT64_MAX, so it cannot come from ofType's I8 input and is read from
// its decimal text instead.
Variant ui8Max() {
  Variant out;
  EXPECT_EQ(Variant(u"18446744073709551615").changeType(VT_UI8, out), S_OK);
  return out;
}

TEST(VariantConversion, NumbersToNumbers) {
  // Reals round to the nearest integer, with halves going to the even neighbour: 2.5 gives 2, 3.5
  // gives 4, -2.5 gives -2 and -0.5 gives 0. The range is checked after rounding, so 2147483647.5
  // rounds to 2147483648 and overflows I4, while -2147483648.4 rounds to INT32_MIN and fits.
  // Negative values overflow unsigned targets rather than wrapping, true reads as -1, and any
  // nonzero number reads as true.
  const ConversionCase cases[] = {
      {"I4 to R8", Variant(42), VT_R8, S_OK, Variant(42.0)},
      {"I2 to I4", Variant::i2(-3), VT_I4, S_OK, Variant(-3)},
      {"I4 fits UI1", Variant(255), VT_UI1, S_OK, Variant::ui1(255)},
      {"I4 beyond I2", Variant(40000), VT_I2, DISP_E_OVERFLOW, {}},
      {"negative to UI1", Variant(-1), VT_UI1, DISP_E_OVERFLOW, {}},
      {"negative to UI4", Variant(-1), VT_UI4, DISP_E_OVERFLOW, {}},
      {"I8 beyond I4", Variant::i8(1LL << 40), VT_I4, DISP_E_OVERFLOW, {}},
      {"I8 max to UI8", Variant::i8(INT64_MAX), VT_UI8, S_OK, ofType(VT_UI8, INT64_MAX)},
      {"real half rounds to even (down)", Variant(2.5), VT_I4, S_OK, Variant(2)},
      {"real half rounds to even (up)", Variant(3.5), VT_I4, S_OK, Variant(4)},
      {"negative half to even", Variant(-2.5), VT_I4, S_OK, Variant(-2)},
      {"minus one half to zero", Variant(-0.5), VT_I4, S_OK, Variant(0)},
      {"real rounds to nearest", Variant(2.6), VT_I4, S_OK, Variant(3)},
      {"real just below half", Variant(2.4999), VT_I2, S_OK, Variant::i2(2)},
      {"real rounding past I4", Variant(2147483647.5), VT_I4, DISP_E_OVERFLOW, {}},
      {"real at I4 minimum", Variant(-2147483648.4), VT_I4, S_OK, Variant(INT32_MIN)},
      {"huge real to I4", Variant(1e10), VT_I4, DISP_E_OVERFLOW, {}},
      {"huge real to R4", Variant(1e300), VT_R4, DISP_E_OVERFLOW, {}},
      {"real to R4", Variant(0.5), VT_R4, S_OK, Variant::r4(0.5f)},
      {"bool true to I4", Variant(true), VT_I4, S_OK, Variant(-1)},
      {"number to bool", Variant(7), VT_BOOL, S_OK, Variant(true)},
      {"zero real to bool", Variant(0.0), VT_BOOL, S_OK, Variant(false)},
  };
  checkConversions(cases);
}

TEST(VariantConversion, TextBothWays) {
  // Text is trimmed of blanks and tabs and may hold a real or an exponent, which is then rounded
  // like any real: "2.5" gives 2 and "-2e3" gives -2000. "true" and "false" are read in any case.
  // Empty or blank text, trailing letters, words such as "inf" and full-width digits are type
  // mismatches, while a well-formed number out of range is an overflow. Reals print briefly (0.1
  // as "0.1") and switch to a capital-E exponent for large values such as 1e20.
  const ConversionCase cases[] = {
      {"I4 to text", Variant(-42), VT_BSTR, S_OK, Variant(u"-42")},
      {"real to text", Variant(1.5), VT_BSTR, S_OK, Variant(u"1.5")},
      {"tenth to text", Variant(0.1), VT_BSTR, S_OK, Variant(u"0.1")},
      {"large real to text", Variant(1e20), VT_BSTR, S_OK, Variant(u"1E+20")},
      {"true to text", Variant(true), VT_BSTR, S_OK, Variant(u"True")},
      {"false to text", Variant(false), VT_BSTR, S_OK, Variant(u"False")},
      {"UI8 max to text", ui8Max(), VT_BSTR, S_OK, Variant(u"18446744073709551615")},
      {"text with blanks", Variant(u"  12\t"), VT_I4, S_OK, Variant(12)},
      {"negative text to I2", Variant(u"-3"), VT_I2, S_OK, Variant::i2(-3)},
      {"text real", Variant(u"1.5"), VT_R8, S_OK, Variant(1.5)},
      {"text real to integer", Variant(u"2.5"), VT_I4, S_OK, Variant(2)},
      {"text exponent", Variant(u"-2e3"), VT_I4, S_OK, Variant(-2000)},
      {"text True", Variant(u"True"), VT_BOOL, S_OK, Variant(true)},
      {"text false any case", Variant(u" false "), VT_BOOL, S_OK, Variant(false)},
      {"text true to number", Variant(u"true"), VT_I4, S_OK, Variant(-1)},
      {"text zero to bool", Variant(u"0"), VT_BOOL, S_OK, Variant(false)},
      {"text number to bool", Variant(u"7"), VT_BOOL, S_OK, Variant(true)},
      {"text beyond I4", Variant(u"2147483648"), VT_I4, DISP_E_OVERFLOW, {}},
      {"text UI8 max", Variant(u"18446744073709551615"), VT_UI8, S_OK, ui8Max()},
      {"text UI8 max to I8", Variant(u"18446744073709551615"), VT_I8, DISP_E_OVERFLOW, {}},
      {"text I8 min", Variant(u"-9223372036854775808"), VT_I8, S_OK, Variant::i8(INT64_MIN)},
      {"word", Variant(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"empty text", Variant(u""), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"blank text", Variant(u"   "), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"number then word", Variant(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"word to bool", Variant(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
      {"infinity word", Variant(u"inf"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"full-width digits", Variant(u"１２"), VT_I4, DISP_E_TYPEMISMATCH, {}},
  };
  checkConversions(cases);
}

TEST(VariantConversion, EmptyNullAndOtherKinds) {
  // target is declared before the table, so the by-reference row points at a variant that outlives
  // the loop.
  Variant target(7);
  // Empty converts to the zero of each type tried here. Null succeeds only when the target is
  // null. Byte arrays, error codes and objects do not become text or numbers.
  const ConversionCase cases[] = {
      {"empty to I4", Variant(), VT_I4, S_OK, Variant(0)},
      {"empty to R8", Variant(), VT_R8, S_OK, Variant(0.0)},
      {"empty to text", Variant(), VT_BSTR, S_OK, Variant(u"")},
      {"empty to bool", Variant(), VT_BOOL, S_OK, Variant(false)},
      {"null to I4", Variant::null(), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"null to text", Variant::null(), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
      {"null to null", Variant::null(), VT_NULL, S_OK, Variant::null()},
      {"bytes to text", Variant(std::vector<std::uint8_t>{1}), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
      {"text to bytes", Variant(u"01"), VT_ARRAY | VT_UI1, DISP_E_TYPEMISMATCH, {}},
      {"bytes to bytes", Variant(std::vector<std::uint8_t>{1, 2}), VT_ARRAY | VT_UI1, S_OK,
       Variant(std::vector<std::uint8_t>{1, 2})},
      {"error code to I4", Variant::error(E_FAIL), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"I4 to dispatch", Variant(1), VT_DISPATCH, DISP_E_TYPEMISMATCH, {}},
      {"by-reference is followed", Variant::byRef(&target), VT_BSTR, S_OK, Variant(u"7")},
      {"to VT_VARIANT copies", Variant(u"x"), VT_VARIANT, S_OK, Variant(u"x")},
  };
  // This test has its own loop without the type check of checkConversions, because a VT_VARIANT
  // target yields a copy of the source whose type stays VT_BSTR.
  for (const ConversionCase& c : cases) {
    Variant out;
    EXPECT_EQ(c.from.changeType(c.to, out), c.hr) << c.what;
    if (succeeded(c.hr)) {
      EXPECT_EQ(out, c.expected) << c.what;
    }
  }
}

// Each form returns false when the conversion fails: 3e9 exceeds INT32_MAX, and null has no
// boolean reading.
TEST(VariantConversion, ConvenienceForms) {
  std::int32_t i = 0;
  EXPECT_TRUE(Variant(u" 17 ").toInt32(i));
  EXPECT_EQ(i, 17);
  EXPECT_FALSE(Variant(3e9).toInt32(i));
  double d = 0;
  EXPECT_TRUE(Variant(u"0.25").toDouble(d));
  EXPECT_EQ(d, 0.25);
  std::u16string s;
  EXPECT_TRUE(Variant(true).toString(s));
  EXPECT_EQ(s, u"True");
  bool b = false;
  EXPECT_TRUE(Variant(u"True").toBool(b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(Variant::null().toBool(b));
}

// A dispatch object whose reference count the tests watch.
class Counted final : public Object<IDispatch> {
 public:
  // Neither dispatch method is called; the object exists only for its reference count.
  HRESULT GetIDsOfNames(const std::u16string&, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, std::uint16_t, std::span<Variant>, Variant*, EXCEPINFO*,
                 std::uint32_t*) override {
    return E_NOTIMPL;
  }
  // Reads the count without changing it: Release returns the count left, which after the AddRef
  // equals the count before.
  ULONG refs() {
    AddRef();
    return Release();
  }
};

// The count starts at 1 from new and becomes 2 once held. The copy and the assignment bring it to
// 4, and the move keeps it at 4 because the moved-from copy hands its reference over. It drops to
// 3 once assigned takes a number and to 2 when the inner scope ends. Converting to VT_UNKNOWN adds
// a reference, objects convert to no number or text, and an unknown does not become a dispatch.
// Leaving the outer scope brings the count back to 1, and the final Release drops ours.
TEST(VariantObjects, CopiesCountReferencesAndDestructionReleases) {
  auto* object = new Counted();  // one reference, ours
  {
    Variant held(static_cast<IDispatch*>(object));
    EXPECT_EQ(object->refs(), 2u);
    EXPECT_EQ(held.dispatch(), object);
    {
      Variant copy(held);
      Variant assigned;
      assigned = held;
      EXPECT_EQ(object->refs(), 4u);
      Variant moved(std::move(copy));
      EXPECT_EQ(object->refs(), 4u);
      assigned = Variant(1);  // replacing the value releases the reference
      EXPECT_EQ(object->refs(), 3u);
    }
    EXPECT_EQ(object->refs(), 2u);

    Variant asUnknown;
    EXPECT_EQ(held.changeType(VT_UNKNOWN, asUnknown), S_OK);
    EXPECT_EQ(asUnknown.unknownPtr(), static_cast<IUnknown*>(object));
    EXPECT_EQ(object->refs(), 3u);
    Variant number;
    EXPECT_EQ(held.changeType(VT_I4, number), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(held.changeType(VT_BSTR, number), DISP_E_TYPEMISMATCH);

    Variant unknown = Variant::unknown(object);
    EXPECT_EQ(unknown.changeType(VT_DISPATCH, number), DISP_E_TYPEMISMATCH);
  }
  EXPECT_EQ(object->refs(), 1u);
  object->Release();
}

TEST(VariantByReference, ReadsAndWritesThroughTheTarget) {
  Variant target(5);
  Variant ref = Variant::byRef(&target);
  EXPECT_EQ(ref.type(), VT_BYREF | VT_VARIANT);
  EXPECT_EQ(ref.integer(), 5);
  // deref() returns the target itself, so assigning through it replaces target's value.
  ref.deref() = Variant(u"changed");
  EXPECT_EQ(target, Variant(u"changed"));
  // Copying the by-reference variant copies the pointer, not the target, so both variants write to
  // the same one.
  Variant copy(ref);  // a copy points at the same target
  copy.deref() = Variant(9);
  EXPECT_EQ(target, Variant(9));
}

// Formatting gives upper-case hex inside braces; parsing also accepts lower case and text without
// the braces.
TEST(GuidText, RoundTripAndMalformedTexts) {
  const GUID guid{0x6A1C0E52, 0x3B7D, 0x4F2A, {0x9C, 0x11, 0x5E, 0x0D, 0x8B, 0x7A, 0x4C, 0x31}};
  EXPECT_EQ(guidToString(guid), "{6A1C0E52-3B7D-4F2A-9C11-5E0D8B7A4C31}");
  for (const char* text : {"{6A1C0E52-3B7D-4F2A-9C11-5E0D8B7A4C31}",
                           "{6a1c0e52-3b7d-4f2a-9c11-5e0d8b7a4c31}",
                           "6A1C0E52-3B7D-4F2A-9C11-5E0D8B7A4C31"}) {
    GUID parsed;
    EXPECT_TRUE(guidFromString(text, parsed)) << text;
    EXPECT_EQ(parsed, guid) << text;
  }
  for (const char* text : {"", "{6A1C0E52-3B7D-4F2A-9C11-5E0D8B7A4C31", "6A1C0E52",
                           "{6A1C0E52-3B7D-4F2A-9C11-5E0D8B7A4C3G}",
                           "{6A1C0E52+3B7D-4F2A-9C11-5E0D8B7A4C31}",
                           "{6A1C0E52-3B7D-4F2A-9C11-5E0D8B7A4C311}"}) {
    // parsed starts equal to guid, so the check below shows that a failed parse leaves the output
    // untouched. The texts are empty, an unclosed brace, too short, a non-hex digit, a wrong
    // separator, and one digit too many.
    GUID parsed = guid;
    EXPECT_FALSE(guidFromString(text, parsed)) << text;
    EXPECT_EQ(parsed, guid) << text;
  }
}

}  // namespace
}  // namespace qor::com
