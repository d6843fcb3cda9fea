#include "catalogue/APIHelp.h"

#include <array>

#include "os/Process.h"

os::HANDLE OpenProcessById(os::DWORD processId) {
  return os::OpenProcess(kOpenProcessAccess, os::kTrue, processId);
}

void OpenProcesses(const TsList& ids, TsList& handles) {
  handles.assign(ids.size(), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) handles[i] = OpenProcessById(ids[i]);
}

std::string GetProcessFileName(os::HANDLE process, os::HMODULE module) {
  // The buffer lives on the stack, so it is released on every path.
  std::array<char, os::MAX_PATH> buffer{};
  if (os::GetModuleFileNameExA(process, module, buffer.data(), os::MAX_PATH) == 0) return {};
  return std::string(buffer.data());
}
