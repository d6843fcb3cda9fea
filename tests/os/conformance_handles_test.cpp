// What the layer promises of handles, waits and the last error, row by row
// as the Windows documentation of CloseHandle, WaitForSingleObject,
// GetLastError and SetLastError states it (see Conformance.h).
#include <thread>

#include "Conformance.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/process/ToolHelp.h"
#include "os/thread/Thread.h"

namespace {

using conformance::Is;
using conformance::kAnyError;
using conformance::kNonzero;
using conformance::kUntouched;
using namespace os;

// Ends as soon as it is scheduled, which signals its thread's handle. No row reads the 7; what
// counts is that the thread ends by itself.
DWORD ReturnSeven(void*) { return 7; }
DWORD SleepForEver(void*) {
  // An infinite sleep keeps the thread's handle unsignalled, so a wait on it with a limit of 0 or
  // 20 ms gives WAIT_TIMEOUT. The return below only satisfies the signature.
  Sleep(INFINITE);
  return 0;
}

// A thread that has ended, one that runs until the context goes, and a
// value that was a handle once.
struct Handles {
  // The members' initialisers have already started all three threads when this body runs. As the
  // three handles were open together, `closed` cannot share its value with either of the others.
  Handles() {
    // Without this wait the thread might still be running when a row tests `ended` with a zero
    // limit, and the row would see WAIT_TIMEOUT instead of WAIT_OBJECT_0.
    WaitForSingleObject(ended, INFINITE);
    // Closing does not change the member: it keeps the old number, which the rows pass on to get
    // ERROR_INVALID_HANDLE.
    CloseHandle(closed);
  }
  ~Handles() {
    // SleepForEver does not return by itself, so the wait that follows would hang without this.
    TerminateThread(running, 0);
    // Holds the teardown until the thread has really ended, so that it does not run on into the
    // next row's context.
    WaitForSingleObject(running, INFINITE);
    // Some rows have closed `ended` themselves; the call then fails and its result is ignored.
    // `closed` is left out because the constructor has dealt with it.
    for (const HANDLE h : {ended, running}) CloseHandle(h);
  }
  const HANDLE ended = CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, nullptr);
  const HANDLE running = CreateThread(nullptr, 0, SleepForEver, nullptr, 0, nullptr);
  const HANDLE closed = CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, nullptr);
};

using Row = conformance::Row<Handles>;

// clang-format off
const Row kRows[] = {
    // CloseHandle
    {"CloseHandle of an open handle succeeds", [](Handles&) { return CloseHandle(CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, nullptr)); }, Is(kTrue), kAnyError},
    {"CloseHandle of 0 fails with ERROR_INVALID_HANDLE", [](Handles&) { return CloseHandle(0); }, Is(kFalse), ERROR_INVALID_HANDLE},
    {"CloseHandle of a closed handle fails with ERROR_INVALID_HANDLE", [](Handles& h) { return CloseHandle(h.closed); }, Is(kFalse), ERROR_INVALID_HANDLE},
    {"CloseHandle of a value never handed out fails with ERROR_INVALID_HANDLE", [](Handles&) { return CloseHandle(0x7FFFFFF0u); }, Is(kFalse), ERROR_INVALID_HANDLE},
    {"A handle closed twice fails the second time", [](Handles& h) { CloseHandle(h.ended); return CloseHandle(h.ended); }, Is(kFalse), ERROR_INVALID_HANDLE},
    {"The low two bits of a handle are ignored by CloseHandle", [](Handles& h) { return CloseHandle(h.ended | 3); }, Is(kTrue), kAnyError},
    {"A handle closed with its low bits set is closed", [](Handles& h) { CloseHandle(h.ended | 3); return CloseHandle(h.ended); }, Is(kFalse), ERROR_INVALID_HANDLE},
    // WaitForSingleObject
    {"WaitForSingleObject of 0 fails with ERROR_INVALID_HANDLE", [](Handles&) { return WaitForSingleObject(0, 0); }, Is(WAIT_FAILED), ERROR_INVALID_HANDLE},
    {"WaitForSingleObject of a closed handle fails with ERROR_INVALID_HANDLE", [](Handles& h) { return WaitForSingleObject(h.closed, 0); }, Is(WAIT_FAILED), ERROR_INVALID_HANDLE},
    {"WaitForSingleObject of a value never handed out fails", [](Handles&) { return WaitForSingleObject(0x7FFFFFF0u, 0); }, Is(WAIT_FAILED), ERROR_INVALID_HANDLE},
    {"WaitForSingleObject of a signalled object returns WAIT_OBJECT_0", [](Handles& h) { return WaitForSingleObject(h.ended, 0); }, Is(WAIT_OBJECT_0), kUntouched},
    {"WaitForSingleObject with INFINITE returns once the object is signalled", [](Handles& h) { return WaitForSingleObject(h.ended, INFINITE); }, Is(WAIT_OBJECT_0), kUntouched},
    {"A zero limit tests the state and returns at once", [](Handles& h) { return WaitForSingleObject(h.running, 0); }, Is(WAIT_TIMEOUT), kUntouched},
    {"A limit that passes returns WAIT_TIMEOUT", [](Handles& h) { return WaitForSingleObject(h.running, 20); }, Is(WAIT_TIMEOUT), kUntouched},
    {"The low bit of a handle is ignored by WaitForSingleObject", [](Handles& h) { return WaitForSingleObject(h.ended | 1, 0); }, Is(WAIT_OBJECT_0), kUntouched},
    {"The second bit of a handle is ignored by WaitForSingleObject", [](Handles& h) { return WaitForSingleObject(h.ended | 2, 0); }, Is(WAIT_OBJECT_0), kUntouched},
    {"Both low bits of a handle are ignored by WaitForSingleObject", [](Handles& h) { return WaitForSingleObject(h.ended | 3, 0); }, Is(WAIT_OBJECT_0), kUntouched},
    {"A handle that cannot be waited on fails the wait", [](Handles&) { const HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0); const DWORD r = WaitForSingleObject(s, 0); const DWORD e = GetLastError(); CloseHandle(s); SetLastError(e); return r; }, Is(WAIT_FAILED), ERROR_INVALID_HANDLE},
    // GetLastError and SetLastError
    {"GetLastError reads what SetLastError set", [](Handles&) { SetLastError(12345); return GetLastError(); }, Is(12345), 12345},
    {"The last error is kept per thread", [](Handles&) { SetLastError(5); std::thread([] { SetLastError(6); }).join(); return GetLastError(); }, Is(5), 5},
    {"A new thread starts with no last error", [](Handles&) { DWORD seen = 1; std::thread([&] { seen = GetLastError(); }).join(); return seen; }, Is(ERROR_SUCCESS), kUntouched},
};
// clang-format on

class HandlesAndWaits : public testing::TestWithParam<Row> {};

// Each row gets its own Handles, so a row that closes `ended` cannot spoil another. The context is
// built before Check sets the marker and destroyed after Check has read the last error, so neither
// its setup nor its teardown shows in the result.
TEST_P(HandlesAndWaits, BehavesAsDocumented) {
  Handles context;
  conformance::Check(GetParam(), context);
}

// The facts must stay distinct once reduced to letters and digits, since googletest needs unique
// names: "A limit that passes returns WAIT_TIMEOUT" becomes ALimitThatPassesReturnsWAITTIMEOUT,
// and a fact differing only in punctuation would collide with it.
INSTANTIATE_TEST_SUITE_P(Documented, HandlesAndWaits, testing::ValuesIn(kRows), conformance::RowName());

}  // namespace
