// What the layer promises of threads, row by row as the Windows
// documentation of CreateThread, GetExitCodeThread, TerminateThread and
// Sleep states it (see Conformance.h).
#include <atomic>
#include <chrono>
#include <vector>

#include "Conformance.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/thread/Thread.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using conformance::Is;
using conformance::kAnyError;
using conformance::kNonzero;
using conformance::kUntouched;
using namespace os;

// 7 differs both from the 0 that ExitCode starts with and from STILL_ACTIVE, so reading it proves
// that the return value came through.
DWORD ReturnSeven(void*) { return 7; }
// Reads the parameter on the new thread, perhaps after CreateThread has returned, so what it
// points to must outlive the thread. The row passes the context's `value`, and the destructor
// waits for the thread before that member goes.
DWORD ReturnParameter(void* parameter) { return *static_cast<const DWORD*>(parameter); }
// Stays running until TerminateThread ends it, for rows that need a live thread. Waiting for it
// with INFINITE without terminating it first would hang the test.
DWORD SleepForEver(void*) {
  Sleep(INFINITE);
  return 0;
}
// The delay gives the row time to close the thread's handle before the flag is set, so the 1 shows
// that the thread ran on without it. The parameter must point to a std::atomic<int>. The row polls
// the flag for up to 20 seconds, which keeps the context alive until the store is seen.
DWORD SetFlagLater(void* flag) {
  Sleep(50);
  static_cast<std::atomic<int>*>(flag)->store(1);
  return 0;
}

// Lets a row start threads and leave them running. Start notes each handle in `started`, Ended and
// ExitCode serve the rows about exit codes, and the destructor ends whatever still runs, so no row
// has to clean up after SleepForEver.
struct ThreadWorld {
  ~ThreadWorld() {
    for (const HANDLE h : started) {
      // Needed for threads in SleepForEver, which would otherwise keep the wait below from
      // returning. Threads that have already ended go through the same steps.
      TerminateThread(h, 0);
      // TerminateThread may return before the thread is gone. Waiting here, while the members
      // still exist, keeps a thread from using `value` after the context has been destroyed.
      WaitForSingleObject(h, INFINITE);
      CloseHandle(h);
    }
  }
  // A new thread running `start`; the last error is set back to the marker,
  // for a row that checks a later call.
  HANDLE Start(LPTHREAD_START_ROUTINE start, void* parameter = nullptr) {
    // A stack size of 0 means the default and flags of 0 start the thread at once, so it may have
    // ended before this call returns.
    const HANDLE h = CreateThread(nullptr, 0, start, parameter, 0, nullptr);
    if (h != 0) started.push_back(h);
    // Set after CreateThread, so the rows that expect an untouched last error judge only the wait
    // that follows.
    SetLastError(conformance::kMarker);
    return h;
  }
  // The wait has no time limit because ReturnSeven ends by itself. After it GetExitCodeThread can
  // no longer read STILL_ACTIVE, and the code is 7.
  HANDLE Ended() {
    const HANDLE h = Start(ReturnSeven);
    WaitForSingleObject(h, INFINITE);
    return h;
  }
  // The variable starts at 0, a code that no row using this function expects (they want 4242,
  // STILL_ACTIVE, 7 or 9), so a code that was never written fails the row.
  DWORD ExitCode(HANDLE h) {
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    return code;
  }

  // Each handle in here is terminated, waited for and closed by the destructor. A row that closes
  // a thread's handle itself must keep it out, or it would be closed twice.
  std::vector<HANDLE> started;
  std::atomic<int> flag{0};
  // Any value would do except 0 and STILL_ACTIVE (259), which could not be told from an unwritten
  // code or a running thread.
  DWORD value = 4242;
};

using Row = conformance::Row<ThreadWorld>;

// clang-format off
const Row kRows[] = {
    // CreateThread
    {"CreateThread returns a handle", [](ThreadWorld& t) { const HANDLE h = CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, nullptr); t.started.push_back(h); return h; }, kNonzero, kAnyError},
    {"CreateThread writes a nonzero thread identifier", [](ThreadWorld& t) { DWORD id = 0; t.started.push_back(CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, &id)); return id; }, kNonzero, kAnyError},
    {"Two threads get different identifiers", [](ThreadWorld& t) { DWORD a = 0, b = 0; t.started.push_back(CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, &a)); t.started.push_back(CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, &b)); return a != b; }, Is(1), kAnyError},
    {"The parameter reaches the thread routine", [](ThreadWorld& t) { const HANDLE h = t.Start(ReturnParameter, &t.value); WaitForSingleObject(h, INFINITE); return t.ExitCode(h); }, Is(4242), kAnyError},
    {"A thread runs on after its handle is closed", [](ThreadWorld& t) { CloseHandle(CreateThread(nullptr, 0, SetFlagLater, &t.flag, 0, nullptr)); return testsupport::WaitUntil([&] { return t.flag.load() == 1; }, 20s); }, Is(1), kAnyError},
    // WaitForSingleObject on a thread
    {"A thread's handle is signalled once it returned", [](ThreadWorld& t) { return WaitForSingleObject(t.Start(ReturnSeven), INFINITE); }, Is(WAIT_OBJECT_0), kUntouched},
    {"A running thread's handle is not signalled", [](ThreadWorld& t) { return WaitForSingleObject(t.Start(SleepForEver), 20); }, Is(WAIT_TIMEOUT), kUntouched},
    // GetExitCodeThread
    {"GetExitCodeThread of a running thread reads STILL_ACTIVE", [](ThreadWorld& t) { return t.ExitCode(t.Start(SleepForEver)); }, Is(STILL_ACTIVE), kAnyError},
    {"GetExitCodeThread of a thread that returned reads its return value", [](ThreadWorld& t) { return t.ExitCode(t.Ended()); }, Is(7), kAnyError},
    {"GetExitCodeThread succeeds for a thread that ended", [](ThreadWorld& t) { DWORD code = 0; return GetExitCodeThread(t.Ended(), &code); }, Is(kTrue), kAnyError},
    {"GetExitCodeThread of 0 fails with ERROR_INVALID_HANDLE", [](ThreadWorld&) { DWORD code = 0; return GetExitCodeThread(0, &code); }, Is(kFalse), ERROR_INVALID_HANDLE},
    {"GetExitCodeThread of a handle that is no thread fails with ERROR_INVALID_HANDLE", [](ThreadWorld&) { DWORD code = 0; const HANDLE m = CreateMutexA(nullptr, kFalse, testsupport::UniqueName("no-thread").c_str()); const BOOL r = GetExitCodeThread(m, &code); const DWORD e = GetLastError(); CloseHandle(m); SetLastError(e); return r; }, Is(kFalse), ERROR_INVALID_HANDLE},
    {"GetExitCodeThread without a place for the code fails with ERROR_NOACCESS", [](ThreadWorld& t) { return GetExitCodeThread(t.Ended(), nullptr); }, Is(kFalse), ERROR_NOACCESS},
    // TerminateThread
    {"TerminateThread of a running thread succeeds", [](ThreadWorld& t) { return TerminateThread(t.Start(SleepForEver), 9); }, Is(kTrue), kAnyError},
    {"A terminated thread's handle is signalled", [](ThreadWorld& t) { const HANDLE h = t.Start(SleepForEver); TerminateThread(h, 9); return WaitForSingleObject(h, INFINITE); }, Is(WAIT_OBJECT_0), kUntouched},
    {"A terminated thread's exit code is the one TerminateThread gave", [](ThreadWorld& t) { const HANDLE h = t.Start(SleepForEver); TerminateThread(h, 9); WaitForSingleObject(h, INFINITE); return t.ExitCode(h); }, Is(9), kAnyError},
    {"TerminateThread of 0 fails with ERROR_INVALID_HANDLE", [](ThreadWorld&) { return TerminateThread(0, 9); }, Is(kFalse), ERROR_INVALID_HANDLE},
    {"TerminateThread of a closed handle fails with ERROR_INVALID_HANDLE", [](ThreadWorld&) { const HANDLE h = CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, nullptr); CloseHandle(h); return TerminateThread(h, 9); }, Is(kFalse), ERROR_INVALID_HANDLE},
    // Sleep
    {"Sleep of 0 returns", [](ThreadWorld&) { Sleep(0); return 1; }, Is(1), kUntouched},
    {"Sleep waits at least the time given", [](ThreadWorld&) { const auto start = std::chrono::steady_clock::now(); Sleep(30); return std::chrono::steady_clock::now() - start >= 30ms; }, Is(1), kUntouched},
};
// clang-format on

class Threads : public testing::TestWithParam<Row> {};

TEST_P(Threads, BehaveAsDocumented) {
  // One context for each row; its destructor ends the row's threads before the next test starts.
  ThreadWorld context;
  conformance::Check(GetParam(), context);
}

INSTANTIATE_TEST_SUITE_P(Documented, Threads, testing::ValuesIn(kRows), conformance::RowName());

}  // namespace
