// Mechanism only (WindowEntries.h has the contract): entry names of windows, and listing a directory.
#include "os/window/WindowEntries.h"

#include <dirent.h>
#include <sys/un.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "os/base/PidNamespace.h"
#include "os/base/PortableName.h"

namespace os::winentry {
namespace {

// Accepts lower case only, matching the %08x that SocketFileName writes; an upper-case digit gives
// -1, which makes the parser reject the whole name.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string EncodeClassName(std::string_view className) {
  // The empty test is needed because all_of is true for an empty range; an empty name is hashed
  // instead, since ParseSocketFileName refuses an entry with no class part.
  const bool literal = !className.empty() && className.size() <= kMaxLiteralClass &&
                       std::all_of(className.begin(), className.end(), IsPortableNameChar);
  if (literal) return std::string(className);
  std::string folded(className);
  // Folding before hashing gives "Main" and "MAIN" the same hash. A literal name keeps its case,
  // so encoded names must be compared with SameClass.
  std::transform(folded.begin(), folded.end(), folded.begin(), FoldAsciiCase);
  char hashed[20];
  std::snprintf(hashed, sizeof hashed, "~%016llx", static_cast<unsigned long long>(Fnv1a64(folded)));
  return hashed;
}

// A literal name is compared without regard to case; a hash was made of the
// folded name, and its hex digits are lower case.
bool SameClass(std::string_view encodedA, std::string_view encodedB) {
  return EqualIgnoringAsciiCase(encodedA, encodedB);
}

std::string SocketFileName(HWND window, std::string_view className, std::uint64_t pidNamespace) {
  char prefix[12];
  std::snprintf(prefix, sizeof prefix, "w%08x.", static_cast<unsigned>(window));
  // Window 0x1a2b of class "Main" in namespace 42 becomes "w00001a2b.Main@42".
  return prefix + EncodeClassName(className) + "@" + std::to_string(pidNamespace);
}

std::optional<Entry> ParseSocketFileName(std::string_view fileName) {
  // The fixed prefix takes 10 characters, so a length of at least 11 keeps the indexing and the
  // substr(10) below in range.
  if (fileName.size() < 11 || fileName[0] != 'w' || fileName[9] != '.') return std::nullopt;
  HWND window = 0;
  for (std::size_t i = 1; i < 9; ++i) {
    const int digit = HexDigit(fileName[i]);
    if (digit < 0) return std::nullopt;
    // The first digit read ends up highest: "0000001f" gives 1, then 1 * 16 + 15 = 31.
    window = (window << 4) | static_cast<HWND>(digit);
  }
  if (window == 0) return std::nullopt;
  // '@' never appears in an encoded class name.
  const std::string_view rest = fileName.substr(10);
  const auto at = rest.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == rest.size()) return std::nullopt;
  const std::string_view digits = rest.substr(at + 1);
  std::uint64_t pidNamespace = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pidNamespace);
  // from_chars stops at the first non-digit, so "42x" parses as 42 but leaves `end` short of the
  // end; a number too large for 64 bits sets `error`.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return Entry{window, std::string(rest.substr(0, at)), pidNamespace, std::string(fileName)};
}

std::vector<Entry> ListEntries(const std::string& directory) {
  std::vector<Entry> entries;
  const auto pidNamespace = CurrentPidNamespace();
  if (!pidNamespace) return entries;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return entries;
  while (const dirent* item = ::readdir(dir)) {
    auto entry = ParseSocketFileName(item->d_name);
    if (entry && entry->pidNamespace == *pidNamespace) entries.push_back(std::move(*entry));
  }
  ::closedir(dir);
  // readdir promises no order. With the handle in fixed-width hex at the front, sorting by name
  // also sorts by handle.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.fileName < b.fileName; });
  return entries;
}

std::optional<Entry> FindEntry(const std::string& directory, HWND window) {
  for (auto& entry : ListEntries(directory)) {
    // Should several entries carry the same handle, the first by file name wins.
    if (entry.window == window) return std::move(entry);
  }
  return std::nullopt;
}

// Strictly less, so that one byte remains for the terminating zero.
bool FitsSocketAddress(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

}  // namespace os::winentry
