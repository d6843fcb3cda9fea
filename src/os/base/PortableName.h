// Turning names given by the program (mutex names, window class names) into
// names for the file system: which bytes may pass as they are, a hash for
// what must be shortened, and the case folding of class names.
#pragma once

#include <cstdint>
#include <string_view>

namespace os {

// [A-Za-z0-9._-]: safe in a file name and in a POSIX shared-memory name.
inline bool IsPortableNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// FNV-1a, 64 bits: stable across builds and runs, which std::hash does not
// promise, so every copy of the program derives the same name.
inline std::uint64_t Fnv1a64(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// ASCII letters folded to lower case; every other byte as it is.
inline char FoldAsciiCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAsciiCase(a[i]) != FoldAsciiCase(b[i])) return false;
  }
  return true;
}

}  // namespace os
