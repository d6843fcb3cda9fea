// The test's side of the mutex_peer helper: one command line out, one
// answer line back, with a generous deadline so that a slow machine is
// never mistaken for a fault.
#pragma once

#include <chrono>
#include <string>

#include "support/ChildProcess.h"

namespace mutextest {

using namespace std::chrono_literals;

class MutexPeer {
 public:
  MutexPeer()
      : child_(testsupport::HelperPath("mutex_peer"), {}, testsupport::ChildProcess::CaptureOutput::Yes) {}

  // Sends `command` and returns its first answer line.
  std::string Ask(const std::string& command) {
    Send(command);
    return Next();
  }
  void Send(const std::string& command) { child_.Write(command + "\n"); }
  std::string Next(std::chrono::milliseconds timeout = 20s) {
    return child_.ReadLine(timeout).value_or("<no answer>");
  }
  testsupport::ChildProcess& Child() { return child_; }

 private:
  testsupport::ChildProcess child_;
};

}  // namespace mutextest
