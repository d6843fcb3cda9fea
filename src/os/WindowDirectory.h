// Where top-level windows are published and named mutexes kept: one Unix
// socket per window and one file per mutex, in a private directory of the
// user.
//
// Contract: the directory is $XDG_RUNTIME_DIR/qarn-lab4 when that variable
// holds an absolute path, else /tmp/qarn-lab4-<uid>. It is created with mode
// 0700 and, whether new or found, accepted only when lstat shows a real
// directory (no symbolic link) owned by the effective user with mode exactly
// 0700; otherwise EnsurePrivateDirectory gives ERROR_ACCESS_DENIED and a
// detail naming the path and saying why.
//
// When that directory cannot be had (another user took the /tmp name first,
// or it is a file, a link, open to others), the process falls back to a
// place of its own that every copy of the same user finds the same way: the
// same path with "-1" ... "-8" appended, then
// $HOME/.cache/qarn-lab4-<host name>. Of these, the first that already is a
// private directory of the user is taken, else the first that can be made
// one; so copies agree on it even when the taken name is freed meanwhile.
// A fallback, and the failure of every place, is reported once on stderr
// and in PrivateDirectoryNotice, naming each refused path and the reason.
//
// A socket's file name is "w<8 hex digits of the HWND>.<class>@<PID
// namespace>", where <class> is the class name itself when it is short and
// made of letters, digits, '-', '_' and '.', else "~" and a 64-bit hash of
// the name with its ASCII letters in lower case, so that every path fits
// sun_path. Class names match without regard to ASCII case, as Windows
// class names do (SameClass). The namespace is the decimal identity of the
// publishing process's PID namespace (PidNamespace.h): a process lists only
// the entries of its own, so copies in two namespaces never find, pair with
// or count each other. Names of other shapes (the mutex files, entries of
// an older layout without a namespace) are never taken for windows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/WinTypes.h"

namespace os::windir {

inline constexpr std::size_t kMaxLiteralClass = 40;
inline constexpr int kNumberedFallbacks = 8;

// The directory for a runtime directory value (may be null) and a user.
std::string DirectoryPath(const char* runtimeDir, uid_t uid);
// The places tried, in order: DirectoryPath, its numbered fallbacks, and the
// one under `home` (left out when `home` is null or not absolute).
std::vector<std::string> CandidatePaths(const char* runtimeDir, uid_t uid, const char* home,
                                        std::string_view hostName);
// Creates `path` (mode 0700) when missing and checks it; false with the last error set.
bool EnsurePrivateDirectory(const std::string& path);

struct Choice {
  std::string path;
  std::string notice;  // empty when the first candidate is used
};
// The first candidate that is a private directory already, else the first
// that can be made one. Nullopt with the last error set (every path and its
// reason in the detail) when none can; `notice` then still says so.
std::optional<Choice> ChoosePrivateDirectory(const std::vector<std::string>& candidates, std::string* notice);

// The chosen directory of this process's environment and user. Remembered
// while the environment stays the same and the directory stays good.
std::optional<std::string> SocketDirectory();
// Opens `path` for *at calls (O_DIRECTORY, O_NOFOLLOW) and checks the open
// directory itself as EnsurePrivateDirectory does. -1 with the last error set;
// the caller closes the descriptor.
int OpenPrivateDirectory(const std::string& path);

std::string EncodeClassName(std::string_view className);
// Whether two encoded class names stand for the same class.
bool SameClass(std::string_view encodedA, std::string_view encodedB);
std::string SocketFileName(HWND window, std::string_view className, std::uint64_t pidNamespace);

struct Entry {
  HWND window = 0;
  std::string encodedClass;
  std::uint64_t pidNamespace = 0;
  std::string fileName;
};
std::optional<Entry> ParseSocketFileName(std::string_view fileName);
// The parseable entries of the directory published in this process's PID
// namespace, sorted by file name; none when the namespace cannot be read.
std::vector<Entry> ListEntries(const std::string& directory);
// The entry of `window` in this process's PID namespace, when one is published.
std::optional<Entry> FindEntry(const std::string& directory, HWND window);

// Whether `path` fits a sockaddr_un, its terminating zero included.
bool FitsSocketAddress(const std::string& path);

}  // namespace os::windir

namespace os {

// What the user should be told about this process's private directory: that
// it fell back to another place, or that none could be had (each path named
// with its reason); empty when the usual place is in use. The program shows
// it in a message box at start.
std::string PrivateDirectoryNotice();

}  // namespace os
