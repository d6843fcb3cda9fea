// With the test trace on (LAB4_TEST_TRACE names a file), the program shows
// no dialog and no box: it writes what it would show to the trace, as the
// tests that drive the built program read it.
#include <QFile>
#include <QPushButton>
#include <QTest>

#include "UiTestSupport.h"
#include "os/window/Window.h"
#include "ui/toolkit/MessageDialog.h"
#include "ui/toolkit/QtMessageBoxPresenter.h"
#include "ui/events/TestTrace.h"
#include "ui/window/Unit1.h"

namespace {

// The trace's events, without their time stamps.
QStringList TraceEvents(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QStringList events;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    events.append(QString::fromUtf8(line.mid(line.indexOf(' ') + 1)));
  }
  return events;
}

}  // namespace

class WindowTraceTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init() { QFile::resize(tracePath_, 0); }

  void messageDialogIsTraced();
  void presenterAnswersAtOnce();
  void openAnswerComesFromTheEventLoop();
  void closeWithdrawsTheAnswer();
  void panelAndDisplayAreTraced();

 private:
  QTemporaryDir dir_;
  QString tracePath_;
};

void WindowTraceTest::initTestCase() {
  uitest::IsolateFromOtherCopies();
  tracePath_ = dir_.filePath("trace");
  qputenv("LAB4_TEST_TRACE", tracePath_.toLocal8Bit());
  QVERIFY(TestTraceEnabled());
}

void WindowTraceTest::messageDialogIsTraced() {
  // No dialog: with QTEST_FUNCTION_TIMEOUT a shown one would abort the test.
  ShowMessage(QStringLiteral("Ok!\rОжидание завершено"));
  QCOMPARE(TraceEvents(tracePath_), QStringList{"message window_trace_test|Ok!\\rОжидание завершено"});
}

void WindowTraceTest::presenterAnswersAtOnce() {
  const auto presenter = MakeMessageBoxPresenter();
  QVERIFY(dynamic_cast<TraceMessageBoxPresenter*>(presenter.get()) != nullptr);
  QCOMPARE(presenter->ShowModal("You can't run more copy of programm", "Error", os::MB_ICONWARNING), os::IDOK);
  QCOMPARE(TraceEvents(tracePath_), QStringList{"message Error|You can't run more copy of programm"});
}

void WindowTraceTest::openAnswerComesFromTheEventLoop() {
  TraceMessageBoxPresenter presenter;
  QList<int> answers;
  presenter.Open("Время ожидания закончилось", "", os::MB_ICONWARNING, [&answers](int a) { answers.append(a); });
  QVERIFY(answers.isEmpty());
  QCOMPARE(TraceEvents(tracePath_), QStringList{"message |Время ожидания закончилось"});
  QTRY_COMPARE(answers, QList<int>{os::IDOK});
}

void WindowTraceTest::closeWithdrawsTheAnswer() {
  TraceMessageBoxPresenter presenter;
  int withdrawn = 0;
  int kept = 0;
  const auto id = presenter.Open("a", "", os::MB_ICONWARNING, [&withdrawn](int) { ++withdrawn; });
  presenter.Open("b", "", os::MB_ICONWARNING, [&kept](int) { ++kept; });
  presenter.Close(id);
  // The second answer arrives after the first would have.
  QTRY_COMPARE(kept, 1);
  QCOMPARE(withdrawn, 0);
}

void WindowTraceTest::panelAndDisplayAreTraced() {
  TQarnOsLab3MainWindow window;
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  window.SetSyncPanel(SyncPanel::On);
  const char text[] = "17";
  os::SendMessageA(window.DisplayHandle(), os::WM_SETTEXT, 0, reinterpret_cast<os::LPARAM>(text));
  // The first show switches the panel by whether a peer is known: none here.
  QCOMPARE(TraceEvents(tracePath_), QStringList({"panel off", "panel on", "display 17"}));
}

QTEST_MAIN(WindowTraceTest)
#include "window_trace_test.moc"
