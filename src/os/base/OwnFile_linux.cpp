// Mechanism only (OwnFile.h has the contract): the checks over stat(2) fields, and open(2).
#include "os/base/OwnFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace os {
namespace {

std::string CallFailed(const char* call, int error) {
  return std::string(call) + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

}  // namespace

const char* FileKindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  return "of an unknown kind";
}

std::string WhyNotOwn(const struct stat& st, OwnFileKind kind) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  switch (kind) {
    case OwnFileKind::Directory:
      if (!S_ISDIR(st.st_mode)) return "it is not a directory";
      break;
    case OwnFileKind::MutexObject:
    case OwnFileKind::AppendedFile:
      if (!S_ISREG(st.st_mode)) return std::string("it is ") + FileKindOf(st.st_mode) + ", not a regular file";
      break;
    case OwnFileKind::SocketEntry:
      if (!S_ISSOCK(st.st_mode)) return "it is not a socket";
      break;
  }
  if (st.st_uid != ::geteuid()) {
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(::geteuid());
  }
  if (kind == OwnFileKind::Directory && (st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its mode is ") + mode + ", not 0700";
  }
  if (kind == OwnFileKind::MutexObject) {
    if ((st.st_mode & 077) != 0) return "others may open it";
    if (st.st_nlink > 1) return "it has " + std::to_string(st.st_nlink) + " links";
  }
  if (kind == OwnFileKind::AppendedFile && st.st_nlink != 1) {
    return "it has " + std::to_string(st.st_nlink) + " links";
  }
  return {};
}

UniqueFd OpenOwnFileToAppend(const char* path, std::string& problem) {
  UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.Valid()) {
    const int error = errno;
    if (error == ELOOP) problem = "it is a symbolic link";
    else if (error == ENXIO) problem = "it is a FIFO or a socket with no reader";
    else problem = CallFailed("open", error);
    return fd;
  }
  struct stat st {};
  problem = ::fstat(fd.Get(), &st) != 0 ? CallFailed("fstat", errno) : WhyNotOwn(st, OwnFileKind::AppendedFile);
  if (!problem.empty()) fd.Reset();
  return fd;
}

}  // namespace os
