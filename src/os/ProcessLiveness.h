// Whether the process behind a process descriptor (a pidfd, or a test's
// stand-in) still runs, asked without blocking. Internal to the process
// services.
//
// Any event on the descriptor counts as ended, including an error: a caller
// that confirms a name with this must rather lose a name than lend one.
#pragma once

namespace os {

enum class Liveness { Alive, Ended };

Liveness PollLiveness(int fd);

}  // namespace os
