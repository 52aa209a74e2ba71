#include "tray/patient_record.h"

#include <cstdio>
#include <vector>

#include "platform/text/text.h"

namespace qor::tray {
namespace {

using com::Variant;

constexpr std::uint16_t kGet = com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET;

std::int32_t readInt(com::IDispatch* object, com::DISPID id,
                     std::initializer_list<Variant> args = {}) {
  Variant result;
  std::int32_t value = 0;
  if (failed(invokeMember(object, id, kGet, args, &result)) || !result.toInt32(value)) return 0;
  return value;
}

std::string readText(com::IDispatch* object, com::DISPID id) {
  Variant result;
  std::u16string value;
  if (failed(invokeMember(object, id, kGet, {}, &result)) || !result.toString(value)) return {};
  return text::utf16ToSjis(value);
}

com::ComPtr<com::IDispatch> readObject(com::IDispatch* object, com::DISPID id) {
  Variant result;
  if (failed(invokeMember(object, id, kGet, {}, &result))) return {};
  const Variant& v = result.deref();
  if (v.type() != com::VT_DISPATCH) return {};
  return com::ComPtr<com::IDispatch>(v.dispatch());
}

// A text field as it goes into the line: as it is, unless it holds a comma, a double quote,
// CR or LF; then it is put in double quotes with each double quote doubled, so that no value
// can end its field or its line early. None of these four bytes is ever a Shift-JIS trail
// byte, so looking at single bytes is enough.
std::string csvField(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

HRESULT invokeMember(com::IDispatch* object, com::DISPID id, std::uint16_t flags,
                     std::initializer_list<Variant> args, Variant* result) {
  if (object == nullptr) return com::E_POINTER;
  std::vector<Variant> values(args);
  com::EXCEPINFO exception;
  std::uint32_t argError = 0;
  return object->Invoke(id, flags, values, result, &exception, &argError);
}

std::string buildRecord(const PatientValues& v) {
  static const std::string kMale = text::utf8ToSjis("男性");
  static const std::string kFemale = text::utf8ToSjis("女性");
  std::string line = std::to_string(v.pidnum);
  line += ',';
  line += csvField(v.kana);
  line += ',';
  line += csvField(v.name);
  line += ',';
  line += std::to_string(v.birth[0]) + '/' + std::to_string(v.birth[1]) + '/' +
          std::to_string(v.birth[2]);
  line += ',';
  line += csvField(v.address);
  line += ',';
  line += v.sex == 0 ? kMale : kFemale;
  line += ',';
  line += csvField(v.tel);
  line += ",,\r\n";
  return line;
}

bool readPatient(com::IDispatch* root, PatientValues& values, std::string& why) {
  values = {};
  const com::ComPtr<com::IDispatch> person = readObject(root, members::kRootGetPerson);
  const com::ComPtr<com::IDispatch> address = readObject(root, members::kRootGetAddress);
  if (!person || !address) {
    why = !person ? "the chart gave no person object" : "the chart gave no address object";
    return false;
  }
  // Both objects load their values from the chart program; what they answer is not needed.
  invokeMember(person.get(), members::kPersonGetInfo, com::DISPATCH_METHOD, {}, nullptr);
  invokeMember(address.get(), members::kAddressGetInfo, com::DISPATCH_METHOD, {}, nullptr);
  values.sex = readInt(person.get(), members::kPersonSex);
  values.tel = readText(address.get(), members::kAddressTel);
  values.address = readText(address.get(), members::kAddressText);
  values.name = readText(person.get(), members::kPersonName);
  values.kana = readText(person.get(), members::kPersonKana);
  for (int i = 2; i >= 0; --i) {
    values.birth[i] = readInt(person.get(), members::kPersonGetBirth,
                              {Variant::i2(static_cast<std::int16_t>(i))});
  }
  values.pidnum = readInt(root, members::kRootPidnum);
  return true;
}

}  // namespace qor::tray
