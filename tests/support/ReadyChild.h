// Starting the process_child helper and knowing it runs its own program:
// its "ready" line comes after exec, so the executable link then names it.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/ChildProcess.h"

namespace testsupport {

inline constexpr std::chrono::seconds kReadyTimeout{10};

// Starts `program` (process_child or a copy of it) and waits for its "ready".
inline bool StartReady(std::optional<ChildProcess>& child, const std::string& program = HelperPath("process_child")) {
  child.emplace(program, std::vector<std::string>{}, ChildProcess::CaptureOutput::Yes);
  return child->Started() && child->WaitForLine("ready", kReadyTimeout);
}

// The state letter of /proc/PID/stat, or '?' when it cannot be read.
inline char ProcState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// The helper's own path as the kernel shows it (symbolic links resolved).
inline std::string CanonicalHelper(const std::string& name = "process_child") {
  return std::filesystem::canonical(HelperPath(name)).string();
}

}  // namespace testsupport
