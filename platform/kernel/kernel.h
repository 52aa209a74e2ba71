// Kernel objects shaped after the Win32 calls they stand in for: named and unnamed mutexes,
// events, threads, and waits on one handle or up to 64 of them with a time limit.
//
// Handles. A handle is a process-wide number (0 is no handle) naming an object of this
// process's table; every module of the process shares the table. Handles are never reused
// within a process, so closing a handle twice is harmless (the second close fails with
// ERROR_INVALID_HANDLE). Several handles may name one object; in one process an object is
// mapped once whatever the number of its handles. A child made by fork() starts with no
// handles: what its parent had open stays the parent's, the child opens objects by name.
//
// Errors. Every call that fails returns its failure value (0, false, WAIT_FAILED) and sets the
// calling thread's last error (getLastError) and a sentence saying what failed
// (lastErrorMessage). The create and open calls also set the last error on success:
// ERROR_ALREADY_EXISTS when the create call found a named object that was already there (the
// handle names that object, the initial state and ownership asked for are not applied), else
// ERROR_SUCCESS. Other successful calls leave the last error as it was.
//
// Names. Named objects are shared by every process of one user through the per-user runtime
// directory of platform/winmsg (`$QOR_RUNTIME_DIR`, ...), one small file per object in its
// subdirectory `k`. Mutexes and events share one namespace; names are compared byte for
// byte, letter case included. A leading "Global\" or "Local\" is dropped (there is one
// session); any other backslash is refused with ERROR_PATH_NOT_FOUND, as the system it
// stands in for refuses a namespace it does not know. A name is at most MAX_PATH (260)
// bytes. Every byte of a name is escaped or hashed into the object's file name, so no name
// can reach outside that subdirectory. An empty name makes an unnamed object.
//
// Lifetime. A named object exists while a live process holds a handle to it. Each process
// holding one keeps a shared lock on the object's file; the kernel drops that lock when the
// process ends in any way (SIGKILL included), so a file that nobody holds locked is a
// leftover of dead processes and the next create starts it afresh: the already-exists
// status never comes from a dead process.
//
// Mutexes are owned by a thread and count recursive acquisitions; only the owning thread
// may release. When the owning thread ends (its process killed included) while it owns the
// mutex, the mutex is abandoned: the next thread whose wait takes it owns it and is told so
// with WAIT_ABANDONED_0 + index. Closing the last handle does not release an owned mutex.
//
// Events. A manual-reset event stays signalled until reset. setEvent on an auto-reset event
// lets exactly one waiting thread through and resets it. pulseEvent lets through every thread
// that was waiting on the event when it was called (in any process, multi-handle waits
// included; one of them for an auto-reset event) and leaves the event not signalled; a
// thread that starts waiting after the pulse is not let through by it. A wait on several
// objects returns one of them, and a thread that waits again on the very same handles (same
// count and order) goes on from where that wait left off for the manual-reset events among
// them: a pulse that reached one of them while the thread was waiting on another, or in
// between the two waits, lets the next wait through at once. So a thread looping on such a
// wait (take one event, hand it on, wait again) misses no pulse of those events; two pulses of
// one event before it looks again count as one. For an auto-reset event a pulse that reached
// the wait after another object had satisfied it is kept for the thread's next wait on that
// handle only when the pulse's one pass was still free (the thread then claims it).
//
// Waits never spin: a waiter sleeps until an object it waits for changes, or a process
// owning one of its mutexes ends, or its time limit passes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qor::kernel {

using HANDLE = std::uint64_t;  // 0 is no handle
using DWORD = std::uint32_t;

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD MAX_PATH = 260;

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

constexpr DWORD STILL_ACTIVE = 259;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_NOT_OWNER = 288;

// ---- last error -------------------------------------------------------------------------

DWORD getLastError();
void setLastError(DWORD error);  // also clears the message

// What the last failing call of this thread failed to do, in words (names the call, the
// object name and the system error where there is one). Empty after setLastError.
std::string lastErrorMessage();

// ---- mutexes ----------------------------------------------------------------------------

// Creates a mutex, or opens the named one that exists. With `initialOwner` a newly created
// mutex is owned by the calling thread; an existing one is not taken (the caller waits for
// it like anyone else). 0 on failure: a name in use by an event gives ERROR_INVALID_HANDLE.
HANDLE createMutex(bool initialOwner, std::string_view name = {});

// Opens an existing named mutex; 0 with ERROR_FILE_NOT_FOUND when there is none.
HANDLE openMutex(std::string_view name);

// Gives up one level of the calling thread's ownership; the mutex is free when the count of
// acquisitions reaches zero. False with ERROR_NOT_OWNER when the thread does not own it.
bool releaseMutex(HANDLE mutex);

// ---- events -----------------------------------------------------------------------------

// Creates an event, or opens the named one that exists (its reset mode and state stay as
// they are). 0 on failure: a name in use by a mutex gives ERROR_INVALID_HANDLE.
HANDLE createEvent(bool manualReset, bool initialState, std::string_view name = {});

// Opens an existing named event; 0 with ERROR_FILE_NOT_FOUND when there is none.
HANDLE openEvent(std::string_view name);

bool setEvent(HANDLE event);
bool resetEvent(HANDLE event);
bool pulseEvent(HANDLE event);

// ---- waits ------------------------------------------------------------------------------

// Waits until the object is signalled (a mutex free or owned by this thread, an event set
// or pulsed, a thread ended) or `timeoutMs` passes (INFINITE: no limit; 0: a test). Taking
// a mutex makes the thread its owner; an auto-reset event is reset by the wait it satisfies.
// WAIT_OBJECT_0, WAIT_ABANDONED_0 (the mutex was abandoned; the thread now owns it),
// WAIT_TIMEOUT or WAIT_FAILED.
DWORD waitForSingleObject(HANDLE handle, DWORD timeoutMs);

// Waits on 1 to 64 handles. With waitAll false: returns as soon as one is signalled, with
// the lowest such position i as WAIT_OBJECT_0 + i (WAIT_ABANDONED_0 + i for an abandoned
// mutex); only that object is taken. With waitAll true: returns when every object is
// signalled at the same moment and takes them all (WAIT_ABANDONED_0 + i names an abandoned
// mutex among them, else WAIT_OBJECT_0); a pulse does not count towards it, since it never
// leaves its event signalled. WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_PARAMETER
// (count 0 or above 64, one object twice in an all-wait) or ERROR_INVALID_HANDLE.
DWORD waitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs);

// ---- handles and threads ----------------------------------------------------------------

// Forgets the handle. The object goes when its last handle in every process is closed (a
// mutex owned by a thread of this process stays until it is released or abandoned). False
// with ERROR_INVALID_HANDLE when the handle is not open.
bool closeHandle(HANDLE handle);

using ThreadProc = std::function<DWORD()>;

// Starts a thread running `proc`; its handle is signalled once the thread has ended (after
// the mutexes it still owned were abandoned). `threadId`, when given, receives the thread's
// id (the same number getCurrentThreadId gives inside it). Closing the handle does not stop
// the thread. 0 when the thread cannot be started.
HANDLE createThread(ThreadProc proc, DWORD* threadId = nullptr);

// The value `proc` returned, or STILL_ACTIVE while the thread runs. False with
// ERROR_INVALID_HANDLE when the handle is no thread.
bool getExitCodeThread(HANDLE thread, DWORD* exitCode);

DWORD getCurrentThreadId();
DWORD getCurrentProcessId();

}  // namespace qor::kernel
