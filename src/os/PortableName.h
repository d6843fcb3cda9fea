// Turning names given by the program (mutex names, window class names) into
// names for the file system: which bytes may pass as they are, and a hash
// for what must be shortened.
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

}  // namespace os
