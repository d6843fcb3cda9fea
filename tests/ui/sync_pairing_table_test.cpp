// The pairing's table on its own, without a window or a thread: each row of
// the table in PairingTable.h, and what must hold for every state and event.
#include <QtTest>

#include <set>
#include <string>
#include <vector>

#include "ui/pairing/PairingTable.h"

namespace {

using E = PairingEvent;
using S = PairingStep;
using W = WorkerState;
using A = AfterStopping;
using H = HeldStart;

struct Row {
  PairingState state;
  PairingEvent event;
  PairingState next;
  PairingSteps steps;
};

constexpr PairingState St(W worker, A after = A::Nothing, H held = H::No) { return {worker, after, held}; }

// The header's table, row by row; "any" and "other" spelt out.
std::vector<Row> Table() {
  std::vector<Row> rows = {
      {St(W::Idle, A::Nothing, H::Yes), E::Start, St(W::Idle), {S::ShowDisplay, S::MakeWorker}},
      {St(W::Idle), E::WorkerMade, St(W::Counting), {S::TellPeerStart}},
      {St(W::Idle), E::WorkerNotMade, St(W::Idle), {S::SayNoThread, S::TellPeerStart}},
      {St(W::Counting), E::Start, St(W::Counting), {}},
      {St(W::Stopping), E::Start, St(W::Stopping, A::Start), {}},
      {St(W::Stopping, A::Start), E::Start, St(W::Stopping, A::Start), {}},
      {St(W::Stopping, A::PanelOff), E::Start, St(W::Stopping, A::PanelOff), {}},
      {St(W::Ending), E::Start, St(W::Ending), {}},
      {St(W::Idle, A::Nothing, H::Yes), E::Stop, St(W::Idle), {}},
      {St(W::Counting, A::Nothing, H::Yes), E::Stop, St(W::Stopping),
       {S::TakeWorker, S::RaiseStopFlag, S::TellPeerStop, S::WaitForWorker}},
      {St(W::Stopping, A::Start), E::Stop, St(W::Stopping), {}},
      {St(W::Stopping, A::PanelOff, H::Yes), E::Stop, St(W::Stopping, A::PanelOff), {}},
      {St(W::Ending), E::Stop, St(W::Ending), {}},
      {St(W::Stopping), E::StopWaitEnded, St(W::Idle), {}},
      {St(W::Stopping, A::Start), E::StopWaitEnded, St(W::Idle, A::Nothing, H::Yes), {S::HoldStart}},
      {St(W::Stopping, A::PanelOff), E::StopWaitEnded, St(W::Idle), {S::PanelOff, S::LetGoOfAdmission}},
      {St(W::Stopping, A::Start), E::StopWaitGivenUp, St(W::Idle), {S::KeepWorkerForTheEnd}},
      {St(W::Ending), E::StopWaitEnded, St(W::Ending), {}},
      {St(W::Ending), E::StopWaitGivenUp, St(W::Ending), {S::KeepWorkerForTheEnd}},
      {St(W::Idle, A::Nothing, H::Yes), E::HeldStartDue, St(W::Idle), {S::RunStart}},
      {St(W::Counting, A::Nothing, H::No), E::HeldStartDue, St(W::Counting), {}},
      {St(W::Idle), E::PeerGone, St(W::Idle), {S::ForgetPeer, S::ClickStop, S::PanelOff, S::LetGoOfAdmission}},
      {St(W::Counting), E::PeerGone, St(W::Counting), {S::ForgetPeer, S::ClickStop, S::PanelOff, S::LetGoOfAdmission}},
      {St(W::Stopping, A::Start, H::No), E::PeerGone, St(W::Stopping, A::PanelOff), {S::ForgetPeer, S::ClickStop}},
      {St(W::Ending), E::PeerGone, St(W::Ending), {S::ForgetPeer, S::PanelOff, S::LetGoOfAdmission}},
      {St(W::Counting), E::OtherPeerGone, St(W::Counting), {}},
      {St(W::Counting), E::WorkerGaveUp, St(W::Idle), {S::TakeWorker, S::ReapWorker}},
      {St(W::Stopping), E::WorkerGaveUp, St(W::Stopping), {}},
      {St(W::Ending), E::WorkerGaveUp, St(W::Ending), {}},
      {St(W::Idle), E::WorkerGaveUp, St(W::Idle), {}},
      {St(W::Counting), E::PeerStop, St(W::Counting), {S::ClickStop}},
      {St(W::Idle), E::PeerArrived, St(W::Idle), {S::PanelOn, S::WatchSender}},
      {St(W::Stopping), E::PeerLeft, St(W::Stopping), {S::PanelOff, S::LetGoOfAdmission}},
      {St(W::Idle), E::PeerAnnounced, St(W::Idle), {S::RecordPeer}},
  };
  // Closing and the window's end, from every state.
  for (const PairingState state : {St(W::Idle), St(W::Counting), St(W::Stopping, A::Start, H::Yes), St(W::Ending)}) {
    rows.push_back({state, E::Closing, St(W::Ending), {S::RaiseStopFlag, S::AnswerWorkerBoxes}});
    rows.push_back(
        {state, E::WindowEnds, St(W::Ending), {S::RaiseStopFlag, S::AnswerWorkerBoxes, S::EndWorkers}});
  }
  return rows;
}

std::vector<PairingState> AllStates() {
  std::vector<PairingState> states;
  for (const W worker : {W::Idle, W::Counting, W::Stopping, W::Ending}) {
    for (const A after : {A::Nothing, A::Start, A::PanelOff}) {
      for (const H held : {H::No, H::Yes}) states.push_back({worker, after, held});
    }
  }
  return states;
}

const std::vector<PairingEvent> kAllEvents = {
    E::Start,         E::WorkerMade,   E::WorkerNotMade, E::Stop,     E::StopWaitEnded, E::StopWaitGivenUp,
    E::HeldStartDue,  E::PeerGone,     E::OtherPeerGone, E::WorkerGaveUp, E::PeerStop,  E::PeerArrived,
    E::PeerLeft,      E::PeerAnnounced, E::Closing,      E::WindowEnds};

QString Describe(PairingState state) {
  return QStringLiteral("%1/after %2/held %3")
      .arg(WorkerStateName(state.worker))
      .arg(static_cast<int>(state.after))
      .arg(state.held == H::Yes ? "yes" : "no");
}

QString Describe(const PairingSteps& steps) {
  QStringList names;
  for (const PairingStep step : steps) names << PairingStepName(step);
  return names.join(QStringLiteral(", "));
}

bool Has(const PairingSteps& steps, PairingStep wanted) {
  for (const PairingStep step : steps) {
    if (step == wanted) return true;
  }
  return false;
}

}  // namespace

class SyncPairingTableTest : public QObject {
  Q_OBJECT

 private slots:
  void eachRowOfTheTable_data() {
    QTest::addColumn<int>("row");
    const auto rows = Table();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      const QString name = QStringLiteral("%1 in %2").arg(PairingEventName(row.event), Describe(row.state));
      QTest::newRow(qPrintable(name)) << static_cast<int>(i);
    }
  }
  void eachRowOfTheTable() {
    QFETCH(int, row);
    const Row expected = Table()[static_cast<std::size_t>(row)];
    const PairingTurn turn = DecidePairing(expected.state, expected.event);
    QCOMPARE(Describe(turn.next), Describe(expected.next));
    QCOMPARE(Describe(turn.steps), Describe(expected.steps));
  }

  // Only an idle copy makes a worker: anywhere else a second worker would
  // run beside the first, or under the old one's stop flag.
  void onlyAnIdleCopyMakesAWorker() {
    for (const PairingState state : AllStates()) {
      for (const PairingEvent event : kAllEvents) {
        const PairingTurn turn = DecidePairing(state, event);
        if (Has(turn.steps, S::MakeWorker)) {
          QVERIFY2(state.worker == W::Idle, qPrintable(Describe(state)));
          QCOMPARE(turn.next.worker, W::Idle);
        }
      }
    }
  }

  // Once the copy is ending, nothing waits for a worker by Stop's limit and
  // nothing starts one: the farewell's Stop, which the peer sends back,
  // finds nothing to do, whatever the worker shows.
  void anEndingCopyNeverWaitsOnItsWorkerNorStartsOne() {
    for (const PairingState state : AllStates()) {
      if (state.worker != W::Ending) continue;
      for (const PairingEvent event : kAllEvents) {
        const PairingTurn turn = DecidePairing(state, event);
        QCOMPARE(turn.next.worker, W::Ending);
        QVERIFY2(!Has(turn.steps, S::WaitForWorker) && !Has(turn.steps, S::MakeWorker) &&
                     !Has(turn.steps, S::HoldStart) && !Has(turn.steps, S::TellPeerStop),
                 qPrintable(QStringLiteral("%1: %2").arg(PairingEventName(event), Describe(turn.steps))));
      }
    }
  }

  // Closing, from any state, tells the worker to stop and answers its boxes
  // before anything else happens (the farewell comes after it).
  void closingStopsTheWorkerAndAnswersItsBoxesFromAnyState() {
    for (const PairingState state : AllStates()) {
      for (const PairingEvent event : {E::Closing, E::WindowEnds}) {
        const PairingTurn turn = DecidePairing(state, event);
        QCOMPARE(Describe(turn.next), Describe(St(W::Ending)));
        QVERIFY(turn.steps.size() >= 2);
        QCOMPARE(*turn.steps.begin(), S::RaiseStopFlag);
        QCOMPARE(*(turn.steps.begin() + 1), S::AnswerWorkerBoxes);
      }
    }
  }

  // A worker is waited for only by the Stop that took it, and only a
  // counting copy has one to take.
  void onlyStopFromCountingTakesAndWaitsForTheWorker() {
    for (const PairingState state : AllStates()) {
      for (const PairingEvent event : kAllEvents) {
        const PairingTurn turn = DecidePairing(state, event);
        if (Has(turn.steps, S::WaitForWorker)) {
          QCOMPARE(event, E::Stop);
          QCOMPARE(state.worker, W::Counting);
          QCOMPARE(turn.next.worker, W::Stopping);
        }
        if (Has(turn.steps, S::TakeWorker)) QCOMPARE(state.worker, W::Counting);
      }
    }
  }

  // A Start held for the event loop never survives a Stop, the peer's
  // departure or the end.
  void aHeldStartGoesWithAStopThePeerOrTheEnd() {
    for (const PairingState state : AllStates()) {
      for (const PairingEvent event : {E::Stop, E::PeerGone, E::Closing, E::WindowEnds}) {
        if (event == E::PeerGone && state.worker != W::Stopping) continue;  // its clicked Stop drops it
        const PairingTurn turn = DecidePairing(state, event);
        QCOMPARE(turn.next.held, H::No);
        QVERIFY(turn.next.after != A::Start);
      }
    }
  }
};

QTEST_APPLESS_MAIN(SyncPairingTableTest)
#include "sync_pairing_table_test.moc"
