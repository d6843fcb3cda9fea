/*
 * Compares the soft open-file limit with a floor and turns a shortfall into text, so an empty
 * string means go on. Each check reads the limit afresh, so any raising of it has to come first.
 */
#include "app/DescriptorRoom.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace {

// The soft open-file limit; 0 with `why` set when it cannot be read.
rlim_t SoftLimit(std::string* why) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *why = std::string("getrlimit(RLIMIT_NOFILE) failed: ") + std::strerror(errno);
    return 0;
  }
  return limit.rlim_cur;
}

bool Below(std::size_t needed, rlim_t* limit) {
  std::string why;
  *limit = SoftLimit(&why);
  // An unreadable limit is no reason to refuse anything.
  if (!why.empty() || *limit == RLIM_INFINITY) return false;
  // The floor itself is enough: for pairing 48 passes and 47 does not. A limit of 0 that was
  // really read gets here and counts as too few; only `why` marks a failed read.
  return *limit < needed;
}

}  // namespace

std::string TooFewDescriptorsForTheWindow() {
  rlim_t limit = 0;
  if (!Below(kWindowDescriptors, &limit)) return {};
  return "cannot start: the open-file limit is " + std::to_string(limit) + " descriptors, and the window needs " +
         std::to_string(kWindowDescriptors) + " (raise it: ulimit -n)";
}

std::string TooFewDescriptorsToPair() {
  rlim_t limit = 0;
  if (!Below(kPairingDescriptors, &limit)) return {};
  return "This copy cannot pair with another: its open-file limit is " + std::to_string(limit) +
         " descriptors, and a copy of a pair needs " + std::to_string(kPairingDescriptors) +
         " (raise it: ulimit -n). It runs alone, and other copies do not find it.";
}
