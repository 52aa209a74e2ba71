// The component object model the deliverables meet through: GUIDs, the IUnknown contract,
// a counted smart pointer, task memory and the per-thread error object.
//
// Interfaces are C++ abstract classes with virtual functions, shaped after their Windows
// declarations (same names, same results), so that the code that uses them reads the way
// it was designed. Each interface carries its identifier as `kIid`. Objects are created
// inside the libraries that implement them (loaded with dlopen) and used from other
// modules through these vtables only; every module of a process shares one copy of this
// runtime (it is a shared library), so error objects and loaded libraries are per process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/automation/hresult.h"

namespace qor::com {

using ULONG = std::uint32_t;

struct GUID {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
  friend bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;

inline constexpr GUID GUID_NULL{};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string guidToString(const GUID& guid);
// Parses the form above (braces optional, any case); false for anything else.
bool guidFromString(std::string_view text, GUID& guid);

// Further HRESULTs of the object runtime (the Windows values).
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150u);
constexpr HRESULT REGDB_E_WRITEREGDB = static_cast<HRESULT>(0x80040151u);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
// A registered library that cannot be loaded: HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND).
constexpr HRESULT E_MOD_NOT_FOUND = static_cast<HRESULT>(0x8007007Eu);
// A loaded library without the entry point asked for: HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND).
constexpr HRESULT E_PROC_NOT_FOUND = static_cast<HRESULT>(0x8007007Fu);

struct IUnknown {
  static constexpr IID kIid{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  static constexpr IID kIid{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// A counted reference: releases what it holds when it goes.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference on `p`.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference that the caller already owns.
  static ComPtr attach(T* p) {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  T* detach() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The address to receive a new reference through an out-parameter (releases what was held).
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }

  // QueryInterface for U; empty when the object does not answer U.
  template <class U>
  ComPtr<U> as() const {
    ComPtr<U> result;
    if (p_) p_->QueryInterface(U::kIid, result.putVoid());
    return result;
  }

 private:
  T* p_ = nullptr;
};

// The reference count and QueryInterface of an object that answers the interfaces
// `Interfaces...` (IUnknown is answered through the first). Deletes itself at zero.
template <class... Interfaces>
class Object : public Interfaces... {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IUnknown::kIid) {
      *object = static_cast<IUnknown*>(static_cast<First*>(this));
    } else if (!(findInterface<Interfaces>(iid, object) || ...)) {
      if (!queryOther(iid, object)) return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;
  // Interfaces that the object answers beyond `Interfaces...` (base interfaces such as
  // ICommand under ICommandText); sets *object without adding a reference.
  virtual bool queryOther(const IID&, void**) { return false; }

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
  template <class I>
  bool findInterface(const IID& iid, void** object) {
    if (iid != I::kIid) return false;
    *object = static_cast<I*>(this);
    return true;
  }
  std::atomic<ULONG> refs_{1};
};

// Task memory (CoTaskMemAlloc / CoTaskMemFree): blocks that cross module boundaries.
void* taskAlloc(std::size_t size);
void taskFree(void* block);

// The per-thread error object (SetErrorInfo / GetErrorInfo): a failing call of an object
// leaves a description that its caller can take once.
struct ErrorInfo {
  HRESULT code = S_OK;
  IID iid{};                 // the interface whose call failed
  std::u16string source;     // the ProgID of the object
  std::u16string description;
};
void setErrorInfo(ErrorInfo info);
// Takes the thread's error object; false when there is none. Taking clears it.
bool takeErrorInfo(ErrorInfo& info);
void clearErrorInfo();

}  // namespace qor::com
