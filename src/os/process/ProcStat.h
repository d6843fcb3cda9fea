// Parsing of the text Linux shows under /proc for a process: its stat line,
// its executable link and the names of /proc's entries. Pure functions over
// text, so that every odd case (names with spaces and parentheses, kernel
// threads, zombies, deleted executables, long names) is checked on canned
// input; reading the files is ProcessSource_linux.cpp's job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/base/WinTypes.h"

namespace os {

// The task flag that marks a kernel thread (PF_KTHREAD); such a process has
// no executable and therefore no module.
inline constexpr std::uint64_t kKernelThreadFlag = 0x00200000u;

// The fields of /proc/PID/stat that the process services use.
struct ProcStat {
  DWORD pid = 0;
  std::string name;  // the kernel's short name (comm), at most 15 bytes from the kernel
  char state = '?';
  DWORD parentPid = 0;
  std::uint64_t flags = 0;
  std::int64_t threads = 0;
};

// Parses one stat line. The name lies between the first '(' and the last ')'
// because a process may put either character, and spaces, into its name.
// nullopt when the line is malformed or cut short.
std::optional<ProcStat> ParseProcStat(std::string_view line);

bool IsKernelThread(const ProcStat& stat);
// 'Z' (zombie) and 'X'/'x' (dead): the process has ended and only its entry remains.
bool IsEnded(const ProcStat& stat);

// The path of the executable from the text of /proc/PID/exe. Linux appends
// " (deleted)" when the file was removed after the process started it; the
// program's name is still the file it ran, so the suffix is dropped.
std::string_view ExecutablePathFromLink(std::string_view link);

// The text after the last '/'; the whole text when there is none.
std::string_view FileNamePart(std::string_view path);

// The identifier a /proc entry stands for: digits only, no leading zero,
// nonzero and within 32 bits; nullopt for "self", "sys" and the like.
std::optional<DWORD> ProcessIdFromEntryName(std::string_view name);

// Copies at most size-1 bytes of `text` to `buffer` and always zero-
// terminates it; returns the bytes copied, without the terminator. A size
// of 0 writes nothing and returns 0.
DWORD CopyTruncated(std::string_view text, char* buffer, DWORD size);

}  // namespace os
