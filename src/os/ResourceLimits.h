// Raising the open-file limit. The catalogue keeps one process descriptor
// open per listed process, and a common soft limit (1024) is below the
// number of processes of a busy machine, so the program calls this once at
// start-up.
#pragma once

#include "os/WinTypes.h"

namespace os {

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's
// fs.nr_open when the hard limit is unlimited). kTrue when the soft limit is
// now the highest allowed; kFalse with the last error naming the failed call.
BOOL RaiseOpenFileLimit();

}  // namespace os
