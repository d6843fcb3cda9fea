// The Windows-like types and constants of the OS layer.
//
// What may live here: plain types and constants, no functions and nothing of
// Linux or Qt. Handles are 32-bit values with 0 meaning none, as the program
// expects; message parameters are pointer-sized so that WM_SETTEXT can carry
// a text pointer within one process.
#pragma once

#include <cstdint>

namespace os {

using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using UINT = std::uint32_t;
using HANDLE = std::uint32_t;
using HWND = std::uint32_t;
using HMODULE = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr BOOL kTrue = 1;
inline constexpr BOOL kFalse = 0;

inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Results of the waits.
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 128;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Error codes read with GetLastError.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_PARTIAL_COPY = 299;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

// Access rights of OpenProcess.
inline constexpr DWORD SYNCHRONIZE = 0x00100000u;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400u;
inline constexpr DWORD PROCESS_VM_READ = 0x0010u;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000u;

// Snapshot flags of CreateToolhelp32Snapshot.
inline constexpr DWORD TH32CS_SNAPHEAPLIST = 0x1u;
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x2u;
inline constexpr DWORD TH32CS_SNAPTHREAD = 0x4u;
inline constexpr DWORD TH32CS_SNAPMODULE = 0x8u;
inline constexpr DWORD TH32CS_SNAPALL = 0xFu;

// Window messages.
inline constexpr UINT WM_SETTEXT = 12;
inline constexpr UINT WM_COMMAND = 273;

// Message boxes.
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr int IDOK = 1;

}  // namespace os
