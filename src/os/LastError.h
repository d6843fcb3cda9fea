// The calling thread's last error, as GetLastError reads it.
//
// Every service of the layer that fails sets a Windows error code and, beside
// it, a detail naming the Linux call that failed and its errno, so that a
// message or a test can say what went wrong.
#pragma once

#include <string>

#include "os/WinTypes.h"

namespace os {

DWORD GetLastError();
void SetLastError(DWORD code);

// Sets `code` and records "call: strerror (errno N)" as the detail.
void SetLastErrorFromCall(DWORD code, const char* call, int errnoValue);
// Maps common errno values to Windows codes, then as SetLastErrorFromCall.
void SetLastErrorFromErrno(const char* call, int errnoValue);

// The detail of the last error set on this thread; empty after SetLastError.
const std::string& LastErrorDetail();

}  // namespace os
