#include "ui/events/TestTrace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "os/base/OwnFile.h"

namespace {

// The trace file, kept only when it is a file of this user's that a
// planted link or someone else's file cannot stand in for (os/base/OwnFile.h).
int OpenTraceFile(const char* path) {
  std::string why;
  os::UniqueFd fd = os::OpenOwnFileToAppend(path, why);
  if (fd.Valid()) return fd.Release();
  std::fprintf(stderr, "qarn-lab4: LAB4_TEST_TRACE %s is not used: %s\n", path, why.c_str());
  return -1;
}

int TraceFd() {
  static const int fd = [] {
    const char* path = std::getenv("LAB4_TEST_TRACE");
    if (path == nullptr || *path == '\0') return -1;
    return OpenTraceFile(path);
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
