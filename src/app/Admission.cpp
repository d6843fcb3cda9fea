#include "app/Admission.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <cstdio>
#include <string>

#include "app/DescriptorRoom.h"
#include "app/CopyLife.h"
#include "app/ProgramIcon.h"
#include "os/base/Deadline.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/window/MessageBox.h"
#include "os/window/Window.h"
#include "ui/events/EventTrace.h"
#include "ui/pairing/ProgramMutexNames.h"
#include "ui/pairing/PeerCommands.h"
#include "ui/pairing/Pairing.h"

namespace {

constexpr const char* kAdmissionMutexName = "QarnL4Mutex";
constexpr const char* kStartupMutexName = "QarnL4StartupMutex";
// A copy takes well under a second from its search to its published window;
// a holder stuck far beyond that must not keep later copies from starting,
// so they then go ahead as if unserialised.
constexpr os::DWORD kStartupWaitMilliseconds = 30000;
// How long each send may wait for its answer once the program is closing:
// a stopped or hostile peer must not keep it from ending, and the whole
// close stays under a second (this limit for the farewell, whose later
// notices then fail at once, the same for the worker, then its end). A live
// peer answers in well under a millisecond; one that misses the farewell
// learns of this copy's end from its connection closing, as after a kill.
constexpr os::DWORD kClosingSendMilliseconds = 250;

// While another copy starts, the lock is looked at this often, and the
// event loop runs in between.
constexpr os::DWORD kStartupSliceMilliseconds = 50;

// What a start-up lock that cannot be had costs.
constexpr const char* kUnserialisedStart = " Copies started at the same moment may miss each other.";

// The refusal as users have always seen it, spelling included.
constexpr const char* kRefusalText = "You can't run more copy of programm";
constexpr const char* kRefusalCaption = "Error";

std::string FailureText(const char* call, const char* mutex, os::DWORD error) {
  std::string text = std::string(call) + "(\"" + mutex + "\") failed: error " + std::to_string(error);
  if (const std::string& detail = os::LastErrorDetail(); !detail.empty()) text += " (" + detail + ")";
  return text + ".";
}

}  // namespace

Admission::~Admission() { ReleaseStartupLock(); }

AdmissionResult Admission::Run(const CopyLife& end) {
  // Without room for a pair, nothing of one is begun: no start-up lock, no
  // search, no admission mutex.
  if (const std::string why = TooFewDescriptorsToPair(); !why.empty()) {
    AddNotice(why);
    alone_ = true;
    TraceThisCopy(CopyRole::First, 0);
    return AdmissionResult::Admitted;
  }
  TakeStartupLock(end);
  // Asked to end meanwhile: nothing more is looked for, nobody is told.
  if (end.EndRequested()) return AdmissionResult::Admitted;

  const os::HWND found = os::FindWindowA(kMainWindowClassName, nullptr);
  pairing_.SetPeer(found);
  TraceThisCopy(found == 0 ? CopyRole::First : CopyRole::Second, found);
  if (found == 0) return AdmissionResult::Admitted;

  const std::string name = ProgramMutexName(kAdmissionMutexName);
  const os::HANDLE admission = os::CreateMutexA(nullptr, os::kTrue, name.c_str());
  const os::DWORD error = os::GetLastError();
  if (admission == 0) {
    // Not a refusal: nobody knows whether two copies run. This copy runs
    // alone, and says why.
    AddNotice(FailureText("CreateMutexA", kAdmissionMutexName, error) +
              " Another copy runs, but this one cannot pair with it and runs alone.");
    pairing_.SetPeer(0);
    return AdmissionResult::Admitted;
  }
  if (error == os::ERROR_ALREADY_EXISTS) {
    // Two copies run already. Only this copy's handle goes; ownership, if the
    // call gave any, ends with it.
    os::ReleaseMutex(admission);
    os::CloseHandle(admission);
    TraceThisCopy(CopyRole::Refused, found);
    // A refused copy has no peer: nothing it does on its way out concerns one.
    pairing_.SetPeer(0);
    // Others may start while the box waits for the user.
    ReleaseStartupLock();
    SetProgramIcon();
    os::MessageBoxA(0, kRefusalText, kRefusalCaption, os::MB_ICONWARNING);
    return AdmissionResult::Refused;
  }
  TraceInstant(Topic::Admission, "took the admission mutex", {{"mutex", kAdmissionMutexName}});
  pairing_.HoldAdmissionMutex(admission);
  pairing_.TellPeer(cmdPeerArrived, 0);
  return AdmissionResult::Admitted;
}

void Admission::TakeStartupLock(const CopyLife& end) {
  const std::string name = ProgramMutexName(kStartupMutexName);
  startupLock_ = os::CreateMutexA(nullptr, os::kFalse, name.c_str());
  if (startupLock_ == 0) {
    AddNotice(FailureText("CreateMutexA", kStartupMutexName, os::GetLastError()) +
              kUnserialisedStart);
    return;
  }
  // The lock's wait cannot run the event loop, so it waits in slices and
  // lets the event loop run between them: a termination signal ends the
  // start at once, whoever holds the lock.
  const os::Deadline deadline = os::Deadline::FromMilliseconds(kStartupWaitMilliseconds);
  for (;;) {
    // WAIT_ABANDONED: a copy was killed while starting; the lock is ours all the same.
    const os::DWORD waited = os::WaitForSingleObject(startupLock_, kStartupSliceMilliseconds);
    if (waited == os::WAIT_OBJECT_0 || waited == os::WAIT_ABANDONED) return;
    if (waited == os::WAIT_FAILED) {
      AddNotice(FailureText("WaitForSingleObject", kStartupMutexName, os::GetLastError()) +
                kUnserialisedStart);
      break;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (end.EndRequested()) break;
    if (deadline.Expired()) {
      std::fprintf(stderr, "qarn-lab4: another copy has held %s for %u ms; starting without it\n",
                   kStartupMutexName, static_cast<unsigned>(kStartupWaitMilliseconds));
      break;
    }
  }
  os::CloseHandle(startupLock_);
  startupLock_ = 0;
}

void Admission::AddNotice(const std::string& text) {
  std::fprintf(stderr, "qarn-lab4: %s\n", text.c_str());
  if (!notice_.empty()) notice_ += "\n\n";
  notice_ += text;
}

void Admission::WindowPublished() { ReleaseStartupLock(); }

void Admission::Farewell() {
  // From here on, through the window's end, no send waits for ever.
  os::SetSendTimeout(kClosingSendMilliseconds);
  // Each notice only while a peer is known at that moment: the peer's
  // answers to the first may already have changed the peer.
  pairing_.TellPeer(cmdStop, 0);
  pairing_.TellPeer(cmdSetPeer, 0);
  pairing_.TellPeer(cmdPeerLeft, 0);
  pairing_.LetGoOfAdmissionMutex();
}

void Admission::ReleaseStartupLock() {
  if (startupLock_ == 0) return;
  os::ReleaseMutex(startupLock_);
  os::CloseHandle(startupLock_);
  startupLock_ = 0;
}
