// Opening a path without following a symbolic link in any of its
// components, so that a planted link in a shared directory ("shared/dir ->
// ~victim") never leads a write into somebody else's file. No Windows
// counterpart.
//
// Contract: the kernel's openat2 with RESOLVE_NO_SYMLINKS does it in one
// call where the kernel has it (Linux 5.6 and later); elsewhere the path is
// walked one directory at a time, each opened with O_NOFOLLOW relative to
// the one before, so no component is looked up twice by name. Either way a
// link anywhere in the path makes the open fail, and the problem names the
// component that is a link when it can be found.
#pragma once

#include <sys/types.h>

#include <string>

namespace os {

enum class PathWalk {
  Kernel,       // openat2, falling back to ByComponent where the kernel lacks it
  ByComponent,  // the walk alone (what runs where openat2 is missing)
};

struct OpenedPath {
  int fd = -1;     // -1: not opened; `error` and `problem` say why
  int error = 0;   // the failing call's errno
  std::string problem;
};

// open(2) of `path` with `flags` (O_NOFOLLOW is added) and `mode`, following
// no link on the way. The caller owns the descriptor.
OpenedPath OpenWithoutLinks(const char* path, int flags, mode_t mode, PathWalk walk = PathWalk::Kernel);

}  // namespace os
