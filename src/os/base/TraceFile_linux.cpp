// Mechanism only (TraceFile.h has the contract): O_APPEND, flock(2) for the first line, a write(2) each.
#include "os/base/TraceFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/base/OwnFile.h"

namespace os {
namespace {

constexpr std::string_view kArrayStart = "[\n";

std::string CallFailed(const char* call, int error) {
  return std::string(call) + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

// Under the exclusive lock, so that of two copies opening an empty file at
// once exactly one starts the array. flock, not a record lock: no other
// lock of this program is ever held on the file.
std::string StartArrayIfEmpty(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return CallFailed("flock", errno);
  }
  std::string problem;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    problem = CallFailed("fstat", errno);
  } else if (st.st_size == 0) {
    const ssize_t written = ::write(fd, kArrayStart.data(), kArrayStart.size());
    if (written != static_cast<ssize_t>(kArrayStart.size())) {
      problem = written < 0 ? CallFailed("write", errno) : "write: short";
    }
  }
  ::flock(fd, LOCK_UN);
  return problem;
}

}  // namespace

TraceFile TraceFile::Open(const char* path) {
  TraceFile file;
  UniqueFd fd = OpenOwnFileToAppend(path, file.problem_);
  if (!fd.Valid()) return file;
  file.problem_ = StartArrayIfEmpty(fd.Get());
  if (file.problem_.empty()) file.fd_ = fd.Release();
  return file;
}

TraceFile::~TraceFile() {
  if (fd_ >= 0) ::close(fd_);
}

TraceFile::TraceFile(TraceFile&& other) noexcept : fd_(other.fd_), problem_(std::move(other.problem_)) {
  other.fd_ = -1;
}

TraceFile& TraceFile::operator=(TraceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    problem_ = std::move(other.problem_);
    other.fd_ = -1;
  }
  return *this;
}

bool TraceFile::Append(std::string_view record) const {
  if (fd_ < 0) return false;
  for (;;) {
    const ssize_t written = ::write(fd_, record.data(), record.size());
    if (written < 0 && errno == EINTR) continue;
    return written == static_cast<ssize_t>(record.size());
  }
}

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

DWORD CurrentKernelThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

DWORD CurrentProcessId() { return static_cast<DWORD>(::getpid()); }

}  // namespace os
