#include "app/StartThreads.h"

#include <sys/resource.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/thread/Thread.h"

namespace {

// The X connection's reader and the session bus's.
constexpr std::size_t kToolkitThreads = 2;

// A soft limit as ulimit shows it (`unit` bytes a count).
std::string Limit(int resource, const char* name, rlim_t unit, const char* unitName) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0) return std::string(name) + " unknown";
  if (limit.rlim_cur == RLIM_INFINITY) return std::string(name) + " unlimited";
  return std::string(name) + " " + std::to_string(limit.rlim_cur / unit) + unitName;
}

// The limits in force, for the user to see which one to raise.
std::string Limits() {
  return Limit(RLIMIT_NPROC, "processes (ulimit -u)", 1, "") + ", " +
         Limit(RLIMIT_AS, "address space (ulimit -v)", 1024, " KiB");
}

}  // namespace

StartThreads CheckStartThreads() {
  int error = 0;
  const std::size_t room = os::ThreadRoom(kToolkitThreads, &error);
  if (room >= kToolkitThreads) return StartThreads::Enough;
  std::fprintf(stderr,
               "qarn-lab4: cannot start: the window's toolkit needs %zu threads of its own, and %s can be made "
               "(pthread_create: %s; limits: %s)\n",
               kToolkitThreads, room == 0 ? "none" : "only one", std::strerror(error), Limits().c_str());
  return StartThreads::TooFew;
}
