// Internal pieces of the cross-process object calls, shared by remoting.cc,
// running_objects.cc and local_server.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/running_objects.h"

namespace qor::com::remote {

// Where an object of another (or this) process is served.
struct ObjectRef {
  std::uint32_t pid = 0;
  std::uint64_t hwnd = 0;  // the apartment window of the serving thread
  std::uint64_t id = 0;    // the object's number in its process
};

std::uint32_t ownPid();

// The calling thread's apartment window, created on first use; 0 when the window layer
// cannot be used.
std::uint64_t apartmentWindow();

// Makes `object` reachable from other processes (served by the calling thread when it is
// new) and counts one reference for process `clientPid`, or one hold of this process's
// table when `clientPid` is 0.
HRESULT exportObject(IDispatch* object, std::uint32_t clientPid, ObjectRef& ref);
// An object this process handed out, with a reference added; null when it is not (or no
// longer) handed out.
IDispatch* localObject(std::uint64_t id);
// Drops one table hold taken by exportObject(..., 0, ...).
void releaseHold(std::uint64_t id);

// A dispatch reference for `ref`, which carries one reference counted for this process.
HRESULT importObject(const ObjectRef& ref, IDispatch** object);

// Asks the owner of `ref` to count one reference for process `clientPid`.
HRESULT addRemoteReference(const ObjectRef& ref, std::uint32_t clientPid);

// Asks the class object served at `hwnd` for a new object of `clsid`.
HRESULT createRemote(std::uint64_t hwnd, const CLSID& clsid, IDispatch** object);

// The class factories this process registered (local_server.cc).
HRESULT createFromClassObject(const CLSID& clsid, IDispatch** object);

// False when process `pid` has ended (a process that died but has not been reaped counts
// as ended).
bool processRunning(std::uint32_t pid);

// The folder `<runtime dir>/<name>`, created (mode 0700) when missing; empty when the
// runtime directory cannot be used.
std::string runtimeFolder(const char* name);

// Writes `content` to `path` through a temporary file: replacing what is there, or (when
// `exclusive`) only when nothing is there. False when it could not be written or existed.
bool writeFileAtomically(const std::string& path, const std::string& content, bool exclusive);
bool readSmallFile(const std::string& path, std::string& content);

// createInstance of a class whose registration names a local server program.
HRESULT createLocalInstance(const CLSID& clsid, const std::string& program, const IID& iid,
                            void** object);

}  // namespace qor::com::remote
