// The one-thread checks: a class of one thread that is called from another
// stops the program at that call, naming what was called, instead of racing
// its unguarded state.
#include <gtest/gtest.h>

#include <thread>

#include "os/base/ThreadChecker.h"
#include "os/window/ThreadService.h"

namespace {

// Runs `call` on a thread of its own and waits for it.
template <class Call>
void OnAnotherThread(Call call) {
  std::thread other(call);
  other.join();
}

TEST(ThreadChecker, PassesOnItsOwnThreadAndStopsTheProgramOnAnother) {
  if (!os::kThreadChecksOn) GTEST_SKIP() << "thread checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const os::ThreadChecker checker;
  checker.CheckCalledOnOwnThread("here");
  EXPECT_TRUE(checker.CalledOnOwnThread());
  EXPECT_DEATH(OnAnotherThread([&] { checker.CheckCalledOnOwnThread("Probe::Call"); }),
               "Probe::Call called on a thread that does not own it");
}

// The sent-message service of a thread is served only by that thread.
TEST(ThreadChecker, AThreadsServiceServedFromAnotherThreadStopsTheProgram) {
  if (!os::kThreadChecksOn) GTEST_SKIP() << "thread checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        os::winimpl::ThreadService* service = os::winimpl::ThreadService::Current();
        if (service == nullptr) return;
        OnAnotherThread([service] { service->Serve(); });
      },
      "ThreadService::Serve called on a thread that does not own it");
}

}  // namespace
