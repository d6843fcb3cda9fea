// Named mutexes: CreateMutexA, ReleaseMutex; WaitForSingleObject acquires.
//
// Contract: one mutex per name for all processes of the user on this
// machine (and PID namespace, see PidNamespace.h). It exists while a handle
// to it is open anywhere; CreateMutexA reports ERROR_ALREADY_EXISTS through
// GetLastError (read at once) when the name existed, else sets
// ERROR_SUCCESS. Names are case-sensitive and at most MAX_PATH characters;
// "Local\" names the session namespace, which plain names share ("Local\X"
// is "X"), "Global\" the global one; any other backslash is refused. The
// refusals give 0 with ERROR_FILENAME_EXCED_RANGE (too long) and
// ERROR_PATH_NOT_FOUND (a backslash: the name would be a path in the
// object namespace that does not exist). Recursive as on Windows: the
// owner thread may wait again and must release as often. A release while a
// thread waits goes to a waiting thread, never back to the releaser, however
// soon it waits again and through whichever handle (see HandOff.h); a
// waiter that gives up or dies passes its place on. When the
// owner dies holding it (its thread ended or was terminated, its process
// was killed or ended by exit() or a return from main, whichever thread
// held it) the next wait returns WAIT_ABANDONED and owns it. ReleaseMutex by
// a thread that does not own it fails with ERROR_NOT_OWNER.
//
// Where Linux differs: the name must not be null or empty, nor a prefix
// alone (the program names every mutex; such a call fails with
// ERROR_INVALID_PARAMETER), and `security` must be null. "Global\" reaches
// the user's own processes only, as every name does: a mutex is a file of
// the user's private directory (PrivateDirectory.h), so no other user can
// make, hold or replace a name of this user's. The file goes with the last
// handle anywhere; a process that ends with handles open (killed, or by
// exit() or a return from main, which close no handle: see Immortal.h)
// leaves its files to the next use of any mutex of that directory, or to
// RemoveUnheldMutexFiles. Something else found under the name (a link, a
// directory, a file of another user, open to others or with a second link)
// fails the call with ERROR_ACCESS_DENIED, and a full file system with
// ERROR_DISK_FULL; the detail names the path and the reason. When this
// process closes its last handle while the closing thread owns the mutex,
// the mutex is released (Windows would leave it owned until that thread
// ends), unless the thread is unwinding from TerminateThread, which leaves
// it abandoned as on Windows; a thread of this process that owns it while
// another thread closes the last handle keeps it mapped until it has
// released it or ended.
#pragma once

#include <chrono>

#include "os/base/WinTypes.h"

namespace os {

// `security` must be null. With `initialOwner` the calling thread owns the
// mutex when this call created it; as on Windows, an existing mutex is only
// opened, not acquired.
HANDLE CreateMutexA(const void* security, BOOL initialOwner, const char* name);
BOOL ReleaseMutex(HANDLE mutex);

// WaitForSingleObject on a named mutex whose wait sleeps at most `slice` at
// a time before it looks again (WaitForSingleObject's looks again every
// kMutexWaitTerminationMilliseconds), for tests and benchmarks that put a
// release at a slice's end without waiting seconds for it. Fails with
// ERROR_INVALID_HANDLE for a handle that is not a named mutex's, and with
// ERROR_INVALID_PARAMETER for a slice that is not positive. No Windows
// counterpart.
DWORD WaitForMutexInSlices(HANDLE mutex, DWORD milliseconds, std::chrono::microseconds slice);

// Removes the files of the user's named mutexes that no process holds. A
// file left by a process killed as its last holder otherwise stays until a
// mutex is next opened or closed; a program calls this as it ends, so that
// the last copy to end leaves nothing behind. It first lets go of this
// process's mutexes that no handle holds any more, a mutex left abandoned by
// a terminated thread included, giving such a thread up to 50 ms to be gone.
void RemoveUnheldMutexFiles();

}  // namespace os
