// Helpers over the process services: opening processes and reading a
// module's file name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/base/WinTypes.h"

// 32-bit unsigned values: process identifiers, or the handles opened for
// them, index for index.
using TsList = std::vector<std::uint32_t>;

// SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ.
inline constexpr os::DWORD kOpenProcessAccess = 0x00100410u;

// OpenProcess with kOpenProcessAccess, inheritable; the handle or 0.
os::HANDLE OpenProcessById(os::DWORD processId);

// Gives `handles` the length of `ids` and opens each, in ascending order.
void OpenProcesses(const TsList& ids, TsList& handles);

// The module's file name through GetModuleFileNameExA, first with a
// 260-character buffer and, while the path fills it, with twice the room:
// the whole path, however long. Empty when the call fails.
std::string GetProcessFileName(os::HANDLE process, os::HMODULE module);
