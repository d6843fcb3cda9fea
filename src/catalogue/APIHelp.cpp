#include "catalogue/APIHelp.h"

#include <vector>

#include "os/process/Process.h"

namespace {

// Far beyond what Linux shows of a path (PATH_MAX, 4096).
constexpr std::size_t kLongestPath = 65536;

}  // namespace

os::HANDLE OpenProcessById(os::DWORD processId) {
  return os::OpenProcess(kOpenProcessAccess, os::kTrue, processId);
}

void OpenProcesses(const TsList& ids, TsList& handles) {
  handles.assign(ids.size(), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) handles[i] = OpenProcessById(ids[i]);
}

std::string GetProcessFileName(os::HANDLE process, os::HMODULE module) {
  // A result that fills the buffer may have been cut: ask again with more
  // room. The buffer is an owned value, released on every path.
  std::vector<char> buffer(os::MAX_PATH);
  for (;;) {
    const auto size = static_cast<os::DWORD>(buffer.size());
    const os::DWORD written = os::GetModuleFileNameExA(process, module, buffer.data(), size);
    if (written == 0) return {};
    if (written + 1 < size || buffer.size() >= kLongestPath) return std::string(buffer.data(), written);
    buffer.resize(buffer.size() * 2);
  }
}
