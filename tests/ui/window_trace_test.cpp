// With the test trace on (LAB4_TEST_TRACE names a file), the program shows
// no dialog and no box: it writes what it would show to the trace, as the
// tests that drive the built program read it. With the --trace file open
// as well, "Ok" leaves a record of every outcome: a wait that failed says
// its error, and a process that has already ended is recorded too.
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTest>

#include "UiTestSupport.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/window/Window.h"
#include "ui/events/EventTrace.h"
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

// The --trace file's records (it closes with "]" as it stands).
QJsonArray EventRecords(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll() + "]").array();
}

QJsonObject RecordNamed(const QJsonArray& records, const QString& name) {
  for (const auto& value : records) {
    if (value.toObject()["name"].toString() == name) return value.toObject();
  }
  return {};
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
  void okOnAProcessThatHasEndedIsRecorded();
  void aFailedWaitIsRecordedWithItsError();

 private:
  QTemporaryDir dir_;
  QString tracePath_;
  QString eventsPath_;
};

void WindowTraceTest::initTestCase() {
  uitest::IsolateFromOtherCopies();
  tracePath_ = dir_.filePath("trace");
  qputenv("LAB4_TEST_TRACE", tracePath_.toLocal8Bit());
  QVERIFY(TestTraceEnabled());
  eventsPath_ = dir_.filePath("events.json");
  OpenEventTrace(eventsPath_.toLocal8Bit().constData());
  QVERIFY(EventTraceFileOpen());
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

void WindowTraceTest::okOnAProcessThatHasEndedIsRecorded() {
  TQarnOsLab3MainWindow window;
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // Chosen from the list, gone by the time Ok refreshes it.
  window.ComboBox1->addItem(QStringLiteral("lab4-ended-long-ago"));
  window.ComboBox1->setCurrentIndex(window.ComboBox1->count() - 1);
  window.Button1Click();
  QVERIFY(TraceEvents(tracePath_).contains("message window_trace_test|Процесс lab4-ended-long-ago не существует."));
  const QJsonObject record = RecordNamed(EventRecords(eventsPath_), "Ok: no such process");
  QCOMPARE(record["ph"].toString(), QStringLiteral("I"));
  QCOMPARE(record["cat"].toString(), QStringLiteral("wait"));
  QCOMPARE(record["args"].toObject()["process"].toString(), QStringLiteral("lab4-ended-long-ago"));
}

void WindowTraceTest::aFailedWaitIsRecordedWithItsError() {
  {
    TraceSlice wait(Topic::Wait, "a wait that fails", {{"limit_ms", 10}});
    const os::DWORD result = os::WaitForSingleObject(os::HANDLE{0x7ffffff0}, 10);
    QCOMPARE(result, os::WAIT_FAILED);
    QCOMPARE(os::GetLastError(), os::ERROR_INVALID_HANDLE);
    wait.FinishWait(result);
  }
  const QJsonObject record = RecordNamed(EventRecords(eventsPath_), "a wait that fails");
  QCOMPARE(record["ph"].toString(), QStringLiteral("X"));
  const QJsonObject args = record["args"].toObject();
  QCOMPARE(args["limit_ms"].toInt(), 10);
  QCOMPARE(args["outcome"].toString(), QStringLiteral("WAIT_FAILED"));
  QCOMPARE(args["error"].toInt(), static_cast<int>(os::ERROR_INVALID_HANDLE));
}

QTEST_MAIN(WindowTraceTest)
#include "window_trace_test.moc"
