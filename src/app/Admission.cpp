#include "app/Admission.h"

#include <string>

#include "app/ProgramIcon.h"
#include "os/Handles.h"
#include "os/LastError.h"
#include "os/MessageBox.h"
#include "os/Mutex.h"
#include "os/Wait.h"
#include "os/Window.h"
#include "ui/AdmissionHold.h"
#include "ui/EventTrace.h"
#include "ui/MutexNames.h"
#include "ui/PeerCommands.h"
#include "ui/Unit1.h"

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

// The refusal as users have always seen it, spelling included.
constexpr const char* kRefusalText = "You can't run more copy of programm";
constexpr const char* kRefusalCaption = "Error";

}  // namespace

Admission::~Admission() { ReleaseStartupLock(); }

AdmissionResult Admission::Run() {
  startupLock_ = os::CreateMutexA(nullptr, os::kFalse, MutexName(kStartupMutexName).c_str());
  if (startupLock_ != 0) {
    // WAIT_ABANDONED: a copy was killed while starting; the lock is ours all the same.
    const os::DWORD waited = os::WaitForSingleObject(startupLock_, kStartupWaitMilliseconds);
    if (waited != os::WAIT_OBJECT_0 && waited != os::WAIT_ABANDONED) {
      os::CloseHandle(startupLock_);
      startupLock_ = 0;
    }
  }

  PeerWindow = os::FindWindowA(kMainWindowClassName, nullptr);
  TraceThisCopy(PeerWindow == 0 ? CopyRole::First : CopyRole::Second, PeerWindow);
  if (PeerWindow == 0) return AdmissionResult::Admitted;

  const os::HANDLE admission = os::CreateMutexA(nullptr, os::kTrue, MutexName(kAdmissionMutexName).c_str());
  if (os::GetLastError() != os::ERROR_SUCCESS) {
    // Two copies run already. Only this copy's handle goes; ownership, if the
    // call gave any, ends with it.
    if (admission != 0) {
      os::ReleaseMutex(admission);
      os::CloseHandle(admission);
    }
    // Others may start while the box waits for the user.
    ReleaseStartupLock();
    TraceThisCopy(CopyRole::Refused, PeerWindow);
    SetProgramIcon();
    os::MessageBoxA(0, kRefusalText, kRefusalCaption, os::MB_ICONWARNING);
    return AdmissionResult::Refused;
  }
  TraceInstant(Topic::Admission, "took the admission mutex", {{"mutex", kAdmissionMutexName}});
  HoldAdmissionMutex(admission);
  TellPeer(cmdPeerArrived, 0);
  return AdmissionResult::Admitted;
}

void Admission::WindowPublished() { ReleaseStartupLock(); }

void Admission::Farewell() {
  // From here on, through the window's end, no send waits for ever.
  os::SetSendTimeout(kClosingSendMilliseconds);
  // Each notice only while a peer is known at that moment: the peer's
  // answers to the first may already have changed PeerWindow.
  TellPeer(cmdStop, 0);
  TellPeer(cmdSetPeer, 0);
  TellPeer(cmdPeerLeft, 0);
  LetGoOfAdmissionMutex();
}

void Admission::ReleaseStartupLock() {
  if (startupLock_ == 0) return;
  os::ReleaseMutex(startupLock_);
  os::CloseHandle(startupLock_);
  startupLock_ = 0;
}
