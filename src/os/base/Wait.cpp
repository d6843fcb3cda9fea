/*
 * Turns a handle into its object and leaves the wait to that object, which decides what counts as
 * signalled; the two public waits differ only in whether they ask for sent messages to be served
 * meanwhile.
 */
#include "os/base/Wait.h"

#include "os/base/Deadline.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/ThreadContext.h"

namespace os {
namespace {

DWORD WaitOn(HANDLE handle, DWORD milliseconds, ServeSent serve) {
  // The deadline starts before the lookup, so the limit covers the whole call.
  const Deadline deadline = Deadline::FromMilliseconds(milliseconds);
  const auto object = LookupHandle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(deadline, serve);
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitOn(handle, milliseconds, ServeSent::No);
}

DWORD WaitServingSentMessages(HANDLE handle, DWORD milliseconds) {
  return WaitOn(handle, milliseconds, ServeSent::Yes);
}

// The poll goes into the caller's own context, so no thread can install it for another.
void SetEventLoopPoll(EventLoopPoll poll) { ThreadContext::Current().SetEventLoopPoll(std::move(poll)); }

}  // namespace os
