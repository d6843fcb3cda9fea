#include "os/sync/HandOff.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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

enum class Sleepers { One, Several };

timespec SliceEnd(const Deadline& deadline, std::chrono::nanoseconds slice) {
  const Deadline sliceEnd = Deadline::At(Deadline::Clock::now() + slice);
  return deadline.Earlier(sliceEnd).AbsoluteMonotonic();
}

void WakeOneSleeper(std::uint32_t* word) {
  // Shared: the word is in a file several processes map.
  ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Whether this call slept on the word and whether it got the lock; a call
// that slept and leaves without it passes a wake-up on (H7), also when it
// leaves through a termination's unwinding.
class SleepRecord {
 public:
  explicit SleepRecord(std::uint32_t* word) : word_(word) {}
  ~SleepRecord() {
    if (slept_ && !locked_) WakeOneSleeper(word_);
  }
  SleepRecord(const SleepRecord&) = delete;
  SleepRecord& operator=(const SleepRecord&) = delete;

  void Slept() { slept_ = true; }
  bool HasSlept() const { return slept_; }
  void Locked() { locked_ = true; }

 private:
  std::uint32_t* const word_;
  bool slept_ = false;
  bool locked_ = false;
};

// Locks `mutex`, sleeping on its futex word while it is busy. Returns 0,
// EOWNERDEAD (locked, inconsistent), EDEADLK (this thread holds it),
// ETIMEDOUT, kSleepFailed, or another error of pthread_mutex_trylock.
int LockSleeping(pthread_mutex_t* mutex, const Deadline& deadline, std::chrono::nanoseconds slice, ServeSent serve,
                 Sleepers sleepers) {
  std::uint32_t* const raw = SharedMutexWord(mutex);
  const std::atomic_ref<std::uint32_t> word(*raw);
  SleepRecord record(raw);
  for (;;) {
    // Tried once more after the deadline's sleep, so that a release just
    // before the deadline is never missed.
    const int rc = SharedMutexTryLock(mutex);
    if (rc != EBUSY) {
      if (rc == 0 || rc == EOWNERDEAD) {
        record.Locked();
        if (sleepers == Sleepers::Several && record.HasSlept()) word.fetch_or(FUTEX_WAITERS);
      }
      return rc;
    }
    if (deadline.Expired()) return ETIMEDOUT;
    std::uint32_t seen = word.load();
    // Let go, or its owner died, since the try: try again at once.
    if (seen == 0 || (seen & FUTEX_OWNER_DIED) != 0) continue;
    if ((seen & FUTEX_WAITERS) == 0) {
      if (!word.compare_exchange_strong(seen, seen | FUTEX_WAITERS)) continue;
      seen |= FUTEX_WAITERS;
    }
    record.Slept();
    if (BlockOnSharedWord(raw, seen, SliceEnd(deadline, slice)) == BlockOutcome::Failed) return kSleepFailed;
    // Between slices: serve sent messages when asked (a terminated thread leaves here too).
    if (serve != ServeSent::No) BlockOnFds({}, Deadline::FromMilliseconds(0), serve);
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

HandOff Failure(const char* call, int rc) {
  if (rc != kSleepFailed) SetLastErrorFromErrno(call, rc);
  return HandOff::Failed;
}

}  // namespace

HandOff AcquireByHandOff(const SharedLock& lock, const Deadline& deadline, std::chrono::nanoseconds slice,
                         ServeSent serve) {
  const int claimed = LockSleeping(lock.claim, deadline, slice, serve, Sleepers::Several);
  switch (claimed) {
    case 0:
    case EOWNERDEAD:
    case EDEADLK:  // claimed already by a wait further out on this thread (H9)
      break;
    case ETIMEDOUT: return HandOff::TimedOut;
    default: return Failure("pthread_mutex_trylock", claimed);
  }
  const HeldClaim held(claimed == EDEADLK ? nullptr : lock.claim);
  // A claimant that died claiming left nothing to repair (H4).
  if (claimed == EOWNERDEAD && !MakeConsistent(lock.claim)) return HandOff::Failed;

  const int got = LockSleeping(lock.mutex, deadline, slice, serve, Sleepers::One);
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
