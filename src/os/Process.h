// Process-status services (the psapi functions) and OpenProcess.
//
// Contract, and where Linux differs from Windows:
// - EnumProcesses lists the numeric entries of /proc in ascending order, at
//   most bytes/4 of them; *bytesReturned counts the bytes written.
// - OpenProcess opens a pidfd, so the handle keeps naming the process it was
//   opened for even after its identifier is reused. Query and read rights
//   are granted only where the caller may read the process's executable
//   link; otherwise it returns 0 with ERROR_ACCESS_DENIED. A process that is
//   gone gives 0 with ERROR_INVALID_PARAMETER. `inherit` is accepted and has
//   no effect (nothing here starts child processes).
// - EnumProcessModules writes one module, the main executable, when the
//   buffer has room for it; it fails for a process without one (kernel
//   threads, zombies) and for handle 0.
// - GetModuleFileNameExA writes the executable link of the process behind
//   the handle, truncated to `size` and zero-terminated; 0 on failure. A
//   process that ended or whose identifier was reused never lends another
//   program's name.
// The "library missing" switch of ProcessSeam.h makes all of these but
// OpenProcess return 0 with ERROR_MOD_NOT_FOUND.
#pragma once

#include "os/WinTypes.h"

namespace os {

BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded);
DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, char* fileName, DWORD size);

}  // namespace os
