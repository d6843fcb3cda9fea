// The private directory of the user's windows and mutexes: where top-level
// windows are published (one Unix socket per window, see WindowEntries.h)
// and named mutexes kept (one file per mutex, see SharedMutexFile.h).
//
// Contract: the directory is $XDG_RUNTIME_DIR/qarn-lab4 when that variable
// holds an absolute path to a runtime directory as the XDG rules want it (a
// real directory, no symbolic link, owned by the effective user, mode 0700:
// in any other the directory's owner or anyone could move the program's
// directory away, and a later copy would miss its peers), else
// /tmp/qarn-lab4-<uid>; a runtime directory refused so is named, with the
// reason, in the fallback's notice (below). It is created with mode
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
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os::privdir {

inline constexpr int kNumberedFallbacks = 8;

// The directory for a runtime directory value (may be null) and a user.
std::string DirectoryPath(const char* runtimeDir, uid_t uid);
// Why the runtime directory `path` (absolute) may not be used; empty when it
// may.
std::string WhyNotRuntimeDirectory(const std::string& path);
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
std::optional<std::string> PrivateDirectory();
// Opens `path` for *at calls (O_DIRECTORY, O_NOFOLLOW) and checks the open
// directory itself as EnsurePrivateDirectory does. -1 with the last error set;
// the caller closes the descriptor.
int OpenPrivateDirectory(const std::string& path);

}  // namespace os::privdir

namespace os {

// What the user should be told about this process's private directory: that
// it fell back to another place, or that none could be had (each path named
// with its reason); empty when the usual place is in use. The program shows
// it in a message box at start.
std::string PrivateDirectoryNotice();

// Where the environment names no runtime directory (XDG_RUNTIME_DIR unset,
// empty or relative), sets XDG_RUNTIME_DIR to this process's private
// directory, for the libraries in the process that want one: they would
// otherwise warn of it, with nothing the user could do, and make a second
// per-user directory of their own. The private directory itself stays where
// it was. Call while the process has a single thread (it changes the
// environment).
void ShareRuntimeDirectory();

}  // namespace os
