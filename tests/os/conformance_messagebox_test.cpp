// What the layer promises of message boxes, row by row as the Windows
// documentation of MessageBoxA states it (see Conformance.h). The boxes go
// to a recording presenter on a thread of its own, which a user's click
// dismisses at once or, for the rows that say so, when the test says.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Conformance.h"
#include "WindowTestSupport.h"
#include "os/base/LastError.h"
#include "os/window/MessageBox.h"
#include "os/window/Window.h"

namespace {

using namespace std::chrono_literals;
using conformance::Is;
using conformance::kAnyError;
using namespace os;

enum Command : WPARAM { kModal = 1, kDismiss = 2 };

class RecordingPresenter final : public MessageBoxPresenter {
 public:
  int ShowModal(const std::string& text, const std::string& caption, UINT type) override {
    Record(text, caption, type);
    return IDOK;
  }
  std::uint64_t Open(const std::string& text, const std::string& caption, UINT type,
                     std::function<void(int)> dismissed) override {
    Record(text, caption, type);
    if (!holdOpen) {
      dismissed(IDOK);
    } else {
      const std::lock_guard lock(mutex_);
      pending_ = std::move(dismissed);
    }
    return 1;
  }
  void Close(std::uint64_t) override {}
  // On the presenter's thread, as the user's click.
  void DismissHeld() {
    std::function<void(int)> dismissed;
    {
      const std::lock_guard lock(mutex_);
      dismissed = std::move(pending_);
    }
    if (dismissed) dismissed(IDOK);
  }
  bool Shown() {
    const std::lock_guard lock(mutex_);
    return shown_ > 0;
  }
  std::string text, caption;
  UINT type = 0;
  std::atomic<bool> holdOpen{false};

 private:
  void Record(const std::string& t, const std::string& c, UINT u) {
    const std::lock_guard lock(mutex_);
    text = t;
    caption = c;
    type = u;
    ++shown_;
  }
  std::mutex mutex_;
  int shown_ = 0;
  std::function<void(int)> pending_;
};

struct Boxes {
  // MessageBoxA on the presenter's own thread.
  LRESULT OnPresenterThread() { return SendMessageA(presenterThread.Window(), WM_COMMAND, kModal, 0); }
  // Whether a caller was still waiting while its box was open, and returned IDOK once it was dismissed.
  bool WaitsForDismissal() {
    presenter.holdOpen = true;
    std::atomic<int> answer{-1};
    std::thread caller([&] { answer = MessageBoxA(0, "text", "caption", MB_OK); });
    const bool shown = testsupport::WaitUntil([&] { return presenter.Shown(); }, 20s);
    const bool waited = shown && answer.load() == -1;
    SendMessageA(presenterThread.Window(), WM_COMMAND, kDismiss, 0);
    caller.join();
    return waited && answer.load() == IDOK;
  }

  windowtest::PrivateRuntimeDir runtime;
  RecordingPresenter presenter;
  windowtest::ServingThread presenterThread{
      testsupport::UniqueName("Presenter"), WindowScope::Child,
      [this](HWND, UINT, WPARAM wParam, LPARAM) -> LRESULT {
        if (wParam == kModal) return MessageBoxA(0, "modal", "here", MB_OK);
        presenter.DismissHeld();
        return 0;
      },
      [this] { SetMessageBoxPresenter(&presenter); }, [] { SetMessageBoxPresenter(nullptr); }};
};

using Row = conformance::Row<Boxes>;

// clang-format off
const Row kRows[] = {
    {"MessageBoxA returns the button the user chose", [](Boxes&) { return MessageBoxA(0, "text", "caption", MB_OK); }, Is(IDOK), kAnyError},
    {"MessageBoxA on the thread that shows the boxes returns the button the user chose", [](Boxes& b) { return b.OnPresenterThread(); }, Is(IDOK), kAnyError},
    {"MessageBoxA returns only once the box is dismissed", [](Boxes& b) { return b.WaitsForDismissal(); }, Is(1), kAnyError},
    {"The box shows the text", [](Boxes& b) { MessageBoxA(0, "the text", "caption", MB_OK); return b.presenter.text == "the text"; }, Is(1), kAnyError},
    {"The box shows the caption as its title", [](Boxes& b) { MessageBoxA(0, "text", "the caption", MB_OK); return b.presenter.caption == "the caption"; }, Is(1), kAnyError},
    {"A NULL caption gives the default title Error", [](Boxes& b) { MessageBoxA(0, "text", nullptr, MB_OK); return b.presenter.caption == "Error"; }, Is(1), kAnyError},
    {"The box gets the type asked for", [](Boxes& b) { MessageBoxA(0, "text", "caption", MB_ICONWARNING); return b.presenter.type; }, Is(MB_ICONWARNING), kAnyError},
    {"MessageBoxA with an owner that is no window returns 0 with ERROR_INVALID_WINDOW_HANDLE", [](Boxes&) { return MessageBoxA(0x7FFFFFF0u, "text", "caption", MB_OK); }, Is(0), ERROR_INVALID_WINDOW_HANDLE},
};
// clang-format on

class MessageBoxes : public testing::TestWithParam<Row> {};

TEST_P(MessageBoxes, BehaveAsDocumented) {
  Boxes context;
  conformance::Check(GetParam(), context);
}

INSTANTIATE_TEST_SUITE_P(Documented, MessageBoxes, testing::ValuesIn(kRows), conformance::RowName());

}  // namespace
