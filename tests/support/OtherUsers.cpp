#include "support/OtherUsers.h"

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testsupport {
namespace {

constexpr unsigned long kNobody = 65534;

// Whether the id map file (/proc/self/uid_map or gid_map) maps `id` of this
// namespace; an unreadable map is the initial namespace's, which maps all.
bool Maps(const char* mapFile, unsigned long id) {
  std::ifstream in(mapFile);
  if (!in) return true;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned long inside = 0, outside = 0, count = 0;
    if (fields >> inside >> outside >> count && id >= inside && id - inside < count) return true;
  }
  return false;
}

}  // namespace

std::string OtherUsersProblem() {
  if (::geteuid() != 0) return "needs root";
  if (!Maps("/proc/self/uid_map", kNobody) || !Maps("/proc/self/gid_map", kNobody)) {
    return "needs root of a user namespace that maps other users (this one maps no uid or gid 65534)";
  }
  return "";
}

}  // namespace testsupport
