#include "catalogue/ProcessList.h"

#include <cstring>

#include "os/Handles.h"
#include "os/Process.h"
#include "os/ToolHelp.h"

namespace {

constexpr os::DWORD kIdBufferBytes = 4096;  // room for 1024 identifiers
constexpr os::DWORD kIdBufferCount = kIdBufferBytes / sizeof(os::DWORD);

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
  list->Clear();
  for (const auto& record : records_) list->Add(record->Name);
}

bool TProcesList::ReadWithPsapi() {
  // Both buffers are owned values: released on every path.
  std::vector<os::DWORD> idBuffer(kIdBufferCount);
  os::HMODULE module = 0;
  os::DWORD bytesReturned = 0;
  if (os::EnumProcesses(idBuffer.data(), kIdBufferBytes, &bytesReturned) == 0) return false;

  TsList ids;
  BufferToList(ids, idBuffer.data(), bytesReturned);
  TsList handles;
  OpenProcesses(ids, handles);  // all of them before any is examined

  records_.reserve(records_.size() + ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    os::DWORD needed = 0;
    if (os::EnumProcessModules(handles[i], &module, sizeof module, &needed) != 0) {
      auto record = std::make_unique<TProcessInfo>();
      record->Name = ExtractFileName(GetProcessFileName(handles[i], module));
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
  os::PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;  // 296
  for (os::BOOL more = os::Process32First(snapshot, &entry); more != 0; more = os::Process32Next(snapshot, &entry)) {
    auto record = std::make_unique<TProcessInfo>();
    // At most 260 characters, up to the first zero.
    record->Name = ExtractFileName(std::string(entry.szExeFile, strnlen(entry.szExeFile, os::MAX_PATH)));
    record->PID = entry.th32ProcessID;
    record->Handle = OpenProcessById(entry.th32ProcessID);
    records_.push_back(std::move(record));
  }
  os::CloseHandle(snapshot);
  return true;
}
