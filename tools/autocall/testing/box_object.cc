// A small in-process class for autocall's own tests, registered as "QorAutocallTest.Boxes":
//   Show(style, text)  shows a message box with `style` and `text` (caption "Box test") and
//                      answers the button
//   Nothing            a null object reference
//   Self               this object
//   Raise(text)        raises an automation exception with `text`
#include <cstdint>
#include <span>
#include <string>

#include "platform/automation/member_table.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"

namespace qor::autocall_test {
namespace {

using namespace qor::com;

// {3D5B7E21-8C4A-4B6F-A1D2-7E9F0C3B5A18}
constexpr CLSID kBoxesClsid{
    0x3D5B7E21, 0x8C4A, 0x4B6F, {0xA1, 0xD2, 0x7E, 0x9F, 0x0C, 0x3B, 0x5A, 0x18}};

Module& module();

class Boxes final : public DispatchClass<Boxes> {
 public:
  const MemberTable<Boxes>& members() const override {
    using M = Member<Boxes>;
    static const MemberTable<Boxes> table(
        "QorAutocallTest.Boxes",
        {
            M::method("Show", {VT_I4, VT_BSTR}, VT_I4,
                      [](Boxes&, std::span<Variant> a, Variant& r) {
                        r = static_cast<std::int32_t>(
                            shell::messageBox(text::utf16ToSjis(a[1].string()), "Box test",
                                              static_cast<unsigned>(a[0].integer())));
                        return S_OK;
                      }),
            M::propertyGet("Nothing", VT_DISPATCH,
                           [](Boxes&, std::span<Variant>, Variant& r) {
                             r = Variant(static_cast<IDispatch*>(nullptr));
                             return S_OK;
                           }),
            M::propertyGet("Self", VT_DISPATCH,
                           [](Boxes& self, std::span<Variant>, Variant& r) {
                             r = Variant(static_cast<IDispatch*>(&self));
                             return S_OK;
                           }),
            M::method("Raise", {VT_BSTR}, VT_EMPTY,
                      [](Boxes&, std::span<Variant> a, Variant&) {
                        return raiseException(E_FAIL, a[0].string());
                      }),
        });
    return table;
  }

 private:
  ModuleReference reference_{module()};
};

Module& module() {
  static Module instance({
      {kBoxesClsid, "QorAutocallTest.Boxes.1", "QorAutocallTest.Boxes", "autocall test boxes",
       &createObject<Boxes>},
  });
  return instance;
}

}  // namespace
}  // namespace qor::autocall_test

QOR_MODULE_ENTRY_POINTS(qor::autocall_test::module())
