// What the tests read back from the file system: the named mutexes' files in
// a directory, and a file's whole text.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "os/sync/MutexName.h"

namespace testsupport {

// The names of the mutex files in `directory`; none when it cannot be read.
inline std::vector<std::string> MutexFilesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(os::kMutexFilePrefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// The whole text of a file, "" when it cannot be read.
inline std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
