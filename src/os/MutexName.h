// How a Windows mutex name becomes the name of a POSIX shared-memory object.
//
// What may live here: pure text functions, no system calls, so that they are
// tested on canned values. The object name carries the user id (another
// user's process never shares our mutexes) and the PID namespace's identity
// (robust priority-inheritance futexes do not work across PID namespaces, so
// processes in different namespaces must never meet in one object).
//
// Encoding: bytes of [A-Za-z0-9._-] pass through; every other byte, '/'
// and '%' included, becomes "%XX" (upper-case hex), so distinct mutex names
// always give distinct object names. When the result would be longer than a
// file name may be, it is cut and "~" plus a 64-bit hash of the whole mutex
// name is appended; '~' never appears otherwise, so a cut name cannot meet an
// uncut one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// The longest object name, without its leading '/': NAME_MAX of /dev/shm.
inline constexpr std::size_t kMaxSharedMemoryName = 255;

// "/qarnlab4-mutex-u<uid>-n<namespace>-<encoded name>".
std::string SharedMemoryNameForMutex(std::string_view mutexName, uid_t uid, std::uint64_t pidNamespace);

// The namespace identity from the text of the /proc/self/ns/pid link,
// "pid:[4026531836]"; nullopt for anything else.
std::optional<std::uint64_t> ParsePidNamespaceLink(std::string_view link);

}  // namespace os
