#include "catalogue/ProcessList.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "catalogue/VisibleName.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/ResourceLimits.h"
#include "os/process/Process.h"
#include "os/process/ToolHelp.h"

namespace {

// The identifier buffer starts with room for 1024 identifiers and doubles
// while a listing fills it; the size that sufficed is kept for the next
// Refresh, so that a steady machine is listed once per Refresh.
constexpr std::size_t kFirstIdCapacity = 1024;

// Raises the open-file limit so that every listed process keeps its handle;
// says once per run when it cannot be raised far enough (the processes
// beyond it are then left out, or listed without a handle).
void MakeRoomForHandles(std::size_t count) {
  std::size_t limit = 0;
  if (os::ReserveDescriptors(count, &limit) != os::kFalse) return;
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  std::fprintf(stderr,
               "qarn-lab4: %zu processes run, but the open-file limit is %zu descriptors: not every process can "
               "be kept open for waiting (%s)\n",
               count, limit, os::LastErrorDetail().c_str());
}

}  // namespace

void BufferToList(TsList& list, const void* buffer, std::size_t bytes) {
  list.resize(bytes / sizeof(std::uint32_t));
  if (!list.empty()) std::memcpy(list.data(), buffer, list.size() * sizeof(std::uint32_t));
}

std::string ExtractFileName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

TProcesList::TProcesList() { Refresh(); }

TProcesList::~TProcesList() { TProcesList::Clear(); }

bool TProcesList::Refresh() {
  Clear();
  return ReadWithPsapi() || ReadWithToolHelp();
}

void TProcesList::Clear() {
  for (const auto& record : records_) {
    if (record->Handle != 0) os::CloseHandle(record->Handle);
  }
  records_.clear();
}

void TProcesList::GetInfo(std::size_t index, TProcessInfo& info) const {
  if (index < records_.size()) info = *records_[index];
}

void TProcesList::AssignNames(TStrings* list) const {
  if (list == nullptr) return;
  list->BeginUpdate();
  list->Clear();
  for (const auto& record : records_) list->Add(record->Name);
  list->EndUpdate();
}

bool TProcesList::ReadWithPsapi() {
  // Both buffers are owned values: released on every path.
  std::vector<os::DWORD> idBuffer(std::max(idCapacity_, kFirstIdCapacity));
  os::HMODULE module = 0;
  os::DWORD bytesReturned = 0;
  for (;;) {
    const auto bytes = static_cast<os::DWORD>(idBuffer.size() * sizeof(os::DWORD));
    if (os::EnumProcesses(idBuffer.data(), bytes, &bytesReturned) == 0) return false;
    // A full buffer may have cut the list short: read it again with more room.
    if (bytesReturned < bytes) break;
    idBuffer.resize(idBuffer.size() * 2);
  }
  idCapacity_ = idBuffer.size();

  TsList ids;
  BufferToList(ids, idBuffer.data(), bytesReturned);
  MakeRoomForHandles(ids.size());
  TsList handles;
  OpenProcesses(ids, handles);  // all of them before any is examined
  // Which of them still run, asked once for all: a process that has ended
  // since it was opened has no module and is left out.
  os::CheckProcessesAlive(handles.data(), handles.size());

  records_.reserve(records_.size() + ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    os::DWORD needed = 0;
    if (os::EnumProcessModules(handles[i], &module, sizeof module, &needed) != 0) {
      auto record = std::make_unique<TProcessInfo>();
      record->Name = VisibleName(ExtractFileName(GetProcessFileName(handles[i], module)));
      record->PID = ids[i];
      record->Handle = handles[i];
      records_.push_back(std::move(record));
    } else if (handles[i] != 0) {
      os::CloseHandle(handles[i]);
    }
  }
  return true;
}

bool TProcesList::ReadWithToolHelp() {
  const os::HANDLE snapshot = os::CreateToolhelp32Snapshot(os::TH32CS_SNAPALL, 0);
  if (snapshot == 0) return false;
  // The entries are read first, so that room for all their handles is made
  // before any is opened.
  std::vector<os::PROCESSENTRY32> entries;
  os::PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;  // 296
  for (os::BOOL more = os::Process32First(snapshot, &entry); more != 0; more = os::Process32Next(snapshot, &entry)) {
    entries.push_back(entry);
  }
  os::CloseHandle(snapshot);
  MakeRoomForHandles(entries.size());
  records_.reserve(records_.size() + entries.size());
  for (const os::PROCESSENTRY32& e : entries) {
    auto record = std::make_unique<TProcessInfo>();
    // At most 260 characters, up to the first zero.
    record->Name = VisibleName(ExtractFileName(std::string(e.szExeFile, strnlen(e.szExeFile, os::MAX_PATH))));
    record->PID = e.th32ProcessID;
    record->Handle = OpenProcessById(e.th32ProcessID);
    records_.push_back(std::move(record));
  }
  return true;
}
