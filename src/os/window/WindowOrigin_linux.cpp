// Mechanism only (Window.h has the contract): the origin of a message and the next request id.
//
// The origin of the message being handled and the id of the next send to
// another process, read from the calling thread's sent-message service.
#include "os/window/ThreadService.h"
#include "os/window/Window.h"

namespace os {

MessageOrigin CurrentMessageOrigin() {
  const winimpl::ThreadService* self = winimpl::ThreadService::CurrentIfAny();
  if (self == nullptr || self->CurrentSenderPid() == 0) return {};
  return {static_cast<DWORD>(self->CurrentSenderPid()), self->CurrentSenderRequestId()};
}

std::uint64_t NextRemoteRequestId() {
  // A thread without a service yet makes one at its first send, whose
  // first id is 1.
  const winimpl::ThreadService* self = winimpl::ThreadService::CurrentIfAny();
  return self != nullptr ? self->Sends().PeekNextRequestId() : 1;
}

}  // namespace os
