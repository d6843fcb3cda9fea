// The names of the windows' socket entries in the private directory
// (PrivateDirectory.h), and listing them.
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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/base/WinTypes.h"

namespace os::winentry {

inline constexpr std::size_t kMaxLiteralClass = 40;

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

}  // namespace os::winentry
