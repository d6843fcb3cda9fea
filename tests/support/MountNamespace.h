// Whether a test may mount a file system of its own in a private mount
// namespace (unshare -m), as the tests that fill a tiny tmpfs do.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// nullopt when `unshare -m --propagation private` can mount a tmpfs here;
// otherwise why not, in the words of the tools that refused (not root, no
// unshare, a chroot whose root is no mount point, a container without mount
// privileges).
std::optional<std::string> WhyNoPrivateMount();

}  // namespace testsupport
