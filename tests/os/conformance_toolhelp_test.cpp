// What the layer promises of the ToolHelp process snapshot, row by row as
// the Windows documentation of CreateToolhelp32Snapshot, Process32First and
// Process32Next states it (see Conformance.h).
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Conformance.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/process/ToolHelp.h"
#include "os/thread/Thread.h"

namespace {

using conformance::Is;
using conformance::kAnyError;
using conformance::kNonzero;
using namespace os;

// Cast to the unsigned type of th32ProcessID, with which it is compared.
const DWORD kSelf = static_cast<DWORD>(::getpid());
// The last part of the path only, because szExeFile is expected without directories: for
// /build/bin/tests this is "tests".
const std::string kOwnName = std::filesystem::canonical("/proc/self/exe").filename().string();

// Walks the process list for the rows. Taken makes a snapshot, Sized prepares the one shared
// `entry`, and FindSelf and PastTheLast combine the two. Each read overwrites `entry`, so after
// FindSelf has returned true it holds this process's data, which the rows then check field by
// field.
struct Snapshots {
  ~Snapshots() {
    for (const HANDLE h : handles) CloseHandle(h);
  }
  // A snapshot of the processes; the last error is set back to the marker,
  // for a row that checks a later call.
  HANDLE Taken() {
    // The snapshot shows the processes as they were at this call. The second argument does not
    // matter for a process snapshot, as one of the rows checks with an identifier no process
    // should have.
    const HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (h != 0) handles.push_back(h);
    // Comes after the snapshot is made, so a last error the row sees was set by its later call.
    SetLastError(conformance::kMarker);
    return h;
  }
  // This process's entry, read through the whole snapshot; false when it is not there.
  bool FindSelf() {
    // Takes a new snapshot on each call, so a row sees changes it made before calling: the
    // cntThreads row starts its second thread first and then expects a count of at least 2.
    const HANDLE h = Taken();
    // Sized runs before every call, the first and the later ones, because both Process32First and
    // Process32Next fail with ERROR_INVALID_PARAMETER when dwSize is not set.
    for (BOOL more = Process32First(h, Sized()); more; more = Process32Next(h, Sized())) {
      // Returns at once, before another Process32Next can overwrite `entry` with the next process.
      if (entry.th32ProcessID == kSelf) return true;
    }
    return false;
  }
  // The entry, with dwSize set as the documentation requires.
  PROCESSENTRY32* Sized() {
    entry.dwSize = sizeof entry;
    // The pointer is to the same entry each time. A row that needs a value from an earlier read
    // copies it first, as the one that starts over does with the first identifier.
    return &entry;
  }
  // Reads every entry and returns what the call after the last one returns.
  BOOL PastTheLast() {
    const HANDLE h = Taken();
    // If this call already fails, the loop is skipped and kFalse is returned just as at the end of
    // a list; the row tells the two apart by also requiring ERROR_NO_MORE_FILES.
    BOOL more = Process32First(h, Sized());
    while (more) more = Process32Next(h, Sized());
    // No other system call comes between the failing Process32Next and this return, so the row can
    // still read the last error of that call.
    return more;
  }

  // Rows that close their snapshot themselves clear this first, so that the destructor does not
  // close the same handle again. That loses no other handle, as those rows take only one snapshot.
  std::vector<HANDLE> handles;
  // Zeroed at first, so dwSize is 0 until Sized sets it.
  PROCESSENTRY32 entry{};
};

using Row = conformance::Row<Snapshots>;

// clang-format off
const Row kRows[] = {
    {"CreateToolhelp32Snapshot of the processes returns a handle", [](Snapshots& s) { return s.handles.emplace_back(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)); }, kNonzero, kAnyError},
    {"TH32CS_SNAPALL includes the processes", [](Snapshots& s) { const HANDLE h = s.handles.emplace_back(CreateToolhelp32Snapshot(TH32CS_SNAPALL, 0)); return Process32First(h, s.Sized()); }, Is(kTrue), kAnyError},
    {"The process identifier argument is ignored for a process snapshot", [](Snapshots& s) { const HANDLE h = s.handles.emplace_back(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0x7FFFFFF0u)); return Process32First(h, s.Sized()); }, Is(kTrue), kAnyError},
    {"Process32First gives the first entry", [](Snapshots& s) { return Process32First(s.Taken(), s.Sized()); }, Is(kTrue), kAnyError},
    {"Process32First fails when dwSize is not set", [](Snapshots& s) { s.entry.dwSize = 0; return Process32First(s.Taken(), &s.entry); }, Is(kFalse), ERROR_INVALID_PARAMETER},
    {"Process32Next fails when dwSize is not set", [](Snapshots& s) { const HANDLE h = s.Taken(); Process32First(h, s.Sized()); s.entry.dwSize = 0; return Process32Next(h, &s.entry); }, Is(kFalse), ERROR_INVALID_PARAMETER},
    {"Process32Next after the last entry fails with ERROR_NO_MORE_FILES", [](Snapshots& s) { return s.PastTheLast(); }, Is(kFalse), ERROR_NO_MORE_FILES},
    {"Process32First starts over after Process32Next", [](Snapshots& s) { const HANDLE h = s.Taken(); Process32First(h, s.Sized()); const DWORD first = s.entry.th32ProcessID; Process32Next(h, s.Sized()); Process32First(h, s.Sized()); return s.entry.th32ProcessID == first; }, Is(1), kAnyError},
    {"The snapshot holds the process that took it", [](Snapshots& s) { return s.FindSelf(); }, Is(1), kAnyError},
    {"th32ParentProcessID is the identifier of the parent", [](Snapshots& s) { s.FindSelf(); return s.entry.th32ParentProcessID == static_cast<DWORD>(::getppid()); }, Is(1), kAnyError},
    {"cntThreads counts the threads the process runs", [](Snapshots& s) { const HANDLE t = CreateThread(nullptr, 0, [](void*) -> DWORD { Sleep(INFINITE); return 0; }, nullptr, 0, nullptr); s.FindSelf(); TerminateThread(t, 0); CloseHandle(t); return s.entry.cntThreads >= 2; }, Is(1), kAnyError},
    {"szExeFile is the name of the executable file", [](Snapshots& s) { s.FindSelf(); return std::string(s.entry.szExeFile) == kOwnName; }, Is(1), kAnyError},
    {"dwSize stays the size of the structure", [](Snapshots& s) { s.FindSelf(); return s.entry.dwSize; }, Is(sizeof(PROCESSENTRY32)), kAnyError},
    {"Process32First of 0 fails with ERROR_INVALID_HANDLE", [](Snapshots& s) { return Process32First(0, s.Sized()); }, Is(kFalse), ERROR_INVALID_HANDLE},
    {"Process32First of a handle that is no snapshot fails with ERROR_INVALID_HANDLE", [](Snapshots& s) { const HANDLE t = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr); const BOOL r = Process32First(t, s.Sized()); const DWORD e = GetLastError(); CloseHandle(t); SetLastError(e); return r; }, Is(kFalse), ERROR_INVALID_HANDLE},
    {"CloseHandle releases a snapshot", [](Snapshots& s) { const HANDLE h = s.Taken(); s.handles.clear(); return CloseHandle(h); }, Is(kTrue), kAnyError},
    {"A closed snapshot can no longer be read", [](Snapshots& s) { const HANDLE h = s.Taken(); s.handles.clear(); CloseHandle(h); return Process32First(h, s.Sized()); }, Is(kFalse), ERROR_INVALID_HANDLE},
};
// clang-format on

class ToolHelp : public testing::TestWithParam<Row> {};

TEST_P(ToolHelp, BehavesAsDocumented) {
  // Each row starts with a zeroed entry and no handles, so the rows do not depend on their order.
  Snapshots context;
  conformance::Check(GetParam(), context);
}

INSTANTIATE_TEST_SUITE_P(Documented, ToolHelp, testing::ValuesIn(kRows), conformance::RowName());

}  // namespace
