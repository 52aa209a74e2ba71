// The class registry and object creation: what CoCreateInstance, CLSIDFromProgID and the
// self-registration of an in-process server do.
//
// The registry is a per-user file (`$QOR_REGISTRY`, else `$XDG_CONFIG_HOME/qor/registry.ini`,
// else `~/.config/qor/registry.ini`), read afresh for every lookup and rewritten whole under a
// lock for every change, so that several processes may register and create at once.
//
// A library is an in-process server when it exports, with C linkage, the four entry points
// declared at the end of this file. Creating an object loads the registered library (once
// per process; it stays loaded), asks its DllGetClassObject for the class factory and the
// factory for the object.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/automation/com.h"

namespace qor::com {

// One registered class.
struct ClassRegistration {
  CLSID clsid;
  std::string progId;                    // versioned, "Library.Class.1"
  std::string versionIndependentProgId;  // "Library.Class", current version progId
  std::string displayName;               // the class's display text
  std::string libraryPath;               // absolute path of the library
  std::string threadingModel = "Apartment";
  GUID typeLib;                          // GUID_NULL when the class has none
  // Further named values of the class key ("OLE DB Provider", "OLEDB_SERVICES", ...).
  std::map<std::string, std::string> values;
  // Absolute path of the program that serves the class in its own process (a local
  // server); used when `libraryPath` is empty.
  std::string localServerPath;
};

// Empty when the registry file at `path` may be used; otherwise why not, in words: a
// registry file that others than its owner can write is refused, since it names the
// libraries and programs that classes are loaded from. Every call below that reads or
// writes the registry refuses such a file (REGDB_E_READREGDB, REGDB_E_WRITEREGDB) and leaves
// these words in the thread's error object.
std::string registryProblem(const std::string& path);

// Writes (or replaces) the class and both ProgIDs. REGDB_E_WRITEREGDB when the file cannot
// be written.
HRESULT registerClass(const ClassRegistration& registration);
// Removes the class and the ProgIDs that point at it; S_OK also when it was not there.
HRESULT unregisterClass(const CLSID& clsid);
// Reads a class back; REGDB_E_CLASSNOTREG when it is not registered.
HRESULT findClass(const CLSID& clsid, ClassRegistration& registration);

// CLSIDFromProgID: versioned or version-independent, compared without regard to case.
// CO_E_CLASSSTRING when no such ProgID is registered.
HRESULT clsidFromProgId(const std::string& progId, CLSID* clsid);

// CoCreateInstance. A class with a library is created in process; a class with only a local
// server program reaches the running server, or starts the program with -Embedding and
// waits (localServerStartTimeoutMs) for it to register its class object: the object is then
// a proxy (IDispatch or IUnknown only), and CO_E_SERVER_EXEC_FAILURE with the error object
// set says why a server could not be reached.
// For in-process servers: REGDB_E_CLASSNOTREG for an unregistered class,
// E_MOD_NOT_FOUND when its library cannot be loaded, E_PROC_NOT_FOUND when it lacks
// DllGetClassObject, otherwise what the factory answers. A load failure leaves the loader's
// message in the thread's error object.
HRESULT createInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** object);
// clsidFromProgId then createInstance.
HRESULT createInstance(const std::string& progId, const IID& iid, void** object);

template <class T>
HRESULT createInstance(const std::string& progId, ComPtr<T>& object) {
  return createInstance(progId, T::kIid, object.putVoid());
}

// The path of the registry file in use.
std::string registryPath();

// Loads a library and calls one of its registration entry points, as regsvr32 does:
// `unregister` false calls DllRegisterServer, true DllUnregisterServer.
// E_MOD_NOT_FOUND / E_PROC_NOT_FOUND as above; `message` receives the loader's text.
HRESULT callRegistrationEntry(const std::string& libraryPath, bool unregister,
                              std::string& message);

}  // namespace qor::com

// The entry points of an in-process server (exported with default visibility).
extern "C" {
typedef qor::HRESULT (*DllRegisterServerFn)();
typedef qor::HRESULT (*DllUnregisterServerFn)();
typedef qor::HRESULT (*DllGetClassObjectFn)(const qor::com::CLSID& clsid,
                                            const qor::com::IID& iid, void** object);
typedef qor::HRESULT (*DllCanUnloadNowFn)();
}

#define QOR_EXPORT extern "C" __attribute__((visibility("default")))
