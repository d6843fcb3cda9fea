// Mechanism only (Window.h has the contract): registration, FindWindowA, and SendMessageA's three roads.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "os/base/EventFd.h"
#include "os/base/Immortal.h"
#include "os/base/LastError.h"
#include "os/base/Notice.h"
#include "os/base/PortableName.h"
#include "os/base/PrivateDirectory.h"
#include "os/thread/Thread.h"
#include "os/window/ThreadService.h"
#include "os/window/Window.h"
#include "os/window/WindowEntries.h"
#include "os/window/WindowRemote.h"
#include "os/window/WindowSocket.h"
#include "os/window/WindowTable.h"

namespace os {
namespace {

using winimpl::ThreadService;
using winimpl::WindowRecord;
using winimpl::WindowTable;

// The calling thread's descriptor that tells it one of its sends to another
// thread has been handled: made once, so that a send needs no new descriptor
// (a thread that updates a window every tick goes on when descriptors have
// run out). Requests share it with the sender; the sender checks its own.
std::shared_ptr<const EventFd> ThisThreadsDoneFd() {
  thread_local std::shared_ptr<const EventFd> done;
  if (!done || !done->Valid()) done = std::make_shared<const EventFd>();
  return done;
}

// A message sent to a window of another thread of this process. It owns
// copies of what it carries, so a sender that is terminated while it waits
// leaves nothing behind that the owner could trip over.
class SentRequest final : public winimpl::QueuedWork {
 public:
  SentRequest(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
      : window_(window), message_(message), wParam_(wParam), lParam_(lParam), done_(ThisThreadsDoneFd()) {
    if (message == WM_SETTEXT && lParam != 0) text_ = std::string(reinterpret_cast<const char*>(lParam));
    // The last send's signal, when it was not waited for (it came while the
    // sender slept), would only wake this one for nothing. Every waiter
    // looks at its own request before it polls, so none misses its answer.
    done_->Drain();
  }

  bool Valid() const { return done_->Valid(); }
  int DoneFd() const { return done_->Get(); }

  void Run() override {
    const auto record = WindowTable::Instance().Find(window_);
    if (!record || record->owner.get() != ThreadService::CurrentIfAny()) {
      Finish(State::Failed);
      return;
    }
    const LPARAM lParam = text_ ? reinterpret_cast<LPARAM>(text_->c_str()) : lParam_;
    result_ = winimpl::CallProcedure(*record, message_, wParam_, lParam);
    Finish(State::Handled);
  }
  void Abandon() override { Finish(State::Failed); }

  // Sender side.
  bool Done() const { return state_.load(std::memory_order_acquire) != State::Pending; }
  LRESULT Result() const {
    if (state_.load(std::memory_order_acquire) == State::Handled) return result_;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }

 private:
  enum class State { Pending, Handled, Failed };
  void Finish(State state) {
    state_.store(state, std::memory_order_release);
    done_->Signal();
  }

  const HWND window_;
  const UINT message_;
  const WPARAM wParam_;
  const LPARAM lParam_;
  std::optional<std::string> text_;
  const std::shared_ptr<const EventFd> done_;
  LRESULT result_ = 0;
  std::atomic<State> state_{State::Pending};
};

// Closes a window's sockets on the thread that serves them.
class DropWindowWork final : public winimpl::QueuedWork {
 public:
  explicit DropWindowWork(HWND window) : window_(window) {}
  void Run() override {
    if (ThreadService* self = ThreadService::CurrentIfAny()) self->DropWindow(window_);
  }
  void Abandon() override {}  // the ended thread closed everything already

 private:
  const HWND window_;
};

// Sends to another thread of this process. With `notBefore`, sleeps to it
// first without looking at the answer, so the sleep and the wait for the
// answer cost one wake-up between them when the answer comes in time.
LRESULT SendToOtherThread(const WindowRecord& record, UINT message, WPARAM wParam, LPARAM lParam,
                          std::optional<std::chrono::steady_clock::time_point> notBefore) {
  auto request = std::make_shared<SentRequest>(record.window, message, wParam, lParam);
  if (!request->Valid()) {
    SetLastErrorFromErrno("eventfd", errno);
    return 0;
  }
  if (!record.owner->Post(request)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  ThreadService* self = ThreadService::Current();
  const Deadline deadline =
      Deadline::FromMilliseconds(self != nullptr ? self->Sends().Limit() : INFINITE);
  if (notBefore) SleepUntil(*notBefore);
  if (!ThreadService::WaitUntilDone(self, request->DoneFd(), [&] { return request->Done(); }, deadline)) return 0;
  return request->Result();
}

// Counts a send of this thread while it waits, on every way out.
class SendDepthScope {
 public:
  explicit SendDepthScope(ThreadService* self) : self_(self) {
    if (self_ != nullptr) self_->Sends().Enter();
  }
  ~SendDepthScope() {
    if (self_ != nullptr) self_->Sends().Leave();
  }
  SendDepthScope(const SendDepthScope&) = delete;
  SendDepthScope& operator=(const SendDepthScope&) = delete;

 private:
  ThreadService* self_;
};

bool TooDeep(const ThreadService* self) {
  if (self == nullptr || self->Sends().Depth() < kMaxSendDepth) return false;
  static Immortal<Notice> notice;
  notice->Say("SendMessageA: sends nest more than " + std::to_string(kMaxSendDepth) +
              " deep; the deeper ones are refused");
  SetLastErrorFromCall(ERROR_STACK_OVERFLOW, "SendMessageA (nested too deep)", ELOOP);
  return true;
}

HWND Register(const char* className, WindowScope scope, WindowProcedure procedure) {
  const std::shared_ptr<ThreadService> owner = ThreadService::CurrentShared();
  if (!owner) return 0;
  std::optional<std::string> directory;
  if (scope == WindowScope::TopLevel) {
    directory = privdir::PrivateDirectory();
    if (!directory) return 0;
  }
  auto shared = std::make_shared<const WindowProcedure>(std::move(procedure));
  // Each try takes a fresh value; a value is passed over only when a live
  // window elsewhere (another pid namespace) already publishes it, and is
  // held until the end of this call so the next try takes another.
  struct PassedOver {
    std::vector<HWND> values;
    ~PassedOver() {
      for (const HWND value : values) WindowTable::Instance().Release(value);
    }
  } passedOver;
  for (int tries = 0; tries < 1024; ++tries) {
    const HWND window = WindowTable::Instance().Reserve();
    if (window == 0) return 0;
    auto record = std::make_shared<WindowRecord>();
    record->window = window;
    record->className = className;
    record->scope = scope;
    record->procedure = shared;
    record->owner = owner;
    if (scope == WindowScope::Child) {
      WindowTable::Instance().Publish(std::move(record));
      return window;
    }
    const auto published = winimpl::PublishWindow(*directory, window, className);
    if (published.outcome == winimpl::PublishOutcome::Taken) {
      passedOver.values.push_back(window);
      continue;
    }
    if (published.outcome == winimpl::PublishOutcome::Failed) {
      WindowTable::Instance().Release(window);
      return 0;
    }
    record->socketPath = published.path;
    WindowTable::Instance().Publish(std::move(record));
    if (!owner->AddListener(window, published.listenFd)) {
      DestroyLayerWindow(window);
      return 0;
    }
    return window;
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

// A window that leaves takes the entries of ended processes with it, so
// that the last copy to end leaves nothing behind.
void RemoveStaleEntriesBeside(const std::string& socketPath) {
  const auto slash = socketPath.rfind('/');
  if (slash != std::string::npos) winimpl::RemoveStaleEntries(socketPath.substr(0, slash));
}

// Removes a window's entry, and with it the entries of ended processes
// beside it; nothing for a window that was never published.
void Unpublish(const std::string& socketPath) {
  if (socketPath.empty()) return;
  ::unlink(socketPath.c_str());
  RemoveStaleEntriesBeside(socketPath);
}

}  // namespace

HWND RegisterLayerWindow(const char* className, WindowScope scope, WindowProcedure procedure) {
  if (className == nullptr || !procedure) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Register(className, scope, std::move(procedure));
}

BOOL DestroyLayerWindow(HWND window) {
  const auto record = WindowTable::Instance().Remove(window);
  if (!record) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return kFalse;
  }
  // Unpublish first, so nobody connects while the sockets close.
  Unpublish(record->socketPath);
  if (record->owner.get() == ThreadService::CurrentIfAny()) {
    record->owner->DropWindow(window);
  } else {
    record->owner->Post(std::make_shared<DropWindowWork>(window));
  }
  return kTrue;
}

BOOL WithdrawLayerWindow(HWND window) {
  const auto record = WindowTable::Instance().Find(window);
  if (!record) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return kFalse;
  }
  Unpublish(record->socketPath);
  return kTrue;
}

void SetSendTimeout(DWORD milliseconds) {
  if (ThreadService* self = ThreadService::Current()) self->Sends().SetLimit(milliseconds);
}

DWORD GetSendTimeout() {
  const ThreadService* self = ThreadService::CurrentIfAny();
  return self != nullptr ? self->Sends().Limit() : INFINITE;
}

HWND FindWindowA(const char* className, const char* windowName) {
  if (className == nullptr || windowName != nullptr) {
    // Windows of this layer have no titles; only a search by class is served.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto directory = privdir::PrivateDirectory();
  if (!directory) return 0;
  const std::string wanted = winentry::EncodeClassName(className);
  // Every entry is probed, not only up to the first live one, so that the
  // entries of processes that have ended go (a probe that is refused removes
  // its entry).
  HWND found = 0;
  for (const auto& entry : winentry::ListEntries(*directory)) {
    const bool sameClass = winentry::SameClass(entry.encodedClass, wanted);
    if (const auto local = WindowTable::Instance().Find(entry.window)) {
      if (found == 0 && sameClass && local->scope == WindowScope::TopLevel &&
          EqualIgnoringAsciiCase(local->className, className)) {
        found = entry.window;
      }
      continue;
    }
    const bool live = winimpl::ProbeEntry(*directory + "/" + entry.fileName) == Liveness::Alive;
    if (found == 0 && live && sameClass) found = entry.window;
  }
  // As on Windows, a search that finds nothing leaves the last error alone.
  return found;
}

namespace {

LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
             std::optional<std::chrono::steady_clock::time_point> notBefore) {
  // Each road sleeps after the send returns; the queued one may have slept
  // already, and then this sleep returns at once.
  const auto sleepAfter = [&](LRESULT result) {
    if (notBefore) SleepUntil(*notBefore);
    return result;
  };
  if (window == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return sleepAfter(0);
  }
  if (const auto record = WindowTable::Instance().Find(window)) {
    if (record->owner.get() == ThreadService::CurrentIfAny()) {
      return sleepAfter(winimpl::CallProcedure(*record, message, wParam, lParam));
    }
    ThreadService* self = ThreadService::Current();
    if (TooDeep(self)) return sleepAfter(0);
    const SendDepthScope depth(self);
    return sleepAfter(SendToOtherThread(*record, message, wParam, lParam, notBefore));
  }
  if (!winimpl::CrossesProcesses(message)) {
    // A text pointer means nothing in another process; the layer's own
    // notices come only from the layer.
    SetLastError(ERROR_INVALID_PARAMETER);
    return sleepAfter(0);
  }
  ThreadService* self = ThreadService::Current();
  if (self == nullptr) return sleepAfter(0);
  if (TooDeep(self)) return sleepAfter(0);
  const SendDepthScope depth(self);
  return sleepAfter(winimpl::SendRemote(*self, window, message, wParam, lParam));
}

}  // namespace

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return Send(window, message, wParam, lParam, std::nullopt);
}

LRESULT SendMessageThenSleepUntil(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                  std::chrono::steady_clock::time_point notBefore) {
  return Send(window, message, wParam, lParam, notBefore);
}

int SentMessageDescriptor() {
  ThreadService* self = ThreadService::Current();
  return self != nullptr ? self->Descriptor() : -1;
}

void ServeSentMessages() {
  if (ThreadService* self = ThreadService::CurrentIfAny()) self->Serve();
}

}  // namespace os
