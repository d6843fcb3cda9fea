// MessageBoxA: without a presenter, on the presenter's thread, and from
// other threads through it, termination of a waiting caller included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "os/base/Wait.h"
#include "os/thread/Thread.h"
#include "os/window/MessageBox.h"
#include "os/window/Window.h"
#include "WindowTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Records what it is asked to show; boxes opened with Open stay open until
// the test dismisses them on the presenter's thread.
class FakePresenter final : public os::MessageBoxPresenter {
 public:
  // `thread` is the thread that called the presenter, which lets a test check where a box was
  // shown. A modal box is recorded with id 0; ids from Open start at 1, so the two never clash.
  struct Box {
    std::uint64_t id;
    std::string text;
    std::string caption;
    os::UINT type;
    pthread_t thread;
  };

  // Answers at once instead of waiting, so a modal box asked for inside the window procedure can't
  // stall the thread that serves the window.
  int ShowModal(const std::string& text, const std::string& caption, os::UINT type) override {
    const std::lock_guard lock(mutex_);
    modal_.push_back({0, text, caption, type, ::pthread_self()});
    return os::IDOK;
  }
  // Returns while the box is still open: the callback is only stored under the new id, and the
  // answer comes later through Dismiss.
  std::uint64_t Open(const std::string& text, const std::string& caption, os::UINT type,
                     std::function<void(int)> dismissed) override {
    const std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    open_.push_back({id, text, caption, type, ::pthread_self()});
    dismiss_[id] = std::move(dismissed);
    return id;
  }
  // Drops the callback without calling it, so a closed box gives no answer. The id is recorded
  // even if nothing is stored under it.
  void Close(std::uint64_t id) override {
    const std::lock_guard lock(mutex_);
    closed_.push_back(id);
    dismiss_.erase(id);
  }
  // On the presenter's thread, as a user's click would be.
  void Dismiss(std::uint64_t id, int button) {
    // The callback is moved out under the lock but called after the lock is released. The mutex
    // isn't recursive, so a callback that came back into this object would otherwise deadlock.
    std::function<void(int)> callback;
    {
      const std::lock_guard lock(mutex_);
      // at() throws for an id that was never opened, or was already dismissed or closed; each box
      // can be dismissed once.
      callback = std::move(dismiss_.at(id));
      dismiss_.erase(id);
    }
    callback(button);
  }

  // Returns a copy, so the test can inspect it while the presenter's thread adds more. Dismissing
  // or closing a box doesn't remove it here: the list holds all boxes ever opened.
  std::vector<Box> Opened() const {
    const std::lock_guard lock(mutex_);
    return open_;
  }
  std::vector<Box> Modal() const {
    const std::lock_guard lock(mutex_);
    return modal_;
  }
  std::vector<std::uint64_t> Closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::vector<Box> open_;
  std::vector<Box> modal_;
  std::vector<std::uint64_t> closed_;
  std::map<std::uint64_t, std::function<void(int)>> dismiss_;
};

// The presenter's thread, with a window through which the test pings it and
// dismisses boxes on it.
enum Command : os::WPARAM { kPing = 1, kDismiss = 2, kModal = 3 };

class MessageBoxes : public testing::Test {
 protected:
  void SetUp() override {
    // The constructor returns only once the window is registered, and the start hook runs before
    // that, so the presenter is already set when a test body begins.
    presenterThread_ = std::make_unique<windowtest::ServingThread>(
        "PresenterThread", os::WindowScope::Child,
        [this](os::HWND, os::UINT, os::WPARAM wParam, os::LPARAM lParam) -> os::LRESULT {
          // Stored on each message, so a test has to send one, such as kPing, before it compares
          // thread ids.
          presenterPthread_ = ::pthread_self();
          switch (wParam) {
            case kPing: return 42;
            // lParam carries the box id. The button differs from IDOK, so a test can tell this
            // answer from the one ShowModal gives.
            case kDismiss: presenter_.Dismiss(static_cast<std::uint64_t>(lParam), 7); return 1;
            case kModal: return os::MessageBoxA(0, "modal", "here", os::MB_ICONWARNING);
            default: return 0;
          }
        },
        [this] { os::SetMessageBoxPresenter(&presenter_); }, [] { os::SetMessageBoxPresenter(nullptr); });
  }
  // Joins the thread, whose stop hook first unsets the presenter, while presenter_ is still alive.
  void TearDown() override { presenterThread_.reset(); }

  bool WaitForOpenBoxes(std::size_t count) {
    return testsupport::WaitUntil([&] { return presenter_.Opened().size() >= count; }, 20s);
  }

  // Declared first so that the environment is changed before the serving thread starts, and
  // restored after it has ended.
  windowtest::PrivateRuntimeDir runtime_;
  FakePresenter presenter_;
  std::atomic<pthread_t> presenterPthread_{};
  std::unique_ptr<windowtest::ServingThread> presenterThread_;
};

TEST_F(MessageBoxes, FromAnotherThreadTheBoxOpensOnThePresenterThreadAndTheCallerWaitsForItsDismissal) {
  // -1 stands for "not answered yet" and stays until MessageBoxA returns.
  std::atomic<int> answer{-1};
  std::thread caller([&] { answer = os::MessageBoxA(0, "text", "caption", os::MB_ICONWARNING); });
  ASSERT_TRUE(WaitForOpenBoxes(1));
  const auto box = presenter_.Opened().front();
  EXPECT_EQ(box.text, "text");
  EXPECT_EQ(box.caption, "caption");
  EXPECT_EQ(box.type, os::MB_ICONWARNING);

  // While the box is open the presenter's thread keeps serving.
  EXPECT_EQ(os::SendMessageA(presenterThread_->Window(), os::WM_COMMAND, kPing, 0), 42);
  // The ping just above has set presenterPthread_.
  EXPECT_TRUE(::pthread_equal(box.thread, presenterPthread_.load())) << "opened on the presenter's thread";
  EXPECT_EQ(answer.load(), -1) << "the caller still waits";

  ASSERT_EQ(os::SendMessageA(presenterThread_->Window(), os::WM_COMMAND, kDismiss,
                             static_cast<os::LPARAM>(box.id)),
            1);
  caller.join();
  EXPECT_EQ(answer.load(), 7) << "the button the box was dismissed with";
  // A box the user dismissed must not be closed a second time by the layer.
  EXPECT_TRUE(presenter_.Closed().empty());
  EXPECT_TRUE(presenter_.Modal().empty());
}

TEST_F(MessageBoxes, OnThePresenterThreadTheBoxIsModal) {
  EXPECT_EQ(os::SendMessageA(presenterThread_->Window(), os::WM_COMMAND, kModal, 0), os::IDOK);
  ASSERT_EQ(presenter_.Modal().size(), 1u);
  EXPECT_EQ(presenter_.Modal().front().text, "modal");
  EXPECT_TRUE(presenter_.Opened().empty());
}

// The return is reached only if the box gets an answer, which the test never gives.
os::DWORD AskAndWait(void*) {
  os::MessageBoxA(0, "never answered", "", os::MB_ICONWARNING);
  return 1;
}

TEST_F(MessageBoxes, ACallerTerminatedWhileItWaitsEndsPromptlyAndItsBoxIsClosed) {
  const os::HANDLE thread = os::CreateThread(nullptr, 0, AskAndWait, nullptr, 0, nullptr);
  ASSERT_NE(thread, 0u);
  ASSERT_TRUE(WaitForOpenBoxes(1));
  const std::uint64_t id = presenter_.Opened().front().id;
  ASSERT_EQ(os::TerminateThread(thread, 0), os::kTrue);
  // The wait allows 10 s but the bound below is 5 s: a thread ending after 7 s would pass the wait
  // and still fail as not prompt.
  const auto took =
      windowtest::Timed([&] { EXPECT_EQ(os::WaitForSingleObject(thread, 10000), os::WAIT_OBJECT_0); });
  EXPECT_LT(took, 5s);
  os::CloseHandle(thread);
  // Polled, since the close may arrive after the thread has ended. Comparing the whole list also
  // demands that no other box was closed.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return presenter_.Closed() == std::vector<std::uint64_t>{id}; }, 20s));
}

struct UnseenBox {
  const char* text;
  const char* caption;
  const char* line;
};

class MessageBoxWithoutPresenter : public ::testing::TestWithParam<UnseenBox> {};

// A line named as the program's other stderr lines; a worker's box, which
// has no caption, gives no empty field.
TEST_P(MessageBoxWithoutPresenter, PrintsTheProgramCaptionAndTextToStandardErrorAndAnswersOk) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const int savedStderr = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  // Standard error is the pipe only for this call; it is put back before any expectation can fail.
  const int answer = os::MessageBoxA(0, GetParam().text, GetParam().caption, os::MB_ICONWARNING);
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(pipeFds[1]);
  char buffer[512] = {};
  // Both write ends are closed by now, so if nothing was printed this returns 0 instead of
  // blocking.
  const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer - 1);
  ::close(pipeFds[0]);
  EXPECT_EQ(answer, os::IDOK);
  // A failed read counts as empty output and so fails the comparison.
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), GetParam().line);
}

// The second row has an empty caption: its line goes straight from the program's name to the text,
// with no extra ": " between them.
INSTANTIATE_TEST_SUITE_P(
    Boxes, MessageBoxWithoutPresenter,
    ::testing::Values(UnseenBox{"You can''t run more copy of programm", "Error",
                                "qarn-lab4: Error: You can''t run more copy of programm\n"},
                      UnseenBox{"Время ожидания закончилось", "", "qarn-lab4: Время ожидания закончилось\n"}));

}  // namespace
