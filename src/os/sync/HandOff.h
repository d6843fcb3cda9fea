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
// termination ends the claimant's sleep at once, and the sleep of a thread
// queued behind it within kClaimSlice (20 ms).
//
// Mechanism. The object holds two robust, process-shared pthread mutexes:
// `mutex`, whose owner owns the named mutex, and `claim`, whose owner is
// next in line for it. Two rules:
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
// `mutex` has no priority inheritance, so that its one waiter, the
// claimant, can sleep on its futex word itself: pthread_mutex_trylock (the
// C library keeps its robust list, so the kernel learns of every holder);
// when busy, set FUTEX_WAITERS in the word and sleep on it
// (BlockOnSharedWord, beside the thread's wake-up word) until woken, the
// slice's end or the deadline, and try again. The C library's unlock of a
// word with FUTEX_WAITERS wakes the sleeper; when the holder dies, the
// kernel marks the word FUTEX_OWNER_DIED and wakes it. The kernel compares
// the word with the value the sleeper saw before it lets it sleep, so a
// change between the look and the sleep is never slept through.
//
// `claim` has priority inheritance: the threads in line for it are queued
// in the kernel (pthread_mutex_clocklock, in slices), which hands it to
// the first of them when its holder lets it go, whether that thread is
// running at that moment or not.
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
//     inheriting `mutex` lost: it handed over only to a waiter queued in
//     the kernel at that instant, not to one between two slices.
//
// H3. The releaser waits again at once, keeping its handle or opening a new
//     one: the claim lives in the object, not in a handle, so it finds
//     `claim` held, and gets it only after the claimant has taken `mutex`
//     (K2); the next release is then its. While the hand-over is under way
//     (`mutex` free, or the claimant's) it waits for that without sleeping,
//     for a short while, and so claims at once; past that it queues on
//     `claim`, where the kernel hands the claim over to it even when it is
//     not running, so a busy machine cannot make it miss its turn.
//
// H4. The claimant dies while it claims (killed; a thread ends only through
//     its unwinding, which lets the claim go): the kernel marks `claim`
//     FUTEX_OWNER_DIED and hands it to the next in line, which gets
//     EOWNERDEAD, makes `claim` consistent (there is nothing of the dead
//     claimant's to repair) and claims. A claimant killed after it took
//     `mutex` and before it let `claim` go leaves both marked: the next
//     claimant gets `mutex` abandoned, as it should. Nobody's claim outlives
//     its process.
//
// H5. The claimant gives up: its limit passed (after one last try at the
//     deadline, so a release before the deadline is never missed), or it
//     was terminated (its wake-up word changed, so its sleep ends at once,
//     and it unwinds). It lets `claim` go on the way out; a release after
//     that goes to whoever claims next, the releaser included, since no
//     claim stands any more.
//
// H6. The owner dies while the claimant sleeps on `mutex`: the kernel marks
//     the word FUTEX_OWNER_DIED and wakes the claimant, whose try returns
//     EOWNERDEAD: WAIT_ABANDONED.
//
// H7. A thread queued on `claim` is out of the kernel's queue for a few
//     microseconds between two of its slices. A claim let go then stays free
//     until its next try, or goes to a third thread that asks meanwhile;
//     that can change the order among those in line, never where a release
//     goes, since the claimant lets the claim go only once it owns `mutex`.
//     On `mutex` only the claimant ever sleeps, so the FUTEX_WAITERS that
//     pthread_mutex_trylock drops when it takes a free word was nobody
//     else's.
//
// H8. TerminateThread while the claimant sleeps, or just before: the sleep
//     reads the thread's wake-up word before it checks for a termination,
//     and a termination changes that word after it sets its flag, then wakes
//     it; the kernel compares both words, so the sleep either does not begin
//     or ends at once. A thread queued on `claim` notices at its slice's
//     end.
//
// H9. A wait nested on one thread (sent messages served between slices,
//     whose handler waits for the same mutex): the inner wait's lock of
//     `claim` gives EDEADLK; it waits on `mutex` under the outer wait's
//     claim and leaves the claim to the outer wait. Should it take `mutex`,
//     the outer wait's try gives EDEADLK and it reports AlreadyOwned.
//
// Both mutexes keep thread identifiers, which mean nothing in another PID
// namespace (and a priority-inheriting futex fails there); processes in
// different namespaces never share an object (see PidNamespace.h).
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
