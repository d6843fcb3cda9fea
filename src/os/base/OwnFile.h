// The one check of a file the layer keeps for the effective user alone: what
// it finds in the user's private directory (the directory itself, a mutex
// object, a window's socket entry), and a file the program appends its
// records to (a trace), wherever it is named.
//
// Rules per kind: a directory must be a real one (no symbolic link) with
// mode exactly 0700; a mutex object a regular file that no group or other
// user may open, with exactly one link (a second name would let a file of
// another place stand in for it); a socket entry a socket (the 0700
// directory around it keeps others out); an appended file a regular file
// with exactly one link, its mode left to the user (so that a planted link
// or someone else's file never receives this program's records, root's
// copies included). No Windows counterpart.
#pragma once

#include <sys/stat.h>

#include <string>

#include "os/base/UniqueFd.h"

namespace os {

enum class OwnFileKind { Directory, MutexObject, SocketEntry, AppendedFile };

// What kind of file `mode` tells: "a directory", "a FIFO", "a socket", ...
const char* FileKindOf(mode_t mode);

// Why `st` is not such a file of the effective user, for a message ("it is
// a symbolic link", "it belongs to uid 65534, not 1000", ...); empty when
// it is.
std::string WhyNotOwn(const struct stat& st, OwnFileKind kind);

// Opens `path` to append to, as an AppendedFile: created 0600 when missing,
// never through a symbolic link, never blocking on a FIFO, never becoming
// the controlling terminal, closed on exec. When it cannot be used the
// descriptor is invalid and `problem` says why ("it is a symbolic link",
// "it is a FIFO or a socket with no reader", or the failing call and its
// errno).
UniqueFd OpenOwnFileToAppend(const char* path, std::string& problem);

}  // namespace os
