// The identity and members of `automation-peer`, the program that the cross-process tests
// run as a server (an object in the running-object table, or a local server) and as a client
// that holds references until it is killed.
#pragma once

#include "platform/automation/com.h"

namespace qor::peer {

// {3E9B7C14-2A5D-4C8E-B1F0-6D2A9E4C7B35}
inline constexpr com::CLSID kPeerClsid{
    0x3E9B7C14, 0x2A5D, 0x4C8E, {0xB1, 0xF0, 0x6D, 0x2A, 0x9E, 0x4C, 0x7B, 0x35}};
inline constexpr const char* kPeerProgId = "QorTest.Peer.1";
inline constexpr const char* kPeerIndependentProgId = "QorTest.Peer";

// The root object's members.
enum RootId : int {
  kEcho = 1,       // Echo(v) -> v, as it arrived
  kTypeOf,         // TypeOf(v) -> the variant type the server saw
  kSwap,           // Swap(ref a, ref b): exchanges the values -> 1
  kValue,          // Value: a property kept by the object (get / put)
  kFail,           // Fail(text): raises an exception with `text` as its description
  kMakeChild,      // MakeChild(name) -> a new child object
  kCallBack,       // CallBack(obj, v) -> obj.Take(v), by name
  kRefCount,       // RefCount -> the root's own reference count
  kIsSelf,         // IsSelf(obj) -> whether obj is this very object
  kQuit,           // Quit: the serving loop ends
  kLiveChildren,   // LiveChildren -> child objects alive in the process
  kPid,            // Pid -> the process id
  kHold,           // Hold(obj): keeps obj
  kCallHeld,       // CallHeld(v) -> held.Take(v)
  kTake,           // Take(v) -> "PID took v": answers CallBack and CallHeld of another peer
  kThreadId,       // ThreadId -> the thread that serves the call
};

// A child's members.
enum ChildId : int { kChildName = 1, kChildParent };

// Exception that Fail raises.
inline constexpr HRESULT kPeerFailure = static_cast<HRESULT>(0x80040201u);
inline constexpr const char16_t* kPeerSource = u"QorTest.Peer";

}  // namespace qor::peer
