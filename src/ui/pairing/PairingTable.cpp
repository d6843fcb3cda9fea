// The pairing's table (PairingTable.h), one case per event.
#include "ui/pairing/PairingTable.h"

namespace {

using S = PairingStep;
using W = WorkerState;

PairingTurn Same(PairingState state) { return {state, {}}; }

PairingState With(PairingState state, W worker) {
  state.worker = worker;
  return state;
}
PairingState With(PairingState state, AfterStopping after) {
  state.after = after;
  return state;
}
PairingState With(PairingState state, HeldStart held) {
  state.held = held;
  return state;
}

}  // namespace

PairingTurn DecidePairing(PairingState state, PairingEvent event) {
  switch (event) {
    case PairingEvent::Start:
      switch (state.worker) {
        case W::Idle: return {With(state, HeldStart::No), {S::ShowDisplay, S::MakeWorker}};
        case W::Stopping:
          if (state.after == AfterStopping::Nothing) return Same(With(state, AfterStopping::Start));
          return Same(state);
        case W::Counting:
        case W::Ending: return Same(state);
      }
      break;
    case PairingEvent::WorkerMade:
      if (state.worker != W::Idle) return Same(state);
      return {With(state, W::Counting), {S::TellPeerStart}};
    case PairingEvent::WorkerNotMade:
      if (state.worker != W::Idle) return Same(state);
      return {state, {S::SayNoThread, S::TellPeerStart}};
    case PairingEvent::Stop: {
      if (state.worker == W::Counting) {
        return {PairingState{W::Stopping, AfterStopping::Nothing, HeldStart::No},
                {S::TakeWorker, S::RaiseStopFlag, S::TellPeerStop, S::WaitForWorker}};
      }
      // A Stop after a held-back Start wins.
      PairingState next = With(state, HeldStart::No);
      if (next.after == AfterStopping::Start) next.after = AfterStopping::Nothing;
      return Same(next);
    }
    case PairingEvent::StopWaitEnded:
      if (state.worker != W::Stopping) return Same(state);
      switch (state.after) {
        case AfterStopping::Nothing: return Same(With(state, W::Idle));
        case AfterStopping::Start:
          return {PairingState{W::Idle, AfterStopping::Nothing, HeldStart::Yes}, {S::HoldStart}};
        case AfterStopping::PanelOff:
          return {PairingState{W::Idle, AfterStopping::Nothing, state.held}, {S::PanelOff, S::LetGoOfAdmission}};
      }
      break;
    case PairingEvent::StopWaitGivenUp:
      if (state.worker == W::Ending) return {state, {S::KeepWorkerForTheEnd}};
      if (state.worker != W::Stopping) return Same(state);
      return {PairingState{W::Idle, AfterStopping::Nothing, state.held}, {S::KeepWorkerForTheEnd}};
    case PairingEvent::HeldStartDue:
      if (state.held == HeldStart::No) return Same(state);
      return {With(state, HeldStart::No), {S::RunStart}};
    case PairingEvent::PeerGone:
      switch (state.worker) {
        case W::Idle:
        case W::Counting: return {state, {S::ForgetPeer, S::ClickStop, S::PanelOff, S::LetGoOfAdmission}};
        case W::Stopping:
          // The rest follows once Stop's wait is over, so that nothing is
          // shown after the panel went off; a held Start goes with the peer.
          return {PairingState{W::Stopping, AfterStopping::PanelOff, HeldStart::No}, {S::ForgetPeer, S::ClickStop}};
        case W::Ending: return {state, {S::ForgetPeer, S::PanelOff, S::LetGoOfAdmission}};
      }
      break;
    case PairingEvent::OtherPeerGone: return Same(state);
    case PairingEvent::WorkerGaveUp:
      // Only a counting worker is still on the record; Stop's wait and the
      // window's end see a worker end by themselves.
      if (state.worker != W::Counting) return Same(state);
      return {With(state, W::Idle), {S::TakeWorker, S::ReapWorker}};
    case PairingEvent::PeerStop: return {state, {S::ClickStop}};
    case PairingEvent::PeerArrived: return {state, {S::PanelOn, S::WatchSender}};
    case PairingEvent::PeerLeft:
      // With the peer gone this copy runs alone: letting go of the admission
      // mutex lets the next copy pair with it instead of being refused.
      return {state, {S::PanelOff, S::LetGoOfAdmission}};
    case PairingEvent::PeerAnnounced: return {state, {S::RecordPeer}};
    case PairingEvent::Closing:
      return {PairingState{W::Ending, AfterStopping::Nothing, HeldStart::No},
              {S::RaiseStopFlag, S::AnswerWorkerBoxes}};
    case PairingEvent::WindowEnds:
      return {PairingState{W::Ending, AfterStopping::Nothing, HeldStart::No},
              {S::RaiseStopFlag, S::AnswerWorkerBoxes, S::EndWorkers}};
  }
  return Same(state);
}

const char* WorkerStateName(WorkerState state) {
  switch (state) {
    case W::Idle: return "idle";
    case W::Counting: return "counting";
    case W::Stopping: return "stopping";
    case W::Ending: return "ending";
  }
  return "?";
}

const char* PairingEventName(PairingEvent event) {
  switch (event) {
    case PairingEvent::Start: return "Start";
    case PairingEvent::WorkerMade: return "WorkerMade";
    case PairingEvent::WorkerNotMade: return "WorkerNotMade";
    case PairingEvent::Stop: return "Stop";
    case PairingEvent::StopWaitEnded: return "StopWaitEnded";
    case PairingEvent::StopWaitGivenUp: return "StopWaitGivenUp";
    case PairingEvent::HeldStartDue: return "HeldStartDue";
    case PairingEvent::PeerGone: return "PeerGone";
    case PairingEvent::OtherPeerGone: return "OtherPeerGone";
    case PairingEvent::WorkerGaveUp: return "WorkerGaveUp";
    case PairingEvent::PeerStop: return "PeerStop";
    case PairingEvent::PeerArrived: return "PeerArrived";
    case PairingEvent::PeerLeft: return "PeerLeft";
    case PairingEvent::PeerAnnounced: return "PeerAnnounced";
    case PairingEvent::Closing: return "Closing";
    case PairingEvent::WindowEnds: return "WindowEnds";
  }
  return "?";
}

const char* PairingStepName(PairingStep step) {
  switch (step) {
    case S::ShowDisplay: return "ShowDisplay";
    case S::MakeWorker: return "MakeWorker";
    case S::SayNoThread: return "SayNoThread";
    case S::TellPeerStart: return "TellPeerStart";
    case S::TakeWorker: return "TakeWorker";
    case S::RaiseStopFlag: return "RaiseStopFlag";
    case S::TellPeerStop: return "TellPeerStop";
    case S::WaitForWorker: return "WaitForWorker";
    case S::KeepWorkerForTheEnd: return "KeepWorkerForTheEnd";
    case S::HoldStart: return "HoldStart";
    case S::RunStart: return "RunStart";
    case S::ForgetPeer: return "ForgetPeer";
    case S::ClickStop: return "ClickStop";
    case S::PanelOn: return "PanelOn";
    case S::PanelOff: return "PanelOff";
    case S::WatchSender: return "WatchSender";
    case S::RecordPeer: return "RecordPeer";
    case S::LetGoOfAdmission: return "LetGoOfAdmission";
    case S::ReapWorker: return "ReapWorker";
    case S::AnswerWorkerBoxes: return "AnswerWorkerBoxes";
    case S::EndWorkers: return "EndWorkers";
  }
  return "?";
}
