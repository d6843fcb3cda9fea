// Mechanism only (Process.h has the contract): process handles over pidfds and the ProcessSource.
#include "os/process/Process.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/ThreadContext.h"
#include "os/base/UniqueFd.h"
#include "os/process/ProcStat.h"
#include "os/process/ProcessLiveness.h"
#include "os/process/ProcessSeam.h"

namespace os {
namespace {

constexpr DWORD kQueryRights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_QUERY_LIMITED_INFORMATION;

// The rights each query needs, as Windows documents them: EnumProcessModules
// both of PROCESS_QUERY_INFORMATION and PROCESS_VM_READ; GetModuleFileNameExA
// PROCESS_VM_READ and either query right.
enum class Query { Modules, ModuleFileName };

bool Grants(DWORD access, Query query) {
  if ((access & PROCESS_VM_READ) == 0) return false;
  if (query == Query::Modules) return (access & PROCESS_QUERY_INFORMATION) != 0;
  return (access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) != 0;
}

// A process handle's object: the process descriptor and what was learnt of
// the executable when it was opened. What was learnt is trusted only while
// the process is seen alive: each query checks that before it answers.
class ProcessObject final : public KernelObject {
 public:
  ProcessObject(int fd, DWORD access, ModuleProbe probe) : fd_(fd), access_(access), probe_(std::move(probe)) {}

  DWORD Wait(const Deadline& deadline, ServeSent serve) override {
    confirmed_.store(false);
    pollfd p{fd_.Get(), POLLIN, 0};
    switch (BlockOnFds(std::span<pollfd>(&p, 1), deadline, serve)) {
      case BlockOutcome::Ready:
        if ((p.revents & (POLLIN | POLLHUP)) != 0) {
          ended_.store(true);
          return WAIT_OBJECT_0;
        }
        SetLastErrorFromCall(ERROR_INVALID_HANDLE, "ppoll on the process descriptor", EBADF);
        return WAIT_FAILED;
      case BlockOutcome::TimedOut: return WAIT_TIMEOUT;
      case BlockOutcome::Cancelled:
      case BlockOutcome::Failed: return WAIT_FAILED;
    }
    return WAIT_FAILED;
  }

  bool May(Query query) const { return Grants(access_, query); }
  const ModuleProbe& Probe() const { return probe_; }
  // Whether the process has ended; once seen ended, for good. A check that
  // is pending for this handle (see Checked) answers instead of a new one.
  bool Ended() const {
    if (ended_.load()) return true;
    if (confirmed_.exchange(false)) return false;
    if (PollLiveness(fd_.Get()) == Liveness::Ended) {
      ended_.store(true);
      return true;
    }
    return false;
  }
  // Records a check of this process made just now (alive or not) for the
  // next query on the handle to answer from: after CheckProcessesAlive, and
  // after a successful EnumProcessModules for the GetModuleFileNameExA that
  // follows it, so that reading a process costs the kernel one question.
  void Checked(Liveness liveness) const {
    if (liveness == Liveness::Ended) ended_.store(true);
    else confirmed_.store(true);
  }
  int Descriptor() const { return fd_.Get(); }

 private:
  const UniqueFd fd_;
  const DWORD access_;
  const ModuleProbe probe_;
  mutable std::atomic<bool> ended_{false};
  mutable std::atomic<bool> confirmed_{false};
};

bool ProcessStatusMissing() {
  if (LibraryAvailable(Library::ProcessStatus)) return false;
  SetLastErrorFromCall(ERROR_MOD_NOT_FOUND, "psapi (made missing for a test)", ENOENT);
  return true;
}

// The process object behind a handle that may be queried, else null with the
// last error set.
std::shared_ptr<ProcessObject> QueryableProcess(HANDLE handle, Query query) {
  auto process = LookupHandleAs<ProcessObject>(handle);
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!process->May(query)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return process;
}

// Sets the last error for a process that has no module to offer.
void SetNoModuleError(const ModuleProbe& probe) {
  if (probe.kind == ModuleKind::Ended) {
    SetLastErrorFromCall(ERROR_PARTIAL_COPY, "poll on the process descriptor (ended)", ESRCH);
  } else {
    SetLastErrorFromCall(ERROR_PARTIAL_COPY, "readlink /proc/PID/exe (a kernel thread or an ended process)",
                         probe.linkErrno != 0 ? probe.linkErrno : ENOENT);
  }
}

void SetEndedError() { SetLastErrorFromCall(ERROR_PARTIAL_COPY, "poll on the process descriptor (ended)", ESRCH); }

}  // namespace

BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned) {
  if (ProcessStatusMissing()) return kFalse;
  // A buffer that is not there is memory the call cannot write.
  if (bytesReturned == nullptr || (processIds == nullptr && bytes >= sizeof(DWORD))) {
    SetLastError(ERROR_NOACCESS);
    return kFalse;
  }
  std::vector<DWORD> ids;
  if (!CurrentProcessSource().ListIds(ids)) {
    SetLastErrorFromErrno("opendir/readdir /proc", errno);
    return kFalse;
  }
  const std::size_t count = std::min<std::size_t>(ids.size(), bytes / sizeof(DWORD));
  if (count > 0) std::memcpy(processIds, ids.data(), count * sizeof(DWORD));
  *bytesReturned = static_cast<DWORD>(count * sizeof(DWORD));
  return kTrue;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL /*inheritHandle*/, DWORD processId) {
  if (processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ProcessSource& source = CurrentProcessSource();
  const int fd = source.Open(processId);
  if (fd < 0) {
    const int openErrno = errno;
    if (openErrno == ESRCH || openErrno == EINVAL) {
      SetLastErrorFromCall(ERROR_INVALID_PARAMETER, "pidfd_open", openErrno);
    } else {
      SetLastErrorFromErrno("pidfd_open", openErrno);
    }
    return 0;
  }
  ModuleProbe probe;
  if ((desiredAccess & kQueryRights) != 0) {
    probe = source.Probe(processId);
    // The probe read /proc by identifier, after the descriptor was opened.
    // Only a process still alive after the read proves that the identifier
    // was still this process's; otherwise it may have been reused, and what
    // was read belongs to someone else. Every query below confirms that
    // with its own liveness check, which, coming later, proves it as well
    // (a process that lives now lived then), so only a refusal, which is
    // decided here, checks it here.
    if (probe.access == ModuleAccess::Denied) {
      if (PollLiveness(fd) == Liveness::Ended) {
        probe = ModuleProbe{};
        probe.kind = ModuleKind::Ended;
        probe.linkErrno = ESRCH;
      } else {
        ::close(fd);
        SetLastErrorFromCall(ERROR_ACCESS_DENIED, "readlink /proc/PID/exe", probe.linkErrno);
        return 0;
      }
    }
  }
  // The object owns the descriptor from here on, also when no handle is left.
  return InsertHandle(std::make_shared<ProcessObject>(fd, desiredAccess, std::move(probe)));
}

BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded) {
  if (ProcessStatusMissing()) return kFalse;
  const auto object = QueryableProcess(process, Query::Modules);
  if (!object) return kFalse;
  if (object->Probe().kind != ModuleKind::Executable) {
    SetNoModuleError(object->Probe());
    return kFalse;
  }
  if (object->Ended()) {
    SetEndedError();
    return kFalse;
  }
  // What the call writes must be there: the module array when it has room
  // for one, and the count of bytes needed.
  if ((modules == nullptr && bytes >= sizeof(HMODULE)) || bytesNeeded == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return kFalse;
  }
  object->Checked(Liveness::Alive);
  if (bytes >= sizeof(HMODULE)) modules[0] = kMainModule;
  *bytesNeeded = sizeof(HMODULE);
  return kTrue;
}

DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, char* fileName, DWORD size) {
  if (ProcessStatusMissing()) return 0;
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  fileName[0] = '\0';
  const auto object = QueryableProcess(process, Query::ModuleFileName);
  if (!object) return 0;
  if (module != 0 && module != kMainModule) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  const ModuleProbe& probe = object->Probe();
  if (probe.kind != ModuleKind::Executable) {
    SetNoModuleError(probe);
    return 0;
  }
  if (!probe.link) {
    SetLastErrorFromErrno("readlink /proc/PID/exe", probe.linkErrno != 0 ? probe.linkErrno : EACCES);
    return 0;
  }
  if (object->Ended()) {
    SetEndedError();
    return 0;
  }
  const DWORD written = CopyTruncated(ExecutablePathFromLink(*probe.link), fileName, size);
  if (written == 0) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return written;
}

void CheckProcessesAlive(const HANDLE* handles, std::size_t count) {
  std::vector<std::shared_ptr<ProcessObject>> objects;
  std::vector<pollfd> fds;
  objects.reserve(count);
  fds.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto object = handles[i] != 0 ? LookupHandleAs<ProcessObject>(handles[i]) : nullptr;
    if (!object) continue;
    fds.push_back({object->Descriptor(), POLLIN, 0});
    objects.push_back(std::move(object));
  }
  if (fds.empty()) return;
  int rc = 0;
  do {
    rc = ::poll(fds.data(), fds.size(), 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return;  // nothing recorded: each query then asks for itself
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Any event counts as ended, as in PollLiveness.
    objects[i]->Checked(fds[i].revents != 0 ? Liveness::Ended : Liveness::Alive);
  }
}

}  // namespace os
