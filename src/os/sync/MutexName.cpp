/*
 * Turns a mutex name into a key, then the key into a file name of bounded length. CreateMutexA
 * calls ResolveObjectName first and passes its key to MutexFileName only on a Valid verdict.
 * Neither function keeps state between calls.
 */
#include "os/base/PortableName.h"
#include "os/base/WinTypes.h"
#include "os/sync/MutexName.h"

namespace os {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

ObjectName ResolveObjectName(std::string_view name) {
  constexpr std::string_view kLocal = "Local\\";
  constexpr std::string_view kGlobal = "Global\\";
  if (name.size() > MAX_PATH) return {NameVerdict::TooLong, {}};
  std::string_view rest = name;
  std::string key;
  if (rest.substr(0, kLocal.size()) == kLocal) {
    rest.remove_prefix(kLocal.size());
  } else if (rest.substr(0, kGlobal.size()) == kGlobal) {
    rest.remove_prefix(kGlobal.size());
    key = kGlobal;
  }
  if (rest.empty()) return {NameVerdict::Empty, {}};
  // One prefix at most is stripped, so "Local\Global\X" leaves "Global\X" and is refused.
  if (rest.find('\\') != std::string_view::npos) return {NameVerdict::Backslash, {}};
  key += rest;
  return {NameVerdict::Valid, std::move(key)};
}

std::string MutexFileName(std::string_view mutexName, std::uint64_t pidNamespace) {
  std::string name = std::string(kMutexFilePrefix) + std::to_string(pidNamespace) + "-";
  const std::size_t prefixLength = name.size();
  std::string encoded;
  encoded.reserve(mutexName.size());
  for (const char ch : mutexName) {
    // Where char is signed, a byte like 0xE9 is negative and would index before kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (IsPortableNameChar(ch)) {
      encoded.push_back(ch);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  // Cannot wrap: the prefix takes at most 7 + 20 + 1 = 28 bytes, so room is at least 227 and keep
  // starts at 210 or more.
  const std::size_t room = kMaxMutexFileName - prefixLength;
  if (encoded.size() <= room) return name + encoded;

  constexpr std::size_t kHashSuffix = 1 + 16;  // "~" and 16 hex digits
  std::size_t keep = room - kHashSuffix;
  // Never cut an escape in half: a dangling "%" or "%X" would read oddly.
  if (keep >= 1 && encoded[keep - 1] == '%') keep -= 1;
  else if (keep >= 2 && encoded[keep - 2] == '%') keep -= 2;
  std::uint64_t hash = Fnv1a64(mutexName);
  std::string suffix(kHashSuffix, '~');
  // Fills from the right, lowest digit first; index 0 keeps its '~' and leading zeros stay.
  for (std::size_t i = kHashSuffix; i > 1; --i) {
    suffix[i - 1] = kHex[hash & 0xF];
    hash >>= 4;
  }
  return name + encoded.substr(0, keep) + suffix;
}

}  // namespace os
