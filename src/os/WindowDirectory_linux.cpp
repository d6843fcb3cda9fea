/*
 * Derives the user's private directory, makes or checks it on disk, and turns windows into socket
 * file names and back. SocketDirectory joins the first two steps and yields a path only after the
 * check passes. The directory listing is the only record of entries here: nothing is cached, so
 * each lookup reads it again and sees what is there at that moment.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "os/LastError.h"
#include "os/WindowDirectory.h"
#include "os/PortableName.h"

namespace os::windir {
namespace {

constexpr const char* kProgramDirectory = "qarn-lab4";


// EPERM is supplied by hand because lstat itself succeeded and errno holds nothing useful. The
// constant false lets a check return this call directly.
bool Refuse(const std::string& path, const std::string& why) {
  const std::string call = "lstat " + path + ": " + why;
  SetLastErrorFromCall(ERROR_ACCESS_DENIED, call.c_str(), EPERM);
  std::fprintf(stderr, "qarn-lab4: refusing the window directory %s: %s\n", path.c_str(), why.c_str());
  return false;
}

// Upper-case digits are refused because SocketFileName writes lower case, so a window number has
// one spelling.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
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

bool EnsurePrivateDirectory(const std::string& path) {
  // Creating first and treating EEXIST as success leaves no gap between a test and the creation; a
  // found directory then passes the same checks as a new one.
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the mode must be exactly 0700.
    if (::chmod(path.c_str(), 0700) != 0) {
      SetLastErrorFromErrno(("chmod " + path).c_str(), errno);
      return false;
    }
  } else if (errno != EEXIST) {
    SetLastErrorFromErrno(("mkdir " + path).c_str(), errno);
    return false;
  }
  struct stat st {};
  // lstat, not stat, which would follow a link and report its target.
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(("lstat " + path).c_str(), errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) return Refuse(path, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Refuse(path, "it is not a directory");
  if (st.st_uid != ::geteuid()) {
    return Refuse(path, "it belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(::geteuid()));
  }
  // The mask includes the set-id and sticky bits, so 01700 is refused too.
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Refuse(path, std::string("its mode is ") + mode + ", not 0700");
  }
  return true;
}

std::optional<std::string> SocketDirectory() {
  std::string path = DirectoryPath(std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
  if (!EnsurePrivateDirectory(path)) return std::nullopt;
  return path;
}

std::string EncodeClassName(std::string_view className) {
  const bool literal = !className.empty() && className.size() <= kMaxLiteralClass &&
                       std::all_of(className.begin(), className.end(), IsPortableNameChar);
  if (literal) return std::string(className);
  char hashed[20];
  std::snprintf(hashed, sizeof hashed, "~%016llx", static_cast<unsigned long long>(Fnv1a64(className)));
  return hashed;
}

std::string SocketFileName(HWND window, std::string_view className) {
  char prefix[12];
  std::snprintf(prefix, sizeof prefix, "w%08x.", static_cast<unsigned>(window));
  return prefix + EncodeClassName(className);
}

std::optional<Entry> ParseSocketFileName(std::string_view fileName) {
  // Ten prefix characters plus at least one of class: "w0000002a.Main" gives window 42 and class
  // "Main".
  if (fileName.size() < 11 || fileName[0] != 'w' || fileName[9] != '.') return std::nullopt;
  HWND window = 0;
  for (std::size_t i = 1; i < 9; ++i) {
    const int digit = HexDigit(fileName[i]);
    if (digit < 0) return std::nullopt;
    window = (window << 4) | static_cast<HWND>(digit);
  }
  if (window == 0) return std::nullopt;
  return Entry{window, std::string(fileName.substr(10)), std::string(fileName)};
}

std::vector<Entry> ListEntries(const std::string& directory) {
  std::vector<Entry> entries;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return entries;
  while (const dirent* item = ::readdir(dir)) {
    if (auto entry = ParseSocketFileName(item->d_name)) entries.push_back(std::move(*entry));
  }
  ::closedir(dir);
  // readdir promises no order. The fixed-width hex prefix makes name order also window order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.fileName < b.fileName; });
  return entries;
}

std::optional<Entry> FindEntry(const std::string& directory, HWND window) {
  for (auto& entry : ListEntries(directory)) {
    if (entry.window == window) return std::move(entry);
  }
  return std::nullopt;
}

// Strictly less, which leaves a byte for the terminating zero.
bool FitsSocketAddress(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

}  // namespace os::windir
