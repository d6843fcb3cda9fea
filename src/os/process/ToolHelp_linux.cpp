// Mechanism only (ToolHelp.h has the contract): the snapshot, read from the ProcessSource.
#include "os/process/ToolHelp.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/ThreadLock.h"
#include "os/process/ProcStat.h"
#include "os/process/ProcessLiveness.h"
#include "os/process/ProcessSeam.h"

namespace os {
namespace {

// The base priority of a normal-priority Windows process.
constexpr std::int32_t kNormalPriorityBase = 8;

class Snapshot final : public KernelObject {
 public:
  explicit Snapshot(std::vector<PROCESSENTRY32> entries) : entries_(std::move(entries)) {}

  // A snapshot is not a waitable object.
  DWORD Wait(const Deadline&, ServeSent) override {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }

  // Copies the entry at the cursor (from the start when `rewind`) and moves on.
  bool Next(PROCESSENTRY32& entry, bool rewind) {
    const ThreadLockGuard hold(lock_);
    if (rewind) cursor_ = 0;
    if (cursor_ >= entries_.size()) return false;
    entry = entries_[cursor_++];
    return true;
  }

 private:
  ThreadLock lock_;
  const std::vector<PROCESSENTRY32> entries_;
  std::size_t cursor_ GUARDED_BY(lock_) = 0;
};

// One entry, or nothing when the process is gone or its identifier was
// reused while it was read.
std::optional<PROCESSENTRY32> ReadEntry(ProcessSource& source, DWORD pid) {
  const int fd = source.Open(pid);
  if (fd < 0 && (errno == ESRCH || errno == EINVAL)) return std::nullopt;
  const auto statText = source.ReadStat(pid);
  const auto stat = statText ? ParseProcStat(*statText) : std::nullopt;
  // A kernel thread (PF_KTHREAD) runs no program: its short name is all it has.
  ModuleProbe probe = stat && IsKernelThread(*stat) ? ModuleProbe{} : source.Probe(pid);
  if (fd >= 0) {
    const Liveness liveness = PollLiveness(fd);
    ::close(fd);
    if (liveness == Liveness::Ended) {
      // An ended process keeps its /proc entry until it is reaped; its stat
      // says so. Anything else read after the end may be another process's.
      if (!stat || !IsEnded(*stat)) return std::nullopt;
      probe = ModuleProbe{};
    }
  }
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof(PROCESSENTRY32);
  entry.th32ProcessID = pid;
  entry.pcPriClassBase = kNormalPriorityBase;
  if (stat) {
    entry.th32ParentProcessID = stat->parentPid;
    entry.cntThreads = static_cast<DWORD>(stat->threads);
  }
  if (probe.kind == ModuleKind::Executable && probe.link) {
    CopyTruncated(FileNamePart(ExecutablePathFromLink(*probe.link)), entry.szExeFile, MAX_PATH);
  } else if (stat) {
    CopyTruncated(stat->name, entry.szExeFile, MAX_PATH);
  }
  return entry;
}

bool ToolHelpMissing() {
  if (LibraryAvailable(Library::ToolHelp)) return false;
  SetLastErrorFromCall(ERROR_PROC_NOT_FOUND, "ToolHelp entry points (made missing for a test)", ENOENT);
  return true;
}

BOOL Step(HANDLE snapshotHandle, PROCESSENTRY32* entry, bool rewind) {
  if (ToolHelpMissing()) return kFalse;
  if (entry == nullptr || entry->dwSize != sizeof(PROCESSENTRY32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFalse;
  }
  const auto snapshot = LookupHandleAs<Snapshot>(snapshotHandle);
  if (!snapshot) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kFalse;
  }
  if (!snapshot->Next(*entry, rewind)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return kFalse;
  }
  return kTrue;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*processId: processes are always listed whole*/) {
  if (ToolHelpMissing()) return 0;
  std::vector<PROCESSENTRY32> entries;
  if ((flags & TH32CS_SNAPPROCESS) != 0) {
    ProcessSource& source = CurrentProcessSource();
    std::vector<DWORD> ids;
    if (!source.ListIds(ids)) {
      SetLastErrorFromErrno("opendir/readdir /proc", errno);
      return 0;
    }
    entries.reserve(ids.size());
    for (const DWORD pid : ids) {
      if (auto entry = ReadEntry(source, pid)) entries.push_back(*entry);
    }
  }
  return InsertHandle(std::make_shared<Snapshot>(std::move(entries)));
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) { return Step(snapshot, entry, true); }

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) { return Step(snapshot, entry, false); }

}  // namespace os
