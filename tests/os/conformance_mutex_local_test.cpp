// What the layer promises of named mutexes within one process, row by row
// as the Windows documentation of CreateMutexA, ReleaseMutex and
// WaitForSingleObject states it (see Conformance.h). Mutexes between
// processes are in conformance_mutex_process_test.cpp.
#include <future>
#include <string>
#include <thread>

#include "Conformance.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/thread/Thread.h"
#include "support/ChildProcess.h"

namespace {

using conformance::Is;
using conformance::kAnyError;
using conformance::kNonzero;
using conformance::kUntouched;
using namespace os;

DWORD ReturnAtOnce(void*) { return 0; }

// A fresh name, and another thread that can be made to hold a mutex until
// the context goes.
struct Mutexes {
  // The order matters: setting `release` lets a thread started by HeldElsewhere go on to its
  // ReleaseMutex, the join waits until it has done so, and only then are the handles closed, one
  // of which that thread still uses. Joining before the promise is set would block for good.
  ~Mutexes() {
    release.set_value();
    // False when the row never called HeldElsewhere. Joining an empty std::thread throws, while
    // destroying one that was started and not joined ends the program.
    if (holder.joinable()) holder.join();
    for (const HANDLE h : handles) CloseHandle(h);
  }
  // A handle of `text` (the fresh name when null), closed with the context.
  HANDLE Open(const char* text = nullptr, BOOL initialOwner = kFalse) {
    // The last error is left as CreateMutexA set it, since several rows check it right after Open.
    // Rows that look at a later call use Made instead.
    const HANDLE h = CreateMutexA(nullptr, initialOwner, text != nullptr ? text : name.c_str());
    // A failed call gives 0, which is returned to the row but not kept. Opening the same name
    // twice keeps two entries, and each is closed.
    if (h != 0) handles.push_back(h);
    return h;
  }
  // `mutex` is held by another thread (which releases it as the context goes).
  void HeldElsewhere(HANDLE mutex) {
    // Makes the call return only after the other thread's wait has returned, so a row never races
    // with the thread for the mutex. The calling thread must not own `mutex` itself: the other
    // thread would then wait for ever and `held` would never be set.
    std::promise<void> held;
    // At most one call for each context: assigning to `holder` while it still has a running thread
    // ends the program, and `release` gives out its future only once.
    holder = std::thread([this, mutex, &held] {
      WaitForSingleObject(mutex, INFINITE);
      held.set_value();
      // Keeps the thread alive and the mutex owned until the destructor sets the promise. If the
      // thread ended earlier without the release below, a waiter would see WAIT_ABANDONED instead
      // of WAIT_TIMEOUT.
      release.get_future().wait();
      // Done here and not in the destructor because ownership belongs to the thread that waited;
      // from the test's thread it would fail with ERROR_NOT_OWNER.
      ReleaseMutex(mutex);
    });
    held.get_future().wait();
  }
  // `mutex` was held by another thread that ended without releasing it.
  void AbandonedElsewhere(HANDLE mutex) {
    // The join makes sure the thread has ended before the row goes on, so the row's own wait meets
    // a mutex that is already abandoned and not one still held. The context's open handle keeps
    // the mutex in existence meanwhile.
    std::thread([mutex] { WaitForSingleObject(mutex, INFINITE); }).join();
  }
  // A handle of the fresh name for a row that checks some later call: the
  // last error is set back to the marker.
  HANDLE Made(BOOL initialOwner = kFalse) {
    const HANDLE h = Open(nullptr, initialOwner);
    // Comes after the opening, so that an ERROR_ALREADY_EXISTS or a success code from CreateMutexA
    // cannot pass for the result of the call the row checks.
    SetLastError(conformance::kMarker);
    return h;
  }
  // Tells a new mutex from an existing one: ERROR_SUCCESS means the name was created,
  // ERROR_ALREADY_EXISTS that it was already there. With the plain name open, "Local\" before it
  // gives ERROR_ALREADY_EXISTS and "Global\" before it gives ERROR_SUCCESS. The handle stays open
  // until the context goes.
  DWORD ErrorAfterOpening(const std::string& text) {
    Open(text.c_str());
    return GetLastError();
  }

  // Rows build their variants from it ("Case", "Local\", "Global\" or "a\" before it), so that
  // these too stay apart from the names of other rows.
  const std::string name = testsupport::UniqueName("conformance");
  // Closed once each by the destructor. A row that closes a handle itself gets it from
  // CreateMutexA directly and not from Open, so that it is not closed twice.
  std::vector<HANDLE> handles;
  std::thread holder;
  // Used by the holder thread through `this`, so it has to outlive that thread; the join in the
  // destructor sees to it.
  std::promise<void> release;
};

using Row = conformance::Row<Mutexes>;
// Exactly at the limit: this name is accepted, and one more "m" gives ERROR_FILENAME_EXCED_RANGE.
// Unlike `name` it is the same in every run, so it may already exist, and the row that opens it
// accepts either last error.
const std::string kLongest(MAX_PATH, 'm');

// clang-format off
const Row kRows[] = {
    // CreateMutexA
    {"CreateMutexA of a new name returns a handle", [](Mutexes& m) { return m.Open(); }, kNonzero, ERROR_SUCCESS},
    {"CreateMutexA of an existing name opens it and reports ERROR_ALREADY_EXISTS", [](Mutexes& m) { m.Open(); return m.Open(); }, kNonzero, ERROR_ALREADY_EXISTS},
    {"bInitialOwner gives the creator ownership", [](Mutexes& m) { return ReleaseMutex(m.Open(nullptr, kTrue)); }, Is(kTrue), kAnyError},
    {"bInitialOwner of an existing mutex does not acquire it", [](Mutexes& m) { m.Open(); return ReleaseMutex(m.Open(nullptr, kTrue)); }, Is(kFalse), ERROR_NOT_OWNER},
    {"bInitialOwner of an existing mutex held elsewhere opens it without waiting", [](Mutexes& m) { m.HeldElsewhere(m.Open()); return m.Open(nullptr, kTrue); }, kNonzero, ERROR_ALREADY_EXISTS},
    {"Names are case sensitive", [](Mutexes& m) { m.Open(("Case" + m.name).c_str()); return m.ErrorAfterOpening("case" + m.name); }, Is(ERROR_SUCCESS), ERROR_SUCCESS},
    {"Local prefix names the session namespace where a plain name lives", [](Mutexes& m) { m.Open(); return m.ErrorAfterOpening("Local\\" + m.name); }, Is(ERROR_ALREADY_EXISTS), ERROR_ALREADY_EXISTS},
    {"A plain name after its Local prefixed form is the same mutex", [](Mutexes& m) { m.Open(("Local\\" + m.name).c_str()); return m.ErrorAfterOpening(m.name); }, Is(ERROR_ALREADY_EXISTS), ERROR_ALREADY_EXISTS},
    {"Global prefix names another namespace than the plain name", [](Mutexes& m) { m.Open(); return m.ErrorAfterOpening("Global\\" + m.name); }, Is(ERROR_SUCCESS), ERROR_SUCCESS},
    {"Global prefixed names meet each other", [](Mutexes& m) { m.Open(("Global\\" + m.name).c_str()); return m.ErrorAfterOpening("Global\\" + m.name); }, Is(ERROR_ALREADY_EXISTS), ERROR_ALREADY_EXISTS},
    {"A backslash in the name other than the prefix fails", [](Mutexes& m) { return m.Open(("a\\" + m.name).c_str()); }, Is(0), ERROR_PATH_NOT_FOUND},
    {"A backslash after the Local prefix fails", [](Mutexes& m) { return m.Open(("Local\\a\\" + m.name).c_str()); }, Is(0), ERROR_PATH_NOT_FOUND},
    {"A name of MAX_PATH characters is accepted", [](Mutexes& m) { return m.Open(kLongest.c_str()); }, kNonzero, kAnyError},
    {"A name longer than MAX_PATH fails", [](Mutexes& m) { return m.Open((kLongest + "m").c_str()); }, Is(0), ERROR_FILENAME_EXCED_RANGE},
    {"The name exists only while a handle to it is open", [](Mutexes& m) { CloseHandle(CreateMutexA(nullptr, kFalse, m.name.c_str())); return m.ErrorAfterOpening(m.name); }, Is(ERROR_SUCCESS), ERROR_SUCCESS},
    // WaitForSingleObject on a mutex
    {"A wait acquires a free mutex", [](Mutexes& m) { return WaitForSingleObject(m.Made(), 0); }, Is(WAIT_OBJECT_0), kUntouched},
    {"A wait for a mutex another thread owns times out", [](Mutexes& m) { const HANDLE h = m.Made(); m.HeldElsewhere(h); return WaitForSingleObject(h, 20); }, Is(WAIT_TIMEOUT), kUntouched},
    {"The owner may wait again without blocking", [](Mutexes& m) { const HANDLE h = m.Made(kTrue); return WaitForSingleObject(h, 0); }, Is(WAIT_OBJECT_0), kUntouched},
    {"A mutex whose owner thread ended without releasing it is abandoned", [](Mutexes& m) { const HANDLE h = m.Made(); m.AbandonedElsewhere(h); return WaitForSingleObject(h, 5000); }, Is(WAIT_ABANDONED), kUntouched},
    {"The waiter that gets an abandoned mutex owns it", [](Mutexes& m) { const HANDLE h = m.Made(); m.AbandonedElsewhere(h); WaitForSingleObject(h, 5000); return ReleaseMutex(h); }, Is(kTrue), kAnyError},
    {"An abandoned mutex once released is acquired normally", [](Mutexes& m) { const HANDLE h = m.Made(); m.AbandonedElsewhere(h); WaitForSingleObject(h, 5000); ReleaseMutex(h); return WaitForSingleObject(h, 0); }, Is(WAIT_OBJECT_0), kUntouched},
    {"Ownership belongs to the thread, not the handle", [](Mutexes& m) { const HANDLE a = m.Open(); const HANDLE b = m.Open(); WaitForSingleObject(a, 0); return ReleaseMutex(b); }, Is(kTrue), kAnyError},
    {"Closing one of two handles while owning keeps the mutex owned", [](Mutexes& m) { const HANDLE a = m.Open(); const HANDLE b = CreateMutexA(nullptr, kFalse, m.name.c_str()); WaitForSingleObject(b, 0); CloseHandle(b); DWORD r = 0; std::thread([&] { r = WaitForSingleObject(a, 0); }).join(); ReleaseMutex(a); return r; }, Is(WAIT_TIMEOUT), kAnyError},
    // ReleaseMutex
    {"ReleaseMutex by the owner succeeds", [](Mutexes& m) { const HANDLE h = m.Made(); WaitForSingleObject(h, 0); return ReleaseMutex(h); }, Is(kTrue), kAnyError},
    {"ReleaseMutex of a mutex nobody owns fails with ERROR_NOT_OWNER", [](Mutexes& m) { return ReleaseMutex(m.Made()); }, Is(kFalse), ERROR_NOT_OWNER},
    {"ReleaseMutex by a thread that does not own it fails with ERROR_NOT_OWNER", [](Mutexes& m) { const HANDLE h = m.Made(); m.HeldElsewhere(h); return ReleaseMutex(h); }, Is(kFalse), ERROR_NOT_OWNER},
    {"Each wait of the owner needs its own release", [](Mutexes& m) { const HANDLE h = m.Made(); WaitForSingleObject(h, 0); WaitForSingleObject(h, 0); ReleaseMutex(h); return ReleaseMutex(h) + ReleaseMutex(h); }, Is(kTrue), ERROR_NOT_OWNER},
    {"A mutex released as often as it was acquired is free for another thread", [](Mutexes& m) { const HANDLE h = m.Made(); WaitForSingleObject(h, 0); WaitForSingleObject(h, 0); ReleaseMutex(h); ReleaseMutex(h); DWORD r = 1; std::thread([&] { r = WaitForSingleObject(h, 0); ReleaseMutex(h); }).join(); return r; }, Is(WAIT_OBJECT_0), kAnyError},
    {"ReleaseMutex of 0 fails with ERROR_INVALID_HANDLE", [](Mutexes&) { return ReleaseMutex(0); }, Is(kFalse), ERROR_INVALID_HANDLE},
    {"ReleaseMutex of a handle that is no mutex fails with ERROR_INVALID_HANDLE", [](Mutexes&) { const HANDLE t = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr); const BOOL r = ReleaseMutex(t); const DWORD e = GetLastError(); CloseHandle(t); SetLastError(e); return r; }, Is(kFalse), ERROR_INVALID_HANDLE},
};
// clang-format on

class MutexesWithinAProcess : public testing::TestWithParam<Row> {};

TEST_P(MutexesWithinAProcess, BehaveAsDocumented) {
  // A new context for each row, so no handle, name or holding thread passes from one row to the
  // next. It goes after Check has returned, so a mutex held elsewhere stays held while the row is
  // judged.
  Mutexes context;
  conformance::Check(GetParam(), context);
}

// A row added to kRows becomes a test with no further change. googletest requires the names the
// last argument gives to be unique in the suite and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Documented, MutexesWithinAProcess, testing::ValuesIn(kRows), conformance::RowName());

}  // namespace
