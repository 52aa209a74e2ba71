// The library QorUtilCom: the automation classes QorCom and QorUtil over the unit table, the
// decoders and the disease-name lookup, and the library's four registration entry points.
//
// Both interfaces are dual. Their dispatch halves declare the same operations in the same
// order, so both member tables are made by one function: QorCom's names end in "Com" and take
// numbers by reference, QorUtil's take them by value; the handlers read every argument
// through deref(), which serves both. The function tables call the same code directly.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "coding_utils/decoders.h"
#include "coding_utils/disease_lookup.h"
#include "coding_utils/qor_util_com.h"
#include "coding_utils/unit_table.h"
#include "platform/automation/member_table.h"
#include "platform/text/text.h"

namespace qor::coding {
namespace {

using namespace qor::com;

// This is declared ahead because each DualObject builds a ModuleReference from module() in a
// member initializer. module() itself needs both complete classes for createObject.
com::Module& module();

using Args = std::span<Variant>;

// deref() reaches through a by-reference argument, so one handler reads QorCom's referenced
// numbers and QorUtil's plain ones alike. An empty argument reads as 0.
std::int32_t intArg(const Variant& arg) {
  const Variant& value = arg.deref();
  return value.isEmpty() ? 0 : static_cast<std::int32_t>(value.integer());
}

// The argument is read as a 32-bit integer and then narrowed to 16 bits.
std::int16_t shortArg(const Variant& arg) { return static_cast<std::int16_t>(intArg(arg)); }

// An empty argument gives empty text. Anything else is converted from UTF-16 to Shift-JIS, the
// encoding the decoders and the lookup work in.
std::string textArg(const Variant& arg) {
  const Variant& value = arg.deref();
  return value.isEmpty() ? std::string() : text::utf16ToSjis(value.string());
}

// Results go back to the automation caller as UTF-16 text.
Variant wide(const std::string& sjis) { return Variant(text::sjisToUtf16(sjis)); }

// ---- Operations shared by both classes ----------------------------------------------------

HRESULT getMode(Args, Variant& r) {
  // The mode goes back as a 16-bit value to match the VT_I2 type of the HalvoMode property.
  r = Variant::i2(unitMode());
  return S_OK;
}
// The new mode is read from the last argument, not from a[0].
HRESULT putMode(Args a, Variant&) {
  setUnitMode(shortArg(a.back()));
  return S_OK;
}
// The result is unitMode() read after the change, not the argument echoed back.
HRESULT setMode(Args a, Variant& r) {
  setUnitMode(shortArg(a[0]));
  r = Variant::i2(unitMode());
  return S_OK;
}
HRESULT count(Args, Variant& r) {
  r = Variant::i2(unitCount());
  return S_OK;
}
HRESULT unitChar(Args a, Variant& r) {
  r = wide(unitName(shortArg(a[0]), shortArg(a[1])));
  return S_OK;
}
// a[1] is declared by reference in both tables, so writing through deref() reaches the caller's
// variable. code starts at 0 and receives whatever unitNameAt leaves in it. The incoming value of
// a[1] is never read.
HRESULT unitCharByLoc(Args a, Variant& r) {
  std::int16_t code = 0;
  r = wide(unitNameAt(shortArg(a[0]), code, shortArg(a[2])));
  a[1].deref() = Variant::i2(code);
  return S_OK;
}
// The parent's kind and number go out through a[2] and a[3], and the return value is always 0.
HRESULT kensaOyaCode(Args a, Variant& r) {
  const KensaParent parent = kensaParent(shortArg(a[0]), intArg(a[1]));
  a[2].deref() = Variant::i2(parent.id3);
  a[3].deref() = Variant(parent.ncode);
  r = Variant::i2(0);
  return S_OK;
}
// One handler per field, chosen at compile time, serves all nine Get...FromTIME members.
template <TimeField kField>
HRESULT fromTime(Args a, Variant& r) {
  r = Variant(timeField(intArg(a[0]), kField));
  return S_OK;
}
// a[8] carries the summer-time flag that is passed on to timeFromFields.
HRESULT toTime(Args a, Variant& r) {
  // The weekday (a[6]) and the day of the year (a[7]) are not used by the conversion.
  r = Variant(timeFromFields(intArg(a[0]), intArg(a[1]), intArg(a[2]), intArg(a[3]),
                             intArg(a[4]), intArg(a[5]), intArg(a[8])));
  return S_OK;
}
HRESULT decodeRequired(Args a, Variant& r) {
  r = Variant(isDecodeRequired(textArg(a[0]), textArg(a[1])));
  return S_OK;
}
// The table, field, value and format arguments are all converted to Shift-JIS before the lookup,
// and the result is converted back to UTF-16.
HRESULT decode(Args a, Variant& r) {
  r = wide(decodeField(textArg(a[0]), textArg(a[1]), textArg(a[2]), textArg(a[3])));
  return S_OK;
}
// Every decoder has the same (value, format) signature, so one instantiation per decoder replaces
// eight hand-written handlers.
template <std::string (*kDecoder)(std::string_view, std::string_view)>
HRESULT decodeAs(Args a, Variant& r) {
  r = wide(kDecoder(textArg(a[0]), textArg(a[1])));
  return S_OK;
}
// Each call runs diseaseName. It opens its own connection, queries the clinic table and then the
// master, and shows a message box when a data-access call fails.
HRESULT byName(Args a, Variant& r) {
  r = wide(diseaseName(textArg(a[0])));  // the second argument is accepted and not used
  return S_OK;
}

using Operation = HRESULT (*)(Args, Variant&);

// The member table of either class, in dispatch-id order from 1.
template <class T>
std::vector<Member<T>> operations(bool byReference) {
  using M = Member<T>;
  // In QorCom every number parameter is by reference, so VT_BYREF is merged into the VT_I2 and
  // VT_I4 types. For QorUtil the flag is 0 and the types stay by value.
  const VARTYPE ref = byReference ? VT_BYREF : VARTYPE{0};
  const VARTYPE i2 = static_cast<VARTYPE>(VT_I2 | ref);
  const VARTYPE i4 = static_cast<VARTYPE>(VT_I4 | ref);
  // Out parameters are by reference in both classes, because the caller must see the value written
  // into them.
  const VARTYPE outI2 = VT_BYREF | VT_I2;
  const VARTYPE outI4 = VT_BYREF | VT_I4;
  // Only QorCom's names get the "Com" suffix. HalvoMode and the trailing members use their literal
  // names unchanged in both tables.
  const auto name = [byReference](const char* base) {
    return std::string(base) + (byReference ? "Com" : "");
  };
  // The handlers use only module-wide state and their arguments, so the object reference that the
  // table passes in is dropped.
  const auto bind = [](Operation op) {
    return [op](T&, Args a, Variant& r) { return op(a, r); };
  };
  // Each member's position in this list is its dispatch id, starting at 1 with HalvoMode. The
  // order must follow the declaration order of the interface's dispatch half. The list has 26
  // entries, and inserting one shifts every later id.
  std::vector<M> members = {
      M::property("HalvoMode", VT_I2, bind(getMode), bind(putMode)),
      M::method(name("QORSetTanniMode"), {i2}, VT_I2, bind(setMode)),
      M::method(name("QORGetTanniCount"), {}, VT_I2, bind(count)),
      M::method(name("QORGetTanniChar"), {i2, i2}, VT_BSTR, bind(unitChar)),
      M::method(name("QORGetTanniCharByLoc"), {i2, outI2, i2}, VT_BSTR, bind(unitCharByLoc)),
      M::method(name("GetKensaOyaCode"), {i2, i4, outI2, outI4}, VT_I2, bind(kensaOyaCode)),
      M::method(name("GetSecFromTIME"), {i4}, VT_I4, bind(fromTime<TimeField::sec>)),
      M::method(name("GetMinFromTIME"), {i4}, VT_I4, bind(fromTime<TimeField::min>)),
      M::method(name("GetHourFromTIME"), {i4}, VT_I4, bind(fromTime<TimeField::hour>)),
      M::method(name("GetMdayFromTIME"), {i4}, VT_I4, bind(fromTime<TimeField::mday>)),
      M::method(name("GetMonFromTIME"), {i4}, VT_I4, bind(fromTime<TimeField::mon>)),
      M::method(name("GetYearFromTIME"), {i4}, VT_I4, bind(fromTime<TimeField::year>)),
      M::method(name("GetWdayFromTIME"), {i4}, VT_I4, bind(fromTime<TimeField::wday>)),
      M::method(name("GetYdayFromTIME"), {i4}, VT_I4, bind(fromTime<TimeField::yday>)),
      M::method(name("GetIsdstFromTIME"), {i4}, VT_I4, bind(fromTime<TimeField::isdst>)),
      M::method(name("ConvertTmToTIME"), {i4, i4, i4, i4, i4, i4, i4, i4, i4}, VT_I4,
                bind(toTime)),
      M::method(name("IsDecodeRequired"), {VT_BSTR, VT_BSTR}, VT_I4, bind(decodeRequired)),
      M::method(name("Decode"), {VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR}, VT_BSTR, bind(decode)),
      M::method(name("DecodeDate"), {VT_BSTR, VT_BSTR}, VT_BSTR, bind(decodeAs<decodeDate>)),
      M::method(name("DecodeMonth"), {VT_BSTR, VT_BSTR}, VT_BSTR, bind(decodeAs<decodeMonth>)),
      M::method(name("DecodeDay"), {VT_BSTR, VT_BSTR}, VT_BSTR, bind(decodeAs<decodeDay>)),
      M::method(name("DecodeTime"), {VT_BSTR, VT_BSTR}, VT_BSTR, bind(decodeAs<decodeTime>)),
      M::method(name("DecodeAFAMILY"), {VT_BSTR, VT_BSTR}, VT_BSTR,
                bind(decodeAs<decodeFamilyList>)),
      M::method(name("DecodeBY_CODE"), {VT_BSTR, VT_BSTR}, VT_BSTR, bind(decodeAs<decodeHex>)),
      M::method(name("DecodeHO_JIKORIT"), {VT_BSTR, VT_BSTR}, VT_BSTR,
                bind(decodeAs<decodePercentage>)),
      M::method(name("DecodeVisit"), {VT_BSTR, VT_BSTR}, VT_BSTR, bind(decodeAs<decodeVisit>)),
  };
  // QorUtil's list ends after one extra member, so its lookup takes id 27, the id QorCom gives to
  // its by-value unit-name method.
  if (byReference) {
    // 27: the by-value form of QORGetTanniCharCom; 28: the lookup.
    members.push_back(M::method("QORGetTanniCharCom2", {VT_I2, VT_I2}, VT_BSTR, bind(unitChar)));
    members.push_back(M::method("GetBY_NAMECom", {VT_BSTR, VT_BSTR}, VT_BSTR, bind(byName)));
  } else {
    members.push_back(M::method("GetBY_NAME", {VT_BSTR, VT_BSTR}, VT_BSTR, bind(byName)));
  }
  return members;
}

// The IDispatch half of a dual interface, answered from T's member table, and the
// interface's own table implemented by T.
template <class T, class Interface>
class DualObject : public Object<Interface> {
 public:
  // Names are resolved against T's member table, so the ids handed out are the positions built by
  // operations().
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override {
    return T::table().idOfName(name, id);
  }
  // The object is passed as T*, although the bound handlers ignore it.
  HRESULT Invoke(DISPID id, std::uint16_t flags, std::span<Variant> args, Variant* result,
                 EXCEPINFO* exception, std::uint32_t* argError) override {
    return T::table().invoke(static_cast<T*>(this), id, flags, args, result, exception,
                             argError);
  }

 protected:
  // Only IDispatch is answered here, and it is returned through the Interface base, so the
  // dispatch half and the function table are one object. Any other interface id returns false from
  // this method.
  bool queryOther(const IID& iid, void** object) override {
    if (iid != IDispatch::kIid) return false;
    *object = static_cast<IDispatch*>(static_cast<Interface*>(this));
    return true;
  }

  using Text = std::u16string;
  static std::string sjis(const Text& wideText) { return text::utf16ToSjis(wideText); }
  // Text results are out references, so there is no pointer to check and this overload always
  // returns S_OK.
  static HRESULT answer(Text& result, const std::string& sjisText) {
    result = text::sjisToUtf16(sjisText);
    return S_OK;
  }
  // A null out pointer gives E_POINTER and nothing is written.
  template <class V>
  static HRESULT answer(V* result, V value) {
    if (result == nullptr) return E_POINTER;
    *result = value;
    return S_OK;
  }

 private:
  // Each object builds a ModuleReference on module() when constructed and keeps it until it is
  // destroyed.
  ModuleReference reference_{module()};
};

class QorCom final : public DualObject<QorCom, IQorCom> {
 public:
  // The table is built once, on first use, with numbers by reference and "Com" names.
  static const MemberTable<QorCom>& table() {
    static const MemberTable<QorCom> members(kQorComProgId, operations<QorCom>(true));
    return members;
  }

  HRESULT get_HalvoMode(std::int16_t* mode) override { return answer(mode, unitMode()); }
  HRESULT put_HalvoMode(std::int16_t mode) override {
    setUnitMode(mode);
    return S_OK;
  }
  // The input arrives as a pointer here, so it is checked before use. The result is unitMode()
  // read after the change.
  HRESULT QORSetTanniModeCom(std::int16_t* setMode, std::int16_t* result) override {
    if (setMode == nullptr) return E_POINTER;
    setUnitMode(*setMode);
    return answer(result, unitMode());
  }
  HRESULT QORGetTanniCountCom(std::int16_t* result) override { return answer(result, unitCount()); }
  HRESULT QORGetTanniCharCom(std::int16_t* tanniCode, std::int16_t* tanniCharLen,
                             Text& result) override {
    if (tanniCode == nullptr || tanniCharLen == nullptr) return E_POINTER;
    return answer(result, unitName(*tanniCode, *tanniCharLen));
  }
  HRESULT QORGetTanniCharByLocCom(std::int16_t* tanniLoc, std::int16_t* tanniCode,
                                  std::int16_t* tanniCharLen, Text& result) override {
    if (tanniLoc == nullptr || tanniCode == nullptr || tanniCharLen == nullptr) return E_POINTER;
    return answer(result, unitNameAt(*tanniLoc, *tanniCode, *tanniCharLen));
  }
  HRESULT GetKensaOyaCodeCom(std::int16_t* id3, std::int32_t* ncode, std::int16_t* id3Oya,
                             std::int32_t* ncodeOya, std::int16_t* result) override {
    if (id3 == nullptr || ncode == nullptr || id3Oya == nullptr || ncodeOya == nullptr) {
      return E_POINTER;
    }
    // The parent fields are written before result is checked, so a null result returns E_POINTER
    // with both outputs already set.
    const KensaParent parent = kensaParent(*id3, *ncode);
    *id3Oya = parent.id3;
    *ncodeOya = parent.ncode;
    return answer(result, std::int16_t{0});
  }
  HRESULT GetSecFromTIMECom(std::int32_t* t, std::int32_t* r) override {
    return field(t, TimeField::sec, r);
  }
  HRESULT GetMinFromTIMECom(std::int32_t* t, std::int32_t* r) override {
    return field(t, TimeField::min, r);
  }
  HRESULT GetHourFromTIMECom(std::int32_t* t, std::int32_t* r) override {
    return field(t, TimeField::hour, r);
  }
  HRESULT GetMdayFromTIMECom(std::int32_t* t, std::int32_t* r) override {
    return field(t, TimeField::mday, r);
  }
  HRESULT GetMonFromTIMECom(std::int32_t* t, std::int32_t* r) override {
    return field(t, TimeField::mon, r);
  }
  HRESULT GetYearFromTIMECom(std::int32_t* t, std::int32_t* r) override {
    return field(t, TimeField::year, r);
  }
  HRESULT GetWdayFromTIMECom(std::int32_t* t, std::int32_t* r) override {
    return field(t, TimeField::wday, r);
  }
  HRESULT GetYdayFromTIMECom(std::int32_t* t, std::int32_t* r) override {
    return field(t, TimeField::yday, r);
  }
  HRESULT GetIsdstFromTIMECom(std::int32_t* t, std::int32_t* r) override {
    return field(t, TimeField::isdst, r);
  }
  HRESULT ConvertTmToTIMECom(std::int32_t* sec, std::int32_t* min, std::int32_t* hour,
                             std::int32_t* mday, std::int32_t* mon, std::int32_t* year,
                             std::int32_t* wday, std::int32_t* yday, std::int32_t* isdst,
                             std::int32_t* result) override {
    // All nine inputs are checked, including wday and yday, which are not used afterwards.
    for (const std::int32_t* p : {sec, min, hour, mday, mon, year, wday, yday, isdst}) {
      if (p == nullptr) return E_POINTER;
    }
    return answer(result, timeFromFields(*sec, *min, *hour, *mday, *mon, *year, *isdst));
  }
  HRESULT IsDecodeRequiredCom(const Text& tableName, const Text& fieldName,
                              std::int32_t* result) override {
    return answer(result, isDecodeRequired(sjis(tableName), sjis(fieldName)));
  }
  // Each text is converted to Shift-JIS for the decoder, and answer() converts the result back to
  // UTF-16. The Decode... methods below work the same way.
  HRESULT DecodeCom(const Text& tableName, const Text& fieldName, const Text& s,
                    const Text& format, Text& result) override {
    return answer(result, decodeField(sjis(tableName), sjis(fieldName), sjis(s), sjis(format)));
  }
  HRESULT DecodeDateCom(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeDate(sjis(s), sjis(f)));
  }
  HRESULT DecodeMonthCom(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeMonth(sjis(s), sjis(f)));
  }
  HRESULT DecodeDayCom(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeDay(sjis(s), sjis(f)));
  }
  HRESULT DecodeTimeCom(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeTime(sjis(s), sjis(f)));
  }
  HRESULT DecodeAFAMILYCom(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeFamilyList(sjis(s), sjis(f)));
  }
  HRESULT DecodeBY_CODECom(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeHex(sjis(s), sjis(f)));
  }
  HRESULT DecodeHO_JIKORITCom(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodePercentage(sjis(s), sjis(f)));
  }
  HRESULT DecodeVisitCom(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeVisit(sjis(s), sjis(f)));
  }
  // This forwards to the pointer form with the addresses of its own parameters. Those addresses
  // are never null, so the pointer checks there always pass.
  HRESULT QORGetTanniCharCom2(std::int16_t tanniCode, std::int16_t tanniCharLen,
                              Text& result) override {
    return QORGetTanniCharCom(&tanniCode, &tanniCharLen, result);
  }
  // The second text is accepted and ignored, as in the dispatch member.
  HRESULT GetBY_NAMECom(const Text& s, const Text&, Text& result) override {
    return answer(result, diseaseName(sjis(s)));
  }

 private:
  // This is shared by the nine field getters. It checks the input pointer here, and answer() then
  // checks the result pointer.
  static HRESULT field(const std::int32_t* t, TimeField which, std::int32_t* result) {
    if (t == nullptr) return E_POINTER;
    return answer(result, timeField(*t, which));
  }
};

class QorUtil final : public DualObject<QorUtil, IQorUtil> {
 public:
  static const MemberTable<QorUtil>& table() {
    // QorUtil's table takes numbers by value and adds no suffix to its names.
    static const MemberTable<QorUtil> members(kQorUtilProgId, operations<QorUtil>(false));
    return members;
  }

  HRESULT get_HalvoMode(std::int16_t* mode) override { return answer(mode, unitMode()); }
  HRESULT put_HalvoMode(std::int16_t mode) override {
    setUnitMode(mode);
    return S_OK;
  }
  HRESULT QORSetTanniMode(std::int16_t setMode, std::int16_t* result) override {
    setUnitMode(setMode);
    return answer(result, unitMode());
  }
  HRESULT QORGetTanniCount(std::int16_t* result) override { return answer(result, unitCount()); }
  HRESULT QORGetTanniChar(std::int16_t tanniCode, std::int16_t tanniCharLen,
                          Text& result) override {
    return answer(result, unitName(tanniCode, tanniCharLen));
  }
  // Only the code is passed as a pointer, so it is the only input checked.
  HRESULT QORGetTanniCharByLoc(std::int16_t tanniLoc, std::int16_t* tanniCode,
                               std::int16_t tanniCharLen, Text& result) override {
    if (tanniCode == nullptr) return E_POINTER;
    return answer(result, unitNameAt(tanniLoc, *tanniCode, tanniCharLen));
  }
  // The inputs are plain values here, so only the two parent outputs are checked before they are
  // written.
  HRESULT GetKensaOyaCode(std::int16_t id3, std::int32_t ncode, std::int16_t* id3Oya,
                          std::int32_t* ncodeOya, std::int16_t* result) override {
    if (id3Oya == nullptr || ncodeOya == nullptr) return E_POINTER;
    const KensaParent parent = kensaParent(id3, ncode);
    *id3Oya = parent.id3;
    *ncodeOya = parent.ncode;
    return answer(result, std::int16_t{0});
  }
  HRESULT GetSecFromTIME(std::int32_t t, std::int32_t* r) override {
    return answer(r, timeField(t, TimeField::sec));
  }
  HRESULT GetMinFromTIME(std::int32_t t, std::int32_t* r) override {
    return answer(r, timeField(t, TimeField::min));
  }
  HRESULT GetHourFromTIME(std::int32_t t, std::int32_t* r) override {
    return answer(r, timeField(t, TimeField::hour));
  }
  HRESULT GetMdayFromTIME(std::int32_t t, std::int32_t* r) override {
    return answer(r, timeField(t, TimeField::mday));
  }
  HRESULT GetMonFromTIME(std::int32_t t, std::int32_t* r) override {
    return answer(r, timeField(t, TimeField::mon));
  }
  HRESULT GetYearFromTIME(std::int32_t t, std::int32_t* r) override {
    return answer(r, timeField(t, TimeField::year));
  }
  HRESULT GetWdayFromTIME(std::int32_t t, std::int32_t* r) override {
    return answer(r, timeField(t, TimeField::wday));
  }
  HRESULT GetYdayFromTIME(std::int32_t t, std::int32_t* r) override {
    return answer(r, timeField(t, TimeField::yday));
  }
  HRESULT GetIsdstFromTIME(std::int32_t t, std::int32_t* r) override {
    return answer(r, timeField(t, TimeField::isdst));
  }
  // The two unnamed parameters take the weekday and day-of-year positions and are accepted without
  // being used.
  HRESULT ConvertTmToTIME(std::int32_t sec, std::int32_t min, std::int32_t hour,
                          std::int32_t mday, std::int32_t mon, std::int32_t year, std::int32_t,
                          std::int32_t, std::int32_t isdst, std::int32_t* result) override {
    return answer(result, timeFromFields(sec, min, hour, mday, mon, year, isdst));
  }
  HRESULT IsDecodeRequired(const Text& tableName, const Text& fieldName,
                           std::int32_t* result) override {
    return answer(result, isDecodeRequired(sjis(tableName), sjis(fieldName)));
  }
  HRESULT Decode(const Text& tableName, const Text& fieldName, const Text& s,
                 const Text& format, Text& result) override {
    return answer(result, decodeField(sjis(tableName), sjis(fieldName), sjis(s), sjis(format)));
  }
  HRESULT DecodeDate(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeDate(sjis(s), sjis(f)));
  }
  HRESULT DecodeMonth(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeMonth(sjis(s), sjis(f)));
  }
  HRESULT DecodeDay(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeDay(sjis(s), sjis(f)));
  }
  HRESULT DecodeTime(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeTime(sjis(s), sjis(f)));
  }
  HRESULT DecodeAFAMILY(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeFamilyList(sjis(s), sjis(f)));
  }
  HRESULT DecodeBY_CODE(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeHex(sjis(s), sjis(f)));
  }
  HRESULT DecodeHO_JIKORIT(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodePercentage(sjis(s), sjis(f)));
  }
  HRESULT DecodeVisit(const Text& s, const Text& f, Text& r) override {
    return answer(r, decodeVisit(sjis(s), sjis(f)));
  }
  HRESULT GetBY_NAME(const Text& s, const Text&, Text& result) override {
    return answer(result, diseaseName(sjis(s)));
  }
};

// The module is built on the first call, whether from the entry points or from an object's
// ModuleReference. Both classes are registered with the Programmable key, apartment threading and
// the same type library.
com::Module& module() {
  static com::Module instance({
      {kQorComClsid, kQorComProgId, kQorComIndependentProgId, "QorCom Class",
       &createObject<QorCom>, {{"Programmable", ""}}, "Apartment", kQorUtilComTypeLib},
      {kQorUtilClsid, kQorUtilProgId, kQorUtilIndependentProgId, "QorUtil Class",
       &createObject<QorUtil>, {{"Programmable", ""}}, "Apartment", kQorUtilComTypeLib},
  });
  return instance;
}

}  // namespace
}  // namespace qor::coding

// The macro receives the same module() instance that every object references, so registration and
// the live objects share one module.
QOR_MODULE_ENTRY_POINTS(qor::coding::module())
