/*
 * Rebuilds, from a time-ordered list of both copies' events, what the Timeline draws: spans, holds
 * of the mutex, handovers, abandonments and command arrows. A Builder reads the events once,
 * keeping begins in per-copy slots until their ends arrive, and then closes the pass by naming the
 * copies and adding what is still open. Copies are referred to by their index in the model
 * throughout. Ends may be missing because a copy died, left or was never heard to the end, so
 * other events can close its slots and holds too. Status and StatusKey word the mutex's state from
 * the finished model.
 */
#include "ui/events/TimelineModel.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace timeline {

// A role that is neither 0 nor 1 gives plain "copy", as before NameCopies has run.
std::string CopyInfo::Title() const {
  const char* which = role == 0 ? "first copy" : role == 1 ? "second copy" : "copy";
  return std::string(which) + " (pid " + std::to_string(pid) + ")";
}

std::string CopyInfo::Name() const { return "the " + Title(); }

namespace {

const char* OutcomeName(std::uint8_t outcome) {
  switch (static_cast<WaitOutcome>(outcome)) {
    case WaitOutcome::Object0: return "WAIT_OBJECT_0";
    case WaitOutcome::Abandoned: return "WAIT_ABANDONED";
    case WaitOutcome::Timeout: return "WAIT_TIMEOUT";
    case WaitOutcome::Failed: return "WAIT_FAILED";
    case WaitOutcome::Cancelled: return "cancelled";
    case WaitOutcome::Other: break;
  }
  return "unexpected";
}

const char* CommandName(std::uint8_t command) {
  static constexpr const char* kNames[] = {"4000 Stop", "4001 Start", "4002 PeerArrived", "4003 unused",
                                           "4004 PeerLeft", "4005 SetPeer"};
  // The table has six entries, so kOtherCommand (6) must not reach it.
  return command < 6 ? kNames[command] : "command";
}

const char* CauseName(std::uint8_t cause) {
  switch (static_cast<Cause>(cause)) {
    case Cause::Click: return "a click";
    case Cause::Peer: return "the other copy's command";
    case Cause::PeerDeath: return "the other copy's death";
  }
  return "?";
}

// Takes microseconds: 1234 becomes "1.2 ms".
std::string Millis(std::int64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(micros) / 1000.0);
  return text;
}

// What one copy has open while the events are read.
struct Open {
  // One slot for each kind of slice. A second begin replaces the first, except for Start and Stop,
  // which go through Nest.
  std::optional<Event> wait, hold, box, start, stop, ok, send, handle;
  // A Start or Stop run while another is under way (the other copy's echo
  // arriving while this copy's Start or Stop waits in its send), innermost
  // in `start` or `stop`; the ones it interrupted wait here, innermost last.
  std::vector<Event> outerStarts, outerStops;
  // An index and not a pointer, because holds grows and may move its elements. It is kept apart
  // from `hold`, since a mutex taken over as abandoned has no HoldBegin.
  int mutexHold = -1;  // index into holds while it holds TrobekMutex
};

// Begins `event` in `slot`, keeping one still open there for its own end.
void Nest(std::optional<Event>& slot, std::vector<Event>& outer, const Event& event) {
  // If Start A is open and Start B begins, A moves to `outer` and B takes the slot; B's end then
  // brings A back, and the next end closes A.
  if (slot) outer.push_back(*slot);
  slot = event;
}

// After the innermost one ended: the one it interrupted is innermost again.
void Unnest(std::optional<Event>& slot, std::vector<Event>& outer) {
  // Overwrites the slot, so a caller must have used the ended event before this.
  slot.reset();
  if (outer.empty()) return;
  slot = outer.back();
  outer.pop_back();
}

// Serves one Run: its state starts empty and the model is moved out at the end.
class Builder {
 public:
  Model Run(const std::vector<Event>& events) {
    for (const Event& event : events) Take(event);
    NameCopies();
    // What is still open runs on to now.
    for (std::size_t copy = 0; copy < open_.size(); ++copy) {
      // End has already emptied the slots of a copy that ended.
      if (model_.copies[copy].endNs >= 0) continue;
      Open& open = open_[copy];
      // Parts reads this list to say who waits for the mutex now.
      if (open.wait) model_.waiting.push_back(static_cast<int>(copy));
      for (auto* slot : {&open.wait, &open.hold, &open.box, &open.start, &open.stop, &open.ok, &open.send, &open.handle}) {
        if (!*slot) continue;
        const Event& begin = **slot;
        std::string label;
        std::string detail;
        switch (begin.mark) {
          case Mark::TurnWaitBegin: label = "waits"; detail = "waits for TrobekMutex"; break;
          case Mark::HoldBegin:
            label = "from " + std::to_string(begin.value);
            detail = "holds TrobekMutex, counting from " + std::to_string(begin.value);
            break;
          case Mark::OkBegin:
            label = "Ok: " + std::string(begin.Text()) + " (pid " + std::to_string(begin.value) + "), limit " +
                    std::to_string(begin.limit) + " ms";
            detail = label + ": waiting";
            break;
          case Mark::BoxBegin: label = "box"; detail = "the worker's message box is open"; break;
          case Mark::StartBegin:
          case Mark::StopBegin:
            label = begin.mark == Mark::StartBegin ? "Start" : "Stop";
            detail = label + ", run by " + CauseName(begin.extra) + ", still running (it waits for the worker)";
            break;
          case Mark::SendBegin: detail = std::string("sends ") + CommandName(begin.extra) + " to the other copy"; break;
          case Mark::HandleBegin: detail = std::string("handles ") + CommandName(begin.extra) + " from the other copy"; break;
          default: break;
        }
        // The end is not known yet, so the begin's time stands in for it and the open flag tells
        // the two cases apart.
        AddSpan(static_cast<int>(copy), KindOf(begin.mark), begin, begin.ns, true, label, detail);
      }
      // Starts and Stops that were interrupted are still running as well and get their own open
      // spans.
      for (const auto* outer : {&open.outerStarts, &open.outerStops}) {
        for (const Event& begin : *outer) {
          const std::string label = begin.mark == Mark::StartBegin ? "Start" : "Stop";
          AddSpan(static_cast<int>(copy), KindOf(begin.mark), begin, begin.ns, true, label,
                  label + ", run by " + CauseName(begin.extra) + ", still running (it waits for the worker)");
        }
      }
    }
    if (!events.empty()) {
      // Front and back are the earliest and latest events because the caller sorted them.
      model_.firstNs = events.front().ns;
      model_.lastNs = events.back().ns;
    }
    // model_ is a member, so without the move the whole model would be copied.
    return std::move(model_);
  }

 private:
  // Finds the copy by pid or adds it. copies and open_ grow together here and nothing is removed,
  // so an index stays good for the whole run.
  int CopyOf(std::uint32_t pid, std::int64_t ns) {
    for (std::size_t i = 0; i < model_.copies.size(); ++i) {
      if (model_.copies[i].pid == pid) return static_cast<int>(i);
    }
    CopyInfo copy;
    copy.pid = pid;
    copy.firstNs = ns;
    model_.copies.push_back(copy);
    open_.emplace_back();
    return static_cast<int>(model_.copies.size() - 1);
  }

  // A copy that has not said which it is gets the role its partner leaves,
  // else the order in which they came.
  void NameCopies() {
    for (std::size_t i = 0; i < model_.copies.size(); ++i) {
      CopyInfo& copy = model_.copies[i];
      if (copy.role >= 0) continue;
      int taken = -1;
      for (const CopyInfo& other : model_.copies) {
        // Roles given earlier in this loop count too. With two copies that both said nothing, the
        // first gets 0 by its place, and the second finds 0 taken and gets 1. If pid 200 said it
        // is second, pid 100 becomes the first.
        if (&other != &copy && other.role >= 0) taken = other.role;
      }
      copy.role = taken == 0 ? 1 : taken == 1 ? 0 : (i == 0 ? 0 : 1);
    }
  }

  void AddSpan(int copy, SpanKind kind, const Event& begin, std::int64_t end, bool open, std::string label,
               std::string detail) {
    Span span;
    span.copy = copy;
    // The lane follows from the begin mark, so callers pass the begin event even where the end is
    // what they have just read.
    span.lane = LaneOf(begin.mark);
    span.kind = kind;
    span.begin = begin.ns;
    span.end = end;
    span.open = open;
    span.label = std::move(label);
    span.detail = std::move(detail);
    model_.spans.push_back(std::move(span));
  }

  // Closes the copy's hold of the mutex and notes the release, which the next HoldBegin may turn
  // into a handover. Does nothing when the copy has no hold, so callers need not check.
  void Release(int copy, std::int64_t ns, std::int64_t last) {
    Open& open = open_[copy];
    if (open.mutexHold < 0) return;
    MutexHold& hold = model_.holds[open.mutexHold];
    hold.end = ns;
    hold.open = false;
    hold.last = last;
    open.mutexHold = -1;
    lastRelease_ = {copy, ns};
  }

  // The copy ends at `ns`: what it had open ends there, and a hold of the
  // turn mutex it still had is abandoned.
  void End(int copy, std::int64_t ns, bool died) {
    CopyInfo& info = model_.copies[copy];
    // The first sign of an end wins; a later one must not move the time or add a second
    // abandonment.
    if (info.endNs >= 0) return;
    info.endNs = ns;
    info.died = died;
    Open& open = open_[copy];
    if (open.mutexHold >= 0 && died) {
      model_.abandonments.push_back({copy, ns});
      // The last value shown is not known, so first - 1 is given, the same as for a hold that
      // showed nothing. The argument is read before Release clears mutexHold.
      Release(copy, ns, model_.holds[open.mutexHold].first - 1);
      // A dead copy hands nothing over, so the release just noted must not become a handover.
      lastRelease_.reset();
    } else {
      // Without an open HoldBegin, as after an abandoned take-over, there is no first value to
      // count back from, and -1 is given.
      Release(copy, ns, open.hold ? open.hold->value - 1 : -1);
    }
    const char* why = died ? "ended without a farewell (killed?)" : "left";
    for (auto* slot : {&open.wait, &open.hold, &open.box, &open.start, &open.stop, &open.ok, &open.send, &open.handle}) {
      if (!*slot) continue;
      // Copied, because the reset on the next line destroys the event in the slot.
      const Event begin = **slot;
      slot->reset();
      AddSpan(copy, KindOf(begin.mark), begin, ns, false, "", std::string("cut short: the copy ") + why);
    }
    for (auto* outer : {&open.outerStarts, &open.outerStops}) {
      for (const Event& begin : *outer) {
        AddSpan(copy, KindOf(begin.mark), begin, ns, false, "", std::string("cut short: the copy ") + why);
      }
      outer->clear();
    }
  }

  static SpanKind KindOf(Mark begin) {
    switch (begin) {
      case Mark::TurnWaitBegin: return SpanKind::Waiting;
      case Mark::HoldBegin: return SpanKind::Holding;
      case Mark::BoxBegin: return SpanKind::Box;
      case Mark::StartBegin: return SpanKind::Start;
      case Mark::StopBegin: return SpanKind::Stop;
      case Mark::OkBegin: return SpanKind::Ok;
      case Mark::SendBegin: return SpanKind::Send;
      // Meant for begin marks; HandleBegin is the one that falls through to here.
      default: return SpanKind::Handle;
    }
  }

  // The other copy this one is paired with: the last one seen that has not ended.
  int PartnerOf(int copy) const {
    int partner = -1;
    std::int64_t seen = -1;
    for (std::size_t i = 0; i < model_.copies.size(); ++i) {
      if (static_cast<int>(i) == copy || model_.copies[i].endNs >= 0) continue;
      // Of copies seen at the same time the first in the list stays, as the comparison is strict.
      if (lastSeen_[i] > seen) {
        seen = lastSeen_[i];
        partner = static_cast<int>(i);
      }
    }
    return partner;
  }

  void Take(const Event& event) {
    const int copy = CopyOf(event.pid, event.ns);
    // CopyOf may just have added a copy. PartnerOf reads lastSeen_ for all of them, so it must be
    // as long as copies before the switch.
    if (lastSeen_.size() < model_.copies.size()) lastSeen_.resize(model_.copies.size(), -1);
    lastSeen_[copy] = event.ns;
    // Both references hold through the switch, because copies and open_ grow in CopyOf alone.
    Open& open = open_[copy];
    CopyInfo& info = model_.copies[copy];
    switch (event.mark) {
      case Mark::Role:
        // A refused copy keeps no role here; NameCopies gives it one later.
        if (event.extra <= 1) info.role = event.extra;
        break;
      case Mark::TurnWaitBegin: open.wait = event; break;
      case Mark::TurnWaitEnd: {
        // An end whose begin was not seen, or whose slot End has already cut short, is passed
        // over. The other ends below do the same.
        if (!open.wait) break;
        const Event begin = *open.wait;
        open.wait.reset();
        const auto outcome = static_cast<WaitOutcome>(event.extra);
        AddSpan(copy, SpanKind::Waiting, begin, event.ns, false, "waits",
                "waited for TrobekMutex " + Millis(event.value) + ": " + OutcomeName(event.extra));
        if (outcome == WaitOutcome::Abandoned) {
          // The holder died holding it: this is the first sign of that,
          // within a millisecond of the death.
          for (std::size_t other = 0; other < model_.copies.size(); ++other) {
            if (static_cast<int>(other) != copy && open_[other].mutexHold >= 0) End(static_cast<int>(other), event.ns, true);
          }
          // Adds the abandonment only if none was noted since this wait began. With a wait from 5
          // and a death noted at 8, the outcome at 9 adds nothing; with the last one at 3, it is a
          // new one.
          if (model_.abandonments.empty() || model_.abandonments.back().ns < begin.ns) {
            // The holder's hold was not seen, so the live partner is named, or this copy when
            // there is none.
            model_.abandonments.push_back({PartnerOf(copy) >= 0 ? PartnerOf(copy) : copy, event.ns});
          }
          MutexHold hold;
          hold.copy = copy;
          hold.begin = event.ns;
          hold.open = true;
          // The waiter owns the mutex from the end of its wait, before any HoldBegin. The flag
          // lets BoxEnd release it and Parts say that it was taken over.
          hold.takenAbandoned = true;
          model_.holds.push_back(hold);
          open.mutexHold = static_cast<int>(model_.holds.size() - 1);
        }
        break;
      }
      case Mark::HoldBegin: {
        open.hold = event;
        // A copy that takes the mutex again after its own release was handed nothing.
        if (lastRelease_ && lastRelease_->first != copy) {
          const auto& waits = model_.spans;
          // Waiting when the other let go: the last wait of this copy began before the release.
          for (auto it = waits.rbegin(); it != waits.rend(); ++it) {
            if (it->copy != copy || it->kind != SpanKind::Waiting) continue;
            // If this copy waited from 10, the other let go at 12 and this one holds from 13, the
            // handover runs from 12 to 13. Had its wait begun at 12.5, the mutex was already free
            // and there is no handover.
            if (it->begin <= lastRelease_->second) {
              model_.handovers.push_back({lastRelease_->first, copy, lastRelease_->second, event.ns});
            }
            // Earlier waits say nothing about this hold, so the search stops at the newest one.
            // TurnWaitEnd added that span before this event came.
            break;
          }
        }
        // One release makes at most one handover, and whoever takes the mutex next uses it up.
        lastRelease_.reset();
        // One holder at a time: a hold of another copy still open here had
        // ended before, its end unseen (its copy was stopped or gone before
        // its events came). Not abandoned: this copy took the mutex as released.
        for (std::size_t other = 0; other < open_.size(); ++other) {
          Open& theirs = open_[other];
          if (static_cast<int>(other) == copy || theirs.mutexHold < 0) continue;
          MutexHold& unseen = model_.holds[theirs.mutexHold];
          unseen.end = event.ns;
          unseen.open = false;
          theirs.mutexHold = -1;
        }
        MutexHold hold;
        hold.copy = copy;
        hold.begin = event.ns;
        hold.open = true;
        hold.first = event.value;
        model_.holds.push_back(hold);
        open.mutexHold = static_cast<int>(model_.holds.size() - 1);
        break;
      }
      case Mark::HoldEnd: {
        if (!open.hold) break;
        const Event begin = *open.hold;
        open.hold.reset();
        // A hold from 5 whose last value is 9 reads "5–9"; a last value of 4, one below the first,
        // means that nothing was shown.
        const std::string counted = event.value >= begin.value
                                        ? std::to_string(begin.value) + "–" + std::to_string(event.value)
                                        : std::string("nothing shown");
        // The time held is the difference of the two events in nanoseconds, so it is divided by
        // 1000 for Millis; a wait brings its own measured microseconds instead.
        AddSpan(copy, SpanKind::Holding, begin, event.ns, false, counted,
                "held TrobekMutex " + Millis((event.ns - begin.ns) / 1000) + ", counted " + counted);
        Release(copy, event.ns, event.value);
        break;
      }
      case Mark::BoxBegin: open.box = event; break;
      case Mark::BoxEnd:
        if (!open.box) break;
        AddSpan(copy, SpanKind::Box, *open.box, event.ns, false, "box", "the worker's message box after its wait");
        open.box.reset();
        // After an abandoned wait the box is what the worker does with the
        // mutex; then it lets go.
        if (open.mutexHold >= 0 && model_.holds[open.mutexHold].takenAbandoned) Release(copy, event.ns, -1);
        break;
      case Mark::StartBegin: Nest(open.start, open.outerStarts, event); break;
      case Mark::StopBegin: Nest(open.stop, open.outerStops, event); break;
      case Mark::StartEnd:
      case Mark::StopEnd: {
        // A Start's end belongs to the innermost open Start, as runs within one another end in
        // reverse order.
        auto& slot = event.mark == Mark::StartEnd ? open.start : open.stop;
        if (!slot) break;
        const char* what = event.mark == Mark::StartEnd ? "Start" : "Stop";
        AddSpan(copy, event.mark == Mark::StartEnd ? SpanKind::Start : SpanKind::Stop, *slot, event.ns, false, what,
                std::string(what) + ", run by " + CauseName(slot->extra) + ", " +
                    Millis((event.ns - slot->ns) / 1000));
        // Comes after AddSpan, which still needs the ended event in the slot.
        if (event.mark == Mark::StartEnd) Unnest(open.start, open.outerStarts);
        else Unnest(open.stop, open.outerStops);
        break;
      }
      case Mark::OkBegin: open.ok = event; break;
      case Mark::OkEnd: {
        if (!open.ok) break;
        // A reference into the slot, so the reset has to wait until the span is added.
        const Event& begin = *open.ok;
        const std::string what = "Ok: " + std::string(begin.Text()) + " (pid " + std::to_string(begin.value) +
                                 "), limit " + std::to_string(begin.limit) + " ms";
        AddSpan(copy, SpanKind::Ok, begin, event.ns, false, what + " → " + OutcomeName(event.extra),
                what + ": " + OutcomeName(event.extra) + " after " + Millis(event.value));
        open.ok.reset();
        break;
      }
      case Mark::SendBegin:
        open.send = event;
        // Remembers the send by its flow key until the other copy's handling turns up; 0 is no
        // flow.
        if (event.value != 0) sends_[event.value] = {copy, event.ns};
        break;
      case Mark::SendEnd:
        if (!open.send) break;
        AddSpan(copy, SpanKind::Send, *open.send, event.ns, false, "",
                std::string("sent ") + CommandName(open.send->extra) + " to the other copy");
        open.send.reset();
        break;
      case Mark::HandleBegin:
        open.handle = event;
        if (const auto sent = sends_.find(event.value); event.value != 0 && sent != sends_.end()) {
          // A command handled by the copy that sent it crosses nothing and gets no arrow.
          if (sent->second.first != copy) {
            model_.arrows.push_back({sent->second.first, copy, sent->second.second, event.ns, CommandName(event.extra)});
          }
          // The key is used up, so one send gives at most one arrow.
          sends_.erase(sent);
        }
        break;
      case Mark::HandleEnd:
        if (!open.handle) break;
        AddSpan(copy, SpanKind::Handle, *open.handle, event.ns, false, "",
                std::string("handled ") + CommandName(open.handle->extra) + " from the other copy");
        open.handle.reset();
        break;
      case Mark::PeerDied:
      case Mark::PeerLeft:
        // The event names the copy that noticed, not the one that went, so the one that went is
        // taken to be its live partner. Only a death can leave the mutex abandoned; after a
        // farewell a hold still open counts as released.
        if (const int partner = PartnerOf(copy); partner >= 0) End(partner, event.ns, event.mark == Mark::PeerDied);
        break;
      default: break;
    }
    // Keeps the arrows' sends bounded when their handling never comes.
    if (sends_.size() > 256) sends_.erase(sends_.begin());
  }

  Model model_;
  std::vector<Open> open_;
  // By copy, the time of its latest event, or -1; PartnerOf chooses by it.
  std::vector<std::int64_t> lastSeen_;
  // The copy that last let go of the mutex and when; empty once used or after a death.
  std::optional<std::pair<int, std::int64_t>> lastRelease_;
  // From flow key to the sending copy and the time of its send.
  std::map<std::int64_t, std::pair<int, std::int64_t>> sends_;
};

}  // namespace

// Starts from an empty Builder, so the result depends on the events alone and nothing carries over
// from an earlier model.
Model Model::Build(const std::vector<Event>& events) { return Builder().Run(events); }

// Words the state of the mutex; heldFor is put after the holder's name, except where the holder
// took over an abandoned mutex.
std::string Model::Parts(std::string heldFor) const {
  int holder = -1;
  bool takenAbandoned = false;
  // If several holds are open, the last in the list names the holder.
  for (const MutexHold& hold : holds) {
    if (!hold.open) continue;
    holder = hold.copy;
    takenAbandoned = hold.takenAbandoned;
  }
  std::string text = "TrobekMutex: ";
  // Abandoned until the mutex is handed over between live copies again.
  bool abandoned = !abandonments.empty();
  for (const Handover& handover : handovers) {
    // With an abandonment at 20, a handover acquired at 15 changes nothing, while one acquired at
    // 30 ends the abandoned state.
    if (abandoned && handover.acquireNs > abandonments.back().ns) abandoned = false;
  }
  if (abandoned) {
    text += "abandoned by " + copies[abandonments.back().copy].Name() + ", which died holding it";
    if (holder >= 0 && takenAbandoned) text += "; " + copies[holder].Name() + " took it over";
    else if (holder >= 0) text += "; held by " + copies[holder].Name() + heldFor;
    else text += "; free now";
  } else if (holder >= 0) {
    text += "held by " + copies[holder].Name() + heldFor;
  } else {
    text += "free";
  }
  for (const int copy : waiting) {
    // The holder may be in the list too, and is not said to wait for what it holds.
    if (copy != holder) text += "; " + copies[copy].Name() + " waits";
  }
  return text;
}

std::string Model::Status(std::int64_t nowNs) const {
  std::string heldFor;
  for (const MutexHold& hold : holds) {
    if (!hold.open) continue;
    char text[48];
    // Clamped, so a hold that began after nowNs reads 0.0 s and not a negative time.
    std::snprintf(text, sizeof text, " for %.1f s", static_cast<double>(std::max<std::int64_t>(0, nowNs - hold.begin)) / 1e9);
    heldFor = text;
  }
  return Parts(heldFor);
}

// Leaves out the time held, so the text changes with the state of the mutex and not with the
// clock.
std::string Model::StatusKey() const { return Parts(""); }

}  // namespace timeline
