// Threads: CreateThread, TerminateThread, Sleep.
//
// Contract: CreateThread starts the thread at once and returns a handle that
// WaitForSingleObject sees signalled once the thread has ended, by returning
// from its routine or by termination; closing the handle does not end the
// thread. GetExitCodeThread reads STILL_ACTIVE while it runs, then its
// routine's result or TerminateThread's code; without a place for the code
// it fails with ERROR_NOACCESS. Handles that are no thread's fail with
// ERROR_INVALID_HANDLE. When the process ends (killed, or by exit() or a
// return from main) its threads end with it, as on Windows, without
// unwinding; a named mutex one of them holds is left abandoned, and the
// layer's state stays intact under them until then (Immortal.h).
//
// Where Linux differs from Windows: `security` must be null and
// `creationFlags` 0 (no suspended start), else ERROR_INVALID_PARAMETER;
// TerminateThread of a thread that has ended already returns TRUE and
// leaves its exit code as it was. TerminateThread does not stop the thread
// wherever it is; it ends it at its next blocking call of this layer, and at
// once when it is blocked in one (Sleep, SleepUntil, WaitForSingleObject,
// SendMessageA, MessageBoxA; a wait for a named mutex queued behind another
// waiting thread within 20 ms, see HandOff.h). The thread unwinds
// (see ThreadContext.h), so a named mutex it holds becomes abandoned for the
// next waiter, as on Windows. A thread that never calls the layer again is
// never stopped.
#pragma once

#include <chrono>
#include <cstddef>

#include "os/base/WinTypes.h"

namespace os {

// How long the waiter next in line for a named mutex sleeps at most before
// it looks again, when nothing woke it (a release, its owner's death and a
// termination all do, at once): the bound on what a lost wake-up could
// cost it.
inline constexpr DWORD kMutexWaitTerminationMilliseconds = 2000;

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

inline constexpr DWORD STILL_ACTIVE = 259;

// `security` must be null and `creationFlags` 0 (start at once); a
// `stackSize` of 0 means the default. Returns 0 with the last error set when
// the thread cannot be made.
HANDLE CreateThread(const void* security, std::size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD creationFlags, DWORD* threadId);

// Returns kTrue for a live or an ended thread; kFalse with ERROR_INVALID_HANDLE
// for anything that is not a thread handle. The exit code is what
// GetExitCodeThread reads afterwards.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);

// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);

// How many threads made by CreateThread have not yet ended (returned from
// their routine or left it on termination), whether or not a handle to them
// is still open. No Windows counterpart.
std::size_t RunningThreadCount();

// How many of `wanted` threads, each with the default stack, can exist at
// once in this process now: each is made, waits until all were tried, and
// ends before this returns. `*firstError` receives pthread_create's error
// for the first that could not be made, 0 when all could. No Windows
// counterpart: the program asks at start whether the toolkit's own threads
// will fit under the limits on processes and address space.
std::size_t ThreadRoom(std::size_t wanted, int* firstError);

// Sleeps for `milliseconds` on the monotonic clock; a terminated thread leaves here.
void Sleep(DWORD milliseconds);

// Sleeps until `deadline` on the monotonic clock, at once when it has
// passed; a terminated thread leaves here, as from Sleep. Where Linux
// differs: it wakes at the deadline itself, with none of the timer slack
// the kernel adds to a relative sleep. A caller that sets
// each deadline from the previous one keeps a steady period, whatever the
// work between the sleeps costs. No Windows counterpart (a waitable timer
// comes closest).
void SleepUntil(std::chrono::steady_clock::time_point deadline);

// Tests only: makes CreateThread fail as when the system has no room for a thread.
enum class ThreadCreation { Works, Fails };
void SetThreadCreationForTesting(ThreadCreation mode);

}  // namespace os
