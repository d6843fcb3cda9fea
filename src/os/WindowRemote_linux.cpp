#include <sys/socket.h>

#include <cerrno>

#include "os/LastError.h"
#include "os/PrivateDirectory.h"
#include "os/WindowEntries.h"
#include "os/WindowRemote.h"
#include "os/WindowSocket.h"

namespace os::winimpl {
namespace {

LRESULT Fail(ThreadService& self, const std::shared_ptr<ClientConnection>& connection) {
  connection->MarkDead();
  self.Sends().ForgetClient(connection);
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

// A wait that did not end Ready ends the call; the connection cannot be
// trusted to be in step after it (the reply of a send given up would come
// later, where no call claims it), so the next send connects afresh.
LRESULT GiveUp(ThreadService& self, const std::shared_ptr<ClientConnection>& connection, BlockOutcome outcome) {
  connection->MarkDead();
  self.Sends().ForgetClient(connection);
  if (outcome == BlockOutcome::TimedOut) {
    self.Sends().GiveUpOn(connection->window);
    SetLastErrorFromCall(ERROR_TIMEOUT, "SendMessageA (no answer within the send limit)", ETIMEDOUT);
  } else if (outcome == BlockOutcome::Cancelled) {
    SetLastError(ERROR_CANCELLED);
  }
  return 0;
}

std::shared_ptr<ClientConnection> Connect(ThreadService& self, HWND window, const Deadline& deadline) {
  if (auto cached = self.Sends().CachedClient(window)) return cached;
  const auto directory = privdir::PrivateDirectory();
  if (!directory) return nullptr;
  const auto entry = winentry::FindEntry(*directory, window);
  if (!entry) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  const int fd = ConnectToWindow(*directory + "/" + entry->fileName, deadline);
  if (fd < 0) return nullptr;
  // A new peer is a good moment to let go of connections to peers that left.
  self.Sends().SweepClients();
  auto connection = std::make_shared<ClientConnection>(fd, window);
  self.Sends().CacheClient(connection);
  return connection;
}

// Keeps the request's id known to the connection while this call waits, on
// every way out (a termination's unwind included).
class Outstanding {
 public:
  Outstanding(ClientConnection& connection, std::uint64_t id) : connection_(connection), id_(id) {
    connection_.outstanding.insert(id_);
  }
  ~Outstanding() {
    connection_.outstanding.erase(id_);
    connection_.parked.erase(id_);
  }
  Outstanding(const Outstanding&) = delete;
  Outstanding& operator=(const Outstanding&) = delete;

 private:
  ClientConnection& connection_;
  std::uint64_t id_;
};

LRESULT Finish(const frame::Reply& reply) {
  if (reply.status == frame::ReplyStatus::NoWindow) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<LRESULT>(reply.result);
}

}  // namespace

LRESULT SendRemote(ThreadService& self, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Taken before anything can serve a nested send, so that the id is the one
  // NextRemoteRequestId() named just before this call.
  const std::uint64_t id = self.Sends().NextRequestId();
  const bool limited = self.Sends().Limit() != INFINITE;
  if (limited && self.Sends().GaveUpOn(window)) {
    SetLastErrorFromCall(ERROR_TIMEOUT, "SendMessageA (the window did not answer before)", ETIMEDOUT);
    return 0;
  }
  const Deadline deadline = Deadline::FromMilliseconds(self.Sends().Limit());
  const std::shared_ptr<ClientConnection> connection = Connect(self, window, deadline);
  if (!connection) {
    if (limited && GetLastError() == ERROR_INVALID_WINDOW_HANDLE && deadline.Expired()) {
      self.Sends().GiveUpOn(window);
    }
    return 0;
  }

  frame::Request request;
  request.id = id;
  request.window = window;
  request.message = message;
  request.wParam = static_cast<std::uint64_t>(wParam);
  request.lParam = static_cast<std::int64_t>(lParam);
  const auto bytes = frame::Encode(request);
  for (;;) {
    if (connection->dead) return Fail(self, connection);
    const ssize_t sent = ::send(connection->fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(bytes.size())) break;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{connection->fd, POLLOUT, 0};
      if (const auto outcome = self.WaitServing(room, deadline); outcome != BlockOutcome::Ready) {
        return GiveUp(self, connection, outcome);
      }
      continue;
    }
    return Fail(self, connection);
  }

  const Outstanding outstanding(*connection, request.id);
  for (;;) {
    if (const auto parked = connection->parked.find(request.id); parked != connection->parked.end()) {
      return Finish(parked->second);
    }
    if (connection->dead) return Fail(self, connection);
    pollfd readable{connection->fd, POLLIN, 0};
    if (const auto outcome = self.WaitServing(readable, deadline); outcome != BlockOutcome::Ready) {
      return GiveUp(self, connection, outcome);
    }
    // Serving may have nested calls that parked our reply or closed the connection.
    if (readable.revents == 0 || connection->dead) continue;
    std::array<std::byte, frame::kFrameSize> in{};
    const ssize_t got = ::recv(connection->fd, in.data(), in.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got != static_cast<ssize_t>(frame::kFrameSize)) return Fail(self, connection);
    const auto reply = frame::DecodeReply(in);
    if (!reply) return Fail(self, connection);
    if (reply->id == request.id) return Finish(*reply);
    // A reply for an outer call of this thread: it waits there for it.
    if (connection->outstanding.count(reply->id) == 0) return Fail(self, connection);
    connection->parked.emplace(reply->id, *reply);
  }
}

}  // namespace os::winimpl
