// Mechanism only (TraceFile.h has the contract): an open without links, O_APPEND,
// flock(LOCK_NB) for the first records, and one write(2) per record.
#include "os/base/TraceFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/base/OwnFile.h"

namespace os {
namespace {

std::string CallFailed(const char* call, int error) {
  return std::string(call) + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

// open(2) answers ENXIO for a FIFO without a reader, a socket, and a device
// with nothing behind it (/dev/tty without a controlling terminal): which
// one, from what the name leads to.
std::string WhyNoDevice(const char* path, int error) {
  const std::string call = CallFailed("open", error);
  struct stat st {};
  if (::lstat(path, &st) != 0) return call;
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(5, 0)) {
    return "it is /dev/tty and this process has no controlling terminal (" + call + ")";
  }
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO with no reader (" + call + ")";
  return std::string("it is ") + FileKindOf(st.st_mode) + " with nothing behind it (" + call + ")";
}

void SleepMilliseconds(int ms) {
  timespec pause{0, ms * 1'000'000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Writes all of `data` at the end of the file, or leaves the file as it
// was: after a short write the rest is tried once (the kernel then names
// the cause, say ENOSPC); when that fails too, or another writer's record
// came in between, the file is cut back to where `data` began. Losing a
// record that came in between keeps the file valid; a half record would not.
TraceFile::Appended WriteWhole(int fd, std::string_view data, TraceFile::End end) {
  TraceFile::Appended out;
  ssize_t written;
  do {
    written = ::write(fd, data.data(), data.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    out.problem = CallFailed("write", errno);
    return out;
  }
  if (written == static_cast<ssize_t>(data.size())) {
    out.whole = true;
    // A system call more: only when asked for.
    if (end == TraceFile::End::Wanted) out.end = ::lseek(fd, 0, SEEK_CUR);
    return out;
  }
  const off_t partEnd = ::lseek(fd, 0, SEEK_CUR);
  const int lseekError = errno;
  const std::string_view rest = data.substr(static_cast<std::size_t>(written));
  ssize_t more;
  do {
    more = ::write(fd, rest.data(), rest.size());
  } while (more < 0 && errno == EINTR);
  const int moreError = errno;
  const off_t restEnd = ::lseek(fd, 0, SEEK_CUR);
  if (more == static_cast<ssize_t>(rest.size()) && partEnd >= 0 && restEnd == partEnd + more) {
    out.whole = true;
    out.end = restEnd;
    return out;
  }
  out.problem = "write: " + std::to_string(written) + " of " + std::to_string(data.size()) + " bytes, then " +
                (more < 0 ? CallFailed("write", moreError)
                          : more == static_cast<ssize_t>(rest.size()) ? std::string("another record came in between")
                                                                       : "write: short again");
  const off_t begun = partEnd - written;
  if (partEnd < 0) {
    out.problem += "; " + CallFailed("lseek", lseekError) + "; a half record is left";
  } else if (::ftruncate(fd, begun) != 0) {
    out.problem += "; " + CallFailed("ftruncate", errno) + "; a half record is left at byte " + std::to_string(begun);
  } else {
    out.problem += "; the part written was cut off again";
  }
  return out;
}

// Under the exclusive lock, so that of two copies opening an empty file at
// once exactly one starts the array. The lock is asked for without waiting:
// a process of another user that can read the file may hold it for ever.
// flock, not a record lock: no other lock of this program is ever held on
// the file.
std::string StartArrayIfEmpty(int fd, std::string_view firstRecords) {
  for (int waited = 0;; waited += 2) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) return CallFailed("flock", error);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) return {};  // started by the lock's holder
    if (waited >= TraceFile::kLockMilliseconds) {
      return "another process holds a lock on the empty file (" + CallFailed("flock", error) + " for " +
             std::to_string(TraceFile::kLockMilliseconds) + " ms)";
    }
    SleepMilliseconds(2);
  }
  std::string problem;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    problem = CallFailed("fstat", errno);
  } else if (st.st_size == 0) {
    std::string start = "[\n";
    start += firstRecords;
    const TraceFile::Appended written = WriteWhole(fd, start, TraceFile::End::Unwanted);
    if (!written.whole) problem = written.problem;
  }
  ::flock(fd, LOCK_UN);
  return problem;
}

// A file that is not empty must be a trace of this program's: it starts
// with "[" (not a user's notes, say), and does not end in a comma (the way
// of earlier versions, after which a record that starts with its separator
// would make two commas).
std::string WhyNotATrace(int fd, const struct stat& st) {
  char first = 0;
  if (::pread(fd, &first, 1, 0) != 1) return CallFailed("pread", errno);
  if (first != '[') return "it is not a trace file (it does not start with \"[\"); nothing was written to it";
  char tail[64];
  const off_t from = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - static_cast<off_t>(sizeof tail) : 0;
  const ssize_t got = ::pread(fd, tail, sizeof tail, from);
  if (got < 0) return CallFailed("pread", errno);
  ssize_t last = got - 1;
  while (last >= 0 && (tail[last] == '\n' || tail[last] == ' ')) --last;
  if (last >= 1 && tail[last] == ',' && tail[last - 1] == '}') {
    return "it is a trace of an earlier version, whose records end in a comma; name a new file";
  }
  return {};
}

}  // namespace

TraceFile TraceFile::Open(const char* path, std::string_view firstRecords, PathWalk walk) {
  TraceFile file;
  const OpenedPath opened =
      OpenWithoutLinks(path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600, walk);
  if (opened.fd < 0) {
    file.problem_ = opened.error == ENXIO ? WhyNoDevice(path, opened.error) : opened.problem;
    return file;
  }
  const int fd = opened.fd;
  struct stat st {};
  std::string why = ::fstat(fd, &st) != 0 ? CallFailed("fstat", errno) : WhyNotOwn(st, OwnFileKind::AppendedFile);
  if (why.empty() && st.st_size == 0) why = StartArrayIfEmpty(fd, firstRecords);
  if (why.empty() && ::fstat(fd, &st) != 0) why = CallFailed("fstat", errno);
  if (why.empty()) why = WhyNotATrace(fd, st);
  if (!why.empty()) {
    ::close(fd);
    file.problem_ = std::move(why);
    return file;
  }
  file.fd_ = fd;
  return file;
}

TraceFile::~TraceFile() {
  if (fd_ >= 0) ::close(fd_);
}

TraceFile::TraceFile(TraceFile&& other) noexcept
    : fd_(other.fd_), problem_(std::move(other.problem_)), appending_(std::move(other.appending_)) {
  other.fd_ = -1;
  other.appending_ = std::make_unique<std::mutex>();
}

TraceFile& TraceFile::operator=(TraceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    problem_ = std::move(other.problem_);
    std::swap(appending_, other.appending_);
    other.fd_ = -1;
  }
  return *this;
}

TraceFile::Appended TraceFile::Append(std::string_view record, End end) const {
  if (fd_ < 0) return {false, 0, "the file is not open"};
  const std::lock_guard<std::mutex> turn(*appending_);
  return WriteWhole(fd_, record, end);
}

std::string TraceFile::ReadTail(std::size_t bytes) const {
  if (fd_ < 0) return {};
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return {};
  const off_t from = st.st_size > static_cast<off_t>(bytes) ? st.st_size - static_cast<off_t>(bytes) : 0;
  std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
  const ssize_t got = ::pread(fd_, tail.data(), tail.size(), from);
  tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return tail;
}

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

DWORD CurrentKernelThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

DWORD CurrentProcessId() { return static_cast<DWORD>(::getpid()); }

}  // namespace os
