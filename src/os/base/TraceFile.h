// A file of trace events that several processes append to at once: the
// Trace Event Format's JSON array form, which needs no closing bracket.
//
// Contract: Open creates the file 0600 when it is missing, never follows a
// symbolic link, never blocks on a FIFO, and accepts only a regular file of
// the effective user with one link (so that a planted link or someone else's
// file never receives this program's events, root's copies included). The
// first writer of an empty file writes the array's "[" line; the check and
// that write are made under an exclusive lock of the file, so two copies
// that open it at the same moment never both write it. Each Append is one
// write(2) to a descriptor opened with O_APPEND: the kernel appends it whole,
// so events of threads and processes sharing the file never interleave
// within a line. No Windows counterpart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/base/WinTypes.h"

namespace os {

class TraceFile {
 public:
  TraceFile() = default;
  // Opens `path` as above. When it cannot be used, Valid() is false and
  // Problem() says why, naming the failing call and its errno.
  static TraceFile Open(const char* path);
  ~TraceFile();
  TraceFile(TraceFile&& other) noexcept;
  TraceFile& operator=(TraceFile&& other) noexcept;
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  bool Valid() const { return fd_ >= 0; }
  const std::string& Problem() const { return problem_; }
  // Appends `record` with one write. Any thread. False when the write
  // failed (errno says why) or was short (a full disk); the file stays open.
  bool Append(std::string_view record) const;

 private:
  int fd_ = -1;
  std::string problem_;
};

// CLOCK_MONOTONIC in nanoseconds: one timeline for every process here.
std::int64_t MonotonicNanoseconds();
// The calling thread's kernel thread id (what ps and /proc call a TID).
DWORD CurrentKernelThreadId();
DWORD CurrentProcessId();

}  // namespace os
