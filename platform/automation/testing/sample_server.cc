// A small in-process server for the tests of the automation runtime and its tools: one
// calculator class declared by a member table, registered as "QorSample.Calculator.1" and
// "QorSample.Calculator".
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "platform/automation/member_table.h"
#include "platform/automation/testing/sample_server.h"

namespace qor::sample {

namespace {

using namespace qor::com;

// Declared ahead because each Calculator holds a reference taken from it, and its definition needs
// Calculator.
Module& module();

// Its members are declared by a table of names, argument types, result type and handler, not by a
// hand-written Invoke.
class Calculator final : public DispatchClass<Calculator> {
 public:
  const MemberTable<Calculator>& members() const override {
    using M = Member<Calculator>;
    // A function-local static, built once on first use and shared by every Calculator; entries
    // keep the order of CalculatorId.
    static const MemberTable<Calculator> table(
        kCalculatorProgId,
        {
            M::method("Add", {VT_I4, VT_I4}, VT_I4,
                      [](Calculator& self, std::span<Variant> a, Variant& r) {
                        // Summed in 64 bits so that the conversion to VT_I4 can detect overflow:
                        // 2147483647 + 1 gives DISP_E_OVERFLOW, and Total stays unchanged.
                        std::int64_t sum = a[0].integer() + a[1].integer();
                        if (HRESULT hr = Variant::i8(sum).changeType(VT_I4, r); failed(hr)) {
                          return hr;
                        }
                        self.total_ = static_cast<double>(sum);
                        return S_OK;
                      }),
            M::method("Divide", {VT_R8, VT_R8}, VT_R8, &Calculator::divide),
            M::property("Total", VT_R8, &Calculator::getTotal, &Calculator::putTotal),
            M::property(
                "Name", VT_BSTR,
                [](Calculator& self, std::span<Variant>, Variant& r) {
                  r = self.name_;
                  return S_OK;
                },
                [](Calculator& self, std::span<Variant> a, Variant&) {
                  // The assigned value is the last argument of a put, hence back() rather than the
                  // first element.
                  self.name_ = a.back().string();
                  return S_OK;
                }),
            // Adds `step` to the caller's variable and answers the new value.
            M::method("Increment", {VT_BYREF | VT_I4, {VT_I4, Variant(1)}}, VT_I4,
                      [](Calculator&, std::span<Variant> a, Variant& r) {
                        Variant& target = a[0].deref();
                        std::int64_t next = target.integer() + a[1].integer();
                        // The conversion writes straight into the caller's variable, so on
                        // overflow the variable keeps its old value.
                        if (HRESULT hr = Variant::i8(next).changeType(VT_I4, target); failed(hr)) {
                          return hr;
                        }
                        r = target;
                        return S_OK;
                      }),
            M::method("Concat", {VT_BSTR, {VT_BSTR, Variant(u"!")}}, VT_BSTR,
                      [](Calculator&, std::span<Variant> a, Variant& r) {
                        r = a[0].string() + a[1].string();
                        return S_OK;
                      }),
            M::method("Reverse", {VT_ARRAY | VT_UI1}, VT_ARRAY | VT_UI1,
                      [](Calculator&, std::span<Variant> a, Variant& r) {
                        std::vector<std::uint8_t> bytes = a[0].bytes();
                        std::reverse(bytes.begin(), bytes.end());
                        r = std::move(bytes);
                        return S_OK;
                      }),
            M::method("IsPositive", {VT_I4}, VT_BOOL,
                      [](Calculator&, std::span<Variant> a, Variant& r) {
                        r = a[0].integer() > 0;
                        return S_OK;
                      }),
            M::method("Echo", {VT_VARIANT}, VT_VARIANT,
                      [](Calculator&, std::span<Variant> a, Variant& r) {
                        r = a[0];
                        return S_OK;
                      }),
            M::propertyGet("Greeting", VT_BSTR,
                           [](Calculator&, std::span<Variant>, Variant& r) {
                             r = u"こんにちは";
                             return S_OK;
                           }),
            M::method("Clear", {}, VT_EMPTY,
                      [](Calculator& self, std::span<Variant>, Variant&) {
                        self.total_ = 0;
                        return S_OK;
                      }),
            // Fails without an exception report: the caller sees the code itself.
            M::method("Fail", {VT_I4}, VT_EMPTY,
                      [](Calculator&, std::span<Variant> a, Variant&) {
                        // The argument is answered as the HRESULT itself, so an argument of 0
                        // reports S_OK.
                        return static_cast<HRESULT>(a[0].integer());
                      }),
        });
    return table;
  }

 private:
  HRESULT divide(std::span<Variant> a, Variant& r) {
    // A zero divisor fails through raise and leaves Total unchanged.
    if (a[1].real() == 0) return raise(E_INVALIDARG, "Division by zero");
    total_ = a[0].real() / a[1].real();
    r = total_;
    return S_OK;
  }
  HRESULT getTotal(std::span<Variant>, Variant& r) {
    r = total_;
    return S_OK;
  }
  HRESULT putTotal(std::span<Variant> a, Variant&) {
    // As with Name, the assigned value is the last argument.
    total_ = a.back().real();
    return S_OK;
  }

  // Initialised from module() when each object is constructed.
  ModuleReference reference_{module()};
  double total_ = 0;
  std::u16string name_;
};

Module& module() {
  // One class entry with an extra named value, "SampleFlavour" set to "plain", besides its ids and
  // creator.
  static Module instance({
      {kCalculatorClsid, kCalculatorProgId, kCalculatorIndependentProgId,
       "Qor sample calculator", &createObject<Calculator>, {{"SampleFlavour", "plain"}}},
  });
  return instance;
}

}  // namespace

}  // namespace qor::sample

// Exports the library's entry points for this module.
QOR_MODULE_ENTRY_POINTS(qor::sample::module())
