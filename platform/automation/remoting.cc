// Calls into objects of other processes over the window layer.
//
// Every thread that hands out objects or calls into other processes has a hidden apartment
// window. A call is one sent message with a data block (sendMessageData) to the apartment
// window of the thread that serves the object; the block holds the request, the answering
// block the reply. The caller serves messages sent to it while it waits, so a call may call
// back into the caller's own objects.
//
// Request: u8 operation, u32 caller pid, u64 object number, then per operation
//   kAddRef      u32 client pid           one more reference counted for that client
//   kRelease     u32 count                the caller drops that many of its references
//   kNames       string                   GetIDsOfNames
//   kInvoke      i32 member, u16 flags, u32 count, per argument u8 by-reference + value
//   kCreate      16 bytes class id        CreateInstance of a registered class object
// Reply: i32 result, then per operation
//   kNames       i32 member number
//   kInvoke      value, u32 argument error, exception (u16 code, string source, string
//                description, i32 scode), u32 count, per by-reference argument its index and
//                value; then the error object: u8 present, i32 code, string, string
//   kCreate      object reference
// Values: u16 type, then i64 (integers, booleans, errors), f64 (reals), u32 length and
// UTF-16 units (strings), u32 length and bytes (byte arrays), or an object reference
// (u8 present, u32 pid, u64 window, u64 number). An object reference always carries one
// reference that the owner counts for the receiving process.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/automation/remoting_internal.h"
#include "platform/winmsg/winmsg.h"

namespace qor::com::remote {
namespace {

using winmsg::HWND;

constexpr winmsg::UINT kCallMessage = winmsg::WM_USER + 0x7A01;
// Sent by the process's watcher thread: some clients of this apartment's objects ended.
constexpr winmsg::UINT kClientsEndedMessage = winmsg::WM_USER + 0x7A02;
constexpr const char* kApartmentClass = "QorApartmentWindow";

enum Op : std::uint8_t { kAddRef = 1, kRelease = 2, kNames = 3, kInvoke = 4, kCreate = 5 };

// ---- encoding -----------------------------------------------------------------------------

class Writer {
 public:
  template <class T>
  void put(T value) {
    const std::size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
  }
  void putString(const std::u16string& text) {
    put(static_cast<std::uint32_t>(text.size()));
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    out.insert(out.end(), p, p + text.size() * sizeof(char16_t));
  }
  void putBytes(const std::vector<std::uint8_t>& bytes) {
    put(static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  std::vector<std::uint8_t> out;
};

class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& in) : in_(in) {}
  template <class T>
  bool get(T& value) {
    if (in_.size() - pos_ < sizeof value) return fail();
    std::memcpy(&value, in_.data() + pos_, sizeof value);
    pos_ += sizeof value;
    return true;
  }
  bool getString(std::u16string& text) {
    std::uint32_t n = 0;
    if (!get(n) || (in_.size() - pos_) / sizeof(char16_t) < n) return fail();
    text.resize(n);
    std::memcpy(text.data(), in_.data() + pos_, n * sizeof(char16_t));
    pos_ += n * sizeof(char16_t);
    return true;
  }
  bool getBytes(std::vector<std::uint8_t>& bytes) {
    std::uint32_t n = 0;
    if (!get(n) || in_.size() - pos_ < n) return fail();
    bytes.assign(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                 in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  bool ok() const { return ok_; }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  const std::vector<std::uint8_t>& in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// ---- the export table ---------------------------------------------------------------------

// Every count of an entry (a client's reference, a registration) is one reference on the
// object, so that the object's own count shows who holds it from outside.
struct Export {
  IDispatch* object = nullptr;
  HWND apartment = 0;
  std::map<std::uint32_t, std::uint32_t> clients;  // references by client process
  std::uint32_t holds = 0;                         // registrations in the table
};

struct ExportTable {
  std::mutex mu;
  std::unordered_map<std::uint64_t, Export> byId;
  std::unordered_map<IDispatch*, std::uint64_t> byObject;
  std::uint64_t next = 1;
};

ExportTable& exports() {
  static auto* table = new ExportTable;
  return *table;
}

// Removes the entry when nothing holds it any more.
void retireIfUnused(ExportTable& t, std::uint64_t id) {
  auto it = t.byId.find(id);
  if (it == t.byId.end() || !it->second.clients.empty() || it->second.holds != 0) return;
  t.byObject.erase(it->second.object);
  t.byId.erase(it);
}

void releaseTimes(IDispatch* object, std::uint32_t times) {
  for (std::uint32_t i = 0; i < times; ++i) object->Release();
}

// Drops `count` references of `clientPid` (all of them when count is 0).
void dropClientReferences(std::uint64_t id, std::uint32_t clientPid, std::uint32_t count) {
  IDispatch* object = nullptr;
  std::uint32_t dropped = 0;
  {
    ExportTable& t = exports();
    std::lock_guard lock(t.mu);
    auto it = t.byId.find(id);
    if (it == t.byId.end()) return;
    object = it->second.object;
    auto client = it->second.clients.find(clientPid);
    if (client == it->second.clients.end()) return;
    if (count == 0 || client->second <= count) {
      dropped = client->second;
      it->second.clients.erase(client);
    } else {
      dropped = count;
      client->second -= count;
    }
    retireIfUnused(t, id);
  }
  releaseTimes(object, dropped);
}

// An exported object of this process, with a reference added; null when unknown.
IDispatch* exportedObject(std::uint64_t id) {
  ExportTable& t = exports();
  std::lock_guard lock(t.mu);
  auto it = t.byId.find(id);
  if (it == t.byId.end()) return nullptr;
  it->second.object->AddRef();
  return it->second.object;
}

// ---- proxies --------------------------------------------------------------------------------

class Proxy;

struct ProxyTable {
  std::mutex mu;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Proxy*> byRef;  // (window, number)
};

ProxyTable& proxies() {
  static auto* table = new ProxyTable;
  return *table;
}

HRESULT callOwner(const ObjectRef& ref, const std::vector<std::uint8_t>& request,
                  std::vector<std::uint8_t>& reply, std::unique_ptr<Reader>& reader);

// Stands in for an object of another process. Its own count lives here; it holds one
// reference at the owner, given back when the last local reference goes. Receiving the same
// object again gives the extra reference back at once, so that a client that keeps a proxy
// while it binds the same object over and over does not pile up references at the owner.
class Proxy final : public IDispatch {
 public:
  explicit Proxy(const ObjectRef& ref) : ref_(ref) {}

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IUnknown::kIid && iid != IDispatch::kIid) return E_NOINTERFACE;
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override {
    std::lock_guard lock(proxies().mu);
    return ++refs_;
  }
  ULONG Release() override {
    {
      ProxyTable& t = proxies();
      std::lock_guard lock(t.mu);
      if (--refs_ != 0) return refs_;
      t.byRef.erase({ref_.hwnd, ref_.id});
    }
    Writer w;
    w.put(static_cast<std::uint8_t>(kRelease));
    w.put(ownPid());
    w.put(ref_.id);
    w.put(std::uint32_t{1});
    std::vector<std::uint8_t> reply;
    std::unique_ptr<Reader> reader;
    callOwner(ref_, w.out, reply, reader);  // an owner that has ended needs no answer
    delete this;
    return 0;
  }

  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, std::uint16_t flags, std::span<Variant> args, Variant* result,
                 EXCEPINFO* exception, std::uint32_t* argError) override;

  const ObjectRef& ref() const { return ref_; }

  // Under the table lock: one more local reference for a received one.
  void addLocal() { ++refs_; }

 private:
  ~Proxy() = default;
  ObjectRef ref_;
  ULONG refs_ = 1;
};

Proxy* asProxy(IUnknown* object) {
  return object == nullptr ? nullptr : dynamic_cast<Proxy*>(static_cast<IUnknown*>(object));
}

// ---- values ---------------------------------------------------------------------------------

bool isIntegerType(VARTYPE t) {
  switch (t) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_UI8: case VT_INT: case VT_UINT: case VT_BOOL: case VT_ERROR:
      return true;
    default:
      return false;
  }
}

// Writes an object reference for process `toPid`, counting one reference for it.
HRESULT putObject(Writer& w, IUnknown* object, std::uint32_t toPid) {
  if (object == nullptr) {
    w.put(std::uint8_t{0});
    return S_OK;
  }
  ObjectRef ref;
  if (Proxy* proxy = asProxy(object)) {
    ref = proxy->ref();
    if (HRESULT hr = addRemoteReference(ref, toPid); failed(hr)) return hr;
  } else {
    ComPtr<IDispatch> dispatch;
    object->QueryInterface(IDispatch::kIid, dispatch.putVoid());
    if (!dispatch) return E_NOINTERFACE;
    if (HRESULT hr = exportObject(dispatch.get(), toPid, ref); failed(hr)) return hr;
  }
  w.put(std::uint8_t{1});
  w.put(ref.pid);
  w.put(ref.hwnd);
  w.put(ref.id);
  return S_OK;
}

bool getObject(Reader& r, ComPtr<IDispatch>& object, HRESULT& hr) {
  std::uint8_t present = 0;
  if (!r.get(present)) return false;
  object.reset();
  if (present == 0) return true;
  ObjectRef ref;
  if (!r.get(ref.pid) || !r.get(ref.hwnd) || !r.get(ref.id)) return false;
  hr = importObject(ref, object.put());
  return true;
}

HRESULT putValue(Writer& w, const Variant& value, std::uint32_t toPid) {
  const Variant& v = value.deref();
  const VARTYPE t = v.type();
  w.put(t);
  if (t == VT_EMPTY || t == VT_NULL) return S_OK;
  if (isIntegerType(t)) {
    w.put(v.integer());
    return S_OK;
  }
  switch (t) {
    case VT_R4:
    case VT_R8:
      w.put(v.real());
      return S_OK;
    case VT_BSTR:
      w.putString(v.string());
      return S_OK;
    case VT_ARRAY | VT_UI1:
      w.putBytes(v.bytes());
      return S_OK;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return putObject(w, v.unknownPtr(), toPid);
    default:
      return DISP_E_BADVARTYPE;
  }
}

// Reads a value; objects become proxies (or this process's own objects).
bool getValue(Reader& r, Variant& out, HRESULT& hr) {
  VARTYPE t = 0;
  if (!r.get(t)) return false;
  if (t == VT_EMPTY) {
    out = Variant();
    return true;
  }
  if (t == VT_NULL) {
    out = Variant::null();
    return true;
  }
  if (isIntegerType(t)) {
    std::int64_t n = 0;
    if (!r.get(n)) return false;
    switch (t) {
      case VT_I2: out = Variant::i2(static_cast<std::int16_t>(n)); break;
      case VT_I4: out = Variant(static_cast<std::int32_t>(n)); break;
      case VT_I8: out = Variant::i8(n); break;
      case VT_UI1: out = Variant::ui1(static_cast<std::uint8_t>(n)); break;
      case VT_UI4: out = Variant::ui4(static_cast<std::uint32_t>(n)); break;
      case VT_BOOL: out = Variant(n != 0); break;
      case VT_ERROR: out = Variant::error(static_cast<HRESULT>(n)); break;
      case VT_UI8: {
        const std::string digits = std::to_string(static_cast<std::uint64_t>(n));
        Variant(std::u16string(digits.begin(), digits.end())).changeType(VT_UI8, out);
        break;
      }
      default:
        if (failed(Variant::i8(n).changeType(t, out))) return false;
    }
    return true;
  }
  switch (t) {
    case VT_R4:
    case VT_R8: {
      double d = 0;
      if (!r.get(d)) return false;
      out = t == VT_R4 ? Variant::r4(static_cast<float>(d)) : Variant(d);
      return true;
    }
    case VT_BSTR: {
      std::u16string text;
      if (!r.getString(text)) return false;
      out = Variant(std::move(text));
      return true;
    }
    case VT_ARRAY | VT_UI1: {
      std::vector<std::uint8_t> bytes;
      if (!r.getBytes(bytes)) return false;
      out = Variant(std::move(bytes));
      return true;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      ComPtr<IDispatch> object;
      if (!getObject(r, object, hr)) return false;
      if (t == VT_DISPATCH) {
        out = Variant(object.get());
      } else {
        out = Variant::unknown(object.get());
      }
      return true;
    }
    default:
      return false;
  }
}

// ---- sending --------------------------------------------------------------------------------

// Sends a request to the owner of `ref` and waits for the reply, whose result it returns
// (after which `reader` reads the rest of the reply).
HRESULT callOwner(const ObjectRef& ref, const std::vector<std::uint8_t>& request,
                  std::vector<std::uint8_t>& reply, std::unique_ptr<Reader>& reader) {
  reader.reset();
  apartmentWindow();  // so that the owner can call back into this thread's objects
  winmsg::LRESULT answered = 0;
  if (!winmsg::sendMessageData(ref.hwnd, kCallMessage, 0, request, winmsg::INFINITE, &answered,
                               &reply) ||
      answered != 1) {
    return RPC_E_DISCONNECTED;
  }
  reader = std::make_unique<Reader>(reply);
  HRESULT hr = S_OK;
  if (!reader->get(hr)) return RPC_E_INVALID_DATA;
  return hr;
}

HRESULT Proxy::GetIDsOfNames(const std::u16string& name, DISPID* id) {
  if (id == nullptr) return E_POINTER;
  *id = DISPID_UNKNOWN;
  Writer w;
  w.put(static_cast<std::uint8_t>(kNames));
  w.put(ownPid());
  w.put(ref_.id);
  w.putString(name);
  std::vector<std::uint8_t> reply;
  std::unique_ptr<Reader> reader;
  HRESULT hr = callOwner(ref_, w.out, reply, reader);
  if (succeeded(hr) && !reader->get(*id)) hr = RPC_E_INVALID_DATA;
  return hr;
}

HRESULT Proxy::Invoke(DISPID id, std::uint16_t flags, std::span<Variant> args, Variant* result,
                      EXCEPINFO* exception, std::uint32_t* argError) {
  Writer w;
  w.put(static_cast<std::uint8_t>(kInvoke));
  w.put(ownPid());
  w.put(ref_.id);
  w.put(id);
  w.put(flags);
  w.put(static_cast<std::uint32_t>(args.size()));
  for (const Variant& arg : args) {
    w.put(static_cast<std::uint8_t>(arg.type() == (VT_BYREF | VT_VARIANT) ? 1 : 0));
    if (HRESULT hr = putValue(w, arg, ref_.pid); failed(hr)) return hr;
  }
  std::vector<std::uint8_t> reply;
  std::unique_ptr<Reader> reader;
  HRESULT hr = callOwner(ref_, w.out, reply, reader);
  if (hr == RPC_E_DISCONNECTED || hr == RPC_E_INVALID_DATA) {
    return hr;
  }
  // The reply carries the outcome of the member whatever it was.
  Reader& r = *reader;
  HRESULT valueHr = S_OK;
  Variant value;
  std::uint32_t badArg = 0;
  EXCEPINFO info;
  std::uint32_t refCount = 0;
  bool ok = getValue(r, value, valueHr) && r.get(badArg) && r.get(info.wCode) &&
            r.getString(info.source) && r.getString(info.description) && r.get(info.scode) &&
            r.get(refCount);
  for (std::uint32_t i = 0; ok && i < refCount; ++i) {
    std::uint32_t index = 0;
    Variant written;
    ok = r.get(index) && getValue(r, written, valueHr) && index < args.size();
    if (ok && args[index].type() == (VT_BYREF | VT_VARIANT)) args[index].deref() = written;
  }
  std::uint8_t hasError = 0;
  ErrorInfo error;
  if (ok && r.get(hasError) && hasError != 0 && r.get(error.code) &&
      r.getString(error.source) && r.getString(error.description)) {
    setErrorInfo(std::move(error));
  }
  if (!ok) return RPC_E_INVALID_DATA;
  if (result != nullptr) *result = std::move(value);
  if (argError != nullptr) *argError = badArg;
  if (exception != nullptr && hr == DISP_E_EXCEPTION) *exception = std::move(info);
  return hr;
}

// Clients of the objects served by `apartment` whose processes have ended, as (object,
// client) pairs.
std::vector<std::pair<std::uint64_t, std::uint32_t>> endedClients(HWND apartment) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ended;
  ExportTable& t = exports();
  std::lock_guard lock(t.mu);
  for (const auto& [id, e] : t.byId) {
    if (apartment != 0 && e.apartment != apartment) continue;
    for (const auto& [pid, count] : e.clients) {
      if (pid != ownPid() && !processRunning(pid)) ended.emplace_back(id, pid);
    }
  }
  return ended;
}

// Drops what ended clients held of the objects served by `apartment` (on its thread).
void dropEndedClients(HWND apartment) {
  for (const auto& [id, pid] : endedClients(apartment)) dropClientReferences(id, pid, 0);
}

// Once objects are held by other processes, a watcher thread looks every 250 ms for clients
// that ended and asks the serving thread to drop their references, so that they go even
// when no further call arrives.
std::atomic<std::uint32_t> gWatcherPid{0};

void watchClients() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::vector<HWND> apartments;
    {
      ExportTable& t = exports();
      std::lock_guard lock(t.mu);
      for (const auto& [id, e] : t.byId) {
        if (!e.clients.empty()) apartments.push_back(e.apartment);
      }
    }
    std::sort(apartments.begin(), apartments.end());
    apartments.erase(std::unique(apartments.begin(), apartments.end()), apartments.end());
    for (HWND apartment : apartments) {
      if (endedClients(apartment).empty()) continue;
      winmsg::LRESULT ignored = 0;
      winmsg::sendMessageTimeout(apartment, kClientsEndedMessage, 0, 0, 5000, &ignored);
    }
  }
}

void ensureWatcher() {
  const std::uint32_t pid = ownPid();
  std::uint32_t running = gWatcherPid.load();
  if (running == pid || !gWatcherPid.compare_exchange_strong(running, pid)) return;
  std::thread(watchClients).detach();
}

// ---- serving --------------------------------------------------------------------------------

std::vector<std::uint8_t> serveInvoke(Reader& r, std::uint32_t callerPid, IDispatch* object) {
  Writer w;
  DISPID member = 0;
  std::uint16_t flags = 0;
  std::uint32_t count = 0;
  if (!r.get(member) || !r.get(flags) || !r.get(count) || count > 4096) {
    w.put(RPC_E_INVALID_DATA);
    return w.out;
  }
  std::vector<Variant> values(count);
  std::vector<Variant> args(count);
  std::vector<std::uint32_t> byRef;
  HRESULT importHr = S_OK;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t isRef = 0;
    if (!r.get(isRef) || !getValue(r, values[i], importHr)) {
      w.put(RPC_E_INVALID_DATA);
      return w.out;
    }
    if (isRef != 0) {
      byRef.push_back(i);
      args[i] = Variant::byRef(&values[i]);
    } else {
      args[i] = values[i];
    }
  }
  Variant result;
  EXCEPINFO exception;
  std::uint32_t argError = 0;
  clearErrorInfo();
  HRESULT hr = failed(importHr) ? importHr
                                : object->Invoke(member, flags, args, &result, &exception,
                                                 &argError);
  Writer body;
  if (HRESULT putHr = putValue(body, result, callerPid); failed(putHr)) {
    hr = putHr;
    body = Writer();
    body.put(VT_EMPTY);
  }
  body.put(argError);
  body.put(exception.wCode);
  body.putString(exception.source);
  body.putString(exception.description);
  body.put(exception.scode);
  body.put(static_cast<std::uint32_t>(byRef.size()));
  for (std::uint32_t index : byRef) {
    body.put(index);
    if (failed(putValue(body, values[index], callerPid))) {
      Variant empty;
      putValue(body, empty, callerPid);
    }
  }
  ErrorInfo error;
  if (failed(hr) && takeErrorInfo(error)) {
    body.put(std::uint8_t{1});
    body.put(error.code);
    body.putString(error.source);
    body.putString(error.description);
  } else {
    body.put(std::uint8_t{0});
  }
  w.put(hr);
  w.out.insert(w.out.end(), body.out.begin(), body.out.end());
  return w.out;
}

std::vector<std::uint8_t> serveRequest(const std::vector<std::uint8_t>& request) {
  dropReferencesOfEndedClients();
  Reader r(request);
  Writer w;
  std::uint8_t op = 0;
  std::uint32_t callerPid = 0;
  std::uint64_t id = 0;
  if (!r.get(op) || !r.get(callerPid) || !r.get(id)) {
    w.put(RPC_E_INVALID_DATA);
    return w.out;
  }
  if (op == kCreate) {
    CLSID clsid;
    if (!r.get(clsid)) {
      w.put(RPC_E_INVALID_DATA);
      return w.out;
    }
    ComPtr<IDispatch> object;
    HRESULT hr = createFromClassObject(clsid, object.put());
    Writer body;
    if (succeeded(hr)) hr = putObject(body, object.get(), callerPid);
    w.put(hr);
    if (succeeded(hr)) w.out.insert(w.out.end(), body.out.begin(), body.out.end());
    return w.out;
  }
  if (op == kRelease) {
    std::uint32_t count = 0;
    if (!r.get(count)) {
      w.put(RPC_E_INVALID_DATA);
    } else {
      dropClientReferences(id, callerPid, count == 0 ? 1 : count);
      w.put(S_OK);
    }
    return w.out;
  }
  if (op == kAddRef) {
    std::uint32_t clientPid = 0;
    ExportTable& t = exports();
    std::lock_guard lock(t.mu);
    auto it = t.byId.find(id);
    if (!r.get(clientPid) || clientPid == 0) {
      w.put(RPC_E_INVALID_DATA);
    } else if (it == t.byId.end()) {
      w.put(RPC_E_DISCONNECTED);
    } else {
      ++it->second.clients[clientPid];
      it->second.object->AddRef();
      if (clientPid != ownPid()) ensureWatcher();
      w.put(S_OK);
    }
    return w.out;
  }
  ComPtr<IDispatch> object = ComPtr<IDispatch>::attach(exportedObject(id));
  if (!object) {
    w.put(RPC_E_DISCONNECTED);  // released or never handed out
    return w.out;
  }
  if (op == kNames) {
    std::u16string name;
    DISPID member = DISPID_UNKNOWN;
    if (!r.getString(name)) {
      w.put(RPC_E_INVALID_DATA);
      return w.out;
    }
    HRESULT hr = object->GetIDsOfNames(name, &member);
    w.put(hr);
    w.put(member);
    return w.out;
  }
  if (op == kInvoke) return serveInvoke(r, callerPid, object.get());
  w.put(E_NOTIMPL);
  return w.out;
}

winmsg::LRESULT apartmentProc(HWND hwnd, winmsg::UINT msg, winmsg::WPARAM wParam,
                              winmsg::LPARAM lParam) {
  if (msg == kCallMessage) {
    const std::vector<std::uint8_t>* request = winmsg::sentMessageData();
    if (request == nullptr) return 0;
    winmsg::replyMessageData(serveRequest(*request));
    return 1;
  }
  if (msg == kClientsEndedMessage) {
    dropEndedClients(hwnd);
    return 1;
  }
  return winmsg::defWindowProc(hwnd, msg, wParam, lParam);
}

thread_local HWND tApartment = 0;
thread_local std::uint32_t tApartmentPid = 0;  // the process that made tApartment

// The child of a fork starts without the parent's exported objects and proxies: they are
// the parent's to serve and to release (their memory is left alone).
void prepareFork() {
  exports().mu.lock();
  proxies().mu.lock();
}
void parentAfterFork() {
  proxies().mu.unlock();
  exports().mu.unlock();
}
void childAfterFork() {
  ExportTable& t = exports();
  t.byId.clear();
  t.byObject.clear();
  proxies().byRef.clear();
  proxies().mu.unlock();
  t.mu.unlock();
}

void ensureForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(prepareFork, parentAfterFork, childAfterFork); });
}

}  // namespace

std::uint32_t ownPid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t apartmentWindow() {
  if (tApartment != 0 && tApartmentPid == ownPid() && winmsg::isWindow(tApartment)) {
    return tApartment;
  }
  ensureForkHandlers();
  winmsg::registerClass(kApartmentClass, apartmentProc);  // false when already registered
  tApartment = winmsg::createWindow(kApartmentClass, "");
  tApartmentPid = ownPid();
  return tApartment;
}

HRESULT exportObject(IDispatch* object, std::uint32_t clientPid, ObjectRef& ref) {
  if (object == nullptr) return E_POINTER;
  // The apartment of a new entry: the calling thread's (made before the lock, since making
  // it talks to the window layer).
  const HWND apartment = apartmentWindow();
  ExportTable& t = exports();
  std::lock_guard lock(t.mu);
  std::uint64_t id = 0;
  if (auto found = t.byObject.find(object); found != t.byObject.end()) {
    id = found->second;
  } else {
    if (apartment == 0) return RPC_E_SERVER_UNAVAILABLE;
    id = t.next++;
    t.byId[id].object = object;
    t.byId[id].apartment = apartment;
    t.byObject[object] = id;
  }
  Export& e = t.byId[id];
  object->AddRef();
  if (clientPid == 0) ++e.holds;
  else ++e.clients[clientPid];
  ref = ObjectRef{ownPid(), e.apartment, id};
  if (clientPid != 0 && clientPid != ownPid()) ensureWatcher();
  return S_OK;
}

IDispatch* localObject(std::uint64_t id) { return exportedObject(id); }

void releaseHold(std::uint64_t id) {
  IDispatch* object = nullptr;
  {
    ExportTable& t = exports();
    std::lock_guard lock(t.mu);
    auto it = t.byId.find(id);
    if (it == t.byId.end() || it->second.holds == 0) return;
    object = it->second.object;
    --it->second.holds;
    retireIfUnused(t, id);
  }
  object->Release();
}

HRESULT importObject(const ObjectRef& ref, IDispatch** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (ref.pid == ownPid()) {
    // One of ours came back: the original object, and the reference counted for us goes.
    IDispatch* own = exportedObject(ref.id);
    dropClientReferences(ref.id, ownPid(), 1);
    if (own == nullptr) return RPC_E_DISCONNECTED;
    *object = own;
    return S_OK;
  }
  {
    ProxyTable& t = proxies();
    std::lock_guard lock(t.mu);
    auto it = t.byRef.find({ref.hwnd, ref.id});
    if (it == t.byRef.end()) {
      auto* proxy = new Proxy(ref);
      t.byRef[{ref.hwnd, ref.id}] = proxy;
      *object = proxy;
      return S_OK;
    }
    it->second->addLocal();
    *object = it->second;
  }
  // A proxy for it exists already: its one reference at the owner is enough.
  Writer w;
  w.put(static_cast<std::uint8_t>(kRelease));
  w.put(ownPid());
  w.put(ref.id);
  w.put(std::uint32_t{1});
  std::vector<std::uint8_t> reply;
  std::unique_ptr<Reader> reader;
  callOwner(ref, w.out, reply, reader);
  return S_OK;
}

HRESULT addRemoteReference(const ObjectRef& ref, std::uint32_t clientPid) {
  Writer w;
  w.put(static_cast<std::uint8_t>(kAddRef));
  w.put(ownPid());
  w.put(ref.id);
  w.put(clientPid);
  std::vector<std::uint8_t> reply;
  std::unique_ptr<Reader> reader;
  HRESULT hr = callOwner(ref, w.out, reply, reader);
  return hr;
}

HRESULT createRemote(std::uint64_t hwnd, const CLSID& clsid, IDispatch** object) {
  *object = nullptr;
  Writer w;
  w.put(static_cast<std::uint8_t>(kCreate));
  w.put(ownPid());
  w.put(std::uint64_t{0});
  w.put(clsid);
  std::vector<std::uint8_t> reply;
  std::unique_ptr<Reader> reader;
  HRESULT hr = callOwner(ObjectRef{0, hwnd, 0}, w.out, reply, reader);
  if (succeeded(hr)) {
    ComPtr<IDispatch> created;
    HRESULT importHr = S_OK;
    if (!getObject(*reader, created, importHr)) hr = RPC_E_INVALID_DATA;
    else if (failed(importHr)) hr = importHr;
    else if (!created) hr = E_UNEXPECTED;
    else *object = created.detach();
  }
  return hr;
}

bool processRunning(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A process that died but has not been reaped still answers kill().
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::string stat;
  if (!readSmallFile(path, stat)) return true;
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

std::string runtimeFolder(const char* name) {
  std::string dir = winmsg::runtimeDir();
  if (dir.empty()) return {};
  std::string folder = dir + "/" + name;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return folder;
}

bool readSmallFile(const std::string& path, std::string& content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > (1u << 20)) break;
  }
  ::close(fd);
  return true;
}

bool writeFileAtomically(const std::string& path, const std::string& content, bool exclusive) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    ok = exclusive ? ::link(temp.c_str(), path.c_str()) == 0
                   : ::rename(temp.c_str(), path.c_str()) == 0;
  }
  ::unlink(temp.c_str());
  return ok;
}

}  // namespace qor::com::remote

namespace qor::com {

std::size_t exportedObjectCount() {
  remote::ExportTable& t = remote::exports();
  std::lock_guard lock(t.mu);
  return t.byId.size();
}

void dropReferencesOfEndedClients() {
  // Checked at most every 100 ms: every incoming call comes through here.
  using Clock = std::chrono::steady_clock;
  static thread_local Clock::time_point lastCheck;
  const Clock::time_point now = Clock::now();
  if (now - lastCheck < std::chrono::milliseconds(100)) return;
  lastCheck = now;
  remote::dropEndedClients(remote::tApartment);
}

}  // namespace qor::com
