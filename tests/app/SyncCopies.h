// Copies of the built program for the copy-coordination tests, and a fake
// peer window the test process itself plays.
//
// Each test gets a private runtime directory, also its HOME (so copies find
// only the windows of the same test, wherever they would fall back to) and a private mutex namespace (the program's
// LAB4_TEST_NAMESPACE hook, so tests in parallel never share the admission or
// the turn mutex). Every copy writes its own trace file, which the test reads
// with generous deadlines; a copy still running at the end of the test is
// killed and reaped.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/base/WinTypes.h"
#include "os/window/Window.h"
#include "support/ChildProcess.h"

namespace synctest {

using namespace std::chrono_literals;

// Long enough for a loaded machine, short of the tests' own time-out.
inline constexpr std::chrono::milliseconds kEventDeadline = 20s;
// A full turn is about 4 s; three and a bit, on a loaded machine.
inline constexpr std::chrono::milliseconds kTurnsDeadline = 60s;
// What "promptly" means: far from the 10 s a stuck worker would cost.
inline constexpr std::chrono::milliseconds kPromptly = 5s;

struct TraceLine {
  std::int64_t micros = 0;  // CLOCK_MONOTONIC
  std::string event;
};

std::int64_t MonotonicMicros();

class Copy {
 public:
  // `wrapper`, when given, is a program and its arguments that start the
  // copy (e.g. prlimit with a lowered limit); `arguments` follow the program.
  Copy(const std::string& program, std::string tracePath, const std::vector<std::string>& wrapper = {},
       const std::vector<std::string>& arguments = {});

  std::vector<TraceLine> Trace() const;
  // Polls the trace until `condition` holds for it.
  bool WaitForTrace(const std::function<bool(const std::vector<TraceLine>&)>& condition,
                    std::chrono::milliseconds timeout = kEventDeadline) const;
  bool WaitForEvent(const std::string& event, std::chrono::milliseconds timeout = kEventDeadline) const;
  // The copy's main window, from its "window <hwnd>" line; 0 until then.
  os::HWND Window() const;
  // Waits for the window line and returns the handle (0 on time-out).
  os::HWND WaitForWindow() const;

  testsupport::ChildProcess& Process() { return process_; }
  void Close() { process_.Signal(15); }  // SIGTERM closes the window gracefully
  void Kill() { process_.Kill(); }
  // Whether the copy ended within `timeout` with exit status 0.
  bool EndsCleanly(std::chrono::milliseconds timeout = kPromptly);

 private:
  std::string tracePath_;
  testsupport::ChildProcess process_;
};

// The last "panel on"/"panel off" event, or "" when none.
std::string LastPanel(const std::vector<TraceLine>& trace);
bool HasEvent(const std::vector<TraceLine>& trace, const std::string& event);
bool HasEventPrefix(const std::vector<TraceLine>& trace, const std::string& prefix);
// The values of the "display <n>" lines written after `since`, in order,
// with their times.
struct Shown {
  std::int64_t micros;
  long value;
};
std::vector<Shown> Displays(const std::vector<TraceLine>& trace, std::int64_t since = 0);
bool ShownAfter(const std::vector<TraceLine>& trace, std::int64_t micros);
// The time of the first `event` line after `since`, when there is one.
std::optional<std::int64_t> EventAfter(const std::vector<TraceLine>& trace, const std::string& event,
                                       std::int64_t since);

inline constexpr int kTicks = 401;

// One copy's run of display updates while the other showed nothing.
struct Turn {
  int copy;
  std::vector<long> values;
};
// Merges two copies' display updates by time into alternating runs.
std::vector<Turn> Turns(const std::vector<Shown>& a, const std::vector<Shown>& b);
// Checks runs of display updates: the first `complete` runs are full turns,
// the copies alternate, and each copy counts on from its own last value,
// starting at `firstValues`.
void ExpectAlternatingTurns(const std::vector<Turn>& turns, std::size_t complete, std::array<long, 2> firstValues = {0, 0});

class CopiesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a copy with its own trace file, through `wrapper` when given,
  // with copyArguments_ on its command line.
  Copy& StartCopy(const std::vector<std::string>& wrapper = {});
  // The name of a program mutex in this test's namespace.
  std::string MutexName(const std::string& base) const;
  // Where the copies publish their windows, and the window sockets found there.
  std::string SocketDir() const;
  std::vector<std::string> SocketEntries() const;
  // The entry of a window, "" when it has none.
  std::string EntryOf(os::HWND window) const;

  std::string runtimeDir_;
  std::string namespace_;
  std::vector<std::string> copyArguments_;
  std::vector<std::unique_ptr<Copy>> copies_;
};

// A window of the test process standing in for a copy: it records the
// commands it receives and answers nothing. It is served only while the test
// thread waits in SendMessageA or in ServeUntil.
class FakePeer {
 public:
  struct Command {
    os::WPARAM code;
    os::LPARAM value;
    bool operator==(const Command&) const = default;
  };

  explicit FakePeer(const char* className);
  os::HWND Handle() const { return window_.Get(); }
  // Runs for each command as it arrives, inside the sender's send.
  std::function<void(const Command&)> onCommand;
  const std::vector<Command>& Received() const { return received_; }
  void Forget() { received_.clear(); }
  // Serves messages sent to this thread's windows until `condition` holds.
  bool ServeUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kEventDeadline);

 private:
  std::vector<Command> received_;
  os::ScopedLayerWindow window_;
};

void PrintTo(const FakePeer::Command& command, std::ostream* out);

// The window_peer helper: a process with one window that serves by script
// (see tests/helpers/os/window_peer.cpp).
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const std::string& className);
  os::HWND Window() const { return window_; }
  void Tell(const std::string& line) { child_.Write(line + "\n"); }
  bool WaitFor(const std::string& line) { return child_.WaitForLine(line, kEventDeadline); }
  // The helper's counters: answers it sent, and its deepest nesting.
  std::pair<int, int> Stats();
  testsupport::ChildProcess& Process() { return child_; }

 private:
  testsupport::ChildProcess child_;
  os::HWND window_ = 0;
};

os::LRESULT SendCommand(os::HWND window, os::WPARAM code, os::LPARAM value = 0);

// Two paired copies of the program, and the tools to start, stop and read
// their counting.
class CountingTest : public CopiesTest {
 protected:
  // Two paired copies with their windows known; the first through `wrapper`.
  void StartPair(const std::vector<std::string>& wrapper = {});
  Copy& copy(int i) { return i == 0 ? *first_ : *second_; }
  // Sends Start to one copy; the first Start marks where counting begins.
  void Start(int i);
  std::vector<Shown> Counted(int i) { return Displays(copy(i).Trace(), startedAt_); }
  std::vector<Turn> TurnsSoFar() { return Turns(Counted(0), Counted(1)); }
  // Waits until at least `count` turns have been shown in all.
  bool WaitForTurns(std::size_t count);
  // Sends Stop to one copy; returns the moment the send came back.
  std::int64_t Stop(int i);
  // Which copy is counting now, once it has shown `value` in the current run.
  int WaitForHolder(long value);

  Copy* first_ = nullptr;
  Copy* second_ = nullptr;
  os::HWND windows_[2] = {0, 0};
  std::int64_t startedAt_ = 0;
};

}  // namespace synctest
