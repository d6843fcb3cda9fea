#include "support/MountNamespace.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/ChildProcess.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

}  // namespace

std::optional<std::string> WhyNoPrivateMount() {
  if (::geteuid() != 0) return "a mount namespace with a tmpfs of its own needs root";
  if (::access(kUnshare, X_OK) != 0) return std::string("no ") + kUnshare + " here";
  // The same calls as the tests make, on a scratch directory; the namespace
  // and its mount end with the probe.
  const std::string probe =
      "d=$(mktemp -d) || exit 1; "
      "unshare -m --propagation private mount -t tmpfs -o size=4k lab4-probe \"$d\" 2>&1; s=$?; "
      "rmdir \"$d\"; exit $s";
  ChildProcess child("/bin/sh", {"-c", probe}, ChildProcess::CaptureOutput::Yes);
  std::string said;
  while (const auto line = child.ReadLine(20s)) said += (said.empty() ? "" : "; ") + *line;
  const auto status = child.Wait(20s);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
  return "unshare -m refused a private mount here: " + (said.empty() ? std::string("no reason given") : said);
}

}  // namespace testsupport
