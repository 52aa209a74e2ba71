/*
 * Tests the table dispatcher through Probe, whose table declares one member of each kind along
 * with defaults, by-reference parameters, a raised failure, result coercion and non-ASCII names.
 * members() serves one of two static tables whose ids start at 1 or at 100. The tests call through
 * invoke, which gathers the HRESULT, result, failing argument index and exception report into a
 * Call. The handlers record what they received in Probe's fields, and the cases compare those
 * fields with the expected values after coercion and default filling.
 */
#include "platform/automation/member_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace qor::com {
namespace {

// A class exercising every kind of member and parameter the dispatcher handles.
class Probe final : public DispatchClass<Probe> {
 public:
  // firstId selects which static table members() returns.
  explicit Probe(DISPID firstId = 1) : firstId_(firstId) {}

  const MemberTable<Probe>& members() const override {
    // Each table is built once and shared by every Probe; its handlers act on whichever Probe the
    // dispatcher passes in.
    static const MemberTable<Probe> fromOne = makeTable(1);
    static const MemberTable<Probe> fromHundred = makeTable(100);
    return firstId_ == 1 ? fromOne : fromHundred;
  }

  // Appended to by record and by Cell's put; tests clear it before each case.
  std::vector<std::vector<Variant>> seen;  // the arguments each call received
  std::int32_t level = 3;
  std::u16string label = u"start";

 private:
  static MemberTable<Probe> makeTable(DISPID firstId) {
    using M = Member<Probe>;
    // Answers with the argument count, so a result of 4 from Take shows that both defaults were
    // filled in.
    auto record = [](Probe& self, std::span<Variant> a, Variant& r) {
      self.seen.emplace_back(a.begin(), a.end());
      r = static_cast<std::int32_t>(a.size());
      return S_OK;
    };
    return MemberTable<Probe>(
        "Qor.Probe",
        {
            M::method("Take", {VT_I4, VT_BSTR, {VT_BOOL, Variant(true)}, {VT_R8, Variant(0.5)}},
                      VT_I4, record),
            M::propertyGet("Level", VT_I4,
                           [](Probe& self, std::span<Variant>, Variant& r) {
                             r = self.level;
                             return S_OK;
                           }),
            M::propertyPut("Label", VT_BSTR,
                           [](Probe& self, std::span<Variant> a, Variant&) {
                             self.label = a.back().string();
                             return S_OK;
                           }),
            M::property(
                "Cell", VT_BSTR,
                [](Probe& self, std::span<Variant> a, Variant& r) {
                  // a[0] is already an I2 after coercion; label "17" with index "3" gives "17@3".
                  // The digit is correct only for indexes 0 to 9.
                  r = self.label + u"@" + std::u16string(1, static_cast<char16_t>(u'0' + a[0].integer()));
                  return S_OK;
                },
                [](Probe& self, std::span<Variant> a, Variant&) {
                  self.seen.emplace_back(a.begin(), a.end());
                  return S_OK;
                },
                {VT_I2}),
            M::method("Bump", {VT_BYREF | VT_I4}, VT_EMPTY,
                      [](Probe&, std::span<Variant> a, Variant&) {
                        // Changes the dispatcher's copy; the caller's variable changes only
                        // through the write-back after success.
                        Variant& target = a[0].deref();
                        target = static_cast<std::int32_t>(target.integer() + 1);
                        return S_OK;
                      }),
            M::method("BumpThenFail", {VT_BYREF | VT_VARIANT}, VT_EMPTY,
                      [](Probe&, std::span<Variant> a, Variant&) {
                        // Changes the target and then fails, to show that no write-back happens on
                        // failure.
                        a[0].deref() = Variant(u"touched");
                        return E_FAIL;
                      }),
            M::method("Raise", {}, VT_EMPTY,
                      [](Probe&, std::span<Variant>, Variant&) {
                        // Raises without a source, so the report takes the table's source.
                        return raiseException(E_INVALIDARG, "Bad 値");
                      }),
            M::method("Kinds", {VT_DISPATCH, VT_ARRAY | VT_UI1, VT_VARIANT}, VT_EMPTY, record),
            M::method("Wide", {}, VT_I4,
                      [](Probe&, std::span<Variant>, Variant& r) {
                        r = Variant::i8(40000);  // answered as I4 by the declared type
                        return S_OK;
                      }),
            M::method("Straße", {}, VT_EMPTY,
                      [](Probe&, std::span<Variant>, Variant&) { return S_OK; }),
            M::method("合計", {}, VT_I4,
                      [](Probe&, std::span<Variant>, Variant& r) {
                        // Reached through the non-ASCII name "合計", which has id kTotal.
                        r = 7;
                        return S_OK;
                      }),
        },
        firstId);
  }

  DISPID firstId_;
};

// These ids follow table order, since an id is the member's position plus 1; reordering the table
// requires renumbering them.
enum : DISPID { kTake = 1, kLevel, kLabel, kCell, kBump, kBumpThenFail, kRaise, kKinds, kWide,
                kStrasse, kTotal };

constexpr std::uint16_t kCall = DISPATCH_METHOD;
constexpr std::uint16_t kGet = DISPATCH_PROPERTYGET;
constexpr std::uint16_t kPut = DISPATCH_PROPERTYPUT;

struct Call {
  HRESULT hr;
  Variant result;
  // 99 is a sentinel that stays when no argument failed.
  std::uint32_t argError = 99;
  EXCEPINFO exception;
};

// The arguments are copied here, but by-reference variants still point at the caller's variables.
Call invoke(IDispatch& object, DISPID id, std::uint16_t flags, std::vector<Variant> args) {
  Call call;
  call.hr = object.Invoke(id, flags, args, &call.result, &call.exception, &call.argError);
  return call;
}

class MemberTableTest : public ::testing::Test {
 protected:
  void SetUp() override { probe = ComPtr<Probe>::attach(new Probe()); }
  ComPtr<Probe> probe;
};

TEST_F(MemberTableTest, NamesResolveWithoutRegardToAsciiCase) {
  struct Case {
    std::u16string name;
    HRESULT hr;
    DISPID id;
  };
  // "STRAßE" matches because ß is left as is; "strasse" does not, since ß is never expanded. A
  // prefix or an empty name never matches.
  const Case cases[] = {
      {u"Take", S_OK, kTake},        {u"take", S_OK, kTake},      {u"TAKE", S_OK, kTake},
      {u"lEVEL", S_OK, kLevel},      {u"合計", S_OK, kTotal},     {u"STRAßE", S_OK, kStrasse},
      {u"strasse", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {u"Tak", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {u"", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
  };
  for (const Case& c : cases) {
    // Starting from 12345 shows that a failed lookup still overwrites the id with DISPID_UNKNOWN.
    DISPID id = 12345;
    EXPECT_EQ(probe->GetIDsOfNames(c.name, &id), c.hr);
    EXPECT_EQ(id, c.id);
  }
  Call call = invoke(*probe.get(), kTotal, kCall, {});
  EXPECT_EQ(call.hr, S_OK);
  EXPECT_EQ(call.result, Variant(7));
}

TEST_F(MemberTableTest, FlagsMustSuitTheMemberKind) {
  struct Case {
    DISPID id;
    std::uint16_t flags;
    std::vector<Variant> args;
    HRESULT hr;
  };
  // A method accepts get combined with call but not get alone; a get-only property accepts call
  // combined with get; PUTREF counts as a put; ids 0, kTotal + 1 and -5 are out of range.
  const Case cases[] = {
      {kTake, kCall, {Variant(1), Variant(u"a")}, S_OK},
      {kTake, kCall | kGet, {Variant(1), Variant(u"a")}, S_OK},  // "x = obj.Take(...)"
      {kTake, kGet, {Variant(1), Variant(u"a")}, DISP_E_MEMBERNOTFOUND},
      {kTake, kPut, {Variant(1), Variant(u"a"), Variant(1)}, DISP_E_MEMBERNOTFOUND},
      {kLevel, kGet, {}, S_OK},
      {kLevel, kGet | kCall, {}, S_OK},
      {kLevel, kCall, {}, DISP_E_MEMBERNOTFOUND},
      {kLevel, kPut, {Variant(1)}, DISP_E_MEMBERNOTFOUND},
      {kLabel, kPut, {Variant(u"x")}, S_OK},
      {kLabel, DISPATCH_PROPERTYPUTREF, {Variant(u"x")}, S_OK},
      {kLabel, kGet, {}, DISP_E_MEMBERNOTFOUND},
      {kCell, kGet, {Variant(1)}, S_OK},
      {kCell, kPut, {Variant(1), Variant(u"v")}, S_OK},
      {0, kGet, {}, DISP_E_MEMBERNOTFOUND},
      {kTotal + 1, kCall, {}, DISP_E_MEMBERNOTFOUND},
      {-5, kCall, {}, DISP_E_MEMBERNOTFOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(*probe.get(), c.id, c.flags, c.args).hr, c.hr)
        << "id " << c.id << " flags " << c.flags;
  }
}

TEST_F(MemberTableTest, ArgumentCountsAndDefaults) {
  const Variant missing = Variant::error(DISP_E_PARAMNOTFOUND);
  struct Case {
    std::vector<Variant> args;
    HRESULT hr;
    std::vector<Variant> seen;  // what the handler received
  };
  // Take needs 2 arguments and accepts up to 4. A missing marker in the optional third slot takes
  // the default true, while in the required second slot it fails with DISP_E_PARAMNOTFOUND.
  const Case cases[] = {
      {{Variant(1), Variant(u"a")}, S_OK, {Variant(1), Variant(u"a"), Variant(true), Variant(0.5)}},
      {{Variant(1), Variant(u"a"), Variant(false)},
       S_OK,
       {Variant(1), Variant(u"a"), Variant(false), Variant(0.5)}},
      {{Variant(1), Variant(u"a"), missing, Variant(2.0)},
       S_OK,
       {Variant(1), Variant(u"a"), Variant(true), Variant(2.0)}},
      {{Variant(1)}, DISP_E_BADPARAMCOUNT, {}},
      {{}, DISP_E_BADPARAMCOUNT, {}},
      {{Variant(1), Variant(u"a"), Variant(true), Variant(1.0), Variant(1)}, DISP_E_BADPARAMCOUNT, {}},
      {{Variant(1), missing}, DISP_E_PARAMNOTFOUND, {}},
  };
  for (const Case& c : cases) {
    probe->seen.clear();
    Call call = invoke(*probe.get(), kTake, kCall, c.args);
    EXPECT_EQ(call.hr, c.hr) << c.args.size() << " arguments";
    if (succeeded(c.hr)) {
      ASSERT_EQ(probe->seen.size(), 1u);
      EXPECT_EQ(probe->seen[0], c.seen);
      EXPECT_EQ(call.result, Variant(4));
    } else {
      EXPECT_TRUE(probe->seen.empty());
    }
  }
  // A put needs its value, and the index parameters before it.
  EXPECT_EQ(invoke(*probe.get(), kLabel, kPut, {}).hr, DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(invoke(*probe.get(), kCell, kPut, {Variant(u"v")}).hr, DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(invoke(*probe.get(), kLabel, kPut, {Variant(1), Variant(u"x")}).hr, DISP_E_BADPARAMCOUNT);
}

TEST_F(MemberTableTest, ArgumentsAreCoercedToTheDeclaredTypes) {
  Variant referenced(u"8");
  struct Case {
    const char* what;
    DISPID id;
    std::vector<Variant> args;
    HRESULT hr;
    std::uint32_t argError;
    std::vector<Variant> seen;
  };
  const std::vector<std::uint8_t> bytes{1, 2};
  // Each failure reports the failing argument's position: "maybe" for the BOOL at 2, 1e10
  // overflowing I4 at 0, null for I4 at 0, a number for VT_DISPATCH at 0, and text for the byte
  // array at 1.
  const Case cases[] = {
      {"text and numbers convert", kTake, {Variant(u" 12 "), Variant(3), Variant(0), Variant(u"1.5")},
       S_OK, 99, {Variant(12), Variant(u"3"), Variant(false), Variant(1.5)}},
      {"a by-reference argument is read through", kTake, {Variant::byRef(&referenced), Variant(u"x")},
       S_OK, 99, {Variant(8), Variant(u"x"), Variant(true), Variant(0.5)}},
      {"text that is no number", kTake, {Variant(1), Variant(u"x"), Variant(u"maybe")},
       DISP_E_TYPEMISMATCH, 2, {}},
      {"number beyond the type", kTake, {Variant(1e10), Variant(u"x")}, DISP_E_OVERFLOW, 0, {}},
      {"null for a number", kTake, {Variant::null(), Variant(u"x")}, DISP_E_TYPEMISMATCH, 0, {}},
      {"number for an object", kKinds, {Variant(1), Variant(bytes), Variant(1)},
       DISP_E_TYPEMISMATCH, 0, {}},
      {"text for bytes", kKinds, {Variant(static_cast<IDispatch*>(nullptr)), Variant(u"01"), Variant(1)},
       DISP_E_TYPEMISMATCH, 1, {}},
      {"any value for a variant", kKinds,
       {Variant(static_cast<IDispatch*>(nullptr)), Variant(bytes), Variant::null()}, S_OK, 99,
       {Variant(static_cast<IDispatch*>(nullptr)), Variant(bytes), Variant::null()}},
  };
  for (const Case& c : cases) {
    probe->seen.clear();
    Call call = invoke(*probe.get(), c.id, kCall, c.args);
    EXPECT_EQ(call.hr, c.hr) << c.what;
    EXPECT_EQ(call.argError, c.argError) << c.what;
    if (succeeded(c.hr)) {
      ASSERT_EQ(probe->seen.size(), 1u) << c.what;
      EXPECT_EQ(probe->seen[0], c.seen) << c.what;
    }
  }
  // The new value of a put is coerced too, and reported as the last argument.
  probe->seen.clear();
  // The index "2" becomes I2 2 and the value 5 becomes "5", with the value last.
  Call put = invoke(*probe.get(), kCell, kPut, {Variant(u"2"), Variant(5)});
  EXPECT_EQ(put.hr, S_OK);
  ASSERT_EQ(probe->seen.size(), 1u);
  EXPECT_EQ(probe->seen[0], (std::vector<Variant>{Variant::i2(2), Variant(u"5")}));
  // Null cannot become BSTR, and the value is reported at the caller's position, 1.
  put = invoke(*probe.get(), kCell, kPut, {Variant(u"2"), Variant::null()});
  EXPECT_EQ(put.hr, DISP_E_TYPEMISMATCH);
  EXPECT_EQ(put.argError, 1u);
}

TEST_F(MemberTableTest, ResultsAndPropertyValues) {
  probe->level = 41;
  EXPECT_EQ(invoke(*probe.get(), kLevel, kGet, {}).result, Variant(41));
  // 17 is coerced to the declared VT_BSTR, so label becomes "17".
  EXPECT_EQ(invoke(*probe.get(), kLabel, kPut, {Variant(17)}).hr, S_OK);
  EXPECT_EQ(probe->label, u"17");
  EXPECT_EQ(invoke(*probe.get(), kCell, kGet, {Variant(u"3")}).result, Variant(u"17@3"));
  EXPECT_EQ(invoke(*probe.get(), kWide, kCall, {}).result, Variant(40000));
  // The caller may not want the result.
  std::vector<Variant> none;
  // A null result pointer is accepted, and conversion is skipped.
  EXPECT_EQ(probe->Invoke(kLevel, kGet, none, nullptr, nullptr, nullptr), S_OK);
}

TEST_F(MemberTableTest, ByReferenceArgumentsAreWrittenBack) {
  struct Case {
    const char* what;
    Variant start;
    Variant end;
  };
  // An empty variable reaches Bump unconverted, and the handler's increment yields 1.
  const Case cases[] = {
      {"an integer", Variant(41), Variant(42)},
      {"text is coerced first", Variant(u"9"), Variant(10)},
      {"an empty variable starts at zero", Variant(), Variant(1)},
  };
  for (const Case& c : cases) {
    Variant variable = c.start;
    Call call = invoke(*probe.get(), kBump, kCall, {Variant::byRef(&variable)});
    EXPECT_EQ(call.hr, S_OK) << c.what;
    EXPECT_EQ(variable, c.end) << c.what;
  }
  // A by-value argument serves a by-reference parameter through a temporary.
  Variant value(5);
  // Bump changes only the dispatcher's temporary, so the caller's 5 is unchanged.
  EXPECT_EQ(invoke(*probe.get(), kBump, kCall, {value}).hr, S_OK);
  EXPECT_EQ(value, Variant(5));
  // Text that is no number cannot become the declared type.
  Variant word(u"many");
  // Coercion fails before the handler runs, so nothing is written back to word.
  Call call = invoke(*probe.get(), kBump, kCall, {Variant::byRef(&word)});
  EXPECT_EQ(call.hr, DISP_E_TYPEMISMATCH);
  EXPECT_EQ(call.argError, 0u);
  EXPECT_EQ(word, Variant(u"many"));
  // A failing member leaves the caller's variable as it was.
  Variant kept(3);
  // The handler set "touched", but E_FAIL skips the write-back.
  EXPECT_EQ(invoke(*probe.get(), kBumpThenFail, kCall, {Variant::byRef(&kept)}).hr, E_FAIL);
  EXPECT_EQ(kept, Variant(3));
}

TEST_F(MemberTableTest, RaisedFailuresBecomeExceptionReports) {
  // Starts with no stored error info, so takeErrorInfo below can only succeed because of this
  // call.
  clearErrorInfo();
  Call call = invoke(*probe.get(), kRaise, kCall, {});
  EXPECT_EQ(call.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(call.exception.scode, E_INVALIDARG);
  // Raise gave no source, so the table's source fills in.
  EXPECT_EQ(call.exception.source, u"Qor.Probe");
  EXPECT_EQ(call.exception.description, u"Bad 値");
  ErrorInfo error;
  ASSERT_TRUE(takeErrorInfo(error));
  EXPECT_EQ(error.code, E_INVALIDARG);
  EXPECT_EQ(error.description, u"Bad 値");

  // A plain failure is answered as it is, without a report.
  Variant kept(3);
  call = invoke(*probe.get(), kBumpThenFail, kCall, {Variant::byRef(&kept)});
  EXPECT_EQ(call.hr, E_FAIL);
  // No report is built for a plain failure, so the description stays empty.
  EXPECT_TRUE(call.exception.description.empty());
  // Without a place for the report the call still fails the same way.
  std::vector<Variant> none;
  // A null EXCEPINFO does not change the HRESULT; the report is still stored as error info.
  EXPECT_EQ(probe->Invoke(kRaise, kCall, none, nullptr, nullptr, nullptr), DISP_E_EXCEPTION);
}

TEST(MemberTableNumbering, FirstIdIsAParameterOfTheTable) {
  // Probe(100) uses the table that starts at 100, so Level becomes 101, Take becomes 100, and the
  // old id 2 is rejected.
  auto probe = ComPtr<Probe>::attach(new Probe(100));
  DISPID id = 0;
  EXPECT_EQ(probe->GetIDsOfNames(u"Level", &id), S_OK);
  EXPECT_EQ(id, 101);
  probe->level = 6;
  EXPECT_EQ(invoke(*probe.get(), 101, kGet, {}).result, Variant(6));
  EXPECT_EQ(invoke(*probe.get(), kLevel, kGet, {}).hr, DISP_E_MEMBERNOTFOUND);
  // Through IDispatch as any client sees it.
  ComPtr<IDispatch> dispatch = probe.as<IDispatch>();
  ASSERT_TRUE(dispatch);
  EXPECT_EQ(dispatch->GetIDsOfNames(u"take", &id), S_OK);
  EXPECT_EQ(id, 100);
}

}  // namespace
}  // namespace qor::com
