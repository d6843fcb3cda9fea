// Mechanism only (ProcessSeam.h has the contract): the real ProcessSource, over /proc and pidfd_open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "os/base/Immortal.h"
#include "os/base/ResourceLimits.h"
#include "os/process/ProcStat.h"
#include "os/process/ProcessSeam.h"

namespace os {
namespace {

// "/proc/4294967295/stat" and the like fit with room to spare.
using ProcPath = std::array<char, 40>;

ProcPath PathOf(DWORD pid, const char* leaf) {
  ProcPath path{};
  std::snprintf(path.data(), path.size(), "/proc/%u/%s", pid, leaf);
  return path;
}

// /proc, opened once for the process's life; -1 when it cannot be.
int ProcDirectory() {
  static const int fd = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

class ProcFsSource final : public ProcessSource {
 public:
  bool ListIds(std::vector<DWORD>& ids) override {
    ids.clear();
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return false;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (const auto pid = ProcessIdFromEntryName(entry->d_name)) ids.push_back(*pid);
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
      errno = readError;
      return false;
    }
    // /proc lists processes ascending already; the sort only guards that.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    return true;
  }

  int Open(DWORD pid) override {
    // Not <sys/pidfd.h>: glibc 2.36's lacks C++ guards and breaks linking.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0) return -1;
    // The catalogue keeps one per listed process; none may take a number of
    // those the program keeps for its own work.
    if (fd >= ProcessHandleCeiling()) {
      ::close(static_cast<int>(fd));
      errno = EMFILE;
      return -1;
    }
    // pidfds are close-on-exec from birth.
    return static_cast<int>(fd);
  }

  ModuleProbe Probe(DWORD pid) override {
    ModuleProbe probe;
    std::array<char, 4097> buffer;  // only the bytes readlink writes are read
    // Relative to /proc, held open, the kernel walks two components fewer.
    const int proc = ProcDirectory();
    std::array<char, 24> leaf{};
    std::snprintf(leaf.data(), leaf.size(), "%u/exe", pid);
    const ssize_t n = proc >= 0 ? ::readlinkat(proc, leaf.data(), buffer.data(), buffer.size() - 1)
                                : ::readlink(PathOf(pid, "exe").data(), buffer.data(), buffer.size() - 1);
    if (n >= 0) {
      probe.kind = ModuleKind::Executable;
      probe.link = std::string(buffer.data(), static_cast<std::size_t>(n));
      return probe;
    }
    probe.linkErrno = errno;
    if (probe.linkErrno == EACCES || probe.linkErrno == EPERM) {
      probe.access = ModuleAccess::Denied;
      return probe;
    }
    return probe;
  }

  std::optional<std::string> ReadStat(DWORD pid) override {
    const ProcPath path = PathOf(pid, "stat");
    const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 1024> chunk{};
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int readError = errno;
        ::close(fd);
        errno = readError;
        return std::nullopt;
      }
      if (n == 0) break;
      text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  }
};

}  // namespace

ProcessSource& SystemProcessSource() {
  static Immortal<ProcFsSource> source;
  return *source;
}

}  // namespace os
