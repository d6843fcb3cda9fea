// The window stays alive while its thread waits: it paints the worker's
// count, holds back user input to itself until the wait is over and then
// handles it, lets the worker's boxes be answered, and a close request ends
// the wait at once without its report.
//
// The waits are real: "Ok" waits for a child process, Stop for the real
// worker. What must happen during a wait is done by timers, which run only
// if the wait runs the event loop.
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "UiTestSupport.h"
#include "os/base/Handles.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/window/MessageBox.h"
#include "support/ChildProcess.h"
#include "ui/pairing/CounterWorker.h"
#include "ui/toolkit/EventLoopWaits.h"
#include "ui/pairing/ProgramMutexNames.h"
#include "ui/toolkit/QtMessageBoxPresenter.h"
#include "ui/window/Unit1.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;

namespace {

const QString kEnded = QStringLiteral("Ok!\rОжидание завершено");
const QString kAbandoned =
    QStringLiteral("Объект не был освобожден потоком, который владел им до своего завершения");
// Far short of the limits the waits below are given: a wait that ends
// before it was ended by what the test did, not by its limit.
constexpr int kWellBeforeTheLimitMs = 15000;
constexpr int kLongLimitMs = 30000;

// Picks the process `name` and the limit, as the user does before "Ok".
void ChooseToWaitFor(TQarnOsLab3MainWindow& window, const QString& name, int limit) {
  window.ComboBox1->setCurrentIndex(window.ComboBox1->findText(name, Qt::MatchExactly));
  window.Edit1->setText(QString::number(limit));
}

// The main window shown, its panel on and its worker counting alone.
struct CountingWindow {
  CountingWindow() {
    window.show();
    window.SetSyncPanel(SyncPanel::On);
    window.Button3Click();
  }
  bool Ready() { return QTest::qWaitForWindowExposed(&window) && window.CounterThread() != 0; }
  // What the screen shows of the counter display.
  QImage Display() const {
    const QRect bounds = window.StaticText1->geometry();
    return window.screen()
        ->grabWindow(window.winId(), bounds.x(), bounds.y(), bounds.width(), bounds.height())
        .toImage();
  }

  TQarnOsLab3MainWindow window;
};

enum class Worker { Idle, Counting };
enum class Reports { Recorded, Shown };

// The set-up of the tests of a wait for a process: a helper child under a
// name unique to the test, started before the window so that the window's
// list has it; the reports recorded (unless the test answers them itself);
// the main window, its worker counting alone when asked; and the child and
// a long limit chosen, as the user does before "Ok".
class WaitForAChild {
 public:
  WaitForAChild(const char* prefix, Worker worker, Reports reports = Reports::Recorded)
      : helper_(prefix + uitest::UniqueSuffix()), child_(uitest::StartChild(helper_)), worker_(worker) {
    if (reports == Reports::Recorded) recorder_.emplace();
    if (worker_ == Worker::Counting) counting_.emplace();
    else idle_.emplace();
  }

  // False when the child did not start, or the counting window is not up.
  bool Ready() {
    if (!child_) return false;
    if (worker_ == Worker::Counting && !counting_->Ready()) return false;
    ChooseToWaitFor(Window(), helper_.Name(), kLongLimitMs);
    return true;
  }

  TQarnOsLab3MainWindow& Window() { return counting_ ? counting_->window : *idle_; }
  CountingWindow& Counting() { return *counting_; }
  ChildProcess& Child() { return *child_; }
  const QStringList& Recorded() const { return recorder_->messages; }

 private:
  uitest::NamedHelper helper_;
  std::unique_ptr<ChildProcess> child_;
  Worker worker_;
  std::optional<uitest::MessageRecorder> recorder_;
  std::optional<CountingWindow> counting_;
  std::optional<TQarnOsLab3MainWindow> idle_;
};

QMessageBox* OpenWorkerBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->objectName() == QLatin1String("MessageBoxA") && box->isVisible()) return box;
  }
  return nullptr;
}

// Installs a real presenter for this thread while it lives.
class RealBoxes {
 public:
  RealBoxes() { os::SetMessageBoxPresenter(&presenter_); }
  ~RealBoxes() { os::SetMessageBoxPresenter(nullptr); }
  RealBoxes(const RealBoxes&) = delete;
  RealBoxes& operator=(const RealBoxes&) = delete;

 private:
  QtMessageBoxPresenter presenter_;
};

// The turn mutex left abandoned by another process: the worker that takes
// it next shows its box and holds the mutex while the box is up. The name
// lives while a handle to it is open, so the test keeps one.
std::unique_ptr<os::ScopedHandle> AbandonTurnMutex() {
  auto keep = std::make_unique<os::ScopedHandle>(os::CreateMutexA(nullptr, os::kFalse, ProgramMutexName(kTurnMutexName).c_str()));
  ChildProcess peer(testsupport::HelperPath("mutex_peer"), {}, ChildProcess::CaptureOutput::Yes);
  peer.Write("open " + ProgramMutexName(kTurnMutexName) + "\n");
  if (keep->Get() == 0 || peer.ReadLine(20s).value_or("").rfind("opened", 0) != 0) return nullptr;
  peer.Write("thread-hold\n");
  if (peer.ReadLine(20s).value_or("") != "thread-wait 0") return nullptr;
  peer.Kill();
  if (!peer.Wait(20s).has_value()) return nullptr;
  return keep;
}

// Whether the turn mutex is free and not abandoned, as the other copy's
// worker would find it.
os::DWORD TakeTurnMutex() {
  const os::ScopedHandle turn(os::CreateMutexA(nullptr, os::kFalse, ProgramMutexName(kTurnMutexName).c_str()));
  const os::DWORD result = os::WaitForSingleObject(turn.Get(), 10000);
  os::ReleaseMutex(turn.Get());
  return result;
}

}  // namespace

class WindowEventLoopTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { uitest::IsolateFromOtherCopies(); }

  void paintsTheCountDuringAWait();
  void clickDuringAWaitActsOnceItIsOver();
  void clickDuringAWaitWaitsForTheReportBox();
  void actionDeferredDuringAWaitRunsOnlyAfterIt();
  void screenReaderPressDuringAWaitRunsAfterIt_data();
  void screenReaderPressDuringAWaitRunsAfterIt();
  void closeRequestEndsAWaitWithoutItsReport();
  void workerBoxAnsweredDuringStopEndsTheWorker();
  void closingDuringStopLeavesTheWorkerToTheWindowsEnd();
  void workerBoxTakesClicksWhileAReportIsUp();
};

void WindowEventLoopTest::paintsTheCountDuringAWait() {
  WaitForAChild wait("w4paint-", Worker::Counting);
  QVERIFY(wait.Ready());
  CountingWindow& counting = wait.Counting();

  // Samples taken inside the wait, a few ticks apart; the last one ends the child.
  std::vector<QImage> shown;
  QStringList spoken;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    if (RunningWaits() == 0 || shown.size() == 3) return;
    shown.push_back(counting.Display());
    spoken << QAccessible::queryAccessibleInterface(counting.window.StaticText1)->text(QAccessible::Name);
    if (shown.size() == 3) wait.Child().Write("0\n");
  });
  sampler.start(250);
  counting.window.Button1->click();

  QCOMPARE(wait.Recorded(), QStringList{kEnded});
  QCOMPARE(shown.size(), std::size_t{3});
  QVERIFY2(shown.front() != shown.back(), "the display was painted anew during the wait");
  QVERIFY2(spoken.front() != spoken.back(), qPrintable(spoken.join(u',')));
  counting.window.Button4Click();
}

void WindowEventLoopTest::clickDuringAWaitActsOnceItIsOver() {
  WaitForAChild wait("w4click-", Worker::Counting);
  QVERIFY(wait.Ready());
  CountingWindow& counting = wait.Counting();

  bool clickedDuringTheWait = false;
  bool stillCountingAfterTheClick = false;
  QTimer::singleShot(300, [&] {
    clickedDuringTheWait = RunningWaits() > 0;
    // Through the window, as the window system delivers a click.
    QTest::mouseClick(counting.window.windowHandle(), Qt::LeftButton, {},
                      counting.window.Button4->geometry().center());
    stillCountingAfterTheClick = counting.window.CounterThread() != 0;
    wait.Child().Write("200\n");
  });
  counting.window.Button1->click();

  QVERIFY(clickedDuringTheWait);
  QVERIFY2(stillCountingAfterTheClick, "Stop waited for the end of the wait");
  QCOMPARE(wait.Recorded(), QStringList{kEnded});
  QTRY_COMPARE_WITH_TIMEOUT(counting.window.CounterThread(), os::HANDLE{0}, 20000);
}

// The report of the wait is a modal box: the click held back during the
// wait acts once the box is answered, not while it is up.
void WindowEventLoopTest::clickDuringAWaitWaitsForTheReportBox() {
  WaitForAChild wait("w4box-", Worker::Counting, Reports::Shown);
  QVERIFY(wait.Ready());
  CountingWindow& counting = wait.Counting();

  QTimer::singleShot(300, [&] {
    QTest::mouseClick(counting.window.windowHandle(), Qt::LeftButton, {},
                      counting.window.Button4->geometry().center());
    wait.Child().Write("100\n");
  });
  bool countingWhileTheBoxWasUp = false;
  QTimer answerer;
  QObject::connect(&answerer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    countingWhileTheBoxWasUp = counting.window.CounterThread() != 0;
    box->button(QMessageBox::Ok)->click();
    answerer.stop();
  });
  answerer.start(50);
  counting.window.Button1->click();

  QVERIFY2(countingWhileTheBoxWasUp, "Stop waited for the report box");
  QTRY_COMPARE_WITH_TIMEOUT(counting.window.CounterThread(), os::HANDLE{0}, 20000);
}

// A handler deferred from inside a wait (the peer's Start held back by Stop)
// must not run in that wait's event loop, where it would nest the commands
// of the two copies one level deeper with every cycle.
void WindowEventLoopTest::actionDeferredDuringAWaitRunsOnlyAfterIt() {
  WaitForAChild wait("w4defer-", Worker::Idle);
  QVERIFY(wait.Ready());
  TQarnOsLab3MainWindow& window = wait.Window();

  bool ran = false;
  int waitsWhenItRan = -1;
  bool ranBeforeTheWaitEnded = false;
  QTimer::singleShot(200, [&] {
    RunWhenNoWaitRuns(&window, [&] {
      ran = true;
      waitsWhenItRan = RunningWaits();
    });
  });
  // The wait's loop has turned many times by now.
  QTimer::singleShot(700, [&] {
    ranBeforeTheWaitEnded = ran;
    wait.Child().Write("0\n");
  });
  window.Button1->click();

  QVERIFY2(!ranBeforeTheWaitEnded, "the deferred action ran inside the wait");
  QTRY_VERIFY_WITH_TIMEOUT(ran, 20000);
  QCOMPARE(waitsWhenItRan, 0);
  QCOMPARE(wait.Recorded(), QStringList{kEnded});
}

void WindowEventLoopTest::screenReaderPressDuringAWaitRunsAfterIt_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<int>("reports");  // after the wait's own
  QTest::newRow("Ok") << QStringLiteral("Button1") << 1;  // the process it waited for has ended
  QTest::newRow("Обновить") << QStringLiteral("Button2") << 0;
}

// A screen reader presses a button through its accessible action, past the
// input held back from the window: the handler still waits for the wait.
void WindowEventLoopTest::screenReaderPressDuringAWaitRunsAfterIt() {
  QFETCH(QString, button);
  QFETCH(int, reports);
  WaitForAChild wait("w4press-", Worker::Idle);
  QVERIFY(wait.Ready());
  TQarnOsLab3MainWindow& window = wait.Window();
  window.show();
  auto* pressed = window.findChild<QPushButton*>(button);
  QVERIFY(pressed);

  int deepest = 0;
  QTimer depth;
  QObject::connect(&depth, &QTimer::timeout, [&] { deepest = std::max(deepest, RunningWaits()); });
  depth.start(5);
  int listChanges = 0;
  QObject::connect(window.ComboBox1, &QComboBox::currentIndexChanged, [&] { ++listChanges; });
  int changesBeforeTheEnd = -1;
  QTimer::singleShot(200, [&] {
    listChanges = 0;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(pressed);
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  });
  QTimer::singleShot(800, [&] {
    changesBeforeTheEnd = listChanges;
    wait.Child().Write("0\n");
  });
  window.Button1->click();

  QCOMPARE(changesBeforeTheEnd, 0);
  QCOMPARE(wait.Recorded().value(0), kEnded);
  // The pressed handler has run once the list was read again.
  QTRY_VERIFY_WITH_TIMEOUT(listChanges > 0, 20000);
  QTRY_COMPARE_WITH_TIMEOUT(wait.Recorded().size(), 1 + reports, 20000);
  QCOMPARE(deepest, 1);
}

void WindowEventLoopTest::closeRequestEndsAWaitWithoutItsReport() {
  WaitForAChild wait("w4close-", Worker::Idle);
  QVERIFY(wait.Ready());
  TQarnOsLab3MainWindow& window = wait.Window();

  QTimer::singleShot(300, [] { RequestClose(); });
  QElapsedTimer elapsed;
  elapsed.start();
  window.Button1->click();
  const qint64 waited = elapsed.elapsed();
  EndCloseRequest();

  QVERIFY2(waited < kWellBeforeTheLimitMs, qPrintable(QString::number(waited)));
  QCOMPARE(wait.Recorded(), QStringList{});
  QVERIFY2(!wait.Child().Wait(0ms).has_value(), "the process still runs");
}

void WindowEventLoopTest::workerBoxAnsweredDuringStopEndsTheWorker() {
  const RealBoxes boxes;
  const auto abandoned = AbandonTurnMutex();
  QVERIFY(abandoned);
  CountingWindow counting;
  QVERIFY(counting.Ready());
  QTRY_VERIFY_WITH_TIMEOUT(OpenWorkerBox() != nullptr, 20000);
  QCOMPARE(OpenWorkerBox()->text(), kAbandoned);

  // Stop waits for the worker, which waits for its box; a click on the box
  // during that wait lets the worker end.
  QElapsedTimer sinceTheClick;
  QTimer::singleShot(500, [&] {
    QVERIFY(RunningWaits() > 0);
    QTest::mouseClick(OpenWorkerBox()->button(QMessageBox::Ok), Qt::LeftButton);
    sinceTheClick.start();
  });
  counting.window.Button4Click();

  QVERIFY(sinceTheClick.isValid());
  QVERIFY2(sinceTheClick.elapsed() < kWellBeforeTheLimitMs / 3, "Stop did not sit out its limit");
  QVERIFY(OpenWorkerBox() == nullptr);
  QCOMPARE(TakeTurnMutex(), os::WAIT_OBJECT_0);
}

void WindowEventLoopTest::closingDuringStopLeavesTheWorkerToTheWindowsEnd() {
  const RealBoxes boxes;
  const auto abandoned = AbandonTurnMutex();
  QVERIFY(abandoned);
  {
    CountingWindow counting;
    QVERIFY(counting.Ready());
    QTRY_VERIFY_WITH_TIMEOUT(OpenWorkerBox() != nullptr, 20000);
    QTimer::singleShot(300, [] { RequestClose(); });
    QElapsedTimer elapsed;
    elapsed.start();
    counting.window.Button4Click();
    QVERIFY2(elapsed.elapsed() < kWellBeforeTheLimitMs / 3, "Stop gave its wait up");
    QCOMPARE(counting.window.CounterThread(), os::HANDLE{0});
    QVERIFY2(OpenWorkerBox() != nullptr, "the worker still waits on its box");
    // The message loop has ended; the window's end answers the box and waits.
    EndCloseRequest();
  }
  QVERIFY(OpenWorkerBox() == nullptr);
  QCOMPARE(TakeTurnMutex(), os::WAIT_OBJECT_0);
}

// The window's own report blocks the window, not the worker's box.
void WindowEventLoopTest::workerBoxTakesClicksWhileAReportIsUp() {
  const RealBoxes boxes;
  TQarnOsLab3MainWindow window;
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  std::atomic<bool> answered{false};
  std::thread worker([&answered] {
    os::MessageBoxA(0, "from the worker", "", os::MB_ICONWARNING);
    answered = true;
  });
  QTRY_VERIFY_WITH_TIMEOUT(OpenWorkerBox() != nullptr, 20000);

  bool answeredWhileTheReportWasUp = false;
  QTimer clicker;
  QElapsedTimer sinceTheClick;
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    auto* report = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (report == nullptr || report->objectName() != QLatin1String("MessageDialog") || !report->isVisible()) return;
    if (!sinceTheClick.isValid()) {
      // As the window system delivers a click to the box's button.
      QMessageBox* box = OpenWorkerBox();
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {}, ok->mapTo(box, ok->rect().center()));
      sinceTheClick.start();
      return;
    }
    if (!answered && sinceTheClick.elapsed() < kWellBeforeTheLimitMs) return;
    answeredWhileTheReportWasUp = answered;
    clicker.stop();
    report->button(QMessageBox::Ok)->click();
  });
  clicker.start(20);
  ShowMessage(QStringLiteral("a report"));
  const bool clicked = sinceTheClick.isValid();
  if (!answered) AnswerOpenMessageBoxes();
  worker.join();

  QVERIFY(clicked);
  QVERIFY2(answeredWhileTheReportWasUp, "the report box blocked the worker's box");
}

QTEST_MAIN(WindowEventLoopTest)
#include "window_eventloop_test.moc"
