// Room for descriptors. The catalogue keeps one process descriptor open per
// listed process, and a common soft limit (1024) is below the number of
// processes of a busy machine.
//
// Growing the descriptor table is cheap in a process with one thread and
// expensive once others run: the kernel then waits for an RCU grace period
// at every doubling (tens of milliseconds each, measured). So the program
// prepares the table once at start-up, before any thread exists.
#pragma once

#include <cstddef>

#include "os/base/WinTypes.h"

namespace os {

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's
// fs.nr_open when the hard limit is unlimited). kTrue when the soft limit is
// now the highest allowed; kFalse with the last error naming the failed call.
BOOL RaiseOpenFileLimit();

// Makes sure `count` more descriptors fit under the soft limit, beside a
// margin for everything else the process keeps open, raising the limit when
// needed. kTrue when they fit; kFalse otherwise, with the last error set
// (ERROR_NOT_ENOUGH_MEMORY naming setrlimit when the hard limit is too low).
// `*softLimit`, when given, receives the soft limit in force afterwards.
BOOL ReserveDescriptors(std::size_t count, std::size_t* softLimit);

// The process keeps the top kDescriptorReserve descriptor numbers below the
// soft limit (at most a quarter of them) for its own work: the turn mutex, a
// wait, a box, the termination signals' pipe. What the process keeps many of
// (accepted connections, the catalogue's process handles) never takes a
// number there. The kernel hands out the lowest free number, so a new
// descriptor numbered at or above DescriptorReserveStart() means that fewer
// than the reserve are left. INT_MAX when there is no limit.
inline constexpr int kDescriptorReserve = 64;
int DescriptorReserveStart();

// The catalogue's process handles take numbers only below this: above it,
// kProgramDescriptors stay for the program's own work (the toolkit and its
// X connection, the mutexes, the windows' sockets and the connections they
// accept, a wait, a box: about 32 while a pair counts, measured) however low
// the limit, so that a low limit costs processes in the list, never the
// pairing of the copies. At a limit of kProgramDescriptors or less no
// process is kept open, and the list is empty.
// INT_MAX when there is no limit.
inline constexpr int kProgramDescriptors = 48;
int ProcessHandleCeiling();

// Call first thing in main, while the process has one thread: raises the
// open-file limit and grows the descriptor table at once to room for
// twice the tasks running now (threads included, so more than the
// processes; two thousand at least, and never beyond the limit), so
// that neither start-up nor a later refresh grows it while threads run.
// Failures are harmless (the table then grows on demand) and are not
// reported.
void PrepareDescriptorTable();

}  // namespace os
