// A file of trace events that several processes append to at once: the
// Trace Event Format's JSON array form, kept so that the file with "]"
// appended is valid JSON at every moment.
//
// Contract:
// - Layout: "[", a newline and the first records (given by whoever opens
//   the file empty), then one record after another, each starting with its
//   separator (",\n{...}"), never ending with one. A writer killed between
//   two writes leaves a file that "]" closes.
// - Open follows no symbolic link in any component of the path
//   (TraceFilePath.h), creates the file 0600 when missing, never blocks (not
//   on a FIFO, not on a lock), and accepts only a regular file of the
//   effective user with one link that is empty or starts with "[" (a trace):
//   a planted link, someone else's file or a file of other text never
//   receives this program's records.
// - The first writer of an empty file writes "[" and the first records in
//   one write, under an exclusive flock of the file taken without waiting
//   (retried for at most kLockMilliseconds); so of two copies that open one
//   empty file at the same moment exactly one writes them. A lock held
//   longer (another process that can read the file) makes Open fail, saying
//   so; a file that is not empty is never locked.
// - Each Append is one write(2) to a descriptor opened with O_APPEND: the
//   kernel appends it whole, so records of threads and processes sharing the
//   file never interleave. A short write (a full disk, a file size limit) is
//   completed when the rest goes in right after it, else undone (the file is
//   cut back to where the record began): no half record stays.
// No Windows counterpart.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "os/base/TraceFilePath.h"
#include "os/base/WinTypes.h"

namespace os {

class TraceFile {
 public:
  static constexpr int kLockMilliseconds = 200;

  TraceFile() = default;
  // Opens `path` as above; `firstRecords` go after the "[" of an empty file
  // (records without separators around them, joined by ",\n"). When the
  // file cannot be used, Valid() is false and Problem() says why, naming the
  // failing call and its errno.
  static TraceFile Open(const char* path, std::string_view firstRecords, PathWalk walk = PathWalk::Kernel);
  ~TraceFile();
  TraceFile(TraceFile&& other) noexcept;
  TraceFile& operator=(TraceFile&& other) noexcept;
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  bool Valid() const { return fd_ >= 0; }
  const std::string& Problem() const { return problem_; }

  struct Appended {
    bool whole = false;
    std::int64_t end = 0;  // with End::Wanted: the file's size just after this record
    std::string problem;   // when not whole: the call that failed and its errno
  };
  enum class End { Unwanted, Wanted };
  // Appends `record`, separator included, with one write. Any thread.
  Appended Append(std::string_view record, End end = End::Unwanted) const;
  // Up to the last `bytes` bytes of the file ("" when none can be read).
  std::string ReadTail(std::size_t bytes) const;

 private:
  int fd_ = -1;
  std::string problem_;
  // The threads of one process share one file offset, which a short
  // write's repair reads: their appends take turns.
  std::unique_ptr<std::mutex> appending_ = std::make_unique<std::mutex>();
};

// CLOCK_MONOTONIC in nanoseconds: one timeline for every process here.
std::int64_t MonotonicNanoseconds();
// The calling thread's kernel thread id (what ps and /proc call a TID).
DWORD CurrentKernelThreadId();
DWORD CurrentProcessId();

}  // namespace os
