// Start, Stop, the peer commands and the window's end, in process: the real
// main window, a layer window of the test thread standing in for the peer,
// and the message-dialog seam in place of dialogs.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/PrivateDirectory.h"
#include "os/sync/Mutex.h"
#include "os/sync/MutexName.h"
#include "os/thread/Thread.h"
#include "os/window/MessageBox.h"
#include "os/window/Window.h"
#include "support/ChildProcess.h"
#include "ui/pairing/CounterWorker.h"
#include "ui/toolkit/MessageDialog.h"
#include "ui/pairing/ProgramMutexNames.h"
#include "ui/pairing/PeerCommands.h"
#include "ui/window/Unit1.h"

namespace {

using namespace std::chrono_literals;

// What a peer gets, and what it does meanwhile: `onCommand` runs inside the
// send, while the window's handler still waits for it.
class FakePeer {
 public:
  FakePeer()
      : window_("SyncFakePeer", os::WindowScope::Child,
                [this](os::HWND, os::UINT message, os::WPARAM code, os::LPARAM) -> os::LRESULT {
                  if (message != os::WM_COMMAND) return 0;
                  received.push_back(code);
                  if (onCommand) onCommand(code);
                  return 0;
                }) {}
  os::HWND Handle() const { return window_.Get(); }

  std::vector<os::WPARAM> received;
  std::function<void(os::WPARAM)> onCommand;

 private:
  os::ScopedLayerWindow window_;
};

void SendToWindow(const TQarnOsLab3MainWindow& window, os::WPARAM code, os::LPARAM value = 0) {
  os::SendMessageA(window.Handle(), os::WM_COMMAND, code, value);
}

bool MutexExists(const std::string& name) {
  const os::HANDLE probe = os::CreateMutexA(nullptr, os::kFalse, name.c_str());
  const bool existed = os::GetLastError() == os::ERROR_ALREADY_EXISTS;
  if (probe != 0) os::CloseHandle(probe);
  return existed;
}

constexpr auto kPromptly = 5s;

// The worker's boxes, recorded and answered at once, in place of the screen.
class RecordedBoxes final : public os::MessageBoxPresenter {
 public:
  RecordedBoxes() { os::SetMessageBoxPresenter(this); }
  ~RecordedBoxes() override { os::SetMessageBoxPresenter(nullptr); }
  RecordedBoxes(const RecordedBoxes&) = delete;
  RecordedBoxes& operator=(const RecordedBoxes&) = delete;

  int ShowModal(const std::string& text, const std::string&, os::UINT) override {
    texts.push_back(text);
    return os::IDOK;
  }
  std::uint64_t Open(const std::string& text, const std::string&, os::UINT,
                     std::function<void(int)> dismissed) override {
    texts.push_back(text);
    dismissed(os::IDOK);
    return ++opened_;
  }
  void Close(std::uint64_t) override {}

  mutable std::vector<std::string> texts;

 private:
  std::uint64_t opened_ = 0;
};

}  // namespace

class SyncHandlersTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    os::SetThreadCreationForTesting(os::ThreadCreation::Works);
    window_ = std::make_unique<TQarnOsLab3MainWindow>();
    QVERIFY(window_->Handle() != 0);
  }
  void cleanup() {
    window_.reset();
    os::SetThreadCreationForTesting(os::ThreadCreation::Works);
  }

  void startWithoutAThreadSaysSoTellsThePeerAndTriesAgainOnTheEcho() {
    std::vector<QString> shown;
    const ScopedMessageDialogHandler dialogs([&](const QString& text) { shown.push_back(text); });
    os::SetThreadCreationForTesting(os::ThreadCreation::Fails);
    FakePeer peer;
    window_->CopyPairing().SetPeer(peer.Handle());
    peer.onCommand = [&](os::WPARAM code) {
      // The peer's own Start echoes once, as a copy with a new worker does.
      if (code == cmdStart && peer.received.size() == 1) SendToWindow(*window_, cmdStart);
    };

    window_->Button3Click();

    QCOMPARE(shown, (std::vector<QString>{QStringLiteral("Поток не создан"), QStringLiteral("Поток не создан")}));
    QCOMPARE(peer.received, (std::vector<os::WPARAM>{cmdStart, cmdStart}));
    QCOMPARE(window_->CounterThread(), os::HANDLE{0});
    QVERIFY(!window_->StaticText1->isHidden());
    QCOMPARE(Counter.load(), 0);
    QVERIFY(!StopCounting.load());
  }

  void startAndStopTakeTheirStepsInOrderAndEndTheEchoes() {
    const std::size_t handlesBefore = os::OpenHandleCount();
    FakePeer peer;
    window_->CopyPairing().SetPeer(peer.Handle());
    bool recordedBeforeTold = false;
    bool clearedBeforeTold = false;
    peer.onCommand = [&](os::WPARAM code) {
      if (code == cmdStart) {
        recordedBeforeTold = window_->CounterThread() != 0 && !StopCounting.load() && Counter.load() == 0 &&
                             !window_->StaticText1->isHidden();
      }
      if (code == cmdStop) clearedBeforeTold = window_->CounterThread() == 0 && StopCounting.load();
      // Echo, as the peer's own handler does; it must end here.
      SendToWindow(*window_, code);
    };
    Counter = 1234;
    StopCounting = true;

    window_->Button3Click();
    QVERIFY(recordedBeforeTold);
    QCOMPARE(peer.received, (std::vector<os::WPARAM>{cmdStart}));
    // The worker counts once the window thread serves its display updates.
    QTRY_VERIFY_WITH_TIMEOUT(Counter.load() >= 5, 20000);

    const auto began = std::chrono::steady_clock::now();
    window_->Button4Click();
    QVERIFY(std::chrono::steady_clock::now() - began < kPromptly);
    QVERIFY(clearedBeforeTold);
    QCOMPARE(peer.received, (std::vector<os::WPARAM>{cmdStart, cmdStop}));
    // The worker has ended: its thread and mutex handles are closed, and the
    // display keeps the last value it showed, the one before the last raise.
    QCOMPARE(os::OpenHandleCount(), handlesBefore);
    const int last = Counter.load();
    QCoreApplication::processEvents();
    QCOMPARE(Counter.load(), last);
    QCOMPARE(window_->StaticText1->text(), QString::number(last - 1));
    QVERIFY(!window_->StaticText1->isHidden());

    // Stop with no worker, and Start after Stop.
    peer.received.clear();
    window_->Button4Click();
    QVERIFY(peer.received.empty());
    window_->Button3Click();
    QTRY_VERIFY_WITH_TIMEOUT(Counter.load() >= 1 && window_->StaticText1->text().toInt() < last - 1, 20000);
    window_->Button4Click();
  }

  // The peer's Start can arrive while Stop still waits for the old worker
  // (the wait keeps serving the peer). It must not clear the stop flag under
  // the old worker, which would then count on until it is terminated.
  void aStartArrivingWhileStopWaitsRunsOnceTheOldWorkerHasEnded_data() {
    QTest::addColumn<bool>("stopFollows");
    QTest::newRow("start alone") << false;
    QTest::newRow("start, then stop again") << true;
  }
  void aStartArrivingWhileStopWaitsRunsOnceTheOldWorkerHasEnded() {
    QFETCH(bool, stopFollows);
    FakePeer peer;
    window_->CopyPairing().SetPeer(peer.Handle());
    window_->Button3Click();
    QTRY_VERIFY_WITH_TIMEOUT(Counter.load() >= 5, 20000);
    bool workerDuringStop = false;
    peer.onCommand = [&](os::WPARAM code) {
      if (code != cmdStop) return;
      SendToWindow(*window_, cmdStart);
      workerDuringStop = window_->CounterThread() != 0;
      if (stopFollows) SendToWindow(*window_, cmdStop);
    };

    const auto began = std::chrono::steady_clock::now();
    window_->Button4Click();
    QVERIFY(std::chrono::steady_clock::now() - began < kPromptly);
    QVERIFY(!workerDuringStop);
    peer.onCommand = nullptr;
    if (stopFollows) {
      QCOMPARE(window_->CounterThread(), os::HANDLE{0});
      QCOMPARE(peer.received, (std::vector<os::WPARAM>{cmdStart, cmdStop}));
      return;
    }
    // The held-back Start runs from the event loop, not inside the Stop
    // that released it.
    QCOMPARE(window_->CounterThread(), os::HANDLE{0});
    QCOMPARE(peer.received, (std::vector<os::WPARAM>{cmdStart, cmdStop}));
    QTRY_VERIFY_WITH_TIMEOUT(window_->CounterThread() != 0, 20000);
    QVERIFY(!StopCounting.load());
    QCOMPARE(peer.received, (std::vector<os::WPARAM>{cmdStart, cmdStop, cmdStart}));
    QTRY_VERIFY_WITH_TIMEOUT(Counter.load() >= 1, 20000);
    window_->Button4Click();
  }

  // The worker's states one transition at a time: what each event does in
  // each state, and what Stop's wait leaves for afterwards. "during stop"
  // events arrive from the peer while Stop waits for the worker.
  void workerStatesChangeOneTransitionAtATime_data() {
    QTest::addColumn<QStringList>("during");   // peer's commands during Stop's wait
    QTest::addColumn<QString>("whileStopping");  // the state they leave while it waits
    QTest::addColumn<QString>("afterTheLoop");   // the state once the event loop ran
    QTest::addColumn<bool>("panelOn");
    QTest::newRow("nothing") << QStringList{} << "stopping" << "idle" << true;
    QTest::newRow("start is held") << QStringList{"start"} << "stopping" << "counting" << true;
    QTest::newRow("start, then stop drops it") << QStringList{"start", "stop"} << "stopping" << "idle" << true;
    QTest::newRow("peer gone") << QStringList{"gone"} << "stopping" << "idle" << false;
    QTest::newRow("start, then peer gone drops it") << QStringList{"start", "gone"} << "stopping" << "idle" << false;
  }
  void workerStatesChangeOneTransitionAtATime() {
    QFETCH(QStringList, during);
    QFETCH(QString, whileStopping);
    QFETCH(QString, afterTheLoop);
    QFETCH(bool, panelOn);
    const auto name = [this] { return QString::fromLatin1(WorkerStateName(window_->Worker())); };
    FakePeer peer;
    window_->CopyPairing().SetPeer(peer.Handle());
    window_->SetSyncPanel(SyncPanel::On);
    QCOMPARE(name(), QStringLiteral("idle"));
    window_->Button3Click();
    QCOMPARE(name(), QStringLiteral("counting"));
    window_->Button3Click();  // Start while counting changes nothing
    QCOMPARE(name(), QStringLiteral("counting"));
    QTRY_VERIFY_WITH_TIMEOUT(Counter.load() >= 3, 20000);

    QString seenWhileStopping;
    peer.onCommand = [&](os::WPARAM code) {
      if (code != cmdStop || !seenWhileStopping.isEmpty()) return;
      for (const QString& event : during) {
        if (event == "start") SendToWindow(*window_, cmdStart);
        if (event == "stop") SendToWindow(*window_, cmdStop);
        if (event == "gone") os::SendMessageA(window_->Handle(), os::WM_PEERGONE, peer.Handle(), 0);
      }
      seenWhileStopping = name();
    };
    window_->Button4Click();
    peer.onCommand = nullptr;
    QCOMPARE(seenWhileStopping, whileStopping);
    QCOMPARE(name(), QStringLiteral("idle"));
    QTRY_COMPARE_WITH_TIMEOUT(name(), afterTheLoop, 20000);
    QCoreApplication::processEvents();
    QCOMPARE(name(), afterTheLoop);
    QCOMPARE(!window_->StaticText1->isHidden() && window_->Button3->isEnabled(), panelOn);
    window_->Button4Click();
    QCOMPARE(name(), QStringLiteral("idle"));
    window_.reset();  // the window's end: nothing runs after it
  }

  // A turn mutex that cannot be opened (something else stands where its
  // file goes) would fail every pass alike: the worker shows one box that
  // names the cause after the usual words, then stops, and the window shows
  // it stopped; Start can be pressed again, with the same outcome.
  void aTurnMutexThatCannotBeOpenedStopsItsWorkerAfterOneBoxThatNamesTheCause_data() {
    QTest::addColumn<QString>("planted");
    QTest::newRow("symbolic link") << "symlink";
    QTest::newRow("directory") << "directory";
    QTest::newRow("FIFO") << "fifo";
  }
  void aTurnMutexThatCannotBeOpenedStopsItsWorkerAfterOneBoxThatNamesTheCause() {
    QFETCH(QString, planted);
    const auto directory = os::privdir::PrivateDirectory();
    QVERIFY(directory);
    const auto pidNamespace = os::CurrentPidNamespace();
    QVERIFY(pidNamespace);
    const std::string name = ProgramMutexName(kTurnMutexName);
    const std::string path = *directory + "/" + os::MutexFileName(name, *pidNamespace);
    if (planted == "symlink") {
      std::filesystem::create_symlink(*directory + "/elsewhere", path);
    } else if (planted == "directory") {
      QVERIFY(std::filesystem::create_directory(path));
    } else {
      QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
    }
    const struct Unplant {
      std::string path;
      ~Unplant() { std::filesystem::remove(path); }
    } unplant{path};
    const RecordedBoxes boxes;
    window_->SetSyncPanel(SyncPanel::On);
    const std::string expected = "Во время ожидания произошла ошибка\nCreateMutexA(" + name + "): error ";

    for (std::size_t press = 1; press <= 2; ++press) {
      window_->Button3Click();
      QTRY_COMPARE_WITH_TIMEOUT(window_->Worker(), WorkerState::Idle, 20000);
      QCOMPARE(window_->CounterThread(), os::HANDLE{0});
      // The worker has ended: no pass of it can show another box.
      QTRY_COMPARE_WITH_TIMEOUT(os::RunningThreadCount(), std::size_t{0}, 20000);
      QCoreApplication::processEvents();
      QCOMPARE(boxes.texts.size(), press);
      QVERIFY2(boxes.texts.back().rfind(expected, 0) == 0, boxes.texts.back().c_str());
      QVERIFY(window_->Button3->isEnabled());
      QVERIFY(!window_->StaticText1->isHidden());
    }
  }

  void destroyingTheWindowStopsItsWorkerPromptlyAndTellsNoPeer() {
    FakePeer peer;
    window_->CopyPairing().SetPeer(peer.Handle());
    window_->Button3Click();
    QTRY_VERIFY_WITH_TIMEOUT(Counter.load() >= 3, 20000);
    const auto began = std::chrono::steady_clock::now();
    window_.reset();
    QVERIFY(std::chrono::steady_clock::now() - began < kPromptly);
    QVERIFY(StopCounting.load());
    QCOMPARE(peer.received, (std::vector<os::WPARAM>{cmdStart}));
  }

  void peerCommands_data() {
    QTest::addColumn<quint64>("code");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<int>("stopClicks");
    QTest::addColumn<bool>("panelOn");
    QTest::addColumn<quint32>("peerAfter");
    const quint32 known = 4242;
    QTest::newRow("stop clicks Stop") << quint64{cmdStop} << qint64{0} << 1 << true << known;
    QTest::newRow("peer arrived") << quint64{cmdPeerArrived} << qint64{0} << 0 << true << known;
    QTest::newRow("peer left") << quint64{cmdPeerLeft} << qint64{0} << 0 << false << known;
    QTest::newRow("set peer") << quint64{cmdSetPeer} << qint64{777} << 0 << true << quint32{777};
    QTest::newRow("forget peer") << quint64{cmdSetPeer} << qint64{0} << 0 << true << quint32{0};
    QTest::newRow("unused") << quint64{cmdUnused} << qint64{9} << 0 << true << known;
    QTest::newRow("below") << quint64{3999} << qint64{0} << 0 << true << known;
    QTest::newRow("above") << quint64{4006} << qint64{0} << 0 << true << known;
    QTest::newRow("far off") << quint64{0x10000 + cmdStop} << qint64{0} << 0 << true << known;
  }
  void peerCommands() {
    QFETCH(quint64, code);
    QFETCH(qint64, value);
    QFETCH(int, stopClicks);
    QFETCH(bool, panelOn);
    QFETCH(quint32, peerAfter);
    window_->SetSyncPanel(SyncPanel::On);
    window_->CopyPairing().SetPeer(4242);  // no such window: nothing may be sent to it here anyway
    QSignalSpy stopClicked(window_->Button4, &QPushButton::clicked);

    SendToWindow(*window_, static_cast<os::WPARAM>(code), static_cast<os::LPARAM>(value));

    QCOMPARE(stopClicked.count(), stopClicks);
    QCOMPARE(window_->Button3->isEnabled(), panelOn);
    QCOMPARE(!window_->StaticText1->isHidden(), panelOn);
    QCOMPARE(window_->CopyPairing().Peer(), os::HWND{peerAfter});
    QCOMPARE(window_->CounterThread(), os::HANDLE{0});
  }

  void startCommandRunsStart() {
    SendToWindow(*window_, cmdStart);
    QVERIFY(window_->CounterThread() != 0);
    window_->Button4Click();
    QCOMPARE(window_->CounterThread(), os::HANDLE{0});
  }

  void peerLeavingLetsGoOfTheAdmissionMutex() {
    const std::string name = testsupport::UniqueName("SyncAdmission");
    Pairing& pairing = window_->CopyPairing();
    pairing.HoldAdmissionMutex(os::CreateMutexA(nullptr, os::kTrue, name.c_str()));
    QVERIFY(pairing.AdmissionMutexHeld());
    SendToWindow(*window_, cmdPeerArrived);
    QVERIFY(pairing.AdmissionMutexHeld());
    SendToWindow(*window_, cmdPeerLeft);
    QVERIFY(!pairing.AdmissionMutexHeld());
    QVERIFY(!MutexExists(name));
  }

 private:
  std::unique_ptr<TQarnOsLab3MainWindow> window_;
};

int main(int argc, char* argv[]) {
  // Windows and mutexes of this test stay apart from every other test's.
  char runtime[] = "/tmp/lab4-sync-ui-XXXXXX";
  if (::mkdtemp(runtime) == nullptr) return 1;
  ::setenv("XDG_RUNTIME_DIR", runtime, 1);
  ::setenv("LAB4_TEST_NAMESPACE", testsupport::UniqueName("syncui").c_str(), 1);
  ::unsetenv("LAB4_TEST_TRACE");
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int result = 0;
  {
    QApplication application(argc, argv);
    SyncHandlersTest test;
    result = QTest::qExec(&test, argc, argv);
  }
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);
  return result;
}

#include "sync_handlers_test.moc"
