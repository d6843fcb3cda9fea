// Test seams of the process services: what a real system cannot be made to
// show on demand (a missing library, more than 1024 processes, a readable
// module with an unreadable path, a process that ends between two reads).
// Nothing in the program calls these; the services read through
// CurrentProcessSource(), which is the real /proc unless a test put a
// ScopedProcessSource in place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os/base/WinTypes.h"

namespace os {

enum class Library { ProcessStatus, ToolHelp };
enum class Availability { Present, Missing };

// While a library is missing, its services return 0 (as when psapi.dll or the
// ToolHelp entry points cannot be loaded).
void SetLibraryAvailabilityForTesting(Library library, Availability availability);
bool LibraryAvailable(Library library);

// Makes a library missing for the scope, then restores what was before.
class ScopedLibraryAvailability {
 public:
  ScopedLibraryAvailability(Library library, Availability availability);
  ~ScopedLibraryAvailability();
  ScopedLibraryAvailability(const ScopedLibraryAvailability&) = delete;
  ScopedLibraryAvailability& operator=(const ScopedLibraryAvailability&) = delete;

 private:
  Library library_;
  Availability previous_;
};

// What the caller may learn of a process's executable.
enum class ModuleAccess { Allowed, Denied };
enum class ModuleKind {
  Executable,    // has a main executable: its one module
  NoExecutable,  // runs no program: a kernel thread, or a process whose memory is gone
  Ended,         // seen to have ended (a zombie, or its identifier since reused)
};
struct ModuleProbe {
  ModuleAccess access = ModuleAccess::Allowed;
  ModuleKind kind = ModuleKind::NoExecutable;
  std::optional<std::string> link;  // the executable link's text, where readable
  int linkErrno = 0;                // why it is not, when it is not
};

// The raw operations the process services build on. The real one reads
// /proc; every result may be stale a moment later, which the services
// handle by confirming liveness on the descriptor from Open.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // The identifiers of the processes that exist now, ascending; false with errno set.
  virtual bool ListIds(std::vector<DWORD>& ids) = 0;
  // A descriptor that turns readable once the process has ended; the caller
  // owns it. -1 with errno set (ESRCH or EINVAL: the process is gone).
  virtual int Open(DWORD pid) = 0;
  // Reads the executable link. The real source tells "no executable" by the
  // link being absent (ENOENT), which kernel threads and ended processes
  // share; it reads no stat line, which would cost more than the rest of a
  // catalogue refresh together for a machine's hundred kernel threads.
  virtual ModuleProbe Probe(DWORD pid) = 0;
  // The text of /proc/PID/stat; nullopt with errno set.
  virtual std::optional<std::string> ReadStat(DWORD pid) = 0;
};

ProcessSource& SystemProcessSource();
ProcessSource& CurrentProcessSource();

// Puts `source` in place of the current one for the scope. The source must
// outlive the scope; scopes nest and end in reverse order.
class ScopedProcessSource {
 public:
  explicit ScopedProcessSource(ProcessSource& source);
  ~ScopedProcessSource();
  ScopedProcessSource(const ScopedProcessSource&) = delete;
  ScopedProcessSource& operator=(const ScopedProcessSource&) = delete;

 private:
  ProcessSource* previous_;
};

}  // namespace os
