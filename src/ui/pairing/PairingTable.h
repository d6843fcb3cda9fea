// The turns of a copy's pairing as one table: this copy's worker state, what
// an event does in each state, and the steps the window thread then takes.
// Pure: no display, no OS call; Pairing (Pairing.h) carries the steps out.
//
// States of the worker:
//   Idle      no worker recorded: Start makes one, Stop does nothing
//   Counting  a worker runs: Start does nothing, Stop stops it
//   Stopping  Stop waits for the worker it took; Start is held for the end
//             of that wait, and the peer's departure too
//   Ending    the copy is ending: the worker was told to stop and its boxes
//             answered; nothing starts or stops any more
// Beside it, what Stop's wait leaves for afterwards (after) and whether a
// held Start waits for the event loop (held).
//
// Stop's wait and the window's end serve the peer, so the peer's Start can
// arrive before the old worker has seen the stop flag: starting then would
// clear the flag under the old worker and leave two of them. A held Start
// runs from the event loop once no wait runs, never inside the handler that
// released it, so that a peer cannot nest Start inside Stop without end.
//
// | state              | event          | next                     | steps                                      |
// |--------------------|----------------|--------------------------|--------------------------------------------|
// | Idle               | Start          | Idle, held No            | ShowDisplay, MakeWorker                    |
// | Idle               | WorkerMade     | Counting                 | TellPeerStart                              |
// | Idle               | WorkerNotMade  | Idle                     | SayNoThread, TellPeerStart                 |
// | Counting           | Start          | =                        |                                            |
// | Stopping, Nothing  | Start          | Stopping, after Start    |                                            |
// | Stopping, other    | Start          | =                        |                                            |
// | Ending             | Start          | =                        |                                            |
// | Idle               | Stop           | Idle, held No            |                                            |
// | Counting           | Stop           | Stopping, held No        | TakeWorker, RaiseStopFlag, TellPeerStop,   |
// |                    |                |                          | WaitForWorker                              |
// | Stopping, Start    | Stop           | Stopping, Nothing, No    |                                            |
// | Stopping, other    | Stop           | Stopping, held No        |                                            |
// | Ending             | Stop           | Ending, held No          |                                            |
// | Stopping, Nothing  | StopWaitEnded  | Idle                     |                                            |
// | Stopping, Start    | StopWaitEnded  | Idle, Nothing, held Yes  | HoldStart                                  |
// | Stopping, PanelOff | StopWaitEnded  | Idle, Nothing            | PanelOff, LetGoOfAdmission                 |
// | Stopping           | StopWaitGivenUp| Idle, Nothing            | KeepWorkerForTheEnd                        |
// | Ending             | StopWaitEnded  | =                        |                                            |
// | Ending             | StopWaitGivenUp| =                        | KeepWorkerForTheEnd                        |
// | any, held Yes      | HeldStartDue   | held No                  | RunStart                                   |
// | any, held No       | HeldStartDue   | =                        |                                            |
// | Idle, Counting     | PeerGone       | =                        | ForgetPeer, ClickStop, PanelOff,           |
// |                    |                |                          | LetGoOfAdmission                           |
// | Stopping           | PeerGone       | Stopping, PanelOff, No   | ForgetPeer, ClickStop                      |
// | Ending             | PeerGone       | =                        | ForgetPeer, PanelOff, LetGoOfAdmission     |
// | any                | OtherPeerGone  | =                        |                                            |
// | Counting           | WorkerGaveUp   | Idle                     | TakeWorker, ReapWorker                     |
// | other              | WorkerGaveUp   | =                        |                                            |
// | any                | PeerStop       | =                        | ClickStop                                  |
// | any                | PeerArrived    | =                        | PanelOn, WatchSender                       |
// | any                | PeerLeft       | =                        | PanelOff, LetGoOfAdmission                 |
// | any                | PeerAnnounced  | =                        | RecordPeer                                 |
// | any                | Closing        | Ending, Nothing, No      | RaiseStopFlag, AnswerWorkerBoxes           |
// | any                | WindowEnds     | Ending, Nothing, No      | RaiseStopFlag, AnswerWorkerBoxes,          |
// |                    |                |                          | EndWorkers                                 |
// WorkerMade and WorkerNotMade outside Idle change nothing (they follow
// MakeWorker at once). The next state holds before the steps run: a step
// may run a nested event (ClickStop runs Stop; RunStart runs Start).
//
// Closing comes before the farewell: the farewell's Stop comes back from
// the peer, and a worker waiting on a box that nothing answers yet would
// hold this copy, and the peer in its send, for Stop's whole limit.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>

enum class WorkerState { Idle, Counting, Stopping, Ending };
// What Stop's wait leaves for afterwards.
enum class AfterStopping { Nothing, Start, PanelOff };
// A Start handed to the event loop, which a later Stop or the end withdraws.
enum class HeldStart { No, Yes };

struct PairingState {
  WorkerState worker = WorkerState::Idle;
  AfterStopping after = AfterStopping::Nothing;
  HeldStart held = HeldStart::No;
  friend bool operator==(const PairingState&, const PairingState&) = default;
};

enum class PairingEvent {
  Start,            // "Start" clicked, or the peer's cmdStart
  WorkerMade,       // MakeWorker's thread runs
  WorkerNotMade,    // MakeWorker's thread could not be made
  Stop,             // "Stop" clicked, by the user, the peer's cmdStop or its death
  StopWaitEnded,    // Stop's wait for the taken worker is over
  StopWaitGivenUp,  // ... given up, because the copy is closing
  HeldStartDue,     // the event loop runs a held Start
  PeerGone,         // the known peer died or its connection closed
  OtherPeerGone,    // a notice about a peer this copy has already forgotten
  WorkerGaveUp,     // the worker ended by itself (its turn mutex cannot be had)
  PeerStop,         // the peer's cmdStop
  PeerArrived,      // the peer's cmdPeerArrived: a second copy has started
  PeerLeft,         // the peer's cmdPeerLeft, its last farewell notice
  PeerAnnounced,    // the peer's cmdSetPeer: its window, or 0
  Closing,          // the copy ends: before its farewell
  WindowEnds,       // the window goes (FormDestroy)
};

enum class PairingStep {
  ShowDisplay,          // the counter display shows; the count starts at 0
  MakeWorker,           // clears the stop flag and makes the worker
  SayNoThread,          // "Поток не создан"
  TellPeerStart,        // cmdStart to a known peer
  TakeWorker,           // the recorded worker is taken off the record
  RaiseStopFlag,        // StopCounting
  TellPeerStop,         // cmdStop to a known peer
  WaitForWorker,        // waits for the taken worker, then ends it
  KeepWorkerForTheEnd,  // the taken worker is left to the window's end
  HoldStart,            // a Start for the event loop, once no wait runs
  RunStart,             // the held Start runs
  ForgetPeer,           // the peer is forgotten and no longer watched
  ClickStop,            // "Stop" is clicked for the peer
  PanelOn,              // the lower panel turns on
  PanelOff,             // the lower panel turns off
  WatchSender,          // a copy not yet known is watched through its send
  RecordPeer,           // the announced window is the peer, and is watched
  LetGoOfAdmission,     // the admission mutex is let go of
  ReapWorker,           // the taken worker, which has ended, is closed
  AnswerWorkerBoxes,    // the worker's open boxes are answered
  EndWorkers,           // every worker still recorded is waited for and ended
};

// The steps of one turn, in order.
class PairingSteps {
 public:
  constexpr PairingSteps() = default;
  constexpr PairingSteps(std::initializer_list<PairingStep> steps) {
    for (const PairingStep step : steps) steps_[count_++] = step;
  }
  constexpr const PairingStep* begin() const { return steps_.data(); }
  constexpr const PairingStep* end() const { return steps_.data() + count_; }
  constexpr std::size_t size() const { return count_; }
  friend constexpr bool operator==(const PairingSteps& a, const PairingSteps& b) {
    if (a.count_ != b.count_) return false;
    for (std::size_t i = 0; i < a.count_; ++i) {
      if (a.steps_[i] != b.steps_[i]) return false;
    }
    return true;
  }

 private:
  std::array<PairingStep, 6> steps_{};
  std::size_t count_ = 0;
};

struct PairingTurn {
  PairingState next;
  PairingSteps steps;
};

// What `event` does in `state`: the state that holds from now on, and the
// steps to take, in order.
PairingTurn DecidePairing(PairingState state, PairingEvent event);

// Names, for traces and test reports.
const char* WorkerStateName(WorkerState state);
const char* PairingEventName(PairingEvent event);
const char* PairingStepName(PairingStep step);
