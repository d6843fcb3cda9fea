// How a thread waits for a named mutex, so that a release goes to the
// thread already waiting for it.
//
// What may live here: the lock protocol over the two mutexes of a named
// mutex's object, and the race analysis below. Ownership by Windows' rules
// (the owner thread, recursion, ERROR_NOT_OWNER) belongs to the mutex module,
// the object's file to SharedMutexFile.
//
// Contract. A thread that waits for the mutex holds a claim to it for its
// whole wait, however the wait is sliced; while a claim stands, a release
// goes to the claimant and to nobody else, the releaser included, whichever
// process or handle the release and the next wait come from and whenever
// they come. The claim goes when the claimant owns the mutex, gives up (its
// limit passed, it was terminated) or dies (its thread ended, its process
// was killed); then the next thread in line claims. A thread that dies
// owning the mutex leaves it abandoned (EOWNERDEAD) for its next owner. A
// termination ends a sleep of this protocol at once.
//
// Mechanism. The object holds two robust, process-shared pthread mutexes
// without priority inheritance: `mutex`, whose owner owns the named mutex,
// and `claim`, whose owner is next in line for it. Two rules:
//
//   K1. Only a thread that holds `claim` tries to lock `mutex`. (The one
//       exception, a creator taking `mutex` before any other process can
//       reach the object, has nobody to compete with.)
//   K2. A thread lets `claim` go only once it owns `mutex`, or when it stops
//       waiting.
//
// So while a claimant exists, nobody else can take `mutex`, whatever the
// claimant is doing at the moment of a release.
//
// Each of the two is locked the same way: pthread_mutex_trylock (the C
// library keeps its robust list, so the kernel learns of every holder);
// when busy, set FUTEX_WAITERS in its futex word and sleep on that word
// (BlockOnSharedWord, beside the thread's wake-up word) until woken, the
// slice's end or the deadline, and try again. The C library's unlock of a
// word with FUTEX_WAITERS wakes one sleeper; when a holder dies, the kernel
// marks the word FUTEX_OWNER_DIED and wakes one sleeper. The kernel compares
// the word with the value the sleeper saw before it lets it sleep, so a
// change between the look and the sleep is never slept through.
//
// Races, and why each ends well:
//
// H1. The release comes while the claimant sleeps on `mutex`: the unlock
//     finds FUTEX_WAITERS and wakes it; its try succeeds, since by K1 no
//     other thread tries.
//
// H2. The release comes while the claimant is out of its sleep: its slice
//     has just ended, it is between its try and its sleep, or it is not
//     running at all. `mutex` is free, and by K1 stays so until the
//     claimant's next try takes it. A release between its look at the word
//     and its sleep changes the word, so the kernel does not let it sleep
//     (EAGAIN) and it tries again at once. This is the race a priority-
//     inheriting futex loses: it hands over only to a waiter queued in the
//     kernel at that instant.
//
// H3. The releaser waits again at once, keeping its handle or opening a new
//     one: the claim lives in the object, not in a handle, so it finds
//     `claim` held and sleeps on it; it claims only after the claimant has
//     taken `mutex` (K2), and the next release is then its.
//
// H4. The claimant dies while it claims (killed; a thread ends only through
//     its unwinding, which lets the claim go): the kernel marks `claim`
//     FUTEX_OWNER_DIED and wakes a sleeper on it, which gets EOWNERDEAD,
//     makes `claim` consistent (there is nothing of the dead claimant's to
//     repair) and claims. A claimant killed after it took `mutex` and
//     before it let `claim` go leaves both marked: the next claimant gets
//     `mutex` abandoned, as it should. Nobody's claim outlives its process.
//
// H5. The claimant gives up: its limit passed (after one last try at the
//     deadline, so a release before the deadline is never missed), or it
//     was terminated (its wake-up word changed, so its sleep ends at once,
//     and it unwinds). It lets `claim` go on the way out; a release after
//     that goes to whoever claims next, the releaser included, since no
//     claim stands any more.
//
// H6. The owner dies while a claimant sleeps on `mutex`: the kernel marks
//     the word FUTEX_OWNER_DIED and wakes the claimant, whose try returns
//     EOWNERDEAD: WAIT_ABANDONED.
//
// H7. Several threads sleep on `claim` (three copies, or two threads of one
//     process): pthread_mutex_trylock takes a free word as the plain thread
//     id, which drops the FUTEX_WAITERS that the others set. A thread that
//     slept and then claims therefore sets FUTEX_WAITERS again, so that its
//     unlock wakes the next, as the C library's own lock does after a
//     sleep. One that slept and leaves without the lock (limit, termination)
//     wakes one more sleeper on its way out, in case the wake-up it took was
//     meant for that one. On `mutex` only the claimant ever sleeps, so
//     nothing is dropped there. Should a wake-up still be lost, the sleeper
//     looks again at its slice's end.
//
// H8. TerminateThread while the thread sleeps, or just before: the sleep
//     reads the thread's wake-up word before it checks for a termination,
//     and a termination changes that word after it sets its flag, then wakes
//     it; the kernel compares both words, so the sleep either does not begin
//     or ends at once.
//
// H9. A wait nested on one thread (sent messages served between slices,
//     whose handler waits for the same mutex): the inner wait's try on
//     `claim` gives EDEADLK; it waits on `mutex` under the outer wait's
//     claim and leaves the claim to the outer wait. Should it take `mutex`,
//     the outer wait's try gives EDEADLK and it reports AlreadyOwned.
//
// Both mutexes keep thread identifiers, which mean nothing in another PID
// namespace; processes in different namespaces never share an object (see
// PidNamespace.h).
#pragma once

#include <pthread.h>

#include <chrono>

#include "os/base/Deadline.h"
#include "os/base/Handles.h"

namespace os {

// The two mutexes of one named mutex's object, mapped shared.
struct SharedLock {
  pthread_mutex_t* mutex;  // its owner owns the named mutex
  pthread_mutex_t* claim;  // its owner is next in line for `mutex`
};

// AlreadyOwned: a wait nested on this thread took it meanwhile (H9).
enum class HandOff { Owned, Abandoned, AlreadyOwned, TimedOut, Failed };

// Waits until the calling thread owns `lock.mutex` or `deadline` passes.
// Sleeps at most `slice` at a time, then looks again; between two slices,
// with `serve` asking for it, serves sent messages. Abandoned: its last
// owner died holding it; the caller owns it and it is consistent again.
// Failed sets the last error. A terminated thread leaves through its
// unwinding, its claim let go.
HandOff AcquireByHandOff(const SharedLock& lock, const Deadline& deadline, std::chrono::nanoseconds slice,
                         ServeSent serve);

// The owner lets `lock.mutex` go, to the claimant when there is one.
// Returns 0, or the error of pthread_mutex_unlock.
int ReleaseHandOff(const SharedLock& lock);

}  // namespace os
