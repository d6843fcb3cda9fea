/*
 * Keeps an error code and a detail text for each thread, so threads never overwrite one another's.
 * The errno setter maps its number to a code and hands over to the setter that writes both.
 */
#include "os/base/LastError.h"

#include <cerrno>
#include <cstring>

namespace os {
namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;
thread_local std::string tLastErrorDetail;

DWORD CodeForErrno(int errnoValue) {
  switch (errnoValue) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace

DWORD GetLastError() { return tLastError; }

void SetLastError(DWORD code) {
  tLastError = code;
  // A detail left from an earlier failure would otherwise be read as explaining the new code.
  tLastErrorDetail.clear();
}

void SetLastErrorFromCall(DWORD code, const char* call, int errnoValue) {
  tLastError = code;
  tLastErrorDetail = std::string(call) + ": " + std::strerror(errnoValue) + " (errno " +
                     std::to_string(errnoValue) + ")";
}

void SetLastErrorFromErrno(const char* call, int errnoValue) {
  SetLastErrorFromCall(CodeForErrno(errnoValue), call, errnoValue);
}

// The reference is to the thread's own string, so the next error set on this thread changes the
// text behind it.
const std::string& LastErrorDetail() { return tLastErrorDetail; }

}  // namespace os
