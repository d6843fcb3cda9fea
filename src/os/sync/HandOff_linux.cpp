#include "os/sync/HandOff.h"

#include <linux/futex.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "os/base/LastError.h"
#include "os/base/ThreadContext.h"
#include "os/sync/PthreadMutexCalls.h"

namespace os {
namespace {

// What LockSleeping returns when its sleep itself failed (the last error is set).
constexpr int kSleepFailed = -1;

// How long a thread queued for the claim sleeps at a time: a termination
// reaches it within this, well inside the 100 ms a closing program gives
// its worker.
constexpr auto kClaimSlice = std::chrono::milliseconds(20);

timespec SliceEnd(const Deadline& deadline, std::chrono::nanoseconds slice) {
  const Deadline sliceEnd = Deadline::At(Deadline::Clock::now() + slice);
  return deadline.Earlier(sliceEnd).AbsoluteMonotonic();
}

// Locks `mutex`, sleeping on its futex word while it is busy; only one
// thread ever sleeps there, the claimant. Returns 0, EOWNERDEAD (locked,
// inconsistent), EDEADLK (this thread holds it), ETIMEDOUT, kSleepFailed,
// or another error of pthread_mutex_trylock.
int LockSleeping(pthread_mutex_t* mutex, const Deadline& deadline, std::chrono::nanoseconds slice, ServeSent serve) {
  std::uint32_t* const raw = SharedMutexWord(mutex);
  const std::atomic_ref<std::uint32_t> word(*raw);
  for (;;) {
    // Tried once more after the deadline's sleep, so that a release just
    // before the deadline is never missed.
    const int rc = SharedMutexTryLock(mutex);
    if (rc != EBUSY) return rc;
    if (deadline.Expired()) return ETIMEDOUT;
    std::uint32_t seen = word.load();
    // Let go, or its owner died, since the try: try again at once.
    if (seen == 0 || (seen & FUTEX_OWNER_DIED) != 0) continue;
    if ((seen & FUTEX_WAITERS) == 0) {
      if (!word.compare_exchange_strong(seen, seen | FUTEX_WAITERS)) continue;
      seen |= FUTEX_WAITERS;
    }
    if (BlockOnSharedWord(raw, seen, SliceEnd(deadline, slice)) == BlockOutcome::Failed) return kSleepFailed;
    // Between slices: serve sent messages when asked (a terminated thread leaves here too).
    if (serve != ServeSent::No) BlockOnFds({}, Deadline::FromMilliseconds(0), serve);
  }
}

// Locks `claim`, queued in the kernel behind its holder, in slices of at
// most kClaimSlice: the kernel ends such a sleep only for the holder, its
// death or the time, so a termination is noticed between two of them.
// Returns as LockSleeping does.
int LockQueued(pthread_mutex_t* claim, const Deadline& deadline, ServeSent serve) {
  for (;;) {
    const timespec sliceEnd = SliceEnd(deadline, kClaimSlice);
    const int rc = SharedMutexClockLock(claim, &sliceEnd);
    if (rc != ETIMEDOUT) return rc;
    if (deadline.Expired()) return ETIMEDOUT;
    BlockOnFds({}, Deadline::FromMilliseconds(0), serve);
  }
}

// Makes a mutex got with EOWNERDEAD usable again, at once: an unlock
// without it leaves the mutex unusable for good. Sets the last error when it fails.
bool MakeConsistent(pthread_mutex_t* mutex) {
  if (const int rc = ::pthread_mutex_consistent(mutex); rc != 0) {
    SetLastErrorFromErrno("pthread_mutex_consistent", rc);
    return false;
  }
  return true;
}

// Lets the claim go on every way out of a wait that took it, a
// termination's unwinding included (K2, H5).
class HeldClaim {
 public:
  explicit HeldClaim(pthread_mutex_t* claim) : claim_(claim) {}
  ~HeldClaim() {
    if (claim_ != nullptr) SharedMutexUnlock(claim_);
  }
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;

 private:
  pthread_mutex_t* const claim_;
};

// How long a thread that comes to wait while the hand-over to the claimant
// is under way waits for it to finish without sleeping: longer than the
// claimant takes to be woken here (tens of microseconds, now and then some
// hundreds on this virtual machine's idle processors).
constexpr auto kHandOverSpin = std::chrono::milliseconds(1);

// Returns once the claim is free, or is not about to be (H3): the claimant
// is taking the mutex while it is free, or holds it and is about to let
// the claim go. A releaser that waits again at once then claims without a
// sleep and a wake-up, and spares the claimant the call into the kernel
// when it lets the claim go. Bounded: past kHandOverSpin it queues as usual.
void AwaitHandOverInProgress(const SharedLock& lock) {
  const std::atomic_ref<std::uint32_t> claim(*SharedMutexWord(lock.claim));
  const std::atomic_ref<std::uint32_t> mutex(*SharedMutexWord(lock.mutex));
  const auto giveUp = std::chrono::steady_clock::now() + kHandOverSpin;
  for (;;) {
    const std::uint32_t claimant = claim.load();
    if (claimant == 0 || (claimant & FUTEX_OWNER_DIED) != 0) return;
    const std::uint32_t owner = mutex.load() & FUTEX_TID_MASK;
    if (owner != 0 && owner != (claimant & FUTEX_TID_MASK)) return;  // a long wait: sleep
    if (std::chrono::steady_clock::now() >= giveUp) return;
  }
}

HandOff Failure(const char* call, int rc) {
  if (rc != kSleepFailed) SetLastErrorFromErrno(call, rc);
  return HandOff::Failed;
}

}  // namespace

HandOff AcquireByHandOff(const SharedLock& lock, const Deadline& deadline, std::chrono::nanoseconds slice,
                         ServeSent serve) {
  AwaitHandOverInProgress(lock);
  const int claimed = LockQueued(lock.claim, deadline, serve);
  switch (claimed) {
    case 0:
    case EOWNERDEAD:
    case EDEADLK:  // claimed already by a wait further out on this thread (H9)
      break;
    case ETIMEDOUT: return HandOff::TimedOut;
    default: return Failure("pthread_mutex_clocklock", claimed);
  }
  const HeldClaim held(claimed == EDEADLK ? nullptr : lock.claim);
  // A claimant that died claiming left nothing to repair (H4).
  if (claimed == EOWNERDEAD && !MakeConsistent(lock.claim)) return HandOff::Failed;

  const int got = LockSleeping(lock.mutex, deadline, slice, serve);
  switch (got) {
    case 0: return HandOff::Owned;
    case EOWNERDEAD:
      if (!MakeConsistent(lock.mutex)) {
        SharedMutexUnlock(lock.mutex);
        return HandOff::Failed;
      }
      return HandOff::Abandoned;
    case EDEADLK: return HandOff::AlreadyOwned;
    case ETIMEDOUT: return HandOff::TimedOut;
    default: return Failure("pthread_mutex_trylock", got);
  }
}

int ReleaseHandOff(const SharedLock& lock) { return SharedMutexUnlock(lock.mutex); }

}  // namespace os
