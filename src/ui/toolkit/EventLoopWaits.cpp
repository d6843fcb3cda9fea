// How the window thread waits: a nested QEventLoop per wait, woken by
// notifiers on the descriptors the layer waits for, a precise timer for the
// deadline, and the layer's own serving of sent messages; and the holding
// back of user input to the main window while any of them runs.
//
// Nesting: a wait may serve a message whose handler waits again (a peer's
// Stop arriving during "Ok"). Only the innermost loop runs; the notifiers of
// the waits around it are switched off meanwhile, so that no descriptor has
// two notifiers, and back on when it returns. A serve wakes every wait in
// progress that asked for it, and so does the end of a nested wait: such a
// wait looks again at what it waits for once control is back in its own
// loop, since what ran meanwhile may have changed it without touching its
// descriptors (a reply that a nested send read and parked for it). A wait
// for a process or a thread depends on its descriptor alone and goes on.
#include "ui/toolkit/EventLoopWaits.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "os/base/ThreadChecker.h"
#include "os/base/Wait.h"

namespace {

// One wait in progress.
struct RunningWait {
  QEventLoop loop;
  std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
  bool lookAgainOnServe = false;  // returns after sent messages were handled
  bool woke = false;              // a descriptor or the deadline
  bool lookAgain = false;         // something ran meanwhile that may concern it

  void Wake() {
    woke = true;
    loop.quit();
  }
  void LookAgain() {
    if (!lookAgainOnServe) return;
    lookAgain = true;
    loop.quit();
  }
  void Enable(bool on) {
    for (const auto& notifier : notifiers) notifier->setEnabled(on);
  }
};

class InputHold;

struct WaitState {
  const os::ThreadChecker windowThread;  // the thread of the first call
  std::vector<RunningWait*> running;  // innermost last
  bool closing = false;
  InputHold* hold = nullptr;  // owned by the application object
};

// Every entry point reaches the state through here, so this checks them all.
WaitState& State() {
  static WaitState state;
  state.windowThread.CheckCalledOnOwnThread("the window thread's waits");
  return state;
}

bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu: return true;
    default: return false;
  }
}

// Holds back the user's input to the held windows while a wait runs, and
// hands it on afterwards in order. The input is caught where Qt delivers it
// to a widget of such a window (after Qt has picked the widget, its mouse
// grab and its focus, as it always does), and handed on to that widget
// again: a press and a release held on "Stop" make a click of "Stop".
// Handing the window system's raw events to the window once more was not
// enough: Qt's bookkeeping of pressed buttons had moved on meanwhile, and a
// replayed click sometimes went nowhere.
class InputHold final : public QObject {
 public:
  explicit InputHold(QObject* parent) : QObject(parent) { QCoreApplication::instance()->installEventFilter(this); }

  void Hold(QWidget* window) {
    windows_.erase(std::remove(windows_.begin(), windows_.end(), nullptr), windows_.end());
    if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) windows_.emplace_back(window);
  }

  QWidget* FirstWindow() const {
    for (const QPointer<QWidget>& window : windows_) {
      if (window) return window.data();
    }
    return nullptr;
  }

  // Whether a handler asked for now may run now: no wait runs, no modal
  // dialog blocks the window, and nothing held earlier waits for its turn
  // (what is handed on from the held input runs in its place in the line).
  bool MayRunNow() {
    // What was held for a widget that has gone waits for nothing.
    held_.erase(std::remove_if(held_.begin(), held_.end(), [](const HeldEvent& held) { return !held.target; }),
                held_.end());
    return State().running.empty() && QApplication::activeModalWidget() == nullptr &&
           (held_.empty() || replaying_);
  }

  // Runs `action` from the event loop once no wait runs, behind the input
  // held so far; dropped with `context`, and when the program closes.
  void Defer(QObject* context, std::function<void()> action) {
    held_.push_back({context, nullptr, std::move(action)});
    if (State().running.empty()) ScheduleReplay();
  }

  // After a wait: the held input goes once control is back in an event loop.
  void ScheduleReplay() {
    if (held_.empty() || replayScheduled_) return;
    replayScheduled_ = true;
    QMetaObject::invokeMethod(this, [this] { Replay(); }, Qt::QueuedConnection);
  }

  void Discard() { held_.clear(); }

  // While a wait runs the held windows show the busy cursor (an arrow with
  // an hourglass: they still take clicks, which run afterwards). A widget
  // that sets its own cursor (the edit field's I-beam) shows it as well;
  // each gets back exactly what it had.
  void ShowBusy() {
    for (const QPointer<QWidget>& window : windows_) {
      if (!window) continue;
      MakeBusy(window);
      for (QWidget* child : window->findChildren<QWidget*>()) {
        if (child->testAttribute(Qt::WA_SetCursor) && child->window() == window) MakeBusy(child);
      }
    }
  }
  void EndBusy() {
    for (const BusyWidget& busy : busy_) {
      if (!busy.widget) continue;
      if (busy.own) {
        busy.widget->setCursor(*busy.own);
      } else {
        busy.widget->unsetCursor();
      }
    }
    busy_.clear();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WindowUnblocked && InHeldWindow(watched)) {
      ScheduleReplay();  // a modal dialog that kept the input back has closed
      return false;
    }
    if (!IsUserInput(event->type()) || !InHeldWindow(watched)) return false;
    // What is handed on passes, with what Qt makes of it (an event passed on
    // to the parent widget), unless a handler it ran waits again.
    if (replaying_ && State().running.empty()) return false;
    // While earlier input still waits, later input queues behind it.
    if (State().running.empty() && held_.empty()) return false;
    // Moves of the pointer in a row say no more than the last of them.
    if (event->type() == QEvent::MouseMove && !held_.empty() && held_.back().target == watched &&
        held_.back().event && held_.back().event->type() == QEvent::MouseMove) {
      held_.back().event.reset(event->clone());
    } else {
      held_.push_back({watched, std::unique_ptr<QEvent>(event->clone()), {}});
    }
    return true;
  }

 private:
  // Held input for `target`, or a deferred action (no event) of `target`.
  struct HeldEvent {
    QPointer<QObject> target;
    std::unique_ptr<QEvent> event;
    std::function<void()> action;
  };

  // A widget of a held window, the window itself included.
  bool InHeldWindow(QObject* watched) const {
    if (!watched->isWidgetType()) return false;
    const QWidget* top = static_cast<QWidget*>(watched)->window();
    return std::any_of(windows_.begin(), windows_.end(),
                       [top](const QPointer<QWidget>& window) { return window == top; });
  }

  void Replay() {
    replayScheduled_ = false;
    if (replaying_) return;  // the replay further out goes on by itself
    replaying_ = true;
    // Each event may run a handler that waits again, or shows a modal
    // dialog; the rest then waits for the end of that wait or dialog.
    while (!held_.empty() && State().running.empty() && QApplication::activeModalWidget() == nullptr &&
           !State().closing) {
      HeldEvent next = std::move(held_.front());
      held_.pop_front();
      if (!next.target) continue;
      if (next.event) {
        QCoreApplication::sendEvent(next.target, next.event.get());
      } else {
        next.action();
      }
    }
    replaying_ = false;
  }

  struct BusyWidget {
    QPointer<QWidget> widget;
    std::optional<QCursor> own;  // the cursor it set itself, if any
  };
  void MakeBusy(QWidget* widget) {
    busy_.push_back({widget, widget->testAttribute(Qt::WA_SetCursor) ? std::optional(widget->cursor()) : std::nullopt});
    widget->setCursor(Qt::BusyCursor);
  }

  std::vector<QPointer<QWidget>> windows_;
  std::vector<BusyWidget> busy_;
  std::deque<HeldEvent> held_;
  bool replayScheduled_ = false;
  bool replaying_ = false;
};

int TimerMilliseconds(const os::Deadline& deadline) {
  const auto remaining = deadline.Remaining().value_or(std::chrono::nanoseconds(0));
  // Rounded up: the layer waits again for what a short timer leaves.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Keeps a wait on the stack of running ones for its lifetime, with the
// notifiers of the wait around it switched off.
class OnTheStack {
 public:
  explicit OnTheStack(RunningWait& wait) {
    auto& running = State().running;
    if (!running.empty()) {
      running.back()->Enable(false);
    } else if (State().hold != nullptr) {
      State().hold->ShowBusy();
    }
    running.push_back(&wait);
  }
  ~OnTheStack() {
    auto& running = State().running;
    running.pop_back();
    if (!running.empty()) {
      running.back()->Enable(true);
      running.back()->LookAgain();
    } else if (State().hold != nullptr) {
      State().hold->EndBusy();
      State().hold->ScheduleReplay();
    }
  }
  OnTheStack(const OnTheStack&) = delete;
  OnTheStack& operator=(const OnTheStack&) = delete;
};

os::PollOutcome PollRunningTheLoop(std::span<pollfd> fds, int sentFd, const os::Deadline& deadline,
                                   os::ServeSent serve) {
  if (State().closing) return os::PollOutcome::Cancelled;

  RunningWait wait;
  wait.lookAgainOnServe = serve == os::ServeSent::OnceThenReturn;
  for (const pollfd& p : fds) {
    if (p.fd < 0 || p.fd == sentFd) continue;  // the layer's pump serves that one
    const auto watch = [&](QSocketNotifier::Type type) {
      auto notifier = std::make_unique<QSocketNotifier>(p.fd, type);
      QObject::connect(notifier.get(), &QSocketNotifier::activated, &wait.loop, [&wait] { wait.Wake(); });
      wait.notifiers.push_back(std::move(notifier));
    };
    if ((p.events & POLLIN) != 0) watch(QSocketNotifier::Read);
    if ((p.events & POLLOUT) != 0) watch(QSocketNotifier::Write);
  }
  QTimer deadlineTimer;
  if (!deadline.IsInfinite()) {
    deadlineTimer.setTimerType(Qt::PreciseTimer);
    deadlineTimer.setSingleShot(true);
    QObject::connect(&deadlineTimer, &QTimer::timeout, &wait.loop, [&wait] { wait.Wake(); });
    deadlineTimer.start(TimerMilliseconds(deadline));
  }
  {
    const OnTheStack onTheStack(wait);
    // Returns at once while the application is quitting.
    wait.loop.exec();
  }
  if (!wait.woke && !wait.lookAgain) return os::PollOutcome::Cancelled;

  // What is ready now, read without blocking.
  std::vector<pollfd> own;
  for (const pollfd& p : fds) {
    if (p.fd != sentFd) own.push_back({p.fd, p.events, 0});
  }
  if (!own.empty() && ::poll(own.data(), own.size(), 0) < 0) return os::PollOutcome::Polled;
  std::size_t next = 0;
  for (pollfd& p : fds) {
    if (p.fd == sentFd) {
      p.revents = wait.lookAgain ? POLLIN : 0;
    } else {
      p.revents = own[next++].revents;
    }
  }
  return os::PollOutcome::Polled;
}

void CloseModalDialogs() {
  // Each dialog's own loop ends once control is back in it; a dialog that
  // does not hide when asked is left alone rather than asked for ever.
  for (int guard = 0; guard < 64; ++guard) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    } else {
      modal->close();
    }
    if (QApplication::activeModalWidget() == modal) return;
  }
}

}  // namespace

bool InstallEventLoopWaits() {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr || application->thread() != QThread::currentThread()) return false;
  if (State().hold != nullptr) return true;
  State().hold = new InputHold(application);
  QObject::connect(State().hold, &QObject::destroyed, [] { State().hold = nullptr; });
  os::SetEventLoopPoll(PollRunningTheLoop);
  return true;
}

void HoldInputDuringWaits(QWidget* window) {
  if (State().hold != nullptr && window != nullptr) State().hold->Hold(window);
}

QWidget* InputHeldWindow() { return State().hold != nullptr ? State().hold->FirstWindow() : nullptr; }

void NotifySentMessagesServed() {
  for (RunningWait* wait : State().running) wait->LookAgain();
}

void RunWhenNoWaitRuns(QObject* context, std::function<void()> action) {
  if (State().hold != nullptr && context != nullptr) State().hold->Defer(context, std::move(action));
}

void RunNowOrWhenNoWaitRuns(QObject* context, std::function<void()> action) {
  if (State().closing || context == nullptr) return;
  if (State().hold == nullptr || State().hold->MayRunNow()) {
    action();
    return;
  }
  State().hold->Defer(context, std::move(action));
}

void ModalDialogClosed() {
  if (State().hold != nullptr) State().hold->ScheduleReplay();
}

void RequestClose() {
  State().closing = true;
  if (State().hold != nullptr) State().hold->Discard();
  for (RunningWait* wait : State().running) wait->loop.quit();
  CloseModalDialogs();
}

bool CloseRequested() { return State().closing; }

void EndCloseRequest() { State().closing = false; }

int RunningWaits() { return static_cast<int>(State().running.size()); }
