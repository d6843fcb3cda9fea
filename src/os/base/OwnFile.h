// The one check of what the layer finds in the user's private directory
// (the directory itself, a mutex object, a window's socket entry): that it
// is of the kind expected, belongs to the effective user and is closed to
// everyone else.
//
// Rules per kind: a directory must be a real one (no symbolic link) with
// mode exactly 0700; a mutex object a regular file that no group or other
// user may open, with exactly one link (a second name would let a file of
// another place stand in for it); a socket entry a socket (the 0700
// directory around it keeps others out).
#pragma once

#include <sys/stat.h>

#include <string>

namespace os {

enum class OwnFileKind { Directory, MutexObject, SocketEntry };

// Why `st` is not such a file of the effective user, for a message ("it is
// a symbolic link", "it belongs to uid 65534, not 1000", ...); empty when
// it is.
std::string WhyNotOwn(const struct stat& st, OwnFileKind kind);

}  // namespace os
