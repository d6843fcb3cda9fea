// A process for the window's "Ok" tests to wait on. It prints "ready", then
// reads one line from stdin: a number N makes it sleep N ms and exit 0; end
// of input makes it exit at once. Tests copy it under names of their own so
// that it can be picked out in the process list.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 0;
  const long milliseconds = std::strtol(line, nullptr, 10);
  struct timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
  while (milliseconds > 0 && nanosleep(&pause, &pause) != 0) {
  }
  return 0;
}
