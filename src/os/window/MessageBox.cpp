// MessageBoxA over the presenter the UI installs. A box asked for from
// another thread is opened on the presenter's thread by posted work, like a
// sent message, and the asking thread waits for its dismissal.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "os/base/EventFd.h"
#include "os/base/Immortal.h"
#include "os/base/LastError.h"
#include "os/base/ThreadLock.h"
#include "os/window/MessageBox.h"
#include "os/window/ThreadService.h"

namespace os {
namespace {

using winimpl::ThreadService;

struct PresenterSlot {
  ThreadLock lock;
  MessageBoxPresenter* presenter GUARDED_BY(lock) = nullptr;
  std::weak_ptr<ThreadService> thread GUARDED_BY(lock);
};

PresenterSlot& Slot() {
  static Immortal<PresenterSlot> slot;
  return *slot;
}

MessageBoxPresenter* InstalledPresenter() {
  PresenterSlot& slot = Slot();
  const ThreadLockGuard hold(slot.lock);
  return slot.presenter;
}

// With no window to show it in (none yet, or the window system has gone
// while the worker still reports), the box is a line of the program's
// stderr, named as its other lines are; the worker's boxes have no caption.
int PrintBox(const std::string& text, const std::string& caption) {
  if (caption.empty()) {
    std::fprintf(stderr, "qarn-lab4: %s\n", text.c_str());
  } else {
    std::fprintf(stderr, "qarn-lab4: %s: %s\n", caption.c_str(), text.c_str());
  }
  return IDOK;
}

// One box asked for from another thread. Pending until the presenter's
// thread opens it, Opened until it is dismissed (Done) or the asking thread
// is terminated (Cancelled).
class BoxRequest {
 public:
  BoxRequest(std::string text, std::string caption, UINT type)
      : text(std::move(text)), caption(std::move(caption)), type(type) {}

  bool Valid() const { return done_.Valid(); }
  int DoneFd() const { return done_.Get(); }

  void Complete(int button) {
    {
      const ThreadLockGuard hold(lock_);
      if (state_ == State::Done || state_ == State::Cancelled) return;
      state_ = State::Done;
      result_ = button;
    }
    done_.Signal();
  }
  bool Done() {
    const ThreadLockGuard hold(lock_);
    return state_ == State::Done;
  }
  int Result() {
    const ThreadLockGuard hold(lock_);
    return result_;
  }
  // Presenter's thread: whether the box should still be opened.
  bool Wanted() {
    const ThreadLockGuard hold(lock_);
    return state_ == State::Pending;
  }
  // Presenter's thread, after Open: false when the asker left meanwhile.
  bool RecordOpened(std::uint64_t id) {
    const ThreadLockGuard hold(lock_);
    if (state_ == State::Cancelled) return false;
    if (state_ == State::Pending) {
      state_ = State::Opened;
      boxId_ = id;
    }
    return true;
  }
  // Asking thread, leaving: the id of a box that must be closed, if any.
  std::optional<std::uint64_t> Cancel() {
    const ThreadLockGuard hold(lock_);
    const State was = state_;
    if (was == State::Done) return std::nullopt;
    state_ = State::Cancelled;
    if (was == State::Opened) return boxId_;
    return std::nullopt;
  }

  const std::string text;
  const std::string caption;
  const UINT type;

 private:
  enum class State { Pending, Opened, Done, Cancelled };
  ThreadLock lock_;
  State state_ GUARDED_BY(lock_) = State::Pending;
  std::uint64_t boxId_ GUARDED_BY(lock_) = 0;
  int result_ GUARDED_BY(lock_) = 0;
  const EventFd done_;
};

class OpenBoxWork final : public winimpl::QueuedWork {
 public:
  explicit OpenBoxWork(std::shared_ptr<BoxRequest> request) : request_(std::move(request)) {}
  void Run() override {
    if (!request_->Wanted()) return;
    MessageBoxPresenter* presenter = InstalledPresenter();
    if (presenter == nullptr) {
      request_->Complete(PrintBox(request_->text, request_->caption));
      return;
    }
    const std::uint64_t id = presenter->Open(request_->text, request_->caption, request_->type,
                                             [request = request_](int button) { request->Complete(button); });
    if (!request_->RecordOpened(id)) presenter->Close(id);
  }
  void Abandon() override { request_->Complete(0); }

 private:
  std::shared_ptr<BoxRequest> request_;
};

class CloseBoxWork final : public winimpl::QueuedWork {
 public:
  explicit CloseBoxWork(std::uint64_t id) : id_(id) {}
  void Run() override {
    if (MessageBoxPresenter* presenter = InstalledPresenter()) presenter->Close(id_);
  }
  void Abandon() override {}

 private:
  const std::uint64_t id_;
};

// Lives in the asking thread's waiting frame: when that thread leaves before
// the box was dismissed (it was terminated), the box goes away too.
class CloseUnlessDismissed {
 public:
  CloseUnlessDismissed(std::shared_ptr<BoxRequest> request, std::shared_ptr<ThreadService> presenterThread)
      : request_(std::move(request)), presenterThread_(std::move(presenterThread)) {}
  ~CloseUnlessDismissed() {
    if (const auto id = request_->Cancel()) presenterThread_->Post(std::make_shared<CloseBoxWork>(*id));
  }
  CloseUnlessDismissed(const CloseUnlessDismissed&) = delete;
  CloseUnlessDismissed& operator=(const CloseUnlessDismissed&) = delete;

 private:
  std::shared_ptr<BoxRequest> request_;
  std::shared_ptr<ThreadService> presenterThread_;
};

}  // namespace

void SetMessageBoxPresenter(MessageBoxPresenter* presenter) {
  std::shared_ptr<ThreadService> thread = presenter != nullptr ? ThreadService::CurrentShared() : nullptr;
  PresenterSlot& slot = Slot();
  const ThreadLockGuard hold(slot.lock);
  slot.presenter = presenter;
  slot.thread = thread;
}

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  const std::string body = text != nullptr ? text : "";
  const std::string title = caption != nullptr ? caption : "Error";
  if (owner != 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  MessageBoxPresenter* presenter = nullptr;
  std::shared_ptr<ThreadService> presenterThread;
  {
    PresenterSlot& slot = Slot();
    const ThreadLockGuard hold(slot.lock);
    presenter = slot.presenter;
    presenterThread = slot.thread.lock();
  }
  if (presenter == nullptr || !presenterThread) return PrintBox(body, title);
  ThreadService* self = ThreadService::CurrentIfAny();
  if (presenterThread.get() == self) return presenter->ShowModal(body, title, type);

  auto request = std::make_shared<BoxRequest>(body, title, type);
  if (!request->Valid()) {
    SetLastErrorFromErrno("eventfd", errno);
    return 0;
  }
  if (!presenterThread->Post(std::make_shared<OpenBoxWork>(request))) return PrintBox(body, title);
  const CloseUnlessDismissed guard(request, presenterThread);
  if (!ThreadService::WaitUntilDone(self, request->DoneFd(), [&] { return request->Done(); })) return 0;
  return request->Result();
}

}  // namespace os
