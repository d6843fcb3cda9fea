// Child processes for tests: started with fork and exec (so no lock or
// descriptor of the test leaks into them), ended by the test that made them.
#pragma once

#include <sys/types.h>

#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The path of a helper program built beside the tests.
std::string HelperPath(const std::string& name);

class ChildProcess {
 public:
  // Starts `program` with `args`; extra environment entries "NAME=value" are
  // added to the test's own. stdout of the child is readable through a pipe
  // when `captureOutput` is CaptureOutput::Yes.
  enum class CaptureOutput { No, Yes };
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               CaptureOutput capture = CaptureOutput::No,
               const std::vector<std::string>& extraEnvironment = {});
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }

  // Reads stdout until a full line arrives or the timeout passes.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one equals `line` (or starts with it when `prefix`).
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout);
  // Writes to the child's stdin (always a pipe); false when the write fails
  // (a child that has gone: EPIPE, never a SIGPIPE).
  bool Write(const std::string& text);

  void Signal(int signal);
  void Kill() { Signal(9); }
  // Waits for the child to end; its wait status, or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stdinFd_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = 0;
};

// A name unique to this test run, safe for mutex and window class names.
std::string UniqueName(const std::string& prefix);

// Polls `condition` every millisecond until it holds or `timeout` passes.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    struct timespec ts{0, 1'000'000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

// Number of open file descriptors of this process.
int OpenDescriptorCount();

}  // namespace testsupport
