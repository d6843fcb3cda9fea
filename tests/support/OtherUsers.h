// Whether this process can give files to another user and act as one
// ("nobody", uid 65534), as the tests of foreign files and peers need.
#pragma once

#include <string>

namespace testsupport {

// Empty when it can; otherwise what is missing, worded to go before what the
// test wanted ("needs root" + " to give a file away"). Root of a user
// namespace that maps no other user (a rootless container) is root by its id
// and still can do neither: chown and setuid to an unmapped id fail.
std::string OtherUsersProblem();

}  // namespace testsupport
