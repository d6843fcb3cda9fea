// Where top-level windows are published: one Unix socket per window in a
// private directory of the user.
//
// Contract: the directory is $XDG_RUNTIME_DIR/qarn-lab4 when that variable
// holds an absolute path, else /tmp/qarn-lab4-<uid>. It is created with mode
// 0700 and, whether new or found, accepted only when lstat shows a real
// directory (no symbolic link) owned by the effective user with mode exactly
// 0700; otherwise the caller gets ERROR_ACCESS_DENIED and a detail saying
// why. A socket's file name is "w<8 hex digits of the HWND>.<class>", where
// <class> is the class name itself when it is short and made of letters,
// digits, '-', '_' and '.', else "~" and a 64-bit hash of it, so that every
// path fits sun_path.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/WinTypes.h"

namespace os::windir {

inline constexpr std::size_t kMaxLiteralClass = 64;

// The directory for a runtime directory value (may be null) and a user.
std::string DirectoryPath(const char* runtimeDir, uid_t uid);
// Creates `path` (mode 0700) when missing and checks it; false with the last error set.
bool EnsurePrivateDirectory(const std::string& path);
// DirectoryPath of this process's environment and user, ensured.
std::optional<std::string> SocketDirectory();

std::string EncodeClassName(std::string_view className);
std::string SocketFileName(HWND window, std::string_view className);

struct Entry {
  HWND window = 0;
  std::string encodedClass;
  std::string fileName;
};
std::optional<Entry> ParseSocketFileName(std::string_view fileName);
// The parseable entries of the directory, sorted by file name.
std::vector<Entry> ListEntries(const std::string& directory);
// The entry of `window`, when one is published.
std::optional<Entry> FindEntry(const std::string& directory, HWND window);

// Whether `path` fits a sockaddr_un, its terminating zero included.
bool FitsSocketAddress(const std::string& path);

}  // namespace os::windir
