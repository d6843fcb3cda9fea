// The ToolHelp snapshot of processes.
//
// Contract: the snapshot holds every /proc entry at the moment of the call.
// Process32First and Process32Next require dwSize == sizeof(PROCESSENTRY32)
// (296, as on 32-bit Windows) and fail with ERROR_NO_MORE_FILES after the
// last entry. szExeFile is the executable's file name where its link is
// readable, else the kernel's short name of the process. The snapshot is a
// handle: CloseHandle releases it.
#pragma once

#include "os/WinTypes.h"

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
