// "Ok" in the events for learners: with --trace's file open, the wait for a
// process is one complete slice on the window thread, naming the process,
// its pid and the limit, the result and how long it waited.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "UiTestSupport.h"
#include "support/ChildProcess.h"
#include "ui/events/EventTrace.h"
#include "ui/window/Unit1.h"

namespace {

// The records named `name`, from the array form (which "]" closes).
QList<QJsonObject> Records(const std::string& path, const QString& name) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text.str() + "]"));
  QList<QJsonObject> found;
  for (const auto& value : document.array()) {
    if (value.toObject()["name"].toString() == name) found.append(value.toObject());
  }
  return found;
}

}  // namespace

class WindowEventsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    uitest::IsolateFromOtherCopies();
    char path[] = "/tmp/lab4-events-XXXXXX";
    const int fd = ::mkstemp(path);
    QVERIFY(fd >= 0);
    ::close(fd);
    path_ = path;
    OpenEventTrace(path);
    QVERIFY(EventTraceFileOpen());
  }
  void cleanupTestCase() { ::unlink(path_.c_str()); }

  void okWaitIsASliceWithItsProcessLimitAndResult();

 private:
  std::string path_;
};

void WindowEventsTest::okWaitIsASliceWithItsProcessLimitAndResult() {
  const uitest::NamedHelper helper("w4event-" + uitest::UniqueSuffix());
  auto child = uitest::StartChild(helper);
  QVERIFY(child);
  uitest::MessageRecorder recorder;
  TQarnOsLab3MainWindow window;
  window.ComboBox1->setCurrentIndex(window.ComboBox1->findText(helper.Name(), Qt::MatchExactly));
  QVERIFY(window.ComboBox1->currentIndex() >= 0);
  window.Edit1->setText(QStringLiteral("150"));
  window.Button1->click();  // the helper outlives 150 ms

  const auto records = Records(path_, QStringLiteral("Ok: wait for a process"));
  QCOMPARE(records.size(), 1);
  const QJsonObject wait = records[0];
  QCOMPARE(wait["ph"].toString(), QStringLiteral("X"));
  QCOMPARE(wait["tid"].toInteger(), static_cast<qint64>(::getpid()));  // the window thread
  QCOMPARE(wait["args"]["process"].toString(), helper.Name());
  QCOMPARE(wait["args"]["pid"].toInteger(), static_cast<qint64>(child->Pid()));
  QCOMPARE(wait["args"]["limit_ms"].toInteger(), 150);
  QCOMPARE(wait["args"]["result"].toInteger(), 258);
  QCOMPARE(wait["args"]["outcome"].toString(), QStringLiteral("WAIT_TIMEOUT"));
  QVERIFY(wait["args"]["waited_us"].toInteger() >= 150000);
  QVERIFY(wait["dur"].toDouble() >= 150000);
}

QTEST_MAIN(WindowEventsTest)
#include "window_events_test.moc"
