/*
 * Appends timestamped event lines to the file named by LAB4_TEST_TRACE, and does nothing when that
 * is unset, empty or cannot be opened.
 */
#include "ui/TestTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

int TraceFd() {
  // Runs once, at the first call, so a later change of the variable has no effect and a failed
  // open is not retried.
  static const int fd = [] {
    const char* path = std::getenv("LAB4_TEST_TRACE");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  return fd;
}

}  // namespace

bool TestTraceEnabled() { return TraceFd() >= 0; }

void TestTrace(std::string_view event) {
  const int fd = TraceFd();
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Microseconds: 12 s and 345678 ns give 12000345.
  std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000) + " ";
  line.reserve(line.size() + event.size() + 1);
  for (const char c : event) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  // One write per line with O_APPEND, so lines from two threads never interleave.
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
}
