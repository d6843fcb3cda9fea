// Opens a process as another user: drops to "nobody" when started as root,
// then tries OpenProcess on the pid given, with query rights and with
// SYNCHRONIZE alone, and prints "query=<0|1> error=<code> synchronize=<0|1>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/process/Process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 3;
  const auto pid = static_cast<os::DWORD>(std::strtoul(argv[1], nullptr, 10));
  const os::HANDLE query =
      os::OpenProcess(os::SYNCHRONIZE | os::PROCESS_QUERY_INFORMATION | os::PROCESS_VM_READ, os::kFalse, pid);
  const os::DWORD error = os::GetLastError();
  const os::HANDLE synchronize = os::OpenProcess(os::SYNCHRONIZE, os::kFalse, pid);
  std::printf("query=%d error=%u synchronize=%d\n", query != 0, error, synchronize != 0);
  return 0;
}
