/*
 * Checks a stat result against the rules of its kind and returns the first reason it fails: type,
 * then owner, then mode or links.
 */
#include "os/base/OwnFile.h"

#include <unistd.h>

#include <cstdio>

namespace os {

std::string WhyNotOwn(const struct stat& st, OwnFileKind kind) {
  // Seen only when the caller used lstat or the like; stat would have followed the link.
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  switch (kind) {
    case OwnFileKind::Directory:
      if (!S_ISDIR(st.st_mode)) return "it is not a directory";
      break;
    case OwnFileKind::MutexObject:
      if (!S_ISREG(st.st_mode)) return "it is not a regular file";
      break;
    case OwnFileKind::SocketEntry:
      if (!S_ISSOCK(st.st_mode)) return "it is not a socket";
      break;
  }
  if (st.st_uid != ::geteuid()) {
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(::geteuid());
  }
  // The mask takes in setuid, setgid and sticky too, so 01700 is refused although its permission
  // bits are 0700.
  if (kind == OwnFileKind::Directory && (st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its mode is ") + mode + ", not 0700";
  }
  if (kind == OwnFileKind::MutexObject) {
    if ((st.st_mode & 077) != 0) return "others may open it";
    if (st.st_nlink > 1) return "it has " + std::to_string(st.st_nlink) + " links";
  }
  return {};
}

}  // namespace os
