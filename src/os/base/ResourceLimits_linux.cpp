// Mechanism only (ResourceLimits.h has the contract): getrlimit/setrlimit, fcntl and /proc/loadavg.
#include "os/base/ResourceLimits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "os/base/LastError.h"

namespace os {
namespace {

// Descriptors a process keeps beside the catalogue's: the window system's
// connection, event descriptors, sockets of the windows, fonts being read.
constexpr std::size_t kOtherDescriptors = 256;
// The table is grown to at least this many slots.
constexpr std::size_t kLeastTableSlots = 2048;

// The most descriptors a process can have, for an unlimited hard limit.
rlim_t KernelDescriptorCeiling() {
  rlim_t ceiling = 1024 * 1024;  // the kernel's default fs.nr_open
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long value = 0;
    if (std::fscanf(f, "%llu", &value) == 1 && value > 0) ceiling = static_cast<rlim_t>(value);
    std::fclose(f);
  }
  return ceiling;
}

std::size_t AsSize(rlim_t value) {
  return value == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(value);
}

// The tasks (threads) the system runs now, from /proc/loadavg's
// "running/total" field: at least the number of processes, read in one
// small read instead of a walk of /proc. 0 when it cannot be read.
std::size_t RunningTasks() {
  std::FILE* f = std::fopen("/proc/loadavg", "re");
  if (f == nullptr) return 0;
  double load[3] = {};
  unsigned long running = 0, total = 0;
  const int fields = std::fscanf(f, "%lf %lf %lf %lu/%lu", &load[0], &load[1], &load[2], &running, &total);
  std::fclose(f);
  return fields == 5 ? static_cast<std::size_t>(total) : 0;
}

}  // namespace

BOOL RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    SetLastErrorFromErrno("getrlimit(RLIMIT_NOFILE)", errno);
    return kFalse;
  }
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? KernelDescriptorCeiling() : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return kTrue;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    SetLastErrorFromErrno("setrlimit(RLIMIT_NOFILE)", errno);
    return kFalse;
  }
  return kTrue;
}

BOOL ReserveDescriptors(std::size_t count, std::size_t* softLimit) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    SetLastErrorFromErrno("getrlimit(RLIMIT_NOFILE)", errno);
    return kFalse;
  }
  const std::size_t needed = count + kOtherDescriptors;
  BOOL fits = kTrue;
  if (AsSize(limit.rlim_cur) < needed) {
    fits = RaiseOpenFileLimit();
    if (fits != kFalse && ::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      SetLastErrorFromErrno("getrlimit(RLIMIT_NOFILE)", errno);
      fits = kFalse;
    }
    if (fits != kFalse && AsSize(limit.rlim_cur) < needed) {
      SetLastErrorFromCall(ERROR_NOT_ENOUGH_MEMORY, "setrlimit(RLIMIT_NOFILE) (the hard limit is lower)", EMFILE);
      fits = kFalse;
    }
  }
  if (softLimit != nullptr) *softLimit = AsSize(limit.rlim_cur);
  return fits;
}

void PrepareDescriptorTable() {
  RaiseOpenFileLimit();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const std::size_t wanted = std::bit_ceil(std::max(2 * RunningTasks() + kOtherDescriptors, kLeastTableSlots));
  const std::size_t slots = std::min(wanted, AsSize(limit.rlim_cur));
  if (slots < 2) return;
  // A descriptor in the last slot makes the kernel size the table for it.
  const int anchor = ::open("/", O_PATH | O_CLOEXEC);
  if (anchor < 0) return;
  const int high = ::fcntl(anchor, F_DUPFD_CLOEXEC, static_cast<int>(slots - 1));
  if (high >= 0) ::close(high);
  ::close(anchor);
}

int DescriptorReserveStart() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
  const auto soft = static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
  return static_cast<int>(soft - std::min<long long>(kDescriptorReserve, soft / 4));
}

int ProcessHandleCeiling() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
  const auto soft = static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
  return static_cast<int>(std::max<long long>(soft - kProgramDescriptors, 0));
}

}  // namespace os
