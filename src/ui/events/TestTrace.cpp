#include "ui/events/TestTrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Why the open file is no trace file of this user's; empty when it is.
std::string WhyNotOwnFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(::geteuid());
  }
  if (st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " links";
  return {};
}

// The trace file, opened without following a link (nor blocking on a FIFO)
// and kept only when it is a regular file of this user with one link, so
// that a planted link never makes the program write into someone's file.
int OpenTraceFile(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  std::string why;
  if (fd < 0) {
    if (errno == ELOOP) why = "it is a symbolic link";
    else if (errno == ENXIO) why = "it is a FIFO or a socket";
    else why = std::string("open: ") + std::strerror(errno);
  } else {
    struct stat st {};
    why = ::fstat(fd, &st) != 0 ? std::string("fstat: ") + std::strerror(errno) : WhyNotOwnFile(st);
    if (why.empty()) return fd;
    ::close(fd);
  }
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
