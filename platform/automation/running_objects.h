// Objects of other processes: the running-object table, monikers that name its entries,
// and local servers (programs that serve the objects of a class).
//
// An object handed to another process (registered in the table, returned from a call,
// passed as an argument) is served by the thread that first handed it out: calls reach it
// through that thread's hidden apartment window while the thread waits in any message call
// of the window layer (getMessage, waitMessage, sendMessage, ...), so a thread that hands
// out objects must keep serving messages. The receiving process gets a proxy that
// implements IDispatch; a proxy handed back to its owner process becomes the original
// object again. The owner counts the references of each client process and drops them when
// that process ends. A call whose owner has ended fails with RPC_E_DISCONNECTED.
//
// The table lives in the window layer's per-user runtime directory and is shared by every
// process that uses that directory; an entry of a process that has ended is gone.
#pragma once

#include <cstdint>
#include <string>

#include "platform/automation/com.h"
#include "platform/automation/dispatch.h"

namespace qor::com {

using DWORD = std::uint32_t;

// Results of the table, monikers and remote calls (the Windows values).
constexpr HRESULT MK_S_MONIKERALREADYREGISTERED = static_cast<HRESULT>(0x000401E7u);
constexpr HRESULT MK_E_UNAVAILABLE = static_cast<HRESULT>(0x800401E3u);
constexpr HRESULT MK_E_SYNTAX = static_cast<HRESULT>(0x800401E4u);
constexpr HRESULT MK_E_NOOBJECT = static_cast<HRESULT>(0x800401E5u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);
constexpr HRESULT RPC_E_INVALID_DATA = static_cast<HRESULT>(0x8001010Fu);
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE): the owner's window layer cannot be used.
constexpr HRESULT RPC_E_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BAu);

constexpr DWORD ROTFLAGS_REGISTRATIONKEEPSALIVE = 1;

struct IBindCtx;
struct IRunningObjectTable;

// A name of an object: here an item moniker holding a display name.
struct IMoniker : IUnknown {
  static constexpr IID kIid{0x0000000F, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // The object the name stands for, asked for by `iid` (IDispatch or IUnknown):
  // MK_E_UNAVAILABLE when nothing runs under the name. `left` must be null.
  virtual HRESULT BindToObject(IBindCtx* context, IMoniker* left, const IID& iid,
                               void** object) = 0;
  // S_OK when an object runs under the name, S_FALSE when none does.
  virtual HRESULT IsRunning(IBindCtx* context, IMoniker* left, IMoniker* newlyRunning) = 0;
  virtual HRESULT GetDisplayName(IBindCtx* context, IMoniker* left, std::u16string* name) = 0;

 protected:
  ~IMoniker() = default;
};

// The running-object table of the user.
struct IRunningObjectTable : IUnknown {
  static constexpr IID kIid{0x00000010, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // Publishes `object` (which must answer IDispatch) under the moniker's name and keeps a
  // reference on it until Revoke. The calling thread serves the object's calls.
  // MK_S_MONIKERALREADYREGISTERED (a success) when a live process already published an
  // object under that name: that one stays what the name binds to.
  virtual HRESULT Register(DWORD flags, IUnknown* object, IMoniker* name, DWORD* cookie) = 0;
  // Withdraws a registration of this process and releases its reference.
  // E_INVALIDARG for a cookie this process did not hand out (or already revoked).
  virtual HRESULT Revoke(DWORD cookie) = 0;
  // S_OK / S_FALSE; an error when the table cannot be read.
  virtual HRESULT IsRunning(IMoniker* name) = 0;
  // The registered object (a proxy when it lives in another process); MK_E_UNAVAILABLE.
  virtual HRESULT GetObject(IMoniker* name, IUnknown** object) = 0;

 protected:
  ~IRunningObjectTable() = default;
};

// A bind context: carries the table to the moniker calls.
struct IBindCtx : IUnknown {
  static constexpr IID kIid{0x0000000E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HRESULT GetRunningObjectTable(IRunningObjectTable** table) = 0;

 protected:
  ~IBindCtx() = default;
};

// CreateBindCtx.
HRESULT createBindCtx(IBindCtx** context);
// GetRunningObjectTable. An error when the runtime directory cannot be used.
HRESULT getRunningObjectTable(IRunningObjectTable** table);
// MkParseDisplayName: an item moniker of the whole name; MK_E_SYNTAX for an empty name.
// `eaten` receives the number of characters used.
HRESULT mkParseDisplayName(IBindCtx* context, const std::u16string& name, ULONG* eaten,
                           IMoniker** moniker);
// CreateItemMoniker for one name.
HRESULT createItemMoniker(const std::u16string& name, IMoniker** moniker);

// ---- local servers ---------------------------------------------------------------------

// CoRegisterClassObject: the process serves the class through `factory` (on the calling
// thread, as for any object handed out) until revoked; createInstance of the class in any
// process of the runtime directory then reaches it. REGDB_E_WRITEREGDB when the runtime
// directory cannot be written.
HRESULT registerClassObject(const CLSID& clsid, IClassFactory* factory, DWORD* cookie);
HRESULT revokeClassObject(DWORD cookie);
// The process id of the live process that registered the class object of `clsid`; 0 when
// none is registered.
std::uint32_t classObjectProcess(const CLSID& clsid);

// Longest a createInstance waits for a started local server to register its class:
// $QOR_SERVER_START_TIMEOUT_MS, else 15 seconds.
std::uint32_t localServerStartTimeoutMs();

class Module;

// The whole main of a local server program whose classes are those of `module`:
//   --regserver      registers the classes with this program as their local server
//   --unregserver    removes them
//   -Embedding (or nothing)  registers the class objects and serves calls until the last
//                    object is released and no lock is held (or, when nothing is created,
//                    for a minute), then withdraws them and ends.
// Returns the exit status.
int runLocalServer(Module& module, int argc, char** argv);

// ---- serving ---------------------------------------------------------------------------

// Objects of this process held by other processes or by the table.
std::size_t exportedObjectCount();

// Drops the references held by client processes that have ended, of the objects served by
// the calling thread. Rarely needed: it is done before every incoming call, and a watcher
// thread of the process (started once other processes hold its objects) asks each serving
// thread to do it within about a quarter of a second of a client's end.
void dropReferencesOfEndedClients();

}  // namespace qor::com
