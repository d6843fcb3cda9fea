// Sent messages within one process: the direct call on the owning thread
// and the queued send to another thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/thread/Thread.h"
#include "os/window/Window.h"
#include "WindowTestSupport.h"

namespace {

using namespace std::chrono_literals;
using windowtest::ServingThread;

// GoogleTest builds a new fixture object for every test, so runtime_ exists before a test body
// starts and is destroyed only after the body's own windows and threads are gone.
class WindowThreads : public testing::Test {
 protected:
  windowtest::PrivateRuntimeDir runtime_;
};

TEST_F(WindowThreads, ASendOnTheOwningThreadIsADirectNestedCall) {
  // Plain ints are enough here: the procedure runs on the thread that sends, so nothing else
  // touches them.
  int depth = 0;
  int deepest = 0;
  os::HWND self = 0;
  os::ScopedLayerWindow window("DirectCall", os::WindowScope::Child,
                               [&](os::HWND hwnd, os::UINT, os::WPARAM wParam, os::LPARAM) -> os::LRESULT {
                                 // The lambda holds self by reference and reads it at call time,
                                 // which is why self can be filled in after the window has been
                                 // constructed.
                                 EXPECT_EQ(hwnd, self);
                                 ++depth;
                                 deepest = std::max(deepest, depth);
                                 // The procedure sends to its own window until wParam reaches 0.
                                 // Starting from 4, the levels are 4, 3, 2, 1 and 0: five nested
                                 // calls, each adding 10 on the way out, so the outermost returns
                                 // 50 and deepest is 5.
                                 const os::LRESULT below =
                                     wParam == 0 ? 0 : os::SendMessageA(hwnd, os::WM_COMMAND, wParam - 1, 0);
                                 --depth;
                                 return below + 10;
                               });
  self = window.Get();
  ASSERT_NE(self, 0u);
  EXPECT_EQ(os::SendMessageA(self, os::WM_COMMAND, 4, 0), 50);
  EXPECT_EQ(deepest, 5) << "each level ran inside the one that sent it";
}

TEST_F(WindowThreads, ACrossThreadSendRunsOnTheOwnerAndReturnsItsResult) {
  // Written on the owner's thread and read on the test's thread, hence atomic.
  std::atomic<pthread_t> ranOn{};
  std::atomic<bool> done{false};
  ServingThread owner("CrossThread", os::WindowScope::Child,
                      [&](os::HWND, os::UINT message, os::WPARAM wParam, os::LPARAM lParam) -> os::LRESULT {
                        ranOn.store(::pthread_self());
                        // The test sets done only after SendMessageA has returned, so seeing true
                        // here would mean the sender was released too early.
                        EXPECT_FALSE(done.load()) << "the sender waits until the procedure is done";
                        // With wParam 6 and lParam -7 this gives -42. Any other message would give
                        // -1, so the result also proves that the message number arrived intact.
                        return message == os::WM_COMMAND ? static_cast<os::LRESULT>(wParam) * lParam : -1;
                      });
  const os::LRESULT result = os::SendMessageA(owner.Window(), os::WM_COMMAND, 6, -7);
  done.store(true);
  EXPECT_EQ(result, -42);
  EXPECT_FALSE(::pthread_equal(ranOn.load(), ::pthread_self()));
}

// Each test runs in a process of its own, so this one may use up its descriptors.
TEST_F(WindowThreads, CrossThreadSendsNeedNoNewDescriptorOnceTheThreadHasSentOnce) {
  ServingThread owner("Ticks", os::WindowScope::Child,
                      [](os::HWND, os::UINT, os::WPARAM, os::LPARAM lParam) -> os::LRESULT { return lParam + 1; });
  // This first send has to come before the descriptors run out: whatever the sending thread opens
  // for its first send must exist by then.
  ASSERT_EQ(os::SendMessageA(owner.Window(), os::WM_COMMAND, 0, 1), 2);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Lowers only the soft limit, and never raises it, so the loop below ends after at most 256
  // descriptors.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> hogged;
  // Opens descriptors until open fails, which leaves the process without a single free one.
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    hogged.push_back(fd);
  }
  // EMFILE means that the per-process limit was reached; another error would mean the loop stopped
  // for a different reason and the test proves nothing.
  ASSERT_EQ(errno, EMFILE);
  int answered = 0;
  // The comparison binds tighter than the conditional, so each correct reply adds 1: for i = 0 the
  // reply must be 1, for i = 199 it must be 200. The total is checked only after the descriptors
  // are closed again.
  for (int i = 0; i < 200; ++i) answered += os::SendMessageA(owner.Window(), os::WM_COMMAND, 0, i) == i + 1 ? 1 : 0;
  for (const int fd : hogged) ::close(fd);
  EXPECT_EQ(answered, 200);
}

TEST_F(WindowThreads, SetTextAcrossThreadsDeliversAFullCopyOfTheText) {
  std::mutex mutex;
  std::string seen;
  ServingThread owner("SetText", os::WindowScope::Child,
                      [&](os::HWND, os::UINT message, os::WPARAM, os::LPARAM lParam) -> os::LRESULT {
                        if (message != os::WM_SETTEXT) return 0;
                        const std::lock_guard lock(mutex);
                        // The assignment copies the characters up to the terminating zero, so seen
                        // does not depend on the pointer once the procedure has returned.
                        seen = reinterpret_cast<const char*>(lParam);
                        return 1;
                      });
  // 3011 bytes, some of them outside ASCII, so that a shortened or altered copy fails the
  // comparison below.
  const std::string text = "12345 \xD0\x9E\xD0\xBA " + std::string(3000, 'z');
  EXPECT_EQ(os::SendMessageA(owner.Window(), os::WM_SETTEXT, 0, reinterpret_cast<os::LPARAM>(text.c_str())), 1);
  const std::lock_guard lock(mutex);
  EXPECT_EQ(seen, text);
}

TEST_F(WindowThreads, TwoThreadsSendingToEachOtherAtOnceBothComplete) {
  // Each procedure, on its first call, sends to the other window: both
  // senders wait for each other and must serve meanwhile.
  std::atomic<os::HWND> windows[2] = {0, 0};
  auto procedure = [&](int me) {
    // me is captured by value because the returned lambda outlives this call; windows is captured
    // by reference because its handles are stored only later.
    return [&, me](os::HWND, os::UINT, os::WPARAM wParam, os::LPARAM) -> os::LRESULT {
      // A wParam of 0 ends the exchange. The send to A makes A ask B, which answers 1 + 1 = 2, so
      // fromA is 20; the send to B makes B ask A, which answers 0 + 1 = 1, so fromB is 10.
      if (wParam == 0) return me + 1;
      return 10 * os::SendMessageA(windows[1 - me].load(), os::WM_COMMAND, 0, 0);
    };
  };
  ServingThread a("MutualA", os::WindowScope::Child, procedure(0));
  ServingThread b("MutualB", os::WindowScope::Child, procedure(1));
  // Both handles must be stored before the first send with wParam 1, or a procedure would send to
  // window 0.
  windows[0] = a.Window();
  windows[1] = b.Window();
  std::atomic<os::LRESULT> fromA{0};
  std::thread other([&] { fromA = os::SendMessageA(a.Window(), os::WM_COMMAND, 1, 0); });
  const os::LRESULT fromB = os::SendMessageA(b.Window(), os::WM_COMMAND, 1, 0);
  other.join();
  EXPECT_EQ(fromA.load(), 20);
  EXPECT_EQ(fromB, 10);
}

TEST_F(WindowThreads, UnknownDestroyedAndOrphanedWindowsAnswerZeroAtOnce) {
  auto procedure = [](os::HWND, os::UINT, os::WPARAM, os::LPARAM) { return os::LRESULT{5}; };
  os::HWND destroyed = 0;
  {
    os::ScopedLayerWindow window("Gone", os::WindowScope::TopLevel, procedure);
    // The handle is kept beyond the window's scope so that the loop below can send to it after the
    // window has been destroyed.
    destroyed = window.Get();
    ASSERT_EQ(os::SendMessageA(destroyed, os::WM_COMMAND, 0, 0), 5);
  }
  os::HWND orphaned = 0;
  {
    // A window whose thread ended is gone with it.
    ServingThread owner("Orphan", os::WindowScope::TopLevel, procedure);
    orphaned = owner.Window();
  }
  for (const os::HWND window : {os::HWND{0}, os::HWND{0xFFFFFFFEu}, destroyed, orphaned}) {
    // Cleared on every round, so the error checked below comes from this send and not from the
    // round before.
    os::SetLastError(0);
    // The time limit matters as much as the zero: a send that waited for a thread that no longer
    // exists would show up here.
    const auto took = windowtest::Timed([&] { EXPECT_EQ(os::SendMessageA(window, os::WM_COMMAND, 0, 0), 0); });
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_WINDOW_HANDLE) << window;
    EXPECT_LT(took, 5s) << window;
  }
  EXPECT_EQ(os::FindWindowA("Gone", nullptr), 0u);
  EXPECT_EQ(os::FindWindowA("Orphan", nullptr), 0u);
  // Destroying the same handle a second time must report failure.
  EXPECT_EQ(os::DestroyLayerWindow(destroyed), os::kFalse);
}

// Called on the owning thread from inside a procedure: blocks until a sent
// message waits for this thread (its descriptor turns readable).
bool WaitUntilSomethingIsQueued() {
  pollfd queued{os::SentMessageDescriptor(), POLLIN, 0};
  // ServeSent::No matters to the callers: the message that ends this wait must still be queued
  // when the function returns. If nothing arrives within 20 seconds the outcome is not Ready and
  // the result is false.
  return os::BlockOnFds({&queued, 1}, os::Deadline::FromMilliseconds(20000), os::ServeSent::No) ==
         os::BlockOutcome::Ready;
}

TEST_F(WindowThreads, ASendQueuedToAWindowDestroyedBeforeItsTurnAnswersZero) {
  std::atomic<bool> inFirst{false};
  ServingThread owner("BusyOwner", os::WindowScope::Child,
                      [&](os::HWND hwnd, os::UINT, os::WPARAM wParam, os::LPARAM) -> os::LRESULT {
                        // If the second message reached the procedure, its sender would get 9, so
                        // the 0 expected below shows that it was never delivered.
                        if (wParam != 1) return 9;
                        inFirst = true;
                        EXPECT_TRUE(WaitUntilSomethingIsQueued());
                        os::DestroyLayerWindow(hwnd);
                        return 1;
                      });
  const os::HWND window = owner.Window();
  std::thread first([&] { EXPECT_EQ(os::SendMessageA(window, os::WM_COMMAND, 1, 0), 1); });
  // The owner must already be inside the first message. Otherwise the send of wParam 2 could be
  // handled first and answered with 9.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return inFirst.load(); }, 20s));
  os::SetLastError(0);
  EXPECT_EQ(os::SendMessageA(window, os::WM_COMMAND, 2, 0), 0) << "queued, then its window went";
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_WINDOW_HANDLE);
  first.join();
}

struct TerminatedSender {
  os::HWND window = 0;
  std::atomic<bool> sending{false};
};

os::DWORD SendTextAndWait(void* raw) {
  // raw points to a local variable of the test, which therefore has to wait for this thread to end
  // before it returns.
  auto& self = *static_cast<TerminatedSender*>(raw);
  // The text lives on this thread's heap and is freed by the unwind.
  const auto text = std::make_unique<std::string>("written by a thread that is gone " + std::string(200, '!'));
  self.sending = true;
  // The test terminates the thread while it is blocked in this call.
  os::SendMessageA(self.window, os::WM_SETTEXT, 0, reinterpret_cast<os::LPARAM>(text->c_str()));
  return 1;
}

TEST_F(WindowThreads, ASenderTerminatedWhileItWaitsEndsPromptlyAndLeavesNothingDangling) {
  // The owner is kept busy in one procedure until the sender has gone, so
  // the sender's WM_SETTEXT is handled only after its thread ended.
  const int proceed = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> busy{false};
  std::atomic<bool> textQueued{false};
  std::mutex mutex;
  std::string seen;
  ServingThread owner("Stalled", os::WindowScope::Child,
                      [&](os::HWND, os::UINT message, os::WPARAM, os::LPARAM lParam) -> os::LRESULT {
                        if (message == os::WM_SETTEXT) {
                          const std::lock_guard lock(mutex);
                          seen = reinterpret_cast<const char*>(lParam);
                          return 1;
                        }
                        busy = true;
                        textQueued = WaitUntilSomethingIsQueued();
                        // The eventfd starts at zero and turns readable only when the test writes
                        // to it. Until then the procedure stays here without serving the queued
                        // WM_SETTEXT.
                        pollfd go{proceed, POLLIN, 0};
                        os::BlockOnFds({&go, 1}, os::Deadline::Never(), os::ServeSent::No);
                        return 2;
                      });
  // This send blocks until the procedure returns, so it needs its own thread while the test
  // carries on.
  std::thread keepBusy([&] { EXPECT_EQ(os::SendMessageA(owner.Window(), os::WM_COMMAND, 0, 0), 2); });
  // The owner has to be busy before the sender starts, or the text would be handled at once and no
  // sender would be left waiting.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return busy.load(); }, 20s));

  TerminatedSender sender;
  sender.window = owner.Window();
  const os::HANDLE thread = os::CreateThread(nullptr, 0, SendTextAndWait, &sender, 0, nullptr);
  ASSERT_NE(thread, 0u);
  // Ensures that the text is in the owner's queue before its sender is terminated.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return textQueued.load(); }, 20s));
  ASSERT_EQ(os::TerminateThread(thread, 0), os::kTrue);
  // The owner is still blocked on proceed here, so the thread can end only if its wait is broken
  // off, not because an answer came.
  const auto took =
      windowtest::Timed([&] { EXPECT_EQ(os::WaitForSingleObject(thread, 10000), os::WAIT_OBJECT_0); });
  EXPECT_LT(took, 5s);
  os::CloseHandle(thread);

  const std::uint64_t one = 1;
  // A write to an eventfd takes exactly 8 bytes, the size of one.
  ASSERT_EQ(::write(proceed, &one, sizeof one), 8);
  keepBusy.join();
  // The end of keepBusy says nothing about the text, which is handled after that procedure returns
  // and has no sender left to wait for it, so the test polls for it.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::lock_guard lock(mutex);
        return !seen.empty();
      },
      20s));
  const std::lock_guard lock(mutex);
  EXPECT_EQ(seen, "written by a thread that is gone " + std::string(200, '!'));
  ::close(proceed);
}

// SendMessageThenSleepUntil does what a send followed by SleepUntil does: it
// returns the procedure's answer, never before the procedure is done and
// never before its time, whichever of the two comes last.
struct SendThenSleepCase {
  const char* name;
  std::chrono::milliseconds sleepFor;     // notBefore, from the send
  std::chrono::milliseconds handlingFor;  // how long the procedure takes
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const SendThenSleepCase& c, std::ostream* out) { *out << c.name; }

class SendThenSleep : public WindowThreads, public testing::WithParamInterface<SendThenSleepCase> {};

TEST_P(SendThenSleep, AnswersOnceHandledAndNotBeforeItsTime) {
  const SendThenSleepCase c = GetParam();
  std::atomic<bool> handled{false};
  ServingThread owner("SendThenSleep", os::WindowScope::Child,
                      [&](os::HWND, os::UINT, os::WPARAM wParam, os::LPARAM) -> os::LRESULT {
                        os::Sleep(static_cast<os::DWORD>(c.handlingFor.count()));
                        handled = true;
                        return static_cast<os::LRESULT>(wParam) + 1;
                      });
  // The time is fixed before the send, so the handling time counts towards the sleep instead of
  // being added to it.
  const auto notBefore = std::chrono::steady_clock::now() + c.sleepFor;
  EXPECT_EQ(os::SendMessageThenSleepUntil(owner.Window(), os::WM_COMMAND, 41, 0, notBefore), 42);
  EXPECT_TRUE(handled.load()) << "returned before the procedure was done";
  EXPECT_GE(std::chrono::steady_clock::now(), notBefore) << "returned before its time";
}

// The cases cover a 200 ms sleep after an immediate answer, a 200 ms procedure that outlasts the
// sleep, and a time 50 ms in the past, where only the 20 ms of handling is left to wait for.
INSTANTIATE_TEST_SUITE_P(Timings, SendThenSleep,
                         testing::Values(SendThenSleepCase{"AnswerFirst", 200ms, 0ms},
                                         SendThenSleepCase{"TimeFirst", 0ms, 200ms},
                                         SendThenSleepCase{"TimeAlreadyPast", -50ms, 20ms}),
                         [](const testing::TestParamInfo<SendThenSleepCase>& info) { return info.param.name; });

TEST_F(WindowThreads, SendThenSleepOnTheOwningThreadAndToNoWindowStillSleeps) {
  os::ScopedLayerWindow window("OwnThread", os::WindowScope::Child,
                               [](os::HWND, os::UINT, os::WPARAM, os::LPARAM) -> os::LRESULT { return 7; });
  ASSERT_NE(window.Get(), 0u);
  auto notBefore = std::chrono::steady_clock::now() + 100ms;
  EXPECT_EQ(os::SendMessageThenSleepUntil(window.Get(), os::WM_COMMAND, 0, 0, notBefore), 7);
  EXPECT_GE(std::chrono::steady_clock::now(), notBefore);

  // The first deadline has passed by now, so the send to window 0 needs a new one to show that a
  // failed send sleeps too.
  notBefore = std::chrono::steady_clock::now() + 100ms;
  EXPECT_EQ(os::SendMessageThenSleepUntil(0, os::WM_COMMAND, 0, 0, notBefore), 0);
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_WINDOW_HANDLE) << "the sleep keeps the send's error";
  EXPECT_GE(std::chrono::steady_clock::now(), notBefore);
}

struct SleepingSender {
  os::HWND window = 0;
  std::atomic<bool> handled{false};
};

os::DWORD SendAndSleepLong(void* raw) {
  auto& self = *static_cast<SleepingSender*>(raw);
  os::SendMessageThenSleepUntil(self.window, os::WM_COMMAND, 0, 0, std::chrono::steady_clock::now() + 60s);
  return 1;
}

TEST_F(WindowThreads, ASenderTerminatedWhileItSleepsAfterTheSendEndsPromptly) {
  SleepingSender sender;
  ServingThread owner("SleepingSender", os::WindowScope::Child,
                      [&](os::HWND, os::UINT, os::WPARAM, os::LPARAM) -> os::LRESULT {
                        sender.handled = true;
                        return 1;
                      });
  sender.window = owner.Window();
  const os::HANDLE thread = os::CreateThread(nullptr, 0, SendAndSleepLong, &sender, 0, nullptr);
  ASSERT_NE(thread, 0u);
  // handled is set inside the procedure, so the answer may still be on its way to the sender.
  // Either way nearly all of the 60 seconds remain.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sender.handled.load(); }, 20s));
  // The exit code 5 differs from the 1 that SendAndSleepLong returns, so the check below tells
  // termination from a normal end.
  ASSERT_EQ(os::TerminateThread(thread, 5), os::kTrue);
  const auto took =
      windowtest::Timed([&] { EXPECT_EQ(os::WaitForSingleObject(thread, 10000), os::WAIT_OBJECT_0); });
  EXPECT_LT(took, 5s) << "the 60 s sleep was not cut short";
  os::DWORD code = 0;
  EXPECT_EQ(os::GetExitCodeThread(thread, &code), os::kTrue);
  EXPECT_EQ(code, 5u);
  os::CloseHandle(thread);
}

}  // namespace
