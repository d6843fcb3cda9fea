#include "SyncCopies.h"

#include <poll.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>

namespace synctest {

std::int64_t MonotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The cast makes the multiplication 64-bit. 2 s and 5,000,999 ns give 2,005,000: the nanoseconds
  // are cut down, not rounded.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

namespace {

std::vector<std::string> CommandLine(const std::vector<std::string>& wrapper, const std::string& program,
                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> args;
  // The wrapper's first element is the program actually run, so only its rest goes here, followed
  // by the real program. Wrapper {prlimit, --nofile=64}, program P and argument -x give
  // {--nofile=64, P, -x}; without a wrapper just {-x}.
  if (!wrapper.empty()) {
    args.assign(wrapper.begin() + 1, wrapper.end());
    args.push_back(program);
  }
  args.insert(args.end(), arguments.begin(), arguments.end());
  return args;
}

}  // namespace

// The environment string reads the member `tracePath_`, since the parameter has been moved from by
// then. This relies on `tracePath_` being declared before `process_`.
Copy::Copy(const std::string& program, std::string tracePath, const std::vector<std::string>& wrapper,
           const std::vector<std::string>& arguments)
    : tracePath_(std::move(tracePath)),
      process_(wrapper.empty() ? program : wrapper.front(), CommandLine(wrapper, program, arguments),
               testsupport::ChildProcess::CaptureOutput::No, {"LAB4_TEST_TRACE=" + tracePath_}) {}

std::vector<TraceLine> Copy::Trace() const {
  std::vector<TraceLine> lines;
  // Until the copy has created its file the stream fails to open, and the trace is simply empty.
  std::ifstream in(tracePath_);
  std::string line;
  while (std::getline(in, line)) {
    // A line being written has no newline yet: leave it for the next read.
    if (in.eof()) break;
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    // Splits at the first space only, so "120 panel on" becomes time 120 and event "panel on".
    lines.push_back({std::stoll(line.substr(0, space)), line.substr(space + 1)});
  }
  return lines;
}

bool Copy::WaitForTrace(const std::function<bool(const std::vector<TraceLine>&)>& condition,
                        std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the clock, so the condition is tried at least once even with a zero timeout,
    // and once more after the last sleep.
    if (condition(Trace())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ::poll(nullptr, 0, 5);
  }
}

bool Copy::WaitForEvent(const std::string& event, std::chrono::milliseconds timeout) const {
  return WaitForTrace([&](const std::vector<TraceLine>& trace) { return HasEvent(trace, event); }, timeout);
}

os::HWND Copy::Window() const {
  for (const auto& line : Trace()) {
    // Base 0 lets the number carry a 0x prefix: "window 0x1a" gives 26. The first such line
    // decides.
    if (line.event.rfind("window ", 0) == 0) return static_cast<os::HWND>(std::stoul(line.event.substr(7), nullptr, 0));
  }
  return 0;
}

os::HWND Copy::WaitForWindow() const {
  if (!WaitForTrace([](const std::vector<TraceLine>& trace) { return HasEventPrefix(trace, "window "); })) return 0;
  return Window();
}

bool Copy::EndsCleanly(std::chrono::milliseconds timeout) {
  const auto status = process_.Wait(timeout);
  // No status in time, death by a signal and a nonzero exit code all count as false.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The empty result keeps "nothing reported yet" apart from "panel off", which StartPair depends
// on.
std::string LastPanel(const std::vector<TraceLine>& trace) {
  std::string last;
  for (const auto& line : trace) {
    if (line.event == "panel on" || line.event == "panel off") last = line.event;
  }
  return last;
}

bool HasEvent(const std::vector<TraceLine>& trace, const std::string& event) {
  for (const auto& line : trace) {
    if (line.event == event) return true;
  }
  return false;
}

bool HasEventPrefix(const std::vector<TraceLine>& trace, const std::string& prefix) {
  for (const auto& line : trace) {
    // Searching backwards from position 0 can match only at the start, so the rest of the line is
    // not scanned.
    if (line.event.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::vector<Shown> Displays(const std::vector<TraceLine>& trace, std::int64_t since) {
  std::vector<Shown> shown;
  for (const auto& line : trace) {
    // The comparison is strict: a display stamped exactly `since` is left out. "display 17" yields
    // 17.
    if (line.micros > since && line.event.rfind("display ", 0) == 0) shown.push_back({line.micros, std::stol(line.event.substr(8))});
  }
  return shown;
}

std::vector<Turn> Turns(const std::vector<Shown>& a, const std::vector<Shown>& b) {
  std::vector<std::pair<Shown, int>> all;
  for (const auto& s : a) all.push_back({s, 0});
  for (const auto& s : b) all.push_back({s, 1});
  // Stability keeps each copy's own order when stamps are equal; between the copies, `a` then
  // comes first.
  std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first.micros < y.first.micros; });
  std::vector<Turn> turns;
  for (const auto& [shown, copy] : all) {
    // A new run opens whenever the copy changes. Displays of `a` at 10, 20 and 50 and of `b` at 30
    // and 40 make three runs, of 2, 2 and 1 values.
    if (turns.empty() || turns.back().copy != copy) turns.push_back({copy, {}});
    turns.back().values.push_back(shown.value);
  }
  return turns;
}

bool ShownAfter(const std::vector<TraceLine>& trace, std::int64_t micros) { return !Displays(trace, micros).empty(); }

std::optional<std::int64_t> EventAfter(const std::vector<TraceLine>& trace, const std::string& event,
                                       std::int64_t since) {
  for (const auto& line : trace) {
    if (line.micros > since && line.event == event) return line.micros;
  }
  return std::nullopt;
}

void ExpectAlternatingTurns(const std::vector<Turn>& turns, std::size_t complete, std::array<long, 2> firstValues) {
  // The next value expected from each copy, kept apart because a copy resumes its own count. From
  // {0, 0}, a full first turn of copy 0 shows 0 to 400 and leaves {401, 0}.
  long next[2] = {firstValues[0], firstValues[1]};
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const Turn& turn = turns[t];
    // Runs past `complete` may be shorter, as the last one is when the trace is read in the middle
    // of a turn.
    if (t < complete) {
      EXPECT_EQ(turn.values.size(), static_cast<std::size_t>(kTicks)) << "turn " << t;
    }
    for (std::size_t v = 0; v < turn.values.size(); ++v) {
      // A mismatch leaves this function only; the calling test goes on.
      ASSERT_EQ(turn.values[v], next[turn.copy] + static_cast<long>(v)) << "turn " << t << " tick " << v;
    }
    next[turn.copy] += static_cast<long>(turn.values.size());
  }
  if (turns.size() >= 2) {
    EXPECT_NE(turns[0].copy, turns[1].copy);
  }
}

void CopiesTest::SetUp() {
  // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char pattern[] = "/tmp/lab4-sync-XXXXXX";  // mkdtemp makes it 0700
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  runtimeDir_ = pattern;
  namespace_ = testsupport::UniqueName("sync");
  // Inherited by every copy; this process's own windows live there too.
  ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  // The program prefers a private directory it fell back to before (under
  // ~/.cache) to making one anew: a fallback left there by any run would
  // draw every later test's copies into one place. Here it stays the test's.
  ::setenv("HOME", runtimeDir_.c_str(), 1);
  ::setenv("LAB4_TEST_NAMESPACE", namespace_.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::unsetenv("LAB4_TEST_TRACE");
}

void CopiesTest::TearDown() {
  // Must come before the directory is removed, since running copies still use it.
  copies_.clear();  // kills and reaps what still runs
  std::error_code ignored;
  std::filesystem::remove_all(runtimeDir_, ignored);
}

Copy& CopiesTest::StartCopy(const std::vector<std::string>& wrapper) {
  const std::string trace = runtimeDir_ + "/trace-" + std::to_string(copies_.size());
  copies_.push_back(std::make_unique<Copy>(LAB4_PROGRAM_PATH, trace, wrapper, copyArguments_));
  // The reference outlives growth of the vector, as each Copy sits in its own allocation; it ends
  // with TearDown.
  return *copies_.back();
}

std::string CopiesTest::MutexName(const std::string& base) const { return base + "." + namespace_; }

std::string CopiesTest::SocketDir() const { return runtimeDir_ + "/qarn-lab4"; }

std::vector<std::string> CopiesTest::SocketEntries() const {
  std::vector<std::string> names;
  std::error_code ignored;
  // The windows' sockets only: the named mutexes' files live there too.
  for (const auto& item : std::filesystem::directory_iterator(SocketDir(), ignored)) {
    // If the directory does not exist yet, the iterator starts at its end and the list is empty.
    if (item.is_socket(ignored)) names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string CopiesTest::EntryOf(os::HWND window) const {
  char prefix[12];
  // Eight hex digits with "w" and "." take 11 bytes including the terminator. Window 0x2a looks
  // for "w0000002a.".
  std::snprintf(prefix, sizeof prefix, "w%08x.", static_cast<unsigned>(window));
  for (const auto& name : SocketEntries()) {
    if (name.rfind(prefix, 0) == 0) return name;
  }
  return "";
}

void CountingTest::StartPair(const std::vector<std::string>& wrapper) {
  first_ = &StartCopy(wrapper);
  ASSERT_NE(windows_[0] = first_->WaitForWindow(), 0u);
  // The first copy must have settled as a lone one before the second starts; its later "panel on"
  // then shows that the second has reached it.
  ASSERT_TRUE(first_->WaitForTrace([](const auto& t) { return LastPanel(t) == "panel off"; }));
  second_ = &StartCopy();
  ASSERT_NE(windows_[1] = second_->WaitForWindow(), 0u);
  ASSERT_TRUE(first_->WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
  ASSERT_TRUE(second_->WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
}

void CountingTest::Start(int i) {
  // Taken before the send, so displays made while it is under way count too. Later Starts keep the
  // first mark, and with it the earlier turns.
  if (startedAt_ == 0) startedAt_ = MonotonicMicros();
  SendCommand(windows_[i], 4001);
}

bool CountingTest::WaitForTurns(std::size_t count) {
  // The trace passed in is ignored, because turns need both copies' files. The last turn counted
  // may still be in progress.
  return first_->WaitForTrace([&](const auto&) { return TurnsSoFar().size() >= count; }, kTurnsDeadline);
}

std::int64_t CountingTest::Stop(int i) {
  const auto sent = MonotonicMicros();
  SendCommand(windows_[i], 4000);
  const auto back = MonotonicMicros();
  // The copy's Stop handler waits for its worker before the send returns, so the send's duration
  // shows how quickly the worker ended.
  EXPECT_LT(back - sent, std::chrono::duration_cast<std::chrono::microseconds>(kPromptly).count())
      << "Stop waited for a worker instead of seeing it end within a tick";
  return back;
}

int CountingTest::WaitForHolder(long value) {
  int holder = -1;
  first_->WaitForTrace([&](const auto&) {
    for (int i = 0; i < 2; ++i) {
      // Looks at each copy's latest display only. The result stays -1 if neither reaches `value`
      // by the deadline.
      const auto shown = Counted(i);
      if (!shown.empty() && shown.back().value >= value) holder = i;
    }
    return holder >= 0;
  });
  return holder;
}

// The handler captures `this`, so the object must stay where it was built. `received_` is declared
// before `window_` and so outlives it.
FakePeer::FakePeer(const char* className)
    : window_(className, os::WindowScope::TopLevel,
              [this](os::HWND, os::UINT message, os::WPARAM wParam, os::LPARAM lParam) -> os::LRESULT {
                if (message != os::WM_COMMAND) return 0;
                // Recorded before the callback runs, so the callback already finds the command in
                // Received().
                received_.push_back({wParam, lParam});
                if (onCommand) onCommand(received_.back());
                return 0;
              }) {}

bool FakePeer::ServeUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Serving comes first, so the condition sees the effect of messages that were already waiting.
    os::ServeSentMessages();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // An arriving message ends the sleep early; the 10 ms limit rechecks conditions that change
    // without one, such as a copy's trace.
    pollfd ready{os::SentMessageDescriptor(), POLLIN, 0};
    ::poll(&ready, 1, 10);
  }
}

void PrintTo(const FakePeer::Command& command, std::ostream* out) {
  *out << "{" << command.code << ", " << command.value << "}";
}

os::LRESULT SendCommand(os::HWND window, os::WPARAM code, os::LPARAM value) {
  return os::SendMessageA(window, os::WM_COMMAND, code, value);
}

ScriptedPeer::ScriptedPeer(const std::string& className)
    : child_(testsupport::HelperPath("window_peer"), {className}, testsupport::ChildProcess::CaptureOutput::Yes) {
  // Waiting for the helper's first line means its window exists before a test uses it. With any
  // other line, or none in time, `window_` stays 0.
  const auto line = child_.ReadLine(kEventDeadline);
  if (line && line->rfind("hwnd ", 0) == 0) window_ = static_cast<os::HWND>(std::stoul(line->substr(5)));
}

std::pair<int, int> ScriptedPeer::Stats() {
  Tell("stats");
  for (;;) {
    const auto line = child_.ReadLine(kEventDeadline);
    if (!line) return {-1, -1};
    // Other output still ahead of the answer is read and dropped. The deadline applies to each
    // line, not to the whole call.
    if (line->rfind("stats ", 0) != 0) continue;
    std::istringstream words(line->substr(6));
    std::pair<int, int> stats;
    words >> stats.first >> stats.second;
    return stats;
  }
}

}  // namespace synctest
