// A path opened without following links: openat2(RESOLVE_NO_SYMLINKS)
// through syscall(2) (the C library has no wrapper), else a walk with one
// openat(O_PATH | O_DIRECTORY | O_NOFOLLOW) per directory.
#include "os/base/TraceFilePath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace os {
namespace {

std::string CallFailed(const char* call, int error) {
  return std::string(call) + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

OpenedPath Failed(const char* call, int error) { return {-1, error, CallFailed(call, error)}; }

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The first directory of `path` that is a symbolic link, for the message
// only (looked up by name again, so it may have changed since).
std::string FirstLinkedDirectory(const char* path) {
  const std::string_view whole(path);
  std::string prefix = whole.starts_with('/') ? "/" : "";
  const auto parts = Components(whole);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += parts[i];
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return prefix;
  }
  return {};
}

OpenedPath LinkInPath(const char* path) {
  const std::string linked = FirstLinkedDirectory(path);
  if (linked.empty()) return {-1, ELOOP, "it is a symbolic link"};
  return {-1, ELOOP, "its directory " + linked + " is a symbolic link"};
}

OpenedPath OpenByComponent(const char* path, int flags, mode_t mode) {
  const std::string_view whole(path);
  const auto parts = Components(whole);
  int dir = ::open(whole.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Failed("open", errno);
  std::string walked = whole.starts_with('/') ? "/" : "";
  // A path that ends in a slash names a directory: opened as the last step.
  const bool endsInDirectory = whole.ends_with('/') || parts.empty();
  const std::size_t directories = endsInDirectory ? parts.size() : parts.size() - 1;
  for (std::size_t i = 0; i < directories; ++i) {
    const std::string part(parts[i]);
    const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    if (next < 0) {
      struct stat st {};
      const bool link = ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(dir);
      if (link) return {-1, ELOOP, "its directory " + walked + part + " is a symbolic link"};
      return Failed("openat", error);
    }
    ::close(dir);
    dir = next;
    walked += part + "/";
  }
  const std::string last = endsInDirectory ? "." : std::string(parts.back());
  const int fd = ::openat(dir, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int error = errno;
  ::close(dir);
  if (fd >= 0) return {fd, 0, {}};
  if (error == ELOOP) return {-1, ELOOP, "it is a symbolic link"};
  return Failed("openat", error);
}

}  // namespace

OpenedPath OpenWithoutLinks(const char* path, int flags, mode_t mode, PathWalk walk) {
  if (walk == PathWalk::Kernel) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0) return {static_cast<int>(fd), 0, {}};
    const int error = errno;
    if (error == ELOOP) return LinkInPath(path);
    // ENOSYS: an older kernel; EPERM: a sandbox that filters the call.
    if (error != ENOSYS && error != EPERM) return Failed("openat2", error);
  }
  return OpenByComponent(path, flags, mode);
}

}  // namespace os
