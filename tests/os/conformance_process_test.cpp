// What the layer promises of processes, row by row as the Windows
// documentation of OpenProcess, EnumProcesses, EnumProcessModules,
// GetModuleFileNameExA and WaitForSingleObject states it (see
// Conformance.h). The process examined is this one, or a child that has
// ended.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Conformance.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/process/Process.h"
#include "support/ChildProcess.h"
#include "support/ReadyChild.h"

namespace {

using namespace std::chrono_literals;
using conformance::Is;
using conformance::kAnyError;
using conformance::kNonzero;
using conformance::kUntouched;
using namespace os;

// Query and read rights together are what EnumProcessModules needs: the rows that open with just
// one of the two expect ERROR_ACCESS_DENIED. SYNCHRONIZE alone is enough for waiting, but not for
// the module calls.
constexpr DWORD kFull = SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
// The weaker query right in place of the full one; together with the read right it is still enough
// for GetModuleFileNameExA.
constexpr DWORD kLimitedRead = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ;
// getpid returns a signed type; the cast gives the unsigned type in which OpenProcess takes
// identifiers and EnumProcesses lists them.
const DWORD kSelf = static_cast<DWORD>(::getpid());

// What one row works with. Self and Ended open a process and pass the handle through Kept, which
// notes it for the destructor and resets the last error, so that the row sees only what its own
// call does. The data members are the places the calls write to; they start zeroed for each row,
// because each row has its own context.
struct ProcessWorld {
  ~ProcessWorld() {
    for (const HANDLE h : handles) CloseHandle(h);
  }
  // A handle of this process with `access`; the last error is set back to
  // the marker, for a row that checks a later call.
  HANDLE Self(DWORD access) { return Kept(OpenProcess(access, kFalse, kSelf)); }
  // A handle of a child that has ended (reaped, so its identifier is free).
  HANDLE Ended() {
    // Empty until StartReady has started the child.
    std::optional<testsupport::ChildProcess> child;
    // Without a child there is nothing to open, and 0 goes to the row's wait in place of a handle.
    if (!testsupport::StartReady(child)) return 0;
    // Has to come while the child still runs. Once the child is reaped its identifier names no
    // process, and OpenProcess would fail with ERROR_INVALID_PARAMETER, as the row for an unused
    // identifier expects.
    const HANDLE h = OpenProcess(SYNCHRONIZE, kFalse, static_cast<DWORD>(child->Pid()));
    child->Kill();
    child->Wait(20s);
    // Called after the kill and the wait, so that whatever these did to the last error is
    // overwritten by the marker.
    return Kept(h);
  }
  // A handle of 0 is not noted for closing but is still returned, and the marker is set in either
  // case. The marker comes last, after OpenProcess has had its chance to change the last error.
  HANDLE Kept(HANDLE h) {
    if (h != 0) handles.push_back(h);
    SetLastError(conformance::kMarker);
    return h;
  }
  bool ListsSelf() {
    // Room for 65536 identifiers, or 262144 bytes. If more processes ran, the list would be cut to
    // the buffer and might lack this one.
    std::vector<DWORD> ids(1 << 16);
    DWORD bytes = 0;
    // Both the size passed and the size returned are in bytes, not in identifiers.
    if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return false;
    // Only the part that was written is searched: 1200 bytes, for example, are 300 identifiers.
    // The count must be exactly 1, so a list that names this process twice fails just as one that
    // leaves it out.
    return bytes % sizeof(DWORD) == 0 && std::count(ids.begin(), ids.begin() + bytes / sizeof(DWORD), kSelf) == 1;
  }
  // Builds the string from the returned length and not from the terminator, so comparing it with
  // kOwnPath checks the length and the text at once; a return of 0 gives an empty string. `size`
  // may be smaller than the buffer, to force truncation, but must not exceed MAX_PATH, the size of
  // `buffer`.
  std::string ModuleFileName(HANDLE h, DWORD size = MAX_PATH) {
    // The buffer starts zeroed, which would look like a terminator the call had written. After the
    // fill, a size of 4 must leave three characters of the path and a null from the call itself,
    // or the row's strcmp runs on into "#".
    buffer.fill('#');
    // A module of 0 asks for the path of the process's executable.
    const DWORD n = GetModuleFileNameExA(h, 0, buffer.data(), size);
    return std::string(buffer.data(), n);
  }

  std::vector<HANDLE> handles;
  // kOwnPath and its terminator have to fit in here, or the rows that compare the full path would
  // see a truncated one.
  std::array<char, MAX_PATH> buffer{};
  // Starts at 0, so a nonzero value shows that EnumProcessModules wrote it.
  HMODULE module = 0;
  // The row with an empty buffer sets this to 99 first, so that the 0 it expects must come from
  // the call.
  DWORD needed = 0;
  // Holds 16 bytes. The row that passes a size of 11 expects 8 bytes back: 11 / 4 leaves room for
  // two whole identifiers, and the three bytes over stay unused.
  DWORD ids[4] = {};
};

using Row = conformance::Row<ProcessWorld>;
// Resolves the link to the full path, the form in which GetModuleFileNameExA is expected to give
// it. This runs before main, so an exception here ends the program before any test starts.
const std::string kOwnPath = std::filesystem::canonical("/proc/self/exe").string();

// clang-format off
const Row kRows[] = {
    // OpenProcess
    {"OpenProcess of a running process returns a handle", [](ProcessWorld& p) { return p.handles.emplace_back(OpenProcess(kFull, kFalse, kSelf)); }, kNonzero, kAnyError},
    {"OpenProcess of the System Idle Process fails with ERROR_INVALID_PARAMETER", [](ProcessWorld&) { return OpenProcess(SYNCHRONIZE, kFalse, 0); }, Is(0), ERROR_INVALID_PARAMETER},
    {"OpenProcess of an identifier no process has fails with ERROR_INVALID_PARAMETER", [](ProcessWorld&) { return OpenProcess(SYNCHRONIZE, kFalse, 0x7FFFFFF0u); }, Is(0), ERROR_INVALID_PARAMETER},
    // WaitForSingleObject on a process
    {"A running process's handle is not signalled", [](ProcessWorld& p) { return WaitForSingleObject(p.Self(SYNCHRONIZE), 20); }, Is(WAIT_TIMEOUT), kUntouched},
    {"A process's handle is signalled once it ended", [](ProcessWorld& p) { return WaitForSingleObject(p.Ended(), INFINITE); }, Is(WAIT_OBJECT_0), kUntouched},
    // EnumProcesses
    {"EnumProcesses lists the identifier of every process, this one included", [](ProcessWorld& p) { return p.ListsSelf(); }, Is(1), kAnyError},
    {"EnumProcesses writes no more identifiers than the buffer holds", [](ProcessWorld& p) { DWORD bytes = 0; EnumProcesses(p.ids, 11, &bytes); return bytes; }, Is(8), kAnyError},
    {"EnumProcesses with an empty buffer succeeds and returns no bytes", [](ProcessWorld& p) { p.needed = 99; return EnumProcesses(nullptr, 0, &p.needed) == kTrue && p.needed == 0; }, Is(1), kAnyError},
    {"EnumProcesses without a place for the byte count fails with ERROR_NOACCESS", [](ProcessWorld& p) { return EnumProcesses(p.ids, sizeof p.ids, nullptr); }, Is(kFalse), ERROR_NOACCESS},
    {"EnumProcesses into a missing buffer of nonzero size fails with ERROR_NOACCESS", [](ProcessWorld& p) { return EnumProcesses(nullptr, 16, &p.needed); }, Is(kFalse), ERROR_NOACCESS},
    // EnumProcessModules
    {"EnumProcessModules with query and read rights succeeds", [](ProcessWorld& p) { return EnumProcessModules(p.Self(kFull), &p.module, sizeof p.module, &p.needed); }, Is(kTrue), kAnyError},
    {"EnumProcessModules gives the module count in bytes", [](ProcessWorld& p) { EnumProcessModules(p.Self(kFull), &p.module, sizeof p.module, &p.needed); return p.needed; }, Is(sizeof(HMODULE)), kAnyError},
    {"EnumProcessModules gives the main executable first", [](ProcessWorld& p) { EnumProcessModules(p.Self(kFull), &p.module, sizeof p.module, &p.needed); return p.module; }, kNonzero, kAnyError},
    {"EnumProcessModules with a zero size only counts", [](ProcessWorld& p) { return EnumProcessModules(p.Self(kFull), nullptr, 0, &p.needed) == kTrue && p.needed == sizeof(HMODULE); }, Is(1), kAnyError},
    {"EnumProcessModules with PROCESS_QUERY_INFORMATION only fails with ERROR_ACCESS_DENIED", [](ProcessWorld& p) { return EnumProcessModules(p.Self(PROCESS_QUERY_INFORMATION), &p.module, 4, &p.needed); }, Is(kFalse), ERROR_ACCESS_DENIED},
    {"EnumProcessModules with PROCESS_VM_READ only fails with ERROR_ACCESS_DENIED", [](ProcessWorld& p) { return EnumProcessModules(p.Self(PROCESS_VM_READ), &p.module, 4, &p.needed); }, Is(kFalse), ERROR_ACCESS_DENIED},
    {"EnumProcessModules with SYNCHRONIZE only fails with ERROR_ACCESS_DENIED", [](ProcessWorld& p) { return EnumProcessModules(p.Self(SYNCHRONIZE), &p.module, 4, &p.needed); }, Is(kFalse), ERROR_ACCESS_DENIED},
    {"EnumProcessModules into a missing module buffer of nonzero size fails with ERROR_NOACCESS", [](ProcessWorld& p) { return EnumProcessModules(p.Self(kFull), nullptr, 4, &p.needed); }, Is(kFalse), ERROR_NOACCESS},
    {"EnumProcessModules without a place for the byte count fails with ERROR_NOACCESS", [](ProcessWorld& p) { return EnumProcessModules(p.Self(kFull), &p.module, 4, nullptr); }, Is(kFalse), ERROR_NOACCESS},
    {"EnumProcessModules of 0 fails with ERROR_INVALID_HANDLE", [](ProcessWorld& p) { return EnumProcessModules(0, &p.module, 4, &p.needed); }, Is(kFalse), ERROR_INVALID_HANDLE},
    // GetModuleFileNameExA
    {"GetModuleFileNameExA gives the full path of the executable", [](ProcessWorld& p) { return p.ModuleFileName(p.Self(kFull)) == kOwnPath; }, Is(1), kAnyError},
    {"GetModuleFileNameExA returns the length of the path copied", [](ProcessWorld& p) { const HANDLE h = p.Self(kFull); return GetModuleFileNameExA(h, 0, p.buffer.data(), MAX_PATH) == kOwnPath.size(); }, Is(1), kAnyError},
    {"GetModuleFileNameExA with limited query and read rights succeeds", [](ProcessWorld& p) { return p.ModuleFileName(p.Self(kLimitedRead)) == kOwnPath; }, Is(1), kAnyError},
    {"GetModuleFileNameExA truncates a long path to the buffer and terminates it", [](ProcessWorld& p) { p.ModuleFileName(p.Self(kFull), 4); return std::strcmp(p.buffer.data(), kOwnPath.substr(0, 3).c_str()); }, Is(0), kAnyError},
    {"GetModuleFileNameExA with PROCESS_QUERY_INFORMATION only fails with ERROR_ACCESS_DENIED", [](ProcessWorld& p) { return GetModuleFileNameExA(p.Self(PROCESS_QUERY_INFORMATION), 0, p.buffer.data(), MAX_PATH); }, Is(0), ERROR_ACCESS_DENIED},
    {"GetModuleFileNameExA with PROCESS_VM_READ only fails with ERROR_ACCESS_DENIED", [](ProcessWorld& p) { return GetModuleFileNameExA(p.Self(PROCESS_VM_READ), 0, p.buffer.data(), MAX_PATH); }, Is(0), ERROR_ACCESS_DENIED},
    {"GetModuleFileNameExA of 0 fails with ERROR_INVALID_HANDLE", [](ProcessWorld& p) { return GetModuleFileNameExA(0, 0, p.buffer.data(), MAX_PATH); }, Is(0), ERROR_INVALID_HANDLE},
};
// clang-format on

class Processes : public testing::TestWithParam<Row> {};

TEST_P(Processes, BehaveAsDocumented) {
  // Lives until Check has returned, so the handles are closed only after the row's result and last
  // error have been looked at.
  ProcessWorld context;
  conformance::Check(GetParam(), context);
}

INSTANTIATE_TEST_SUITE_P(Documented, Processes, testing::ValuesIn(kRows), conformance::RowName());

}  // namespace
