// The calling thread's last error, as GetLastError reads it.
//
// Every service of the layer that fails sets a Windows error code and, beside
// it, a detail naming the Linux call that failed and its errno, so that a
// message or a test can say what went wrong.
#pragma once

#include <string>

#include "os/base/WinTypes.h"

namespace os {

DWORD GetLastError();
void SetLastError(DWORD code);

// Sets `code` and records "call: strerror (errno N)" as the detail.
void SetLastErrorFromCall(DWORD code, const char* call, int errnoValue);
// Maps errno to the Windows code of the same meaning, then as
// SetLastErrorFromCall: ENOENT 2, EACCES and EPERM 5, EBADF 6, ENOMEM 8,
// EINVAL 87, ENOSPC and EDQUOT 112 (ERROR_DISK_FULL), ENAMETOOLONG and ERANGE
// 122, ETIMEDOUT 1460. Where Linux differs: an errno with no such code gives
// ERROR_GEN_FAILURE (31); the detail keeps the errno.
void SetLastErrorFromErrno(const char* call, int errnoValue);

// The detail of the last error set on this thread; empty after SetLastError.
const std::string& LastErrorDetail();

}  // namespace os
