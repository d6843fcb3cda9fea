// Process-status services (the psapi functions) and OpenProcess.
//
// Contract, and where Linux differs from Windows:
// - EnumProcesses lists the numeric entries of /proc in ascending order, at
//   most bytes/4 of them; *bytesReturned counts the bytes written. A
//   missing *bytesReturned, or a missing array with room for one
//   identifier, fails with ERROR_NOACCESS, as Windows fails a write to
//   memory that is not there.
// - OpenProcess opens a pidfd, so the handle keeps naming the process it was
//   opened for even after its identifier is reused. Query and read rights
//   are granted only where the caller may read the process's executable
//   link; otherwise it returns 0 with ERROR_ACCESS_DENIED (SYNCHRONIZE alone
//   is always granted). A process that is gone gives 0 with
//   ERROR_INVALID_PARAMETER. `inherit` is accepted and has no effect
//   (nothing here starts child processes). The handle is signalled, for
//   WaitForSingleObject, once the process has ended.
// - EnumProcessModules needs a handle opened with PROCESS_QUERY_INFORMATION
//   and PROCESS_VM_READ, GetModuleFileNameExA one with PROCESS_VM_READ and
//   either PROCESS_QUERY_INFORMATION or PROCESS_QUERY_LIMITED_INFORMATION;
//   with less they fail with ERROR_ACCESS_DENIED, as on Windows.
// - EnumProcessModules writes one module, the main executable, when the
//   buffer has room for it, and sets *bytesNeeded to 4; it fails for a
//   process without one (kernel threads, zombies, a process that has ended:
//   ERROR_PARTIAL_COPY) and for handle 0. Where Linux differs: shared
//   libraries are not listed; the program asks for the first module only.
//   A missing *bytesNeeded, or a missing array of nonzero size, fails with
//   ERROR_NOACCESS once the process has been found to have its module.
// - GetModuleFileNameExA writes the path of the process's executable,
//   truncated to size-1 bytes and zero-terminated, and returns the bytes
//   written; 0 on failure (a null or empty buffer: ERROR_INSUFFICIENT_BUFFER;
//   a module other than 0 or the one EnumProcessModules wrote:
//   ERROR_INVALID_HANDLE). The path is the executable link as read when the
//   handle was opened (a Windows process keeps its image for life; a Linux
//   process that runs execve later is not followed). The call, like
//   EnumProcessModules, answers only while the process behind the handle is
//   alive, which also proves that the link read at opening was its own: so
//   a reused identifier never lends another program's name. Called right
//   after a successful EnumProcessModules on the same handle, with no other
//   call on it between, it answers from that call's liveness check: the pair
//   reads one moment of the process.
// - CheckProcessesAlive (no Windows counterpart) asks at one moment, in one
//   call into the kernel, which processes behind the handles have ended;
//   the next EnumProcessModules or GetModuleFileNameExA on each handle
//   answers from it instead of asking again. A catalogue that opens every
//   process before it examines any reads them all as of that moment, and
//   cheaply. Handles that are 0 or not process handles are skipped. The
//   " (deleted)" that Linux adds for a removed executable is dropped. Module
//   0 and the value EnumProcessModules wrote both mean the executable.
// The "library missing" switch of ProcessSeam.h makes all of these but
// OpenProcess return 0 with ERROR_MOD_NOT_FOUND.
#pragma once

#include <cstddef>

#include "os/base/WinTypes.h"

namespace os {

// The module value EnumProcessModules writes for the main executable: the
// image base of a 32-bit Windows program, nonzero like every module handle.
inline constexpr HMODULE kMainModule = 0x00400000u;

BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded);
DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, char* fileName, DWORD size);
void CheckProcessesAlive(const HANDLE* handles, std::size_t count);

}  // namespace os
