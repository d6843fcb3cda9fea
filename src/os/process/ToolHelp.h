// The ToolHelp snapshot of processes.
//
// Contract: the snapshot holds every /proc entry at the moment of the call
// (when the flags include TH32CS_SNAPPROCESS; the process argument is
// ignored, as Windows does for process lists). An entry whose process ended
// while it was read, and whose identifier may have been reused, is left out;
// a zombie stays in. Process32First and Process32Next require dwSize ==
// sizeof(PROCESSENTRY32) (296, as on 32-bit Windows; else
// ERROR_INVALID_PARAMETER) and fail with ERROR_NO_MORE_FILES after the last
// entry. szExeFile is the executable's file name where its link is
// readable, else the kernel's short name of the process, zero-terminated
// and truncated to MAX_PATH-1 bytes; th32ParentProcessID and cntThreads come
// from the stat line. The snapshot is a handle that cannot be waited on
// (WAIT_FAILED, ERROR_INVALID_HANDLE): CloseHandle releases it. Process32First
// starts over at the first entry; a handle that is no snapshot fails with
// ERROR_INVALID_HANDLE.
//
// Where Linux differs: CreateToolhelp32Snapshot fails with 0, not
// INVALID_HANDLE_VALUE, since 0 is this layer's "no handle"; only processes
// are listed (the heap, module and thread flags add nothing: the program
// reads no such list). While the "library missing" switch of ProcessSeam.h
// is set, all three return 0 with ERROR_PROC_NOT_FOUND.
#pragma once

#include "os/base/WinTypes.h"

namespace os {

struct PROCESSENTRY32 {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  DWORD th32DefaultHeapID;  // a pointer-sized value on Windows; 32 bits there
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  std::int32_t pcPriClassBase;
  DWORD dwFlags;
  char szExeFile[MAX_PATH];
};
static_assert(sizeof(PROCESSENTRY32) == 296);

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry);
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry);

}  // namespace os
