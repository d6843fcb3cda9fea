/*
 * Lifts the process's soft descriptor limit to its hard limit, taking the kernel's own ceiling
 * from /proc when the hard limit is infinite.
 */
#include "os/ResourceLimits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

#include "os/LastError.h"

namespace os {
namespace {

// The most descriptors a process can have, for an unlimited hard limit.
rlim_t KernelDescriptorCeiling() {
  rlim_t ceiling = 1024 * 1024;  // the kernel's default fs.nr_open
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long value = 0;
    // A value that does not parse, or a zero, leaves the default in place, so the target is never
    // 0.
    if (std::fscanf(f, "%llu", &value) == 1 && value > 0) ceiling = static_cast<rlim_t>(value);
    std::fclose(f);
  }
  return ceiling;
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
  // rlim_max goes back as it was read: 1024 of 4096 becomes 4096 of 4096, which needs no
  // privilege.
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    SetLastErrorFromErrno("setrlimit(RLIMIT_NOFILE)", errno);
    return kFalse;
  }
  return kTrue;
}

}  // namespace os
