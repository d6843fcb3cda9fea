// Mechanism only (ProcessLiveness.h has the contract): poll(2) on a process descriptor.
#include "os/process/ProcessLiveness.h"

#include <poll.h>

#include <cerrno>

namespace os {

Liveness PollLiveness(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc = 0;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0 ? Liveness::Alive : Liveness::Ended;
}

}  // namespace os
