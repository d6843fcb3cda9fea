// The Timeline: its model of both copies' events (hand-overs, holder and
// waiter, abandonment), the bounds of what is kept, the events' crossing
// between the copies, and the window's status line as a screen reader
// reads it.
#include <QAccessible>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <algorithm>

#include "os/base/TraceFile.h"
#include "os/base/Wait.h"
#include "ui/events/EventTrace.h"
#include "ui/pairing/PairingTrace.h"
#include "ui/events/EventRecord.h"
#include "ui/events/PeerChannel.h"
#include "ui/events/Timeline.h"
#include "ui/events/TimelineModel.h"
#include "ui/events/TimelinePlace.h"
#include "ui/events/TimelineWindow.h"

using timeline::Event;
using timeline::Mark;
using timeline::Model;

namespace {

// Two made-up process identifiers, told apart only inside the events. The model is built from a
// list of events, so no process with either identifier has to run.
constexpr std::uint32_t kFirst = 4242;
constexpr std::uint32_t kSecond = 4250;
// Nanoseconds in a millisecond: event times are in nanoseconds, so 10 * kMs is 10 ms and 10 * kMs
// + 1000 is one microsecond later.
constexpr std::int64_t kMs = 1'000'000;

// Leaves the limit and the text at their defaults. What value and extra mean depends on the mark:
// extra is the copy's place (0 or 1) for Role, the outcome for the end of a wait and the cause for
// the beginning of a Start or Stop.
Event At(std::int64_t ns, std::uint32_t pid, Mark mark, std::int64_t value = 0, std::uint8_t extra = 0) {
  Event event;
  event.ns = ns;
  event.pid = pid;
  event.mark = mark;
  event.value = value;
  event.extra = extra;
  return event;
}

// An event carries its outcome as a plain byte, so the enumerators are cast once here.
constexpr auto kObject0 = static_cast<std::uint8_t>(timeline::WaitOutcome::Object0);
constexpr auto kAbandoned = static_cast<std::uint8_t>(timeline::WaitOutcome::Abandoned);

// Two copies that have named themselves; the first holds from 10 ms while
// the second waits from 20 ms.
std::vector<Event> FirstHoldsSecondWaits() {
  // The value 5000 is the length of the first copy's wait in microseconds, from 5 ms to 10 ms.
  // Neither the first copy's hold nor the second copy's wait has an end here, so both are still
  // running at the end of the list; the tests append what happens next.
  return {At(0, kFirst, Mark::Role, 0, 0),
          At(1 * kMs, kSecond, Mark::Role, 0, 1),
          At(5 * kMs, kFirst, Mark::TurnWaitBegin),
          At(10 * kMs, kFirst, Mark::TurnWaitEnd, 5000, kObject0),
          At(10 * kMs + 1000, kFirst, Mark::HoldBegin, 0),
          At(20 * kMs, kSecond, Mark::TurnWaitBegin)};
}

}  // namespace

// Qt Test runs the slots in the order declared, and a slot whose name ends in _data supplies the
// rows for the test of the same name. The first test and the one of the window share the record
// that OwnEvents() returns, so neither may assume that it starts empty; the others build their own
// events or records.
class WindowTimelineTest : public QObject {
  Q_OBJECT

 private slots:
  void theTracesOfTurnsReachTheRecordButNotTheTicks();
  void holderAndWaiterAreNamed();
  void handOverIsMeasuredFromReleaseToAcquisition();
  void abandonmentIsMarkedWhereTheHolderDied_data();
  void abandonmentIsMarkedWhereTheHolderDied();
  void recordKeepsTheLastEventsOnly();
  void peerEventsAreBounded();
  void eventsCrossIntact();
  void unknownSenderIsRefused();
  void windowShowsTheStatusToAScreenReader();
  void aHoldWhoseEndNeverCameIsOverWhenTheOtherCopyTakesTheMutex();
  void echoedStartOrStopKeepsTheOneItInterrupted_data();
  void echoedStartOrStopKeepsTheOneItInterrupted();
  void placedWholeOnTheScreen_data();
  void placedWholeOnTheScreen();
};

// The record is fed by the learners' events, traced or not (no trace file
// here): a turn's wait and hold, Start, Ok's wait; never a tick's display
// update or Counter value.
void WindowTimelineTest::theTracesOfTurnsReachTheRecordButNotTheTicks() {
  timeline::EventRecord& record = timeline::OwnEvents();
  // The record may already hold events, so only those numbered from here on are read back.
  const std::uint64_t from = record.Next();
  std::atomic<std::int32_t> counter{802};
  {
    TraceSlice wait(Topic::Turns, "wait for TrobekMutex", {{"limit_ms", 8000}});
    // The slice lives until after the hold below has ended. The expected order, the wait's end
    // before the hold's beginning, therefore needs FinishWait to record the end at once and the
    // destructor to add no second one.
    wait.FinishWait(os::WAIT_OBJECT_0);
    const HoldTrace hold(counter);
    for (int tick = 0; tick < 3; ++tick) {
      { const DisplayUpdateSendTrace update(counter.load()); }
      { const DisplayUpdateTrace shown("802"); }
      TraceCounter(++counter);
    }
  }
  { const StartStopTrace start("Start"); }
  {
    // The arguments are spread over the event's fields: process becomes its text, pid its value
    // and limit_ms its limit, as checked below.
    TraceSlice ok(Topic::Wait, "Ok: wait for a process", {{"process", "sleep"}, {"pid", 77}, {"limit_ms", 1500}});
    ok.FinishWait(os::WAIT_TIMEOUT);
  }
  std::vector<Event> got;
  // The bound of 100 is far above the eight events expected, so events from the ticks would show
  // up as extra marks instead of being cut off.
  record.CopySince(from, got, 100);
  std::vector<Mark> marks;
  for (const Event& event : got) marks.push_back(event.mark);
  const std::vector<Mark> expected = {Mark::TurnWaitBegin, Mark::TurnWaitEnd, Mark::HoldBegin, Mark::HoldEnd,
                                      Mark::StartBegin,    Mark::StartEnd,    Mark::OkBegin,   Mark::OkEnd};
  // The whole list is compared, which also proves that the ticks added nothing. QCOMPARE leaves
  // the test on a mismatch, so the indexes used below exist.
  QCOMPARE(marks, expected);
  QCOMPARE(got[1].extra, static_cast<std::uint8_t>(timeline::WaitOutcome::Object0));
  QCOMPARE(got[2].value, std::int64_t{802});
  // The three ticks show 802, 803 and 804 and leave the counter at 805. The end of the hold
  // carries the last number shown, not the next one.
  QCOMPARE(got[3].value, std::int64_t{804});
  QCOMPARE(got[6].Text(), std::string_view("sleep"));
  QCOMPARE(got[6].value, std::int64_t{77});
  QCOMPARE(got[6].limit, std::int64_t{1500});
  QCOMPARE(got[7].extra, static_cast<std::uint8_t>(timeline::WaitOutcome::Timeout));
}

void WindowTimelineTest::holderAndWaiterAreNamed() {
  const Model model = Model::Build(FirstHoldsSecondWaits());
  // The moment asked about is 1200 ms after the hold began, which the status gives as 1.2 s.
  QCOMPARE(QString::fromStdString(model.Status(10 * kMs + 1000 + 1'200 * kMs)),
           QStringLiteral("TrobekMutex: held by the first copy (pid 4242) for 1.2 s; the second copy (pid 4250) waits"));
  QCOMPARE(QString::fromStdString(Model::Build({}).Status(0)), QStringLiteral("TrobekMutex: free"));
}

void WindowTimelineTest::handOverIsMeasuredFromReleaseToAcquisition() {
  std::vector<Event> events = FirstHoldsSecondWaits();
  // The first copy releases at 4020 ms and the second copy's wait ends 87,000 ns later, which
  // gives the 87 microseconds expected. The wait's own length, 4000000 microseconds, runs from 20
  // ms to 4020 ms and must not be mistaken for the hand-over.
  events.push_back(At(4020 * kMs, kFirst, Mark::HoldEnd, 400));
  events.push_back(At(4020 * kMs + 87'000, kSecond, Mark::TurnWaitEnd, 4000000, kObject0));
  events.push_back(At(4020 * kMs + 87'500, kSecond, Mark::HoldBegin, 0));
  events.push_back(At(4025 * kMs, kFirst, Mark::TurnWaitBegin));
  const Model model = Model::Build(events);
  QCOMPARE(model.handovers.size(), std::size_t{1});
  QCOMPARE(model.handovers[0].Micros(), std::int64_t{87});
  // A hand-over names its copies by their index in model.copies, not by process identifier.
  QCOMPARE(model.copies[model.handovers[0].to].pid, kSecond);
  // The key takes no time and leaves out how long the mutex has been held, so it stays the same
  // while the holder and the waiter do.
  QCOMPARE(QString::fromStdString(model.StatusKey()),
           QStringLiteral("TrobekMutex: held by the second copy (pid 4250); the first copy (pid 4242) waits"));
  // An acquisition of a mutex nobody was waiting for is no hand-over.
  std::vector<Event> alone = {At(0, kFirst, Mark::TurnWaitBegin), At(kMs, kFirst, Mark::HoldBegin),
                              At(2 * kMs, kFirst, Mark::HoldEnd), At(50 * kMs, kSecond, Mark::TurnWaitBegin),
                              At(50 * kMs + 10, kSecond, Mark::HoldBegin)};
  // The first copy let go at 2 ms and the second began to wait only at 50 ms, so the 48 ms between
  // them are idle time, not a slow hand-over.
  QVERIFY(Model::Build(alone).handovers.empty());
}

void WindowTimelineTest::abandonmentIsMarkedWhereTheHolderDied_data() {
  QTest::addColumn<bool>("waiterSeesItFirst");
  QTest::newRow("the waiter's wait ends abandoned first") << true;
  QTest::newRow("the peer's death is noticed first") << false;
}

void WindowTimelineTest::abandonmentIsMarkedWhereTheHolderDied() {
  QFETCH(bool, waiterSeesItFirst);
  std::vector<Event> events = FirstHoldsSecondWaits();
  const std::int64_t abandonedAt = 500 * kMs;
  const std::int64_t noticedAt = 501 * kMs;
  if (waiterSeesItFirst) {
    // The value is the wait from 20 ms to 500 ms in microseconds. The outcome alone tells that the
    // first copy died holding the mutex; the notice of its death follows 1 ms later.
    events.push_back(At(abandonedAt, kSecond, Mark::TurnWaitEnd, 480000, kAbandoned));
    events.push_back(At(abandonedAt + 100, kSecond, Mark::BoxBegin));
    events.push_back(At(noticedAt, kSecond, Mark::PeerDied));
  } else {
    // PeerDied carries the identifier of the copy that noticed, so the one that died is the other.
    // Here it is the only sign: the second copy's wait has not ended yet.
    events.push_back(At(noticedAt - 2 * kMs, kSecond, Mark::PeerDied));
  }
  const Model model = Model::Build(events);
  // In the first row two events tell of the same death, and it still counts once.
  QCOMPARE(model.abandonments.size(), std::size_t{1});
  QCOMPARE(model.copies[model.abandonments[0].copy].pid, kFirst);
  // The mark stands at the earliest sign: 500 ms where the wait ended abandoned, 499 ms where the
  // death was noticed.
  QCOMPARE(model.abandonments[0].ns, waiterSeesItFirst ? abandonedAt : noticedAt - 2 * kMs);
  // The search does not rely on the order of the copies. It cannot come back empty, since the
  // check of the abandonment's copy has already found this identifier among them.
  const auto first = std::find_if(model.copies.begin(), model.copies.end(), [](const auto& c) { return c.pid == kFirst; });
  QVERIFY(first->died);
  const QString status = QString::fromStdString(model.Status(600 * kMs));
  QVERIFY2(status.startsWith(QStringLiteral("TrobekMutex: abandoned by the first copy (pid 4242), which died holding it")),
           qPrintable(status));
  // The worker that took it over lets go after its box and counts again
  // alone: still abandoned, since nobody has handed it over since.
  events.push_back(At(700 * kMs, kSecond, Mark::BoxEnd));
  // In the row where the death was noticed first, the wait begun at 20 ms never got an end, so
  // this one begins while that one is still open.
  events.push_back(At(701 * kMs, kSecond, Mark::TurnWaitBegin));
  events.push_back(At(701 * kMs + 50, kSecond, Mark::HoldBegin));
  QVERIFY(QString::fromStdString(Model::Build(events).StatusKey()).contains(QStringLiteral("abandoned")));
}

void WindowTimelineTest::recordKeepsTheLastEventsOnly() {
  timeline::EventRecord record;
  const std::size_t total = timeline::EventRecord::kCapacity + 100;
  // Each event's time is its own number in the record, so the times read back tell which events
  // were kept.
  for (std::size_t i = 0; i < total; ++i) record.Append(At(static_cast<std::int64_t>(i), kFirst, Mark::HoldBegin));
  std::vector<Event> out;
  // Asking from 0 reaches back to events already dropped. The copy then starts at the oldest one
  // kept, number 100, and the number returned still counts every event ever appended.
  const std::uint64_t next = record.CopySince(0, out, total);
  QCOMPARE(next, std::uint64_t{total});
  QCOMPARE(out.size(), timeline::EventRecord::kCapacity);
  QCOMPARE(out.front().ns, std::int64_t{100});
  QCOMPARE(record.Oldest(), std::uint64_t{100});
}

void WindowTimelineTest::peerEventsAreBounded() {
  timeline::PeerEvents peers;
  for (std::size_t i = 0; i < timeline::PeerEvents::kPeerCapacity + 10; ++i) {
    peers.Add(At(static_cast<std::int64_t>(i), kSecond, Mark::HoldBegin));
  }
  QCOMPARE(peers.All().size(), timeline::PeerEvents::kPeerCapacity);
  // Ten events more than fit were added, so those with times 0 to 9 are gone and the oldest left
  // is 10.
  QCOMPARE(peers.All().front().ns, std::int64_t{10});
}

void WindowTimelineTest::eventsCrossIntact() {
  Event ok = At(123456789012345, kFirst, Mark::OkBegin, 31337);
  ok.limit = 10000;
  ok.SetText("a-long-process-name-of-thirty1");
  // The cases stretch the value: -1 has to keep its sign, and the packed one, 22 set bits above 25
  // set bits, is 2^47 - 1 and does not fit in 32 bits.
  const Event cases[] = {ok, At(5, kFirst, Mark::HoldEnd, -1), At(7, kFirst, Mark::SendBegin, (std::int64_t{4194303} << 25) | 33554431, 1),
                         At(9, kFirst, Mark::TurnWaitEnd, 8000000, kAbandoned)};
  for (const Event& sent : cases) {
    // A fresh decoder for each event, so that no part of the one before can complete the next.
    timeline::Decoder decoder;
    Event got;
    int completed = 0;
    // An event may take several messages. Take returns true for the one that completes it, so the
    // sum has to be exactly 1, and got is read only after that.
    for (const auto& message : timeline::Encode(sent)) completed += decoder.Take(message.wParam, message.lParam, kSecond, got) ? 1 : 0;
    QCOMPARE(completed, 1);
    QCOMPARE(got.ns, sent.ns);
    // The events were made with kFirst but come out with kSecond: the identifier is the sender's
    // as given to Take, not something read from the messages.
    QCOMPARE(got.pid, kSecond);
    QCOMPARE(got.mark, sent.mark);
    QCOMPARE(got.extra, sent.extra);
    QCOMPARE(got.value, sent.value);
    QCOMPARE(got.limit, sent.limit);
    QCOMPARE(QString::fromUtf8(got.Text().data(), static_cast<int>(got.Text().size())),
             QString::fromUtf8(sent.Text().data(), static_cast<int>(sent.Text().size())));
  }
}

void WindowTimelineTest::unknownSenderIsRefused() {
  timeline::EventRecord record;
  timeline::PeerChannel channel(record, {});
  // Outside a message from another process there is no sender to trust.
  const auto hold = timeline::Encode(At(1, kSecond, Mark::HoldBegin, 3)).front();
  // The refusal shows in two ways: the answer is 0 and nothing is added to the events received.
  QCOMPARE(channel.Take(hold.wParam, hold.lParam), os::LRESULT{0});
  QVERIFY(channel.Received().All().empty());
  const auto who = timeline::Pack(static_cast<std::uint8_t>(timeline::WireKind::Who), 0, 0);
  // A question of kind Who is answered even without a known sender, with this process's own
  // identifier.
  QCOMPARE(channel.Take(0, who), static_cast<os::LRESULT>(os::CurrentProcessId()));
}

void WindowTimelineTest::windowShowsTheStatusToAScreenReader() {
  QWidget dialog;
  // The dialog covers 100 to 436 across, which leaves 100 pixels on its left and 363 on its right.
  dialog.setGeometry(100, 100, 337, 331);
  timeline::Timeline owner(&dialog);
  owner.Show();
  timeline::TimelineWindow* window = owner.Window();
  QVERIFY(window != nullptr);
  QCOMPARE(window->windowTitle(), QStringLiteral("Timeline"));
  // The offscreen screen (800 x 600) has no room beside the dialog: the
  // window shows whole all the same.
  const QRect available = dialog.screen()->availableGeometry();
  QVERIFY2(available.contains(window->frameGeometry()),
           qPrintable(QStringLiteral("%1,%2 %3x%4")
                          .arg(window->x())
                          .arg(window->y())
                          .arg(window->frameGeometry().width())
                          .arg(window->frameGeometry().height())));
  const auto name = [window] {
    // Looked up anew at each call, because the name changes with the status. Without an interface
    // the empty string makes the waiting checks below try again instead of reading through null.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(window->Status());
    return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
  };
  // The label is filled in from the event loop, hence the waiting check. Only the beginning is
  // compared, as the shared record may hold events of an earlier test.
  QTRY_VERIFY(name().startsWith(QStringLiteral("TrobekMutex: ")));
  const std::uint32_t self = os::CurrentProcessId();
  Event hold = At(os::MonotonicNanoseconds(), self, Mark::HoldBegin, 1);
  timeline::OwnEvents().Append(hold);
  // The time after "for" grows while the check waits, so the comparison stops before it.
  QTRY_VERIFY2(name().startsWith(QStringLiteral("TrobekMutex: held by the first copy (pid %1) for").arg(self)),
               qPrintable(name()));
  // Besides bringing the status back to free, this leaves no open hold behind in the shared
  // record.
  timeline::OwnEvents().Append(At(os::MonotonicNanoseconds(), self, Mark::HoldEnd, 1));
  QTRY_COMPARE(name(), QStringLiteral("TrobekMutex: free"));
  owner.Toggle();
  QVERIFY(!window->isVisible());
}

// The first copy was stopped (SIGSTOP) while the second held the mutex;
// the second released it, stopped and ended, but its events from then on
// never reached the first, which then took the mutex normally and saw the
// second's connection close. The second did not die holding it.
void WindowTimelineTest::aHoldWhoseEndNeverCameIsOverWhenTheOtherCopyTakesTheMutex() {
  // The second copy's hold from 10 ms has no end in the list. What tells that it was released is
  // the first copy's wait, which ended with the normal outcome and not the abandoned one, before
  // the connection closed at 6001 ms.
  const std::vector<Event> events = {At(0, kFirst, Mark::Role, 0, 0),
                                     At(1 * kMs, kSecond, Mark::Role, 0, 1),
                                     At(5 * kMs, kFirst, Mark::TurnWaitBegin),
                                     At(10 * kMs, kSecond, Mark::HoldBegin, 0),
                                     At(6000 * kMs, kFirst, Mark::TurnWaitEnd, 5995000, kObject0),
                                     At(6000 * kMs + 50'000, kFirst, Mark::HoldBegin, 0),
                                     At(6001 * kMs, kFirst, Mark::PeerDied)};
  const Model model = Model::Build(events);
  QVERIFY(model.abandonments.empty());
  const QString status = QString::fromStdString(model.Status(6002 * kMs));
  QVERIFY2(status.startsWith(QStringLiteral("TrobekMutex: held by the first copy (pid %1)").arg(kFirst)),
           qPrintable(status));
  for (const timeline::MutexHold& hold : model.holds) {
    // Index 1 is the second copy. The true end of its hold is unknown, but it cannot lie after the
    // first copy's own hold began, since only one copy holds the mutex at a time.
    if (hold.copy == 1) {
      QVERIFY(!hold.open);
      QVERIFY(hold.end <= 6000 * kMs + 50'000);
    }
  }
}

void WindowTimelineTest::echoedStartOrStopKeepsTheOneItInterrupted_data() {
  // The columns are plain integers, cast back in the test, so the enumerations need not be
  // declared to Qt's meta-type system.
  QTest::addColumn<int>("begin");
  QTest::addColumn<int>("end");
  QTest::addColumn<int>("kind");
  QTest::newRow("Start") << static_cast<int>(Mark::StartBegin) << static_cast<int>(Mark::StartEnd)
                         << static_cast<int>(timeline::SpanKind::Start);
  QTest::newRow("Stop") << static_cast<int>(Mark::StopBegin) << static_cast<int>(Mark::StopEnd)
                        << static_cast<int>(timeline::SpanKind::Stop);
}

// A click's Start (or Stop) sends its command; the other copy's echo runs
// this copy's Start once more inside that send and ends at once. The click's
// own, which then waits for the worker, is shown from its beginning to its
// end, and as still running while it runs.
void WindowTimelineTest::echoedStartOrStopKeepsTheOneItInterrupted() {
  QFETCH(int, begin);
  QFETCH(int, end);
  QFETCH(int, kind);
  constexpr auto kClick = static_cast<std::uint8_t>(timeline::Cause::Click);
  constexpr auto kPeer = static_cast<std::uint8_t>(timeline::Cause::Peer);
  // The end events carry no cause, so the model has to pair them by nesting: the end at 12 ms
  // belongs to the echo begun at 11 ms, the innermost one open, and not to the click's at 10 ms.
  std::vector<Event> events = {At(0, kFirst, Mark::Role, 0, 0),
                               At(10 * kMs, kFirst, static_cast<Mark>(begin), 0, kClick),
                               At(11 * kMs, kFirst, static_cast<Mark>(begin), 0, kPeer),
                               At(12 * kMs, kFirst, static_cast<Mark>(end))};
  const auto spans = [kind](const Model& model) {
    std::vector<timeline::Span> found;
    for (const timeline::Span& span : model.spans) {
      if (static_cast<int>(span.kind) == kind) found.push_back(span);
    }
    // Sorted by beginning, so that the click's span comes first below in whatever order the model
    // lists them; the echo's is the first to end.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    return found;
  };

  const auto running = spans(Model::Build(events));
  QCOMPARE(running.size(), std::size_t{2});
  QCOMPARE(running[0].begin, 10 * kMs);
  QVERIFY2(running[0].open, "the click's is still running");
  QVERIFY(QString::fromStdString(running[0].detail).contains(QStringLiteral("a click")));
  QCOMPARE(running[1].begin, 11 * kMs);
  QCOMPARE(running[1].end, 12 * kMs);
  QVERIFY(!running[1].open);

  // With the echo already closed, this second end closes the click's span: 10 ms to 50 ms, the
  // 40.0 ms in its detail.
  events.push_back(At(50 * kMs, kFirst, static_cast<Mark>(end)));
  const auto ended = spans(Model::Build(events));
  QCOMPARE(ended.size(), std::size_t{2});
  QCOMPARE(ended[0].begin, 10 * kMs);
  QCOMPARE(ended[0].end, 50 * kMs);
  QVERIFY(!ended[0].open);
  QVERIFY(QString::fromStdString(ended[0].detail).contains(QStringLiteral("a click, 40.0 ms")));
  QCOMPARE(ended[1].end, 12 * kMs);
}

void WindowTimelineTest::placedWholeOnTheScreen_data() {
  QTest::addColumn<QRect>("dialog");
  QTest::addColumn<QRect>("available");
  QTest::addColumn<QRect>("place");
  const QRect dialog(226, 232, 337, 331);
  // Beside: the dialog's right edge (562) and the gap of 12.
  QTest::newRow("room beside: beside") << dialog << QRect(0, 0, 1600, 900) << QRect(574, 232, 820, 330);
  // Beside the dialog the window would reach from 574 to 1394, past the 1024 available. It moves
  // left to 1024 - 820 = 204 and covers part of the dialog.
  QTest::newRow("1024 x 768: against the right edge") << dialog << QRect(0, 0, 1024, 768)
                                                      << QRect(204, 232, 820, 330);
  // The dialog's top is at 0 but the free area begins at 30, so only the vertical place gives way.
  QTest::newRow("a panel at the top: below it") << QRect(226, 0, 337, 331) << QRect(0, 30, 1600, 870)
                                                << QRect(574, 30, 820, 330);
  // At the dialog's height of 500 the window would end at 830, so it moves up to 720 - 330 = 390.
  QTest::newRow("too low: against the bottom") << QRect(226, 500, 337, 331) << QRect(0, 0, 1600, 720)
                                               << QRect(574, 390, 820, 330);
  // 1024 x 768 at QT_SCALE_FACTOR=2: 512 x 384 logical, narrower than the window.
  QTest::newRow("narrower than the window: the screen's width")
      << QRect(175, 53, 337, 331) << QRect(0, 0, 512, 384) << QRect(0, 53, 512, 330);
  // The free area need not start at 0. The dialog's right edge is 2036, the gap makes it 2048, and
  // the window ends at 2868, within the screen's 2880.
  QTest::newRow("a second screen to the right") << QRect(1700, 100, 337, 331) << QRect(1600, 0, 1280, 1024)
                                                << QRect(2048, 100, 820, 330);
}

// Beside the dialog where it shows whole there, else the nearest place
// where it does, no larger than the screen's free area.
void WindowTimelineTest::placedWholeOnTheScreen() {
  QFETCH(QRect, dialog);
  QFETCH(QRect, available);
  QFETCH(QRect, place);
  const QRect got = timeline::TimelinePlace(dialog, QSize(820, 330), available, 12);
  QCOMPARE(got, place);
  // Holds for every row, including the narrow screen, where it is possible only because the width
  // shrinks from 820 to 512.
  QVERIFY(available.contains(got));
}

// The main function this expands to creates the application object before any test runs, which the
// test that builds widgets needs.
QTEST_MAIN(WindowTimelineTest)
#include "window_timeline_test.moc"
