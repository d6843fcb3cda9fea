// Mechanism only (PrivateDirectory.h has the contract): choosing, checking and remembering the directory.
#include "os/base/PrivateDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "os/base/Immortal.h"
#include "os/base/LastError.h"
#include "os/base/Notice.h"
#include "os/base/OwnFile.h"
#include "os/base/PortableName.h"
#include "os/base/ThreadLock.h"

namespace os::privdir {
namespace {

constexpr const char* kProgramDirectory = "qarn-lab4";

std::string ErrnoText(const char* call, int errnoValue) {
  return std::string(call) + " failed: " + std::strerror(errnoValue);
}

// Why `st` is not a private directory of the effective user; empty when it is.
std::string WhyNotPrivate(const struct stat& st) { return WhyNotOwn(st, OwnFileKind::Directory); }

enum class Create { No, Yes };
enum class Verdict { Private, Missing, Refused };

// Checks `path` (making it first with Create::Yes); `why` says what is wrong.
Verdict Examine(const std::string& path, Create create, std::string* why) {
  if (create == Create::Yes) {
    if (::mkdir(path.c_str(), 0700) == 0) {
      // The umask may have taken bits away; the mode must be exactly 0700.
      if (::chmod(path.c_str(), 0700) != 0) {
        *why = ErrnoText("chmod", errno);
        return Verdict::Refused;
      }
    } else if (errno != EEXIST) {
      *why = ErrnoText("mkdir", errno);
      return Verdict::Refused;
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && create == Create::No) return Verdict::Missing;
    *why = ErrnoText("lstat", errno);
    return Verdict::Refused;
  }
  *why = WhyNotPrivate(st);
  return why->empty() ? Verdict::Private : Verdict::Refused;
}

std::string HostPart(std::string_view hostName) {
  std::string part;
  for (const char c : hostName) part.push_back(IsPortableNameChar(c) ? c : '_');
  return part.empty() ? "localhost" : part;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string Quoted(const std::vector<std::pair<std::string, std::string>>& refused) {
  std::string text;
  for (const auto& [path, why] : refused) {
    if (!text.empty()) text += "; ";
    text += path + " (" + why + ")";
  }
  return text;
}

}  // namespace

std::string DirectoryPath(const char* runtimeDir, uid_t uid) {
  if (runtimeDir != nullptr && runtimeDir[0] == '/') {
    std::string base(runtimeDir);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/" + kProgramDirectory;
  }
  return std::string("/tmp/") + kProgramDirectory + "-" + std::to_string(uid);
}

std::vector<std::string> CandidatePaths(const char* runtimeDir, uid_t uid, const char* home,
                                        std::string_view hostName) {
  const std::string primary = DirectoryPath(runtimeDir, uid);
  std::vector<std::string> paths{primary};
  for (int n = 1; n <= kNumberedFallbacks; ++n) paths.push_back(primary + "-" + std::to_string(n));
  if (home != nullptr && home[0] == '/') {
    std::string base(home);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") base.clear();
    // The host's name keeps machines that share a home directory apart.
    paths.push_back(base + "/.cache/" + kProgramDirectory + "-" + HostPart(hostName));
  }
  return paths;
}

namespace {

// The last fallback, ".../.cache/<program>-<host>".
bool IsHomeCache(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash != std::string::npos && slash >= 7 && path.compare(slash - 7, 7, "/.cache") == 0;
}

}  // namespace

std::string WhyNotRuntimeDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ErrnoText("lstat", errno);
  return WhyNotPrivate(st);
}

bool EnsurePrivateDirectory(const std::string& path) {
  std::string why;
  if (Examine(path, Create::Yes, &why) == Verdict::Private) return true;
  const std::string call = "directory " + path + ": " + why;
  SetLastErrorFromCall(ERROR_ACCESS_DENIED, call.c_str(), EPERM);
  return false;
}

std::optional<Choice> ChoosePrivateDirectory(const std::vector<std::string>& candidates, std::string* notice) {
  notice->clear();
  std::vector<std::pair<std::string, std::string>> refused;
  std::optional<Choice> choice;
  // One already made, in order: a copy that fell back before is found again
  // even when an earlier name has been freed since. The home cache is not
  // tied to the runtime directory, so it is looked for only when something
  // stands in the way there: a fresh runtime directory (a new session) with
  // nothing in it uses it, rather than a cache left from an old fallback.
  bool somethingInTheWay = false;
  for (const auto& path : candidates) {
    if (IsHomeCache(path) && !somethingInTheWay) continue;
    std::string why;
    const Verdict verdict = Examine(path, Create::No, &why);
    if (verdict != Verdict::Missing && verdict != Verdict::Private) somethingInTheWay = true;
    if (verdict == Verdict::Private) {
      choice = Choice{path, {}};
      break;
    }
    refused.emplace_back(path, verdict == Verdict::Missing ? "it does not exist" : why);
  }
  if (!choice) {
    refused.clear();
    for (const auto& path : candidates) {
      // ~/.cache may be missing on a fresh account.
      if (IsHomeCache(path)) ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
      std::string why;
      if (Examine(path, Create::Yes, &why) == Verdict::Private) {
        choice = Choice{path, {}};
        break;
      }
      refused.emplace_back(path, why);
    }
  }
  if (!choice) {
    *notice = "No private directory could be had for this program's windows and mutexes: " + Quoted(refused) +
              ". This copy cannot pair with another.";
    const std::string call = "private directory: " + Quoted(refused);
    SetLastErrorFromCall(ERROR_ACCESS_DENIED, call.c_str(), EPERM);
    return std::nullopt;
  }
  if (!refused.empty()) {
    choice->notice = std::string(refused.size() == 1 ? "The private directory " : "The private directories ") +
                     Quoted(refused) +
                     " cannot be used; this program keeps its windows and mutexes in " + choice->path + " instead.";
    *notice = choice->notice;
  }
  return choice;
}

namespace {

struct Remembered {
  std::string runtimeDir;
  std::string home;
  uid_t uid = 0;
  bool valid = false;
  std::optional<std::string> path;
  std::string notice;
  Notice told;  // the notice on stderr
  // What ShareRuntimeDirectory set XDG_RUNTIME_DIR to, and what it was before.
  std::optional<std::string> shared;
  std::string unshared;
};

// What was chosen is reached only under this lock.
ThreadLock gRememberedLock;
Remembered& TheRemembered() REQUIRES(gRememberedLock) {
  static Immortal<Remembered> remembered;
  return *remembered;
}

// Whether a runtime directory value names one at all.
bool NamesRuntimeDirectory(const std::string& value) { return !value.empty() && value[0] == '/'; }

// The notice of a runtime directory refused for `why`, before `choice`'s own
// words: where the program keeps its things instead, or that it has no place.
std::string RefusedRuntimeNotice(const std::string& runtimeDir, const std::string& why,
                                 const std::optional<Choice>& choice, const std::string& choiceNotice) {
  std::string text = "The runtime directory " + runtimeDir + " (XDG_RUNTIME_DIR) cannot be used: " + why +
                     "; a runtime directory must be a real directory of this user's own with mode 0700.";
  if (!choiceNotice.empty()) return text + " " + choiceNotice;
  if (!choice) return text;
  return text + " This program keeps its windows and mutexes in " + choice->path + " instead.";
}

std::optional<std::string> ChooseForEnvironment(Remembered& r) {
  const char* fromEnvironment = std::getenv("XDG_RUNTIME_DIR");
  std::string runtimeDir = fromEnvironment ? fromEnvironment : "";
  // The value shared with the process's libraries is this program's own.
  if (r.shared && runtimeDir == *r.shared) runtimeDir = r.unshared;
  const char* home = std::getenv("HOME");
  const uid_t uid = ::geteuid();
  if (r.valid && r.uid == uid && r.runtimeDir == runtimeDir && r.home == (home ? home : "")) {
    std::string why;
    if (r.path && Examine(*r.path, Create::No, &why) == Verdict::Private) return r.path;
  }
  r.runtimeDir = runtimeDir;
  r.home = home ? home : "";
  r.uid = uid;
  r.valid = true;
  const std::string refused = NamesRuntimeDirectory(runtimeDir) ? WhyNotRuntimeDirectory(runtimeDir) : "";
  const char* usable = NamesRuntimeDirectory(runtimeDir) && refused.empty() ? runtimeDir.c_str() : nullptr;
  const auto choice = ChoosePrivateDirectory(CandidatePaths(usable, uid, home, HostName()), &r.notice);
  if (!refused.empty()) r.notice = RefusedRuntimeNotice(runtimeDir, refused, choice, r.notice);
  r.path = choice ? std::optional<std::string>(choice->path) : std::nullopt;
  if (!r.notice.empty()) r.told.Say(r.notice);
  return r.path;
}

}  // namespace

std::optional<std::string> PrivateDirectory() {
  const ThreadLockGuard hold(gRememberedLock);
  Remembered& r = TheRemembered();
  const auto path = ChooseForEnvironment(r);
  if (!path) {
    // The detail of the failure, for this caller's thread.
    const std::string call = "private directory: " + r.notice;
    SetLastErrorFromCall(ERROR_ACCESS_DENIED, call.c_str(), EPERM);
  }
  return path;
}

int OpenPrivateDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    const std::string call = "open " + path + (error == ELOOP || error == ENOTDIR ? " (not a real directory)" : "");
    SetLastErrorFromErrno(call.c_str(), error);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    SetLastErrorFromErrno(("fstat " + path).c_str(), error);
    return -1;
  }
  if (const std::string why = WhyNotPrivate(st); !why.empty()) {
    ::close(fd);
    const std::string call = "directory " + path + ": " + why;
    SetLastErrorFromCall(ERROR_ACCESS_DENIED, call.c_str(), EPERM);
    return -1;
  }
  return fd;
}


}  // namespace os::privdir

namespace os {

std::string PrivateDirectoryNotice() {
  const ThreadLockGuard hold(privdir::gRememberedLock);
  privdir::Remembered& r = privdir::TheRemembered();
  privdir::ChooseForEnvironment(r);
  return r.notice;
}

void ShareRuntimeDirectory() {
  const ThreadLockGuard hold(privdir::gRememberedLock);
  privdir::Remembered& r = privdir::TheRemembered();
  const char* fromEnvironment = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtimeDir = fromEnvironment ? fromEnvironment : "";
  if (r.shared || privdir::NamesRuntimeDirectory(runtimeDir)) return;
  const auto path = privdir::ChooseForEnvironment(r);
  if (!path) return;
  if (::setenv("XDG_RUNTIME_DIR", path->c_str(), 1) != 0) {
    r.told.Say(std::string("the runtime directory could not be shared with the toolkit: setenv failed: ") +
               std::strerror(errno));
    return;
  }
  r.shared = *path;
  r.unshared = runtimeDir;
}

}  // namespace os
