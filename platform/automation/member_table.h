// Classes declared by member tables, and the in-process server module around them.
//
// An automation class declares its members once, as a table in their fixed order: the
// position in the table is the dispatch id (the first member's id is a parameter of the
// table, 1 unless a class says otherwise). The generic dispatcher behind the table answers
// IDispatch: names resolve without regard to case, the flags of a call are checked against
// the member's kind, missing optional arguments take their defaults, by-value arguments are
// coerced to the declared types, and by-reference arguments reach the handler as a
// VT_BYREF | VT_VARIANT variant whose target the handler may change.
//
//   class Calculator : public DispatchClass<Calculator> {
//    public:
//     const MemberTable<Calculator>& members() const override {
//       using M = Member<Calculator>;
//       static const MemberTable<Calculator> table("QorSample.Calculator", {
//           M::method("Add", {VT_I4, VT_I4}, VT_I4,
//                     [](Calculator&, std::span<Variant> a, Variant& r) {
//                       r = static_cast<std::int32_t>(a[0].integer() + a[1].integer());
//                       return S_OK;
//                     }),
//           M::property("Total", VT_R8, &Calculator::getTotal, &Calculator::putTotal),
//       });
//       return table;
//     }
//     HRESULT getTotal(std::span<Variant>, Variant& result);
//     HRESULT putTotal(std::span<Variant> args, Variant&);  // the new value is args.back()
//   };
//
// A handler fails by returning a failure HRESULT; to report it to the caller as
// DISP_E_EXCEPTION with a description it returns raiseException(code, description).
//
// The module: a library lists its classes once and gets its four entry points from a macro.
//
//   static qor::com::Module module({
//       {kCalculatorClsid, "QorSample.Calculator.1", "QorSample.Calculator",
//        "Qor sample calculator", &qor::com::createObject<Calculator>},
//   });
//   QOR_MODULE_ENTRY_POINTS(module)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/automation/com.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/runtime.h"
#include "platform/automation/variant.h"

namespace qor::com {

enum class MemberKind : std::uint8_t {
  method,       // called with DISPATCH_METHOD
  propertyGet,  // read-only property (DISPATCH_PROPERTYGET), may take index arguments
  propertyPut,  // write-only property (DISPATCH_PROPERTYPUT / PUTREF)
  property,     // read and write under one id
};

// One declared parameter: VT_I4, VT_I2, VT_R8, VT_BSTR, VT_BOOL, VT_VARIANT, VT_DISPATCH,
// VT_ARRAY | VT_UI1, or any of them with VT_BYREF. A parameter with a default value is
// optional; optional parameters come last.
struct Param {
  Param(VARTYPE t) : type(t) {}  // a bare type: a required parameter
  Param(VARTYPE t, Variant value) : type(t), defaultValue(std::move(value)) {}
  VARTYPE type;
  std::optional<Variant> defaultValue;
};

// What the dispatcher knows of a member, independent of the class.
struct MemberInfo {
  std::string name;        // UTF-8 as written in the table
  std::u16string name16;   // the same, for lookups
  MemberKind kind = MemberKind::method;
  std::vector<Param> params;
  // The result type of a method or a property read, and the value type of a property write.
  // VT_EMPTY: a method without a result. VT_VARIANT: any type.
  VARTYPE type = VT_EMPTY;
};

// The class-independent part of a member table: name lookup and argument checking.
class MemberTableBase {
 public:
  MemberTableBase(const MemberTableBase&) = delete;
  MemberTableBase& operator=(const MemberTableBase&) = delete;

  DISPID firstId() const { return firstId_; }
  const std::string& source() const { return source_; }
  std::size_t size() const { return infos_.size(); }
  const MemberInfo& info(std::size_t index) const { return infos_[index]; }

  // The id of a member name (ASCII letters compare without regard to case; every other
  // character must match exactly); DISP_E_UNKNOWNNAME.
  HRESULT idOfName(std::u16string_view name, DISPID* id) const;

  // IDispatch::Invoke against `self` (the object the handlers receive).
  HRESULT invoke(void* self, DISPID id, std::uint16_t flags, std::span<Variant> args,
                 Variant* result, EXCEPINFO* exception, std::uint32_t* argError) const;

 protected:
  MemberTableBase(std::string source, DISPID firstId);
  virtual ~MemberTableBase() = default;
  void addInfo(MemberInfo info);
  // Calls the get (or method) handler, or the put handler, of member `index`.
  virtual HRESULT callHandler(void* self, std::size_t index, bool put, std::span<Variant> args,
                              Variant& result) const = 0;

 private:
  std::string source_;
  DISPID firstId_;
  std::vector<MemberInfo> infos_;
  std::vector<std::u16string> foldedNames_;  // the names with ASCII letters upper-cased
};

// Records the description of a failing member for the dispatcher running it and returns
// DISP_E_EXCEPTION; the call then fails with DISP_E_EXCEPTION and an EXCEPINFO whose
// scode is `code`. `source` defaults to the table's source.
HRESULT raiseException(HRESULT code, std::u16string description, std::u16string source = {});
// The same with a UTF-8 description.
HRESULT raiseException(HRESULT code, std::string_view descriptionUtf8);

template <class T>
using MemberHandler = std::function<HRESULT(T&, std::span<Variant>, Variant&)>;

// One row of a class's member table. Handlers are lambdas or functions taking
// (T&, std::span<Variant> args, Variant& result), or member functions of T taking
// (std::span<Variant> args, Variant& result). `args` holds one value per declared parameter
// (defaults filled in), each coerced to its declared type; a property write has the new
// value as one more, last, argument.
template <class T>
struct Member {
  MemberInfo info;
  MemberHandler<T> get;  // the method, or the property read
  MemberHandler<T> put;  // the property write

  static Member method(std::string name, std::initializer_list<Param> params, VARTYPE result,
                       MemberHandler<T> handler) {
    return make(std::move(name), MemberKind::method, params, result, std::move(handler), {});
  }
  static Member propertyGet(std::string name, VARTYPE type, MemberHandler<T> handler,
                            std::initializer_list<Param> indexes = {}) {
    return make(std::move(name), MemberKind::propertyGet, indexes, type, std::move(handler), {});
  }
  static Member propertyPut(std::string name, VARTYPE type, MemberHandler<T> handler,
                            std::initializer_list<Param> indexes = {}) {
    return make(std::move(name), MemberKind::propertyPut, indexes, type, {}, std::move(handler));
  }
  static Member property(std::string name, VARTYPE type, MemberHandler<T> get,
                         MemberHandler<T> put, std::initializer_list<Param> indexes = {}) {
    return make(std::move(name), MemberKind::property, indexes, type, std::move(get),
                std::move(put));
  }

 private:
  static Member make(std::string name, MemberKind kind, std::initializer_list<Param> params,
                     VARTYPE type, MemberHandler<T> get, MemberHandler<T> put) {
    Member m;
    m.info.name = std::move(name);
    m.info.kind = kind;
    m.info.params.assign(params.begin(), params.end());
    m.info.type = type;
    m.get = std::move(get);
    m.put = std::move(put);
    return m;
  }
};

// The member table of class T. `source` names the class in exception reports (its ProgID).
template <class T>
class MemberTable final : public MemberTableBase {
 public:
  MemberTable(std::string source, std::vector<Member<T>> members, DISPID firstId = 1)
      : MemberTableBase(std::move(source), firstId) {
    for (Member<T>& m : members) {
      addInfo(m.info);
      handlers_.push_back({std::move(m.get), std::move(m.put)});
    }
  }

 protected:
  HRESULT callHandler(void* self, std::size_t index, bool put, std::span<Variant> args,
                      Variant& result) const override {
    const MemberHandler<T>& handler = put ? handlers_[index].second : handlers_[index].first;
    if (!handler) return DISP_E_MEMBERNOTFOUND;
    return handler(*static_cast<T*>(self), args, result);
  }

 private:
  std::vector<std::pair<MemberHandler<T>, MemberHandler<T>>> handlers_;
};

// An object answering IDispatch (and `More...`) from the member table that T returns from
// members(). T derives from DispatchClass<T>.
template <class T, class... More>
class DispatchClass : public Object<IDispatch, More...> {
 public:
  virtual const MemberTable<T>& members() const = 0;

  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override {
    return members().idOfName(name, id);
  }
  HRESULT Invoke(DISPID id, std::uint16_t flags, std::span<Variant> args, Variant* result,
                 EXCEPINFO* exception, std::uint32_t* argError) override {
    return members().invoke(static_cast<T*>(this), id, flags, args, result, exception,
                            argError);
  }

  // Reports a failure of the running member as DISP_E_EXCEPTION (see raiseException).
  static HRESULT raise(HRESULT code, std::string_view descriptionUtf8) {
    return raiseException(code, descriptionUtf8);
  }
};

// Creates a T (default-constructed, one reference) and asks it for `iid`.
template <class T>
HRESULT createObject(IUnknown* outer, const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  T* created = new (std::nothrow) T();
  if (created == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = created->QueryInterface(iid, object);
  created->Release();
  return hr;
}

using ClassCreator = HRESULT (*)(IUnknown* outer, const IID& iid, void** object);

// One class of a library.
struct ModuleClass {
  CLSID clsid;
  std::string progId;
  std::string versionIndependentProgId;
  std::string displayName;
  ClassCreator create = nullptr;
  std::map<std::string, std::string> values = {};  // further values of the class key
  std::string threadingModel = "Apartment";
  GUID typeLib = {};
};

// The classes of one in-process server library and its count of live objects and server
// locks. Give it static storage inside the library: registration finds the library's path
// from the address of this object.
class Module {
 public:
  explicit Module(std::vector<ModuleClass> classes);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::vector<ModuleClass>& classes() const { return classes_; }
  // The absolute path of the library holding this object.
  std::string libraryPath() const;

  // DllRegisterServer: registers every class with this library's path.
  HRESULT registerServer() const;
  // DllUnregisterServer: removes every class.
  HRESULT unregisterServer() const;
  // DllGetClassObject: a class factory for one of the classes (CLASS_E_CLASSNOTAVAILABLE).
  HRESULT getClassObject(const CLSID& clsid, const IID& iid, void** object);
  // DllCanUnloadNow: S_OK when no object lives and no lock is held, else S_FALSE.
  HRESULT canUnloadNow() const { return count_.load() == 0 ? S_OK : S_FALSE; }

  void lock() { ++count_; }
  void unlock() { --count_; }
  long count() const { return count_.load(); }

 private:
  std::vector<ModuleClass> classes_;
  std::atomic<long> count_{0};
};

// Counts its holder as a live object of a module: a member of each class of a library.
class ModuleReference {
 public:
  explicit ModuleReference(Module& module) : module_(module) { module_.lock(); }
  ~ModuleReference() { module_.unlock(); }
  ModuleReference(const ModuleReference&) = delete;
  ModuleReference& operator=(const ModuleReference&) = delete;

 private:
  Module& module_;
};

}  // namespace qor::com

// Defines the four exported entry points of an in-process server library from its Module.
#define QOR_MODULE_ENTRY_POINTS(module)                                                    \
  QOR_EXPORT qor::HRESULT DllRegisterServer() { return (module).registerServer(); }        \
  QOR_EXPORT qor::HRESULT DllUnregisterServer() { return (module).unregisterServer(); }    \
  QOR_EXPORT qor::HRESULT DllGetClassObject(const qor::com::CLSID& clsid,                 \
                                            const qor::com::IID& iid, void** object) {     \
    return (module).getClassObject(clsid, iid, object);                                    \
  }                                                                                        \
  QOR_EXPORT qor::HRESULT DllCanUnloadNow() { return (module).canUnloadNow(); }
