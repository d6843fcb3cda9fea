// Mechanism only (PidNamespace.h has the contract): the PID namespace from /proc/self/ns/pid.
#include "os/base/PidNamespace.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "os/base/LastError.h"

namespace os {
namespace {

// An empty id comes with a nonzero error, kept so that later calls can report it again.
struct NamespaceLookup {
  std::optional<std::uint64_t> id;
  int error = 0;
};

const NamespaceLookup& Lookup() {
  // Runs once even when threads arrive together; a failure is remembered like a success and not
  // retried.
  static const NamespaceLookup lookup = [] {
    NamespaceLookup result;
    char link[64];
    // readlink adds no terminating null, so the length must come from n.
    const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link);
    if (n < 0) {
      result.error = errno;
      return result;
    }
    result.id = ParsePidNamespaceLink(std::string_view(link, static_cast<std::size_t>(n)));
    if (!result.id) result.error = EINVAL;
    return result;
  }();
  return lookup;
}

}  // namespace

std::optional<std::uint64_t> ParsePidNamespaceLink(std::string_view link) {
  constexpr std::string_view kPrefix = "pid:[";
  // The shortest text accepted has one digit, as in "pid:[7]": 5 characters of prefix plus 2.
  if (link.size() < kPrefix.size() + 2 || link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']') {
    return std::nullopt;
  }
  const std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first non-digit, so "12x" is caught by the end check and an overflow
  // by the error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> CurrentPidNamespace() {
  const NamespaceLookup& lookup = Lookup();
  // Set on each failing call, because the last error is per thread while the lookup is shared.
  if (!lookup.id) SetLastErrorFromErrno("readlink(/proc/self/ns/pid)", lookup.error);
  return lookup.id;
}

}  // namespace os
