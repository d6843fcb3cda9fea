// The PID namespace this process runs in, which scopes its windows and its
// named mutexes.
//
// Copies of the program in different PID namespaces behave as on two
// machines, even when they share the private directory: robust
// priority-inheritance futexes do not work across PID namespaces (the kernel
// answers ESRCH), and a process identifier, the one SO_PEERCRED reports
// included, means nothing in another namespace (it reads 0 there). So the
// file name of every mutex object and of every window's socket entry carries
// the namespace's identity, and a process sees only its own namespace's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace os {

// The namespace identity from the text of the /proc/self/ns/pid link,
// "pid:[4026531836]"; nullopt for anything else.
std::optional<std::uint64_t> ParsePidNamespaceLink(std::string_view link);

// This process's namespace; nullopt with the last error set when it cannot
// be read. Read once: a process's PID namespace never changes (setns and
// unshare move only its children).
std::optional<std::uint64_t> CurrentPidNamespace();

}  // namespace os
