/*
 * Implements the generic dispatcher behind member tables and the entry points of an in-process
 * server module. addInfo stores each member and its case-folded name at parallel positions, so
 * idOfName maps a name to firstId plus that position and invoke maps the id back. invoke checks
 * the flags against the member's kind, counts and coerces the arguments, calls the subclass's
 * callHandler, and then writes back by-reference arguments and coerces the result. raiseException
 * and invoke share a thread-local record that invoke clears before and after each handler call.
 * Module finds its library path from its own address for registration and hands out a fresh
 * ClassFactory per class-object request.
 */
#include "platform/automation/member_table.h"

#include <dlfcn.h>

#include <cstdlib>

#include "platform/text/text.h"

namespace qor::com {

namespace {

// The exception that the running member raised, waiting for its dispatcher.
struct PendingException {
  bool raised = false;
  HRESULT code = S_OK;
  std::u16string description;
  std::u16string source;
};
// Per thread, so a handler's raiseException reaches only the invoke running on the same thread.
thread_local PendingException pending;

// Only a to z are upper-cased and every other character is kept, so "Straße" folds to "STRAßE":
// "STRAßE" then matches but "strasse" does not.
std::u16string foldName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return folded;
}

bool acceptsGet(MemberKind kind) {
  return kind == MemberKind::propertyGet || kind == MemberKind::property;
}
bool acceptsPut(MemberKind kind) {
  return kind == MemberKind::propertyPut || kind == MemberKind::property;
}

// An argument holding VT_ERROR with DISP_E_PARAMNOTFOUND, read through any reference, marks an
// omitted optional argument.
bool isMissing(const Variant& value) {
  const Variant& v = value.deref();
  return v.type() == VT_ERROR && v.integer() == DISP_E_PARAMNOTFOUND;
}

}  // namespace

// The record counts only if the handler hands this return value back to invoke unchanged.
HRESULT raiseException(HRESULT code, std::u16string description, std::u16string source) {
  pending.raised = true;
  pending.code = code;
  pending.description = std::move(description);
  pending.source = std::move(source);
  return DISP_E_EXCEPTION;
}

HRESULT raiseException(HRESULT code, std::string_view descriptionUtf8) {
  return raiseException(code, text::utf8ToUtf16(descriptionUtf8));
}

MemberTableBase::MemberTableBase(std::string source, DISPID firstId)
    : source_(std::move(source)), firstId_(firstId) {}

// foldedNames_[i] and infos_[i] always describe the same member; idOfName and invoke both rely on
// that pairing.
void MemberTableBase::addInfo(MemberInfo info) {
  info.name16 = text::utf8ToUtf16(info.name);
  foldedNames_.push_back(foldName(info.name16));
  infos_.push_back(std::move(info));
}

HRESULT MemberTableBase::idOfName(std::u16string_view name, DISPID* id) const {
  if (id == nullptr) return E_POINTER;
  *id = DISPID_UNKNOWN;
  // Linear search where the first match wins, so two names that fold alike resolve to the earlier
  // one. With firstId 100, "level" folds to "LEVEL", found at index 1, giving id 101.
  const std::u16string wanted = foldName(name);
  for (std::size_t i = 0; i < foldedNames_.size(); ++i) {
    if (foldedNames_[i] == wanted) {
      *id = firstId_ + static_cast<DISPID>(i);
      return S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT MemberTableBase::invoke(void* self, DISPID id, std::uint16_t flags,
                                std::span<Variant> args, Variant* result, EXCEPINFO* exception,
                                std::uint32_t* argError) const {
  // With firstId 1 and 11 members, ids 0, 12 and -5 are all rejected here.
  if (id < firstId_ || static_cast<std::size_t>(id - firstId_) >= infos_.size()) {
    return DISP_E_MEMBERNOTFOUND;
  }
  const std::size_t index = static_cast<std::size_t>(id - firstId_);
  const MemberInfo& member = infos_[index];

  // A read may also come as a method call, as script hosts send "x = obj.Name" with both
  // flags; a method read as a property alone is not a property.
  bool put = false;
  // Put flags are checked first, so a put combined with other flags is always treated as a put.
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    if (!acceptsPut(member.kind)) return DISP_E_MEMBERNOTFOUND;
    put = true;
  } else if (!((flags & DISPATCH_METHOD) && member.kind == MemberKind::method) &&
             !((flags & DISPATCH_PROPERTYGET) && acceptsGet(member.kind))) {
    return DISP_E_MEMBERNOTFOUND;
  }

  // Arguments: the declared parameters, then the new value of a put.
  const std::size_t declared = member.params.size();
  // One past the last parameter without a default. For Take {I4, BSTR, BOOL = true, R8 = 0.5} this
  // gives 2, so 2 to 4 arguments are accepted.
  std::size_t required = 0;
  for (std::size_t i = 0; i < declared; ++i) {
    if (!member.params[i].defaultValue) required = i + 1;
  }
  // For a put, the last argument is the new value and is not counted. A Cell put with only {"v"}
  // gives given 0, which is below the 1 index Cell requires.
  const std::size_t given = put ? (args.empty() ? 0 : args.size() - 1) : args.size();
  if ((put && args.empty()) || given < required || given > declared) {
    return DISP_E_BADPARAMCOUNT;
  }

  const std::size_t total = declared + (put ? 1 : 0);
  // Handlers receive pointers into values for by-reference parameters, so values must keep its
  // size and outlive the handler call.
  std::vector<Variant> values(total);    // coerced values (the targets of by-ref arguments)
  std::vector<Variant> callArgs(total);  // what the handler sees
  // Records the failing argument's position only when the caller supplied a place for it.
  auto fail = [&](std::size_t i, HRESULT hr) {
    if (argError) *argError = static_cast<std::uint32_t>(i);
    return hr;
  };
  for (std::size_t i = 0; i < total; ++i) {
    const bool isValue = put && i == declared;
    VARTYPE type = isValue ? member.type : member.params[i].type;
    const VARTYPE base = static_cast<VARTYPE>(type & ~VT_BYREF);
    const bool byRef = (type & VT_BYREF) != 0;
    const Variant* source = nullptr;
    if (isValue) {
      source = &args.back();
    } else if (i < given && !isMissing(args[i])) {
      source = &args[i];
    } else if (member.params[i].defaultValue) {
      source = &*member.params[i].defaultValue;
    } else {
      return fail(i, DISP_E_PARAMNOTFOUND);
    }
    const Variant& value = source->deref();
    // An empty value behind a by-reference parameter stays empty rather than being converted, and
    // the handler receives it as is.
    if (base == VT_VARIANT || (byRef && value.isEmpty())) {
      values[i] = value;
    } else if (HRESULT hr = value.changeType(base, values[i]); failed(hr)) {
      // A failing put value is reported at the caller's position: in a Cell put {"2", null}, the
      // value fails at argError 1.
      return fail(isValue ? args.size() - 1 : i, hr);
    }
    if (byRef) {
      // The handler writes into values[i], not into the caller's variant; the caller sees the
      // change only through the write-back after success.
      callArgs[i] = Variant::byRef(&values[i]);
    } else {
      callArgs[i] = std::move(values[i]);
    }
  }

  Variant local;
  // Clears any record left by an earlier call on this thread, so a stale raise is not reported for
  // this handler.
  pending = PendingException{};
  HRESULT hr = callHandler(self, index, put, callArgs, local);
  // A handler that returns DISP_E_EXCEPTION without raising falls through and is answered as a
  // plain failure.
  if (hr == DISP_E_EXCEPTION && pending.raised) {
    EXCEPINFO info;
    info.scode = pending.code;
    info.description = std::move(pending.description);
    // When no source was raised, the table's source is used, e.g. "Qor.Probe".
    info.source = pending.source.empty() ? text::utf8ToUtf16(source_) : std::move(pending.source);
    pending = PendingException{};
    // The report is also stored as error info under IDispatch, so it can be retrieved even when
    // the caller passed no EXCEPINFO.
    ErrorInfo error;
    error.code = info.scode;
    error.iid = IDispatch::kIid;
    error.source = info.source;
    error.description = info.description;
    setErrorInfo(std::move(error));
    if (exception) *exception = std::move(info);
    return DISP_E_EXCEPTION;
  }
  pending = PendingException{};
  // Returning before the write-back leaves the caller's by-reference variables unchanged on
  // failure.
  if (failed(hr)) return hr;

  // By-reference arguments get what the handler left in them.
  for (std::size_t i = 0; i < given; ++i) {
    // Only arguments the caller actually gave are written back, and only when the caller passed a
    // VT_BYREF | VT_VARIANT. A by-value argument for a by-reference parameter keeps its value.
    if ((member.params[i].type & VT_BYREF) && args[i].type() == (VT_BYREF | VT_VARIANT)) {
      args[i].deref() = values[i];
    }
  }
  if (!put && result) {
    const VARTYPE resultType = member.type;
    // Otherwise the result is coerced: Wide returns an I8 of 40000, which is answered as I4 40000.
    // A failed conversion fails the call even though the handler succeeded.
    if (resultType == VT_EMPTY || resultType == VT_VARIANT || local.isEmpty() ||
        local.type() == resultType) {
      *result = std::move(local);
    } else if (HRESULT converted = local.changeType(resultType, *result); failed(converted)) {
      return converted;
    }
  }
  return hr;
}

namespace {

class ClassFactory final : public Object<IClassFactory> {
 public:
  ClassFactory(Module& module, const ModuleClass& cls) : module_(module), class_(cls) {}

  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Aggregation is refused before create runs; a null creator gives E_UNEXPECTED.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (class_.create == nullptr) return E_UNEXPECTED;
    return class_.create(outer, iid, object);
  }
  HRESULT LockServer(bool lock) override {
    // Server locks share the module count that canUnloadNow tests.
    if (lock) module_.lock();
    else module_.unlock();
    return S_OK;
  }

 private:
  Module& module_;
  // Both are references, so a factory must not outlive its Module or the Module's classes_.
  const ModuleClass& class_;
};

}  // namespace

Module::Module(std::vector<ModuleClass> classes) : classes_(std::move(classes)) {}

std::string Module::libraryPath() const {
  Dl_info info{};
  // dladdr names the shared object that contains the Module's address, which is why the Module
  // needs static storage inside the library. This returns empty if no object is found.
  if (::dladdr(static_cast<const void*>(this), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::string path = info.dli_fname;
  // If realpath fails, the name from dladdr is kept as given.
  if (char* real = ::realpath(info.dli_fname, nullptr)) {
    path = real;
    std::free(real);
  }
  return path;
}

HRESULT Module::registerServer() const {
  const std::string path = libraryPath();
  // Without a path, nothing is registered.
  if (path.empty()) return E_UNEXPECTED;
  for (const ModuleClass& cls : classes_) {
    ClassRegistration registration;
    registration.clsid = cls.clsid;
    registration.progId = cls.progId;
    registration.versionIndependentProgId = cls.versionIndependentProgId;
    registration.displayName = cls.displayName;
    registration.libraryPath = path;
    registration.threadingModel = cls.threadingModel;
    registration.typeLib = cls.typeLib;
    registration.values = cls.values;
    // Stops at the first failure; classes registered before it stay registered.
    if (HRESULT hr = registerClass(registration); failed(hr)) return hr;
  }
  return S_OK;
}

HRESULT Module::unregisterServer() const {
  for (const ModuleClass& cls : classes_) {
    if (HRESULT hr = unregisterClass(cls.clsid); failed(hr)) return hr;
  }
  return S_OK;
}

HRESULT Module::getClassObject(const CLSID& clsid, const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  for (const ModuleClass& cls : classes_) {
    if (cls.clsid != clsid) continue;
    // A new factory for each request. Release drops the creation reference after QueryInterface,
    // so only the caller's reference remains, and on failure the factory is released entirely.
    auto* factory = new (std::nothrow) ClassFactory(*this, cls);
    if (factory == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace qor::com
