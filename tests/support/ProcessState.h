// The scheduler state of another process's main thread ('S' while it sleeps
// in a wait, 'R' while it runs), read again and again from one open
// /proc/PID/stat, for tests and benchmarks that time an action to the moment
// a waiter is seen waking: on a virtual machine an idle processor wakes
// anywhere from tens to hundreds of microseconds late, so the clock alone
// cannot hit that moment. Header-only: the benchmarks use it too.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "os/process/ProcStat.h"

class ProcessState {
 public:
  explicit ProcessState(pid_t pid)
      : fd_(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ProcessState() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  // The state letter, '?' when it cannot be read.
  char Read() const {
    char text[512];
    const ssize_t n = fd_ < 0 ? -1 : ::pread(fd_, text, sizeof text - 1, 0);
    if (n <= 0) return '?';
    const auto stat = os::ParseProcStat(std::string_view(text, static_cast<std::size_t>(n)));
    return stat ? stat->state : '?';
  }

 private:
  int fd_;
};
