// What the layer promises of named mutexes between processes, row by row as
// the Windows documentation of CreateMutexA, ReleaseMutex and
// WaitForSingleObject states it (see Conformance.h). The other process is
// the mutex_peer helper; its answers are read with generous deadlines.
#include <string>

#include "Conformance.h"
#include "MutexPeer.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using conformance::Is;
using conformance::kAnyError;
using conformance::kUntouched;
using namespace os;

struct TwoProcesses {
  ~TwoProcesses() {
    for (const HANDLE h : handles) CloseHandle(h);
  }
  // This process's handle of the name (`prefix` before it), for a row that
  // checks a later call: the last error is set back to the marker.
  HANDLE Mine(const std::string& prefix = "") {
    const HANDLE h = CreateMutexA(nullptr, kFalse, (prefix + name).c_str());
    if (h != 0) handles.push_back(h);
    SetLastError(conformance::kMarker);
    return h;
  }
  // What GetLastError read in the other process after it opened the name
  // (`prefix` before it); kMarker when it failed.
  DWORD PeerOpens(const std::string& prefix = "") {
    const std::string answer = peer.Ask("open " + prefix + name);
    return answer.rfind("opened ", 0) == 0 ? static_cast<DWORD>(std::stoul(answer.substr(7))) : conformance::kMarker;
  }
  // The other process opens the name and its main thread (or, with a
  // command, another of its threads) takes the mutex.
  bool PeerHolds(const char* command = "wait 0", const char* answer = "wait 0") {
    return PeerOpens() != conformance::kMarker && peer.Ask(command) == answer;
  }
  // The other process ends with the exit status 0 (it returned from main) or killed.
  bool PeerReturnsFromMain() {
    peer.Send("exit");
    return peer.Child().Wait(20s) == std::optional<int>(0);
  }
  bool PeerKilled() {
    peer.Child().Kill();
    return peer.Child().Wait(20s).has_value();
  }
  DWORD ErrorAfterOpening() {
    const HANDLE h = CreateMutexA(nullptr, kFalse, name.c_str());
    if (h != 0) handles.push_back(h);
    return GetLastError();
  }

  const std::string name = testsupport::UniqueName("conformance-p");
  mutextest::MutexPeer peer;
  std::vector<HANDLE> handles;
};

using Row = conformance::Row<TwoProcesses>;

// clang-format off
const Row kRows[] = {
    // One name, one mutex for every process
    {"Another process opening an existing name gets ERROR_ALREADY_EXISTS", [](TwoProcesses& p) { p.Mine(); return p.PeerOpens(); }, Is(ERROR_ALREADY_EXISTS), kAnyError},
    {"A name made with the Local prefix is the plain name in another process", [](TwoProcesses& p) { p.Mine("Local\\"); return p.PeerOpens(); }, Is(ERROR_ALREADY_EXISTS), kAnyError},
    {"The name exists while a handle is open in any process", [](TwoProcesses& p) { p.PeerOpens(); return p.ErrorAfterOpening(); }, Is(ERROR_ALREADY_EXISTS), ERROR_ALREADY_EXISTS},
    {"The name is gone once every process closed its handles", [](TwoProcesses& p) { p.PeerOpens(); p.peer.Ask("close"); return p.ErrorAfterOpening(); }, Is(ERROR_SUCCESS), ERROR_SUCCESS},
    {"The name is gone once the only process with a handle was killed", [](TwoProcesses& p) { p.PeerOpens(); p.PeerKilled(); return p.ErrorAfterOpening(); }, Is(ERROR_SUCCESS), ERROR_SUCCESS},
    {"The name is gone once the only process with a handle returned from main", [](TwoProcesses& p) { p.PeerOpens(); p.PeerReturnsFromMain(); return p.ErrorAfterOpening(); }, Is(ERROR_SUCCESS), ERROR_SUCCESS},
    // Ownership across processes
    {"A wait times out while another process owns the mutex", [](TwoProcesses& p) { const HANDLE h = p.Mine(); p.PeerHolds(); return WaitForSingleObject(h, 50); }, Is(WAIT_TIMEOUT), kUntouched},
    {"A mutex another process released is acquired", [](TwoProcesses& p) { const HANDLE h = p.Mine(); p.PeerHolds(); p.peer.Ask("release"); return WaitForSingleObject(h, 20000); }, Is(WAIT_OBJECT_0), kUntouched},
    {"ReleaseMutex of a mutex another process owns fails with ERROR_NOT_OWNER", [](TwoProcesses& p) { const HANDLE h = p.Mine(); p.PeerHolds(); return ReleaseMutex(h); }, Is(kFalse), ERROR_NOT_OWNER},
    // Abandonment: ending a thread or a process that owns the mutex
    {"A thread of another process that ends owning the mutex leaves it abandoned", [](TwoProcesses& p) { const HANDLE h = p.Mine(); p.PeerOpens(); p.peer.Ask("thread-return"); p.peer.Next(); return WaitForSingleObject(h, 20000); }, Is(WAIT_ABANDONED), kUntouched},
    {"A process killed owning the mutex leaves it abandoned", [](TwoProcesses& p) { const HANDLE h = p.Mine(); p.PeerHolds(); p.PeerKilled(); return WaitForSingleObject(h, 20000); }, Is(WAIT_ABANDONED), kUntouched},
    {"A process that returns from main while its main thread owns the mutex leaves it abandoned", [](TwoProcesses& p) { const HANDLE h = p.Mine(); p.PeerHolds(); p.PeerReturnsFromMain(); return WaitForSingleObject(h, 20000); }, Is(WAIT_ABANDONED), kUntouched},
    {"A process that returns from main while a sleeping worker owns the mutex leaves it abandoned", [](TwoProcesses& p) { const HANDLE h = p.Mine(); p.PeerHolds("thread-hold", "thread-wait 0"); p.PeerReturnsFromMain(); return WaitForSingleObject(h, 20000); }, Is(WAIT_ABANDONED), kUntouched},
    {"A process that returns from main while a busy worker owns the mutex leaves it abandoned", [](TwoProcesses& p) { const HANDLE h = p.Mine(); p.PeerHolds("thread-busy", "thread-wait 0"); p.PeerReturnsFromMain(); return WaitForSingleObject(h, 20000); }, Is(WAIT_ABANDONED), kUntouched},
    {"The waiter that gets a mutex abandoned by another process owns it", [](TwoProcesses& p) { const HANDLE h = p.Mine(); p.PeerHolds(); p.PeerKilled(); WaitForSingleObject(h, 20000); return ReleaseMutex(h); }, Is(kTrue), kAnyError},
};
// clang-format on

class MutexesAcrossProcesses : public testing::TestWithParam<Row> {};

TEST_P(MutexesAcrossProcesses, BehaveAsDocumented) {
  TwoProcesses context;
  conformance::Check(GetParam(), context);
}

INSTANTIATE_TEST_SUITE_P(Documented, MutexesAcrossProcesses, testing::ValuesIn(kRows), conformance::RowName());

}  // namespace
