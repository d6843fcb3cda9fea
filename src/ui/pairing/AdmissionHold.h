// The admission mutex this copy created, if it created one.
//
// The entry sequence takes the mutex and hands it over here; it is let go of
// either at the farewell or, earlier, when the peer leaves (cmdPeerLeft,
// handled by the window). Letting go when the peer leaves matters: were the
// mutex kept until this copy's end, a copy started after the first copy had
// closed would be refused although only one copy runs.
// Holding the handle below the entry sequence lets the window's command
// handler reach it without the window knowing the entry sequence.
//
// Only the thread that took the mutex (the window thread) may call these.
#pragma once

#include "os/base/WinTypes.h"

// Takes over an owned, open mutex handle; 0 means none.
void HoldAdmissionMutex(os::HANDLE mutex);
// Releases and closes a held admission mutex, so that its name stops
// existing once no other copy has it open; nothing when none is held.
void LetGoOfAdmissionMutex();
bool AdmissionMutexHeld();
