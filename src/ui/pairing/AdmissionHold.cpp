#include "ui/pairing/AdmissionHold.h"

#include "os/base/Handles.h"
#include "os/sync/Mutex.h"

namespace {
os::HANDLE gAdmissionMutex = 0;
}  // namespace

void HoldAdmissionMutex(os::HANDLE mutex) {
  LetGoOfAdmissionMutex();
  gAdmissionMutex = mutex;
}

void LetGoOfAdmissionMutex() {
  if (gAdmissionMutex == 0) return;
  // A failed release (this thread does not own it) changes nothing worth telling.
  os::ReleaseMutex(gAdmissionMutex);
  os::CloseHandle(gAdmissionMutex);
  gAdmissionMutex = 0;
}

bool AdmissionMutexHeld() { return gAdmissionMutex != 0; }
