// The running-object table, item monikers and the bind context.
//
// Each registration is a small file `<runtime dir>/rot/<key>`: the key is a hash of the name
// with ASCII letters folded to upper case (names compare without regard to case), and the
// file holds "pid window number" on its first line and the folded name on its second, so
// that two names with one hash are told apart. A file whose process has ended is removed
// when it is met.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/automation/remoting_internal.h"
#include "platform/text/text.h"

namespace qor::com {
namespace {

// Folds only ASCII a–z to upper case and leaves every other character as it is, then converts to
// UTF-8: u"café" becomes "CAFé", and "Word.App" and "WORD.APP" map to the same string and so to
// the same entry.
std::string foldedName(const std::u16string& name) {
  std::u16string folded = name;
  for (char16_t& c : folded) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text::utf16ToUtf8(folded);
}

// Hashes the folded UTF-8 bytes with 64-bit FNV-1a and names the file by the hash as exactly 16
// lowercase hex digits; the 24-byte buffer leaves room for the terminator. Two names can share a
// path, so the file also stores the folded name.
std::string entryPath(const std::string& folder, const std::string& folded) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : folded) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char key[24];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
  return folder + "/" + key;
}

// Example: pid 1234, window 56, object 7 and name "DOC" give "1234 56 7\nDOC\n", the layout that
// findEntry and Revoke parse back.
std::string entryContent(const remote::ObjectRef& ref, const std::string& folded) {
  return std::to_string(ref.pid) + " " + std::to_string(ref.hwnd) + " " +
         std::to_string(ref.id) + "\n" + folded + "\n";
}

// kMissing covers an absent, unreadable or malformed file, an entry of an ended process and a name
// that only shares the hash. kError means only that the runtime folder cannot be used.
enum class Lookup { kFound, kMissing, kError };

// The live registration of a name. An entry of an ended process is removed.
Lookup findEntry(const std::string& folded, remote::ObjectRef& ref, std::string* pathOut = nullptr) {
  // The folder is resolved (and created if needed) on every lookup, so a runtime directory that
  // stops being usable shows up as kError, not as a missing entry.
  const std::string folder = remote::runtimeFolder("rot");
  if (folder.empty()) return Lookup::kError;
  const std::string path = entryPath(folder, folded);
  // The path is handed back before the file is read, so callers get the place to write or remove
  // even when the result is kMissing.
  if (pathOut != nullptr) *pathOut = path;
  std::string content;
  if (!remote::readSmallFile(path, content)) return Lookup::kMissing;
  std::istringstream in(content);
  std::string name;
  // The stored name must match the folded name exactly, so a file written for another name with
  // the same hash is not taken for this one.
  if (!(in >> ref.pid >> ref.hwnd >> ref.id) || !std::getline(in >> std::ws, name) ||
      name != folded) {
    return Lookup::kMissing;
  }
  // An entry of this process is not checked for liveness. For any other pid a dead owner makes the
  // file stale, and it is unlinked here so that a later Register can take the name.
  if (ref.pid != remote::ownPid() && !remote::processRunning(ref.pid)) {
    ::unlink(path.c_str());
    return Lookup::kMissing;
  }
  return Lookup::kFound;
}

// A moniker is identified only by its display name. A null moniker gives E_INVALIDARG.
HRESULT nameOf(IMoniker* moniker, std::u16string& name) {
  if (moniker == nullptr) return E_INVALIDARG;
  return moniker->GetDisplayName(nullptr, nullptr, &name);
}

class RunningObjectTable final : public IRunningObjectTable {
 public:
  // Answers only IUnknown and IRunningObjectTable and hands back this without counting a
  // reference.
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IUnknown::kIid && iid != IRunningObjectTable::kIid) return E_NOINTERFACE;
    *object = static_cast<IRunningObjectTable*>(this);
    return S_OK;
  }
  // One table per process, never freed.
  ULONG AddRef() override { return 2; }
  // Fixed counts are returned because the one instance from table() is never deleted, so callers
  // can AddRef and Release in any balance.
  ULONG Release() override { return 1; }

  // Order: fold the name, look it up (which also clears a stale file), export the object with a
  // table hold (client pid 0), then try an exclusive write. The hold and a cookie are taken
  // whether or not the write wins, so every successful Register needs a Revoke.
  HRESULT Register(DWORD /*flags*/, IUnknown* object, IMoniker* moniker, DWORD* cookie) override {
    if (cookie == nullptr || object == nullptr) return E_INVALIDARG;
    *cookie = 0;
    std::u16string name;
    if (HRESULT hr = nameOf(moniker, name); failed(hr)) return hr;
    ComPtr<IDispatch> dispatch;
    object->QueryInterface(IDispatch::kIid, dispatch.putVoid());
    // An object that does not answer IDispatch cannot be exported, so it is refused before
    // anything is written.
    if (!dispatch) return E_NOINTERFACE;
    const std::string folded = foldedName(name);
    remote::ObjectRef existing;
    std::string path;
    // Only kError stops here. When a live entry exists, the registration is still kept without
    // owning the file, and the call returns the success code MK_S_MONIKERALREADYREGISTERED.
    if (findEntry(folded, existing, &path) == Lookup::kError) return E_FAIL;
    remote::ObjectRef ref;
    if (HRESULT hr = remote::exportObject(dispatch.get(), 0, ref); failed(hr)) return hr;
    bool written = remote::writeFileAtomically(path, entryContent(ref, folded), true);
    if (!written) {
      // A live entry stays; one left by an ended process was removed by findEntry above,
      // unless another process registered meanwhile.
      remote::ObjectRef other;
      // The write is retried only when a second lookup finds the name free, for example after the
      // other owner revoked it between the two steps.
      if (findEntry(folded, other) == Lookup::kMissing) {
        written = remote::writeFileAtomically(path, entryContent(ref, folded), true);
      }
    }
    // The lock covers only the cookie counter and the map; all file work above runs outside it.
    // Cookies start at 1 and go up by one for each registration.
    std::lock_guard lock(mu_);
    *cookie = ++nextCookie_;
    // ownsEntry records whether this process wrote the file, which decides whether Revoke may
    // remove it.
    registrations_[*cookie] = Registration{path, ref, written};
    return written ? S_OK : MK_S_MONIKERALREADYREGISTERED;
  }

  HRESULT Revoke(DWORD cookie) override {
    Registration registration;
    {
      std::lock_guard lock(mu_);
      auto it = registrations_.find(cookie);
      if (it == registrations_.end()) return E_INVALIDARG;
      // The registration is copied and erased under the lock, so a second Revoke of the same
      // cookie gets E_INVALIDARG.
      registration = it->second;
      registrations_.erase(it);
    }
    if (registration.ownsEntry) {
      std::string content;
      std::istringstream in(remote::readSmallFile(registration.path, content) ? content : "");
      remote::ObjectRef ref;
      // The file is removed only while it still names this pid and object number. An entry written
      // by another process after this one's file was removed stays in place.
      if ((in >> ref.pid >> ref.hwnd >> ref.id) && ref.pid == registration.ref.pid &&
          ref.id == registration.ref.id) {
        ::unlink(registration.path.c_str());
      }
    }
    // The table hold from exportObject is released even when this registration never owned the
    // file, matching the hold that Register takes in every case.
    remote::releaseHold(registration.ref.id);
    return S_OK;
  }

  HRESULT IsRunning(IMoniker* moniker) override {
    std::u16string name;
    if (HRESULT hr = nameOf(moniker, name); failed(hr)) return hr;
    remote::ObjectRef ref;
    // A stale entry is deleted as a side effect of the lookup and reads as not running (S_FALSE).
    switch (findEntry(foldedName(name), ref)) {
      case Lookup::kFound: return S_OK;
      case Lookup::kMissing: return S_FALSE;
      case Lookup::kError: break;
    }
    return E_FAIL;
  }

  HRESULT GetObject(IMoniker* moniker, IUnknown** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    std::u16string name;
    if (HRESULT hr = nameOf(moniker, name); failed(hr)) return hr;
    const std::string folded = foldedName(name);
    remote::ObjectRef ref;
    std::string path;
    Lookup found = findEntry(folded, ref, &path);
    if (found == Lookup::kError) return E_FAIL;
    if (found == Lookup::kMissing) return MK_E_UNAVAILABLE;
    // For an entry of this process, localObject returns the original object with a reference
    // already added. Null means the object is no longer handed out.
    if (ref.pid == remote::ownPid()) {
      // Registered by this process: the object itself.
      IDispatch* own = remote::localObject(ref.id);
      if (own == nullptr) return MK_E_UNAVAILABLE;
      *object = own;
      return S_OK;
    }
    // The owner counts one reference for this process, then it travels as any reference.
    if (HRESULT hr = remote::addRemoteReference(ref, remote::ownPid()); failed(hr)) {
      // Only a disconnected owner becomes MK_E_UNAVAILABLE; any other failure is passed on
      // unchanged.
      if (hr != RPC_E_DISCONNECTED) return hr;
      // The owner ended (or withdrew the object) just now.
      if (!remote::processRunning(ref.pid)) ::unlink(path.c_str());
      return MK_E_UNAVAILABLE;
    }
    ComPtr<IDispatch> dispatch;
    // The proxy takes over the reference that addRemoteReference just had the owner count for this
    // process.
    if (HRESULT hr = remote::importObject(ref, dispatch.put()); failed(hr)) return hr;
    *object = dispatch.detach();
    return S_OK;
  }

 private:
  // The path and the ref let Revoke check that the file is still this registration's and release
  // the right table hold.
  struct Registration {
    std::string path;
    remote::ObjectRef ref;
    bool ownsEntry = false;
  };

  std::mutex mu_;
  std::map<DWORD, Registration> registrations_;
  DWORD nextCookie_ = 0;
};

// Created once, thread-safely, on first use and never destroyed, which matches the AddRef and
// Release that never free it.
RunningObjectTable& table() {
  static auto* instance = new RunningObjectTable;
  return *instance;
}

class ItemMoniker final : public Object<IMoniker> {
 public:
  explicit ItemMoniker(std::u16string name) : name_(std::move(name)) {}

  HRESULT BindToObject(IBindCtx* /*context*/, IMoniker* left, const IID& iid,
                       void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Composite names are not supported: only a moniker with no left part binds.
    if (left != nullptr) return E_INVALIDARG;
    ComPtr<IUnknown> found;
    if (HRESULT hr = table().GetObject(this, found.put()); failed(hr)) return hr;
    // The table yields an IUnknown (possibly a proxy), which is then asked for iid, so only what
    // the object or proxy implements can be returned.
    return found->QueryInterface(iid, object);
  }
  HRESULT IsRunning(IBindCtx* /*context*/, IMoniker* left, IMoniker* /*newlyRunning*/) override {
    if (left != nullptr) return E_INVALIDARG;
    return table().IsRunning(this);
  }
  HRESULT GetDisplayName(IBindCtx* /*context*/, IMoniker* /*left*/,
                         std::u16string* name) override {
    if (name == nullptr) return E_POINTER;
    *name = name_;
    return S_OK;
  }

 private:
  std::u16string name_;
};

class BindContext final : public Object<IBindCtx> {
 public:
  HRESULT GetRunningObjectTable(IRunningObjectTable** out) override {
    // Holds no state of its own: every call goes to the one process-wide table.
    return getRunningObjectTable(out);
  }
};

}  // namespace

HRESULT createBindCtx(IBindCtx** context) {
  if (context == nullptr) return E_POINTER;
  *context = new BindContext;
  return S_OK;
}

HRESULT getRunningObjectTable(IRunningObjectTable** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Fails early when the rot folder cannot be created, so callers learn it here rather than on the
  // first lookup. The pointer handed out needs no Release.
  if (remote::runtimeFolder("rot").empty()) return E_FAIL;
  *out = &table();
  return S_OK;
}

HRESULT createItemMoniker(const std::u16string& name, IMoniker** moniker) {
  if (moniker == nullptr) return E_POINTER;
  *moniker = nullptr;
  if (name.empty()) return MK_E_SYNTAX;
  *moniker = new ItemMoniker(name);
  return S_OK;
}

HRESULT mkParseDisplayName(IBindCtx* /*context*/, const std::u16string& name, ULONG* eaten,
                           IMoniker** moniker) {
  // The whole string becomes one item moniker without being split into parts, so eaten is 0 on
  // failure and otherwise the full UTF-16 length: u"Doc1" gives 4.
  if (eaten != nullptr) *eaten = 0;
  HRESULT hr = createItemMoniker(name, moniker);
  if (succeeded(hr) && eaten != nullptr) *eaten = static_cast<ULONG>(name.size());
  return hr;
}

}  // namespace qor::com
