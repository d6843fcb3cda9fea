// A child process for the process-service tests. It prints "ready" once it
// runs, then obeys lines on stdin:
//   exit            ends at once
//   exit-after MS   ends MS milliseconds later (so a wait is already blocked)
// and ends when stdin closes.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  std::printf("ready\n");
  std::fflush(stdout);
  char line[128];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strncmp(line, "exit-after ", 11) == 0) {
      const long ms = std::strtol(line + 11, nullptr, 10);
      timespec ts{ms / 1000, (ms % 1000) * 1'000'000};
      while (nanosleep(&ts, &ts) != 0) {
      }
      return 0;
    }
    if (std::strncmp(line, "exit", 4) == 0) return 0;
  }
  return 0;
}
