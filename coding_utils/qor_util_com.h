// The identifiers of the library's two automation classes, QorCom and QorUtil, and of their
// interfaces. Both interfaces offer the same operations under the same dispatch ids; IQorCom
// takes numeric arguments by reference (names end in "Com"), IQorUtil by value.
#pragma once

#include <cstdint>
#include <string>

#include "platform/automation/com.h"
#include "platform/automation/dispatch.h"

namespace qor::coding {

// The ".1" ProgIDs name this version of each class; by the usual COM registry convention, the
// version-independent ones beside them lead a client to whichever version is registered as
// current.
inline constexpr const char* kQorComProgId = "QorUtilCom.QorCom.1";
inline constexpr const char* kQorComIndependentProgId = "QorUtilCom.QorCom";
inline constexpr const char* kQorUtilProgId = "QorUtilCom.QorUtil.1";
inline constexpr const char* kQorUtilIndependentProgId = "QorUtilCom.QorUtil";

// {66AEE567-BD6C-4EF3-A947-EBA57A2A2D6F}
inline constexpr com::CLSID kQorComClsid{
    0x66aee567, 0xbd6c, 0x4ef3, {0xa9, 0x47, 0xeb, 0xa5, 0x7a, 0x2a, 0x2d, 0x6f}};
// {EEA4ABDA-4E8A-4992-9A3C-3BFBB55180F7}
inline constexpr com::CLSID kQorUtilClsid{
    0xeea4abda, 0x4e8a, 0x4992, {0x9a, 0x3c, 0x3b, 0xfb, 0xb5, 0x51, 0x80, 0xf7}};
// The type library "QORUTILCOMLib": {E5295B14-56C7-4246-A546-CF839BC35A6F}
inline constexpr com::GUID kQorUtilComTypeLib{
    0xe5295b14, 0x56c7, 0x4246, {0xa5, 0x46, 0xcf, 0x83, 0x9b, 0xc3, 0x5a, 0x6f}};

// The dual interfaces: callable through IDispatch (the member numbers are the dispatch ids
// of the library's member tables, in this order) and through their own function tables.
// Strings are UTF-16; results come back through the last parameter; every call returns S_OK
// (E_POINTER for a missing out-parameter).
struct IQorCom : com::IDispatch {
  // {92EF9460-6BCA-48D1-BF86-CAED7B9A83E5}
  static constexpr com::IID kIid{
      0x92ef9460, 0x6bca, 0x48d1, {0xbf, 0x86, 0xca, 0xed, 0x7b, 0x9a, 0x83, 0xe5}};
  using Text = std::u16string;

  // get_ and put_ together form the HalvoMode property: both carry dispatch id 1, and
  // IDispatch::Invoke tells them apart by its property-get or property-put flag.
  virtual HRESULT get_HalvoMode(std::int16_t* mode) = 0;                                // 1
  virtual HRESULT put_HalvoMode(std::int16_t mode) = 0;                                 // 1
  virtual HRESULT QORSetTanniModeCom(std::int16_t* setMode, std::int16_t* result) = 0;  // 2
  virtual HRESULT QORGetTanniCountCom(std::int16_t* result) = 0;                        // 3
  // tanniCode and tanniCharLen are inputs here even though they come by pointer, since IQorUtil
  // takes the same two by value. The text goes into result, a reference that can't be missing.
  virtual HRESULT QORGetTanniCharCom(std::int16_t* tanniCode, std::int16_t* tanniCharLen,
                                     Text& result) = 0;                                 // 4
  // tanniCode is a pointer in IQorUtil as well, where numeric inputs go by value, so it is an
  // out-parameter: the code found at position tanniLoc comes back through it beside the text in
  // result.
  virtual HRESULT QORGetTanniCharByLocCom(std::int16_t* tanniLoc, std::int16_t* tanniCode,
                                          std::int16_t* tanniCharLen, Text& result) = 0;  // 5
  // id3Oya and ncodeOya are pointers in both interfaces, so they are outputs: the pair (id3,
  // ncode) goes in, and the pair (id3Oya, ncodeOya) comes back with a separate 16-bit result.
  virtual HRESULT GetKensaOyaCodeCom(std::int16_t* id3, std::int32_t* ncode,
                                     std::int16_t* id3Oya, std::int32_t* ncodeOya,
                                     std::int16_t* result) = 0;  // 6
  // Members 7 to 15 each take a 32-bit time value and return one field of it; their names follow
  // the fields of the C struct tm, in that struct's order.
  virtual HRESULT GetSecFromTIMECom(std::int32_t* timet, std::int32_t* result) = 0;     // 7
  virtual HRESULT GetMinFromTIMECom(std::int32_t* timet, std::int32_t* result) = 0;     // 8
  virtual HRESULT GetHourFromTIMECom(std::int32_t* timet, std::int32_t* result) = 0;    // 9
  virtual HRESULT GetMdayFromTIMECom(std::int32_t* timet, std::int32_t* result) = 0;    // 10
  virtual HRESULT GetMonFromTIMECom(std::int32_t* timet, std::int32_t* result) = 0;     // 11
  virtual HRESULT GetYearFromTIMECom(std::int32_t* timet, std::int32_t* result) = 0;    // 12
  virtual HRESULT GetWdayFromTIMECom(std::int32_t* timet, std::int32_t* result) = 0;    // 13
  virtual HRESULT GetYdayFromTIMECom(std::int32_t* timet, std::int32_t* result) = 0;    // 14
  virtual HRESULT GetIsdstFromTIMECom(std::int32_t* timet, std::int32_t* result) = 0;   // 15
  // The nine inputs come in the same order as the getters of members 7 to 15.
  virtual HRESULT ConvertTmToTIMECom(std::int32_t* sec, std::int32_t* min, std::int32_t* hour,
                                     std::int32_t* mday, std::int32_t* mon, std::int32_t* year,
                                     std::int32_t* wday, std::int32_t* yday,
                                     std::int32_t* isdst, std::int32_t* result) = 0;  // 16
  // tableName and fieldName pick the field here as in DecodeCom (18); the answer is an int32 in
  // result, not a text.
  virtual HRESULT IsDecodeRequiredCom(const Text& tableName, const Text& fieldName,
                                      std::int32_t* result) = 0;  // 17
  virtual HRESULT DecodeCom(const Text& tableName, const Text& fieldName, const Text& s,
                            const Text& otherFormat, Text& result) = 0;  // 18
  // Members 19 to 26, in this order; unlike DecodeCom, each takes only the text s and otherFormat,
  // with no table or field name.
  virtual HRESULT DecodeDateCom(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeMonthCom(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeDayCom(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeTimeCom(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeAFAMILYCom(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeBY_CODECom(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeHO_JIKORITCom(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeVisitCom(const Text& s, const Text& otherFormat, Text& result) = 0;
  // Member 27 exists in this interface only. It is the one method here besides put_HalvoMode whose
  // numbers go by value, with the same parameters as IQorUtil's QORGetTanniChar (4).
  virtual HRESULT QORGetTanniCharCom2(std::int16_t tanniCode, std::int16_t tanniCharLen,
                                      Text& result) = 0;  // 27
  // Because of member 27 above, GetBY_NAMECom has dispatch id 28, while GetBY_NAME in IQorUtil has
  // 27; a client calling by number must use the id of the interface it holds.
  virtual HRESULT GetBY_NAMECom(const Text& s, const Text& otherFormat, Text& result) = 0;  // 28

 protected:
  // Protected and non-virtual, so code can't delete an object through an IQorCom pointer; its
  // lifetime is left to the IUnknown reference count.
  ~IQorCom() = default;
};

// Same operations as IQorCom, with numeric inputs by value, so the pointer parameters here are
// outputs.
struct IQorUtil : com::IDispatch {
  // {2D90E84C-11B5-494F-811F-75095DD3F895}
  static constexpr com::IID kIid{
      0x2d90e84c, 0x11b5, 0x494f, {0x81, 0x1f, 0x75, 0x09, 0x5d, 0xd3, 0xf8, 0x95}};
  using Text = std::u16string;

  virtual HRESULT get_HalvoMode(std::int16_t* mode) = 0;                             // 1
  virtual HRESULT put_HalvoMode(std::int16_t mode) = 0;                              // 1
  virtual HRESULT QORSetTanniMode(std::int16_t setMode, std::int16_t* result) = 0;   // 2
  virtual HRESULT QORGetTanniCount(std::int16_t* result) = 0;                        // 3
  virtual HRESULT QORGetTanniChar(std::int16_t tanniCode, std::int16_t tanniCharLen,
                                  Text& result) = 0;  // 4
  virtual HRESULT QORGetTanniCharByLoc(std::int16_t tanniLoc, std::int16_t* tanniCode,
                                       std::int16_t tanniCharLen, Text& result) = 0;  // 5
  virtual HRESULT GetKensaOyaCode(std::int16_t id3, std::int32_t ncode, std::int16_t* id3Oya,
                                  std::int32_t* ncodeOya, std::int16_t* result) = 0;  // 6
  virtual HRESULT GetSecFromTIME(std::int32_t timet, std::int32_t* result) = 0;      // 7
  virtual HRESULT GetMinFromTIME(std::int32_t timet, std::int32_t* result) = 0;      // 8
  virtual HRESULT GetHourFromTIME(std::int32_t timet, std::int32_t* result) = 0;     // 9
  virtual HRESULT GetMdayFromTIME(std::int32_t timet, std::int32_t* result) = 0;     // 10
  virtual HRESULT GetMonFromTIME(std::int32_t timet, std::int32_t* result) = 0;      // 11
  virtual HRESULT GetYearFromTIME(std::int32_t timet, std::int32_t* result) = 0;     // 12
  virtual HRESULT GetWdayFromTIME(std::int32_t timet, std::int32_t* result) = 0;     // 13
  virtual HRESULT GetYdayFromTIME(std::int32_t timet, std::int32_t* result) = 0;     // 14
  virtual HRESULT GetIsdstFromTIME(std::int32_t timet, std::int32_t* result) = 0;    // 15
  virtual HRESULT ConvertTmToTIME(std::int32_t sec, std::int32_t min, std::int32_t hour,
                                  std::int32_t mday, std::int32_t mon, std::int32_t year,
                                  std::int32_t wday, std::int32_t yday, std::int32_t isdst,
                                  std::int32_t* result) = 0;  // 16
  virtual HRESULT IsDecodeRequired(const Text& tableName, const Text& fieldName,
                                   std::int32_t* result) = 0;  // 17
  virtual HRESULT Decode(const Text& tableName, const Text& fieldName, const Text& s,
                         const Text& otherFormat, Text& result) = 0;  // 18
  virtual HRESULT DecodeDate(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeMonth(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeDay(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeTime(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeAFAMILY(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeBY_CODE(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeHO_JIKORIT(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT DecodeVisit(const Text& s, const Text& otherFormat, Text& result) = 0;
  virtual HRESULT GetBY_NAME(const Text& s, const Text& otherFormat, Text& result) = 0;  // 27

 protected:
  // As in IQorCom, deleting through this interface fails to compile.
  ~IQorUtil() = default;
};

}  // namespace qor::coding
