// How a Windows mutex name becomes the file name of its object in the
// user's private directory (see PrivateDirectory.h).
//
// What may live here: pure text functions, no system calls, so that they are
// tested on canned values. The directory is the user's own, so the name
// carries only the PID namespace's identity (robust priority-inheritance
// futexes do not work across PID namespaces, so processes in different
// namespaces must never meet in one object). Every mutex file name begins
// with kMutexFilePrefix, which no window socket's name does.
//
// Encoding: bytes of [A-Za-z0-9._-] pass through; every other byte, '/'
// and '%' included, becomes "%XX" (upper-case hex), so distinct mutex names
// always give distinct file names. When the result would be longer than a
// file name may be, it is cut and "~" plus a 64-bit hash of the whole mutex
// name is appended; '~' never appears otherwise, so a cut name cannot meet an
// uncut one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/base/PidNamespace.h"

namespace os {

// The longest file name: NAME_MAX.
inline constexpr std::size_t kMaxMutexFileName = 255;
inline constexpr std::string_view kMutexFilePrefix = "mutex-n";

// What a name given to CreateMutexA names. As on Windows: a name of more
// than MAX_PATH characters is refused (TooLong); "Local\" names the session
// namespace, where a name without a prefix lives too, so "Local\X" and "X"
// are one object (key "X"); "Global\X" names the global namespace (key
// "Global\X", distinct from both); any other backslash is refused
// (Backslash), and so is a prefix with nothing after it (Empty), as an
// empty name is.
enum class NameVerdict { Valid, Empty, TooLong, Backslash };
struct ObjectName {
  NameVerdict verdict = NameVerdict::Empty;
  std::string key;  // when Valid: what MutexFileName encodes
};
ObjectName ResolveObjectName(std::string_view name);

// "mutex-n<namespace>-<encoded name>".
std::string MutexFileName(std::string_view mutexName, std::uint64_t pidNamespace);

}  // namespace os
