// "Ok": finding the chosen process again in a fresh process list, waiting for
// it within the limit from the edit field, and the message that reports it.
// The processes waited on are real children, copies of a helper under names
// unique to the test. A child is told to end from inside the wait itself (a
// message sent to a window of the waiting thread is handled only while it
// waits), so no test depends on how long reading the process list takes.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cerrno>
#include <atomic>
#include <fstream>
#include <thread>

#include "UiTestSupport.h"
#include "os/window/Window.h"
#include "support/ChildProcess.h"
#include "support/FakeProcessSource.h"
#include "ui/window/Unit1.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;

namespace {

const QString kEnded = QStringLiteral("Ok!\rОжидание завершено");
const QString kTimedOut = QStringLiteral("Время ожидания закончилось");
const QString kFailed = QStringLiteral("Во время ожидания произошла ошибка");
const QString kRefused = QStringLiteral("Предел ожидания не может быть отрицательным.");

QString DoesNotExist(const QString& name) { return QStringLiteral("Процесс %1 не существует.").arg(name); }

// Sends one message, from a thread of its own, to a window of the test's
// thread; its procedure runs `action` when the test's thread handles it,
// which during "Ok" happens only inside the wait for the process: the tests
// press the button with click(), which runs no event loop of its own.
class DuringTheWait {
 public:
  explicit DuringTheWait(std::function<void()> action)
      : window_("WaitTestProbe", os::WindowScope::Child,
                [this, action = std::move(action)](os::HWND, os::UINT, os::WPARAM, os::LPARAM) {
                  action();
                  ran_ = true;
                  return os::LRESULT{0};
                }),
        sender_([this, hwnd = window_.Get()] {
          os::SendMessageA(hwnd, os::WM_COMMAND, 1, 0);
          sent_ = true;
        }) {}
  ~DuringTheWait() {
    // A send not yet handled is answered once its window is gone and the
    // thread serves again.
    window_.Reset();
    testsupport::WaitUntil(
        [this] {
          os::ServeSentMessages();
          return sent_.load();
        },
        10s);
    sender_.join();
  }
  bool Ran() const { return ran_; }

 private:
  bool ran_ = false;
  std::atomic<bool> sent_{false};
  os::ScopedLayerWindow window_;
  std::thread sender_;
};

void Choose(TQarnOsLab3MainWindow& window, const QString& name) {
  window.ComboBox1->setCurrentIndex(window.ComboBox1->findText(name, Qt::MatchExactly));
}

std::optional<char> ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// The set-up of the tests of "Ok" on one child: a helper child under a name
// unique to the test, started before the window so that the window's list
// has it; the reports recorded; the main window with the child chosen and
// `limit` in the edit field.
class OneChildChosen {
 public:
  explicit OneChildChosen(const char* prefix)
      : helper_(prefix + uitest::UniqueSuffix()), child_(uitest::StartChild(helper_)) {}

  // False when the child did not start or is not in the window's list.
  bool Ready(const QString& limit) {
    if (!child_) return false;
    Choose(window_, helper_.Name());
    window_.Edit1->setText(limit);
    return window_.ComboBox1->currentIndex() >= 0;
  }

  const QString& Name() const { return helper_.Name(); }
  ChildProcess& Child() { return *child_; }
  TQarnOsLab3MainWindow& Window() { return window_; }
  const QStringList& Recorded() const { return recorder_.messages; }

 private:
  uitest::NamedHelper helper_;
  std::unique_ptr<ChildProcess> child_;
  uitest::MessageRecorder recorder_;
  TQarnOsLab3MainWindow window_;
};

}  // namespace

class WindowWaitTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { uitest::IsolateFromOtherCopies(); }

  void liveChild_data();
  void liveChild();
  void endedChild_data();
  void endedChild();
  void negativeLimitIsRefused_data();
  void negativeLimitIsRefused();
  void firstOfSameNamedIsWaitedOn();
  void nameMatchesIgnoringCase();
  void emptyListNamesNoProcess();
  void unopenedProcessFailsTheWait();
  void busyCursorWhileTheWaitRuns_data();
  void busyCursorWhileTheWaitRuns();
};

// A child alive when "Ok" is pressed, told during the wait to end after
// `endAfter` ms (-1: not told, it outlives the wait).
void WindowWaitTest::liveChild_data() {
  QTest::addColumn<QString>("limit");
  QTest::addColumn<int>("endAfter");
  QTest::addColumn<QString>("message");
  QTest::newRow("ends within the limit") << "10000" << 0 << kEnded;
  QTest::newRow("outlives a short limit") << "200" << -1 << kTimedOut;
  QTest::newRow("limit 0 on a live process") << "0" << -1 << kTimedOut;
  // 10000 ms covers an end 1 s later; a limit of 0 or a few ms would not.
  QTest::newRow("text that is no number waits 10000 ms") << "a while" << 1000 << kEnded;
  QTest::newRow("empty text waits 10000 ms") << "" << 1000 << kEnded;
  QTest::newRow("spaces before the number") << "  10000" << 1000 << kEnded;
}

void WindowWaitTest::liveChild() {
  QFETCH(QString, limit);
  QFETCH(int, endAfter);
  QFETCH(QString, message);
  OneChildChosen chosen("w4live-");
  QVERIFY(chosen.Ready(limit));
  TQarnOsLab3MainWindow& window = chosen.Window();

  {
    const DuringTheWait during([&] {
      if (endAfter >= 0) chosen.Child().Write(std::to_string(endAfter) + "\n");
    });
    window.Button1->click();
    // A child that is told to end is told inside the wait; a short wait may
    // well be over before the probe arrives.
    if (endAfter >= 0) QVERIFY(during.Ran());
  }
  QCOMPARE(chosen.Recorded(), QStringList{message});
  // The selection stays on the entry waited for.
  QCOMPARE(window.ComboBox1->currentText(), chosen.Name());
  if (endAfter < 0) QVERIFY(!chosen.Child().Wait(0ms).has_value());
}

// A child that ended before "Ok" is not in the fresh list, whatever the limit.
void WindowWaitTest::endedChild_data() {
  QTest::addColumn<bool>("reaped");
  QTest::addColumn<QString>("limit");
  QTest::newRow("reaped") << true << "10000";
  QTest::newRow("reaped, limit 0") << true << "0";
  QTest::newRow("zombie, not yet reaped") << false << "10000";
  QTest::newRow("zombie, limit 0") << false << "0";
}

void WindowWaitTest::endedChild() {
  QFETCH(bool, reaped);
  QFETCH(QString, limit);
  OneChildChosen chosen("w4gone-");
  QVERIFY(chosen.Ready(limit));
  TQarnOsLab3MainWindow& window = chosen.Window();

  QVERIFY(chosen.Child().Write("0\n"));
  if (reaped) {
    QVERIFY(chosen.Child().Wait(10s).has_value());
  } else {
    const pid_t pid = chosen.Child().Pid();
    QVERIFY(testsupport::WaitUntil([pid] { return ProcessState(pid) == 'Z'; }, 10s));
  }
  window.Button1->click();
  QCOMPARE(chosen.Recorded(), QStringList{DoesNotExist(chosen.Name())});
  QCOMPARE(window.ComboBox1->currentIndex(), 0);
  QCOMPARE(window.ComboBox1->findText(chosen.Name(), Qt::MatchExactly), -1);
}

void WindowWaitTest::negativeLimitIsRefused_data() {
  QTest::addColumn<QString>("limit");
  QTest::newRow("-1") << "-1";
  QTest::newRow("-10000") << "-10000";
  QTest::newRow("hex pattern of -1") << "$FFFFFFFF";
}

void WindowWaitTest::negativeLimitIsRefused() {
  QFETCH(QString, limit);
  OneChildChosen chosen("w4neg-");
  QVERIFY(chosen.Ready(limit));
  TQarnOsLab3MainWindow& window = chosen.Window();
  {
    // Were it passed on, this would wait for a child that never ends.
    const DuringTheWait during([] {});
    window.Button1->click();
    QVERIFY(!during.Ran());
  }
  QCOMPARE(chosen.Recorded(), QStringList{kRefused});
  QCOMPARE(window.ComboBox1->currentText(), chosen.Name());
  QVERIFY(!chosen.Child().Wait(0ms).has_value());
}

void WindowWaitTest::firstOfSameNamedIsWaitedOn() {
  const uitest::NamedHelper helper("w4twin-" + uitest::UniqueSuffix());
  auto a = uitest::StartChild(helper);
  auto b = uitest::StartChild(helper);
  QVERIFY(a && b);
  // The list is in ascending process identifiers.
  ChildProcess& first = a->Pid() < b->Pid() ? *a : *b;
  uitest::MessageRecorder recorder;
  TQarnOsLab3MainWindow window;
  QList<int> entries;
  for (int i = 0; i < window.ComboBox1->count(); ++i) {
    if (window.ComboBox1->itemText(i) == helper.Name()) entries.append(i);
  }
  QCOMPARE(entries.size(), 2);
  // The user picks the second; "Ok" waits on the first. Only the first ends,
  // so waiting on the other would time out.
  window.ComboBox1->setCurrentIndex(entries[1]);
  window.Edit1->setText("10000");
  {
    const DuringTheWait during([&] { first.Write("0\n"); });
    window.Button1->click();
    QVERIFY(during.Ran());
  }
  QCOMPARE(recorder.messages, QStringList{kEnded});
  // The list was read anew: the selection is on the first of the name there.
  QCOMPARE(window.ComboBox1->currentIndex(), window.ComboBox1->findText(helper.Name(), Qt::MatchExactly));
}

void WindowWaitTest::nameMatchesIgnoringCase() {
  // Cyrillic letters, so that the comparison has to know more than ASCII.
  const uitest::NamedHelper helper("ждун-" + uitest::UniqueSuffix());
  auto child = uitest::StartChild(helper);
  QVERIFY(child);
  uitest::MessageRecorder recorder;
  TQarnOsLab3MainWindow window;
  const int entry = window.ComboBox1->findText(helper.Name(), Qt::MatchExactly);
  QVERIFY(entry >= 0);
  // The remembered name is the chosen item's text, here in other letter case.
  window.ComboBox1->setItemText(entry, helper.Name().toUpper());
  window.ComboBox1->setCurrentIndex(entry);
  {
    const DuringTheWait during([&] { child->Write("0\n"); });
    window.Button1->click();
    QVERIFY(during.Ran());
  }
  QCOMPARE(recorder.messages, QStringList{kEnded});
  QCOMPARE(window.ComboBox1->currentText(), helper.Name());
}

void WindowWaitTest::emptyListNamesNoProcess() {
  const uitest::MissingLibraries missing{os::Library::ProcessStatus, os::Library::ToolHelp};
  uitest::MessageRecorder recorder;
  TQarnOsLab3MainWindow window;
  QCOMPARE(window.ComboBox1->count(), 0);
  window.Button1->click();
  QCOMPARE(window.ComboBox1->currentIndex(), -1);
  QCOMPARE(recorder.messages, QStringList{DoesNotExist(QString())});
}

// On the snapshot path a process that cannot be opened keeps its entry with
// no handle, and waiting on no handle fails at once. As root every real
// process opens, so the processes here are presented by a fake source.
void WindowWaitTest::unopenedProcessFailsTheWait() {
  testsupport::FakeProcessSource source;
  source.Add(testsupport::FakeProcess::Executable(40, "/usr/bin/w4open"));
  testsupport::FakeProcess denied;
  denied.pid = 41;
  denied.shortName = "w4denied";
  denied.probe.access = os::ModuleAccess::Denied;
  denied.probe.linkErrno = EACCES;
  source.Add(denied);
  const os::ScopedProcessSource fake(source);
  const uitest::MissingLibraries snapshotOnly{os::Library::ProcessStatus};

  uitest::MessageRecorder recorder;
  TQarnOsLab3MainWindow window;
  QCOMPARE(window.ComboBox1->count(), 2);
  Choose(window, "w4denied");
  QCOMPARE(window.ComboBox1->currentIndex(), 1);
  window.Button1->click();
  QCOMPARE(recorder.messages, QStringList{kFailed});
  QCOMPARE(window.ComboBox1->currentIndex(), 1);
}

// While "Ok" waits, the window and its edit field show the busy cursor (the
// arrow with an hourglass: clicks are still taken); afterwards each has
// exactly the cursor it had, a cursor of the window's own included.
void WindowWaitTest::busyCursorWhileTheWaitRuns_data() {
  QTest::addColumn<bool>("ownCursor");
  QTest::newRow("the window's inherited cursor") << false;
  QTest::newRow("a cursor the window set") << true;
}

void WindowWaitTest::busyCursorWhileTheWaitRuns() {
  QFETCH(bool, ownCursor);
  const uitest::NamedHelper helper("w4busy-" + uitest::UniqueSuffix());
  auto child = uitest::StartChild(helper);
  QVERIFY(child);
  uitest::MessageRecorder recorder;
  TQarnOsLab3MainWindow window;
  if (ownCursor) window.setCursor(Qt::CrossCursor);
  Choose(window, helper.Name());
  QVERIFY(window.ComboBox1->currentIndex() >= 0);
  const Qt::CursorShape editBefore = window.Edit1->cursor().shape();
  QCOMPARE(editBefore, Qt::IBeamCursor);

  Qt::CursorShape windowDuring = Qt::ArrowCursor;
  Qt::CursorShape editDuring = Qt::ArrowCursor;
  Qt::CursorShape buttonDuring = Qt::ArrowCursor;
  {
    const DuringTheWait during([&] {
      windowDuring = window.cursor().shape();
      editDuring = window.Edit1->cursor().shape();
      buttonDuring = window.Button4->cursor().shape();
      child->Write("0\n");
    });
    window.Button1->click();
    QVERIFY(during.Ran());
  }
  QCOMPARE(recorder.messages, QStringList{kEnded});
  QCOMPARE(windowDuring, Qt::BusyCursor);
  QCOMPARE(editDuring, Qt::BusyCursor);
  QCOMPARE(buttonDuring, Qt::BusyCursor);
  QCOMPARE(window.cursor().shape(), ownCursor ? Qt::CrossCursor : Qt::ArrowCursor);
  QCOMPARE(window.Edit1->cursor().shape(), editBefore);
  QVERIFY(!window.Button4->testAttribute(Qt::WA_SetCursor));
}

QTEST_MAIN(WindowWaitTest)
#include "window_wait_test.moc"
