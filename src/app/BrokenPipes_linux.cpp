// Mechanism only (BrokenPipes.h has the contract): sigaction.
#include "app/BrokenPipes.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Sets SIGPIPE to ignored, a setting that forked children inherit and that even exec keeps.
bool IgnoreBrokenPipes() {
  // The empty braces also zero sa_flags, which sigaction would otherwise read uninitialised.
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) {
    std::fprintf(stderr, "qarn-lab4: sigaction(SIGPIPE): %s\n", std::strerror(errno));
    return false;
  }
  return true;
}
