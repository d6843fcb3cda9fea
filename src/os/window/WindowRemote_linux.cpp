// Mechanism only (WindowRemote.h has the contract): request and reply frames over a Unix socket.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "os/base/LastError.h"
#include "os/base/PrivateDirectory.h"
#include "os/window/Window.h"
#include "os/window/WindowEntries.h"
#include "os/window/WindowRemote.h"
#include "os/window/WindowSocket.h"

namespace os::winimpl {
namespace {

using Clock = std::chrono::steady_clock;

// More given-up requests than this on one connection and it is made afresh.
constexpr std::size_t kMaxAbandoned = 64;

LRESULT Fail(ThreadService& self, const std::shared_ptr<ClientConnection>& connection) {
  connection->MarkDead();
  self.Sends().ForgetClient(connection);
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

enum class Read { Nothing, Frame, Broken };

// Reads one reply that waits on the connection, if any, and files it:
// parked for the call that waits for it, dropped for a request given up on.
// Broken: the connection closed or failed, or the frame is malformed or
// fits no request.
Read ReadOne(ClientConnection& connection) {
  std::array<std::byte, frame::kFrameSize> in{};
  const ssize_t got = ::recv(connection.fd, in.data(), in.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::Nothing;
  if (got != static_cast<ssize_t>(frame::kFrameSize)) return Read::Broken;
  const auto reply = frame::DecodeReply(in);
  if (!reply) return Read::Broken;
  // The window takes requests in order: this one and all before it were taken.
  connection.untaken.erase(connection.untaken.begin(), connection.untaken.upper_bound(reply->id));
  if (connection.outstanding.count(reply->id) != 0) {
    connection.parked.emplace(reply->id, *reply);
    return Read::Frame;
  }
  return connection.abandoned.erase(reply->id) != 0 ? Read::Frame : Read::Broken;
}

// Looks whether the window has read everything sent to it: a Unix socket's
// sent records count against the sender until the receiver reads them.
void NoteWhatWasTaken(ClientConnection& connection) {
  int unread = 0;
  // When the kernel cannot tell, count them taken: a live window is never given up on a guess.
  if (::ioctl(connection.fd, SIOCOUTQ, &unread) != 0 || unread == 0) connection.untaken.clear();
  if (connection.untaken.empty()) connection.toldHung = false;
}

// Reads everything that waits; false when the connection turned out closed or broken.
bool Absorb(ClientConnection& connection) {
  for (;;) {
    switch (ReadOne(connection)) {
      case Read::Nothing: return true;
      case Read::Frame: continue;
      case Read::Broken: return false;
    }
  }
}

// When the window counts as hung: kHungWindowMs after the oldest request
// not known to be taken; never when all are.
Deadline HungAt(const ClientConnection& connection) {
  if (connection.untaken.empty()) return Deadline::Never();
  // Ids grow with time on a thread, so the first is the oldest.
  return Deadline::At(connection.untaken.begin()->second + std::chrono::milliseconds(kHungWindowMs));
}

pid_t PeerPid(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : 0;
}

void SetHungError() {
  SetLastErrorFromCall(ERROR_TIMEOUT, "SendMessageA (the window has not taken a message for 5000 ms: hung)",
                       ETIMEDOUT);
}

enum class Cause { SendLimit, Hung };

// A wait that did not end Ready ends the call. The connection stays: the
// request's id is left abandoned (see Outstanding), so that its late
// answer is read and dropped, and the window is waited for again once it
// takes its messages.
LRESULT GiveUp(ThreadService& self, const std::shared_ptr<ClientConnection>& connection, BlockOutcome outcome,
               Cause cause) {
  if (connection->abandoned.size() >= kMaxAbandoned) {
    connection->MarkDead();
    self.Sends().ForgetClient(connection);
  }
  if (outcome == BlockOutcome::TimedOut && cause == Cause::Hung) {
    if (!connection->toldHung) {
      connection->toldHung = true;
      std::fprintf(stderr,
                   "qarn-lab4: SendMessageA: window 0x%08x (process %d) has not taken a message for %u ms: it is "
                   "stopped or hung; sends to it return 0 (ERROR_TIMEOUT) until it takes its messages again\n",
                   static_cast<unsigned>(connection->window), static_cast<int>(PeerPid(connection->fd)),
                   static_cast<unsigned>(kHungWindowMs));
    }
    SetHungError();
  } else if (outcome == BlockOutcome::TimedOut) {
    self.Sends().GiveUpOn(connection->window);
    SetLastErrorFromCall(ERROR_TIMEOUT, "SendMessageA (no answer within the send limit)", ETIMEDOUT);
  } else if (outcome == BlockOutcome::Cancelled) {
    SetLastError(ERROR_CANCELLED);
  }
  return 0;
}

struct Connected {
  std::shared_ptr<ClientConnection> connection;
  bool reused = false;  // the thread's cached connection, which the window may have let go meanwhile
};

Connected Connect(ThreadService& self, HWND window, const Deadline& deadline) {
  if (auto cached = self.Sends().CachedClient(window)) {
    // Late replies of given-up requests are read here. A connection the
    // window closed (it lets idle ones go when it needs room) is made afresh:
    // seen here, or when the request cannot be sent on it. Outer calls still
    // waiting on a closed one fail by themselves.
    if (cached->abandoned.empty() || Absorb(*cached)) return {cached, true};
    cached->MarkDead();
    self.Sends().ForgetClient(cached);
  }
  const auto directory = privdir::PrivateDirectory();
  if (!directory) return {};
  const auto entry = winentry::FindEntry(*directory, window);
  if (!entry) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return {};
  }
  const int fd = ConnectToWindow(*directory + "/" + entry->fileName, deadline);
  if (fd < 0) return {};
  // A new peer is a good moment to let go of connections to peers that left.
  self.Sends().SweepClients();
  auto connection = std::make_shared<ClientConnection>(fd, window);
  self.Sends().CacheClient(connection);
  return {connection, false};
}

// Keeps the request's id known to the connection while this call waits, on
// every way out (a termination's unwind included). A call that ends without
// its reply leaves the id abandoned.
class Outstanding {
 public:
  Outstanding(ClientConnection& connection, std::uint64_t id) : connection_(connection), id_(id) {
    connection_.outstanding.insert(id_);
  }
  ~Outstanding() {
    connection_.outstanding.erase(id_);
    const bool replied = connection_.parked.erase(id_) != 0 || answered_;
    if (replied || connection_.dead) {
      connection_.untaken.erase(id_);
    } else {
      connection_.abandoned.insert(id_);
    }
  }
  Outstanding(const Outstanding&) = delete;
  Outstanding& operator=(const Outstanding&) = delete;

  void Answered() { answered_ = true; }

 private:
  ClientConnection& connection_;
  std::uint64_t id_;
  bool answered_ = false;
};

LRESULT Finish(const frame::Reply& reply) {
  if (reply.status == frame::ReplyStatus::NoWindow) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<LRESULT>(reply.result);
}

struct Attempt {
  LRESULT result = 0;
  bool retry = false;  // not sent, on a connection the window had closed: safe to send again
};

Attempt SendOn(ThreadService& self, const Connected& connected, const frame::Request& request,
               const Deadline& deadline) {
  const std::shared_ptr<ClientConnection>& connection = connected.connection;
  // A request that could not be sent never ran: on a cached connection that
  // the window let go meanwhile it goes again on a fresh one. Once sent, a
  // closing connection fails the call: whether the window read it first
  // cannot be told (a closed socket's unread records are dropped).
  const auto unsent = [&] { return Attempt{Fail(self, connection), connected.reused}; };
  const auto closed = [&] { return Attempt{Fail(self, connection), false}; };
  const auto bytes = frame::Encode(request);
  const auto sentAt = Clock::now();
  const Deadline hungBeforeSent =
      HungAt(*connection).Earlier(Deadline::At(sentAt + std::chrono::milliseconds(kHungWindowMs)));
  for (;;) {
    if (connection->dead) return unsent();
    const ssize_t sent = ::send(connection->fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(bytes.size())) break;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A window that does not read is not taking either.
      pollfd room{connection->fd, POLLOUT, 0};
      const BlockOutcome outcome = self.WaitServing(room, deadline.Earlier(hungBeforeSent));
      if (outcome != BlockOutcome::Ready) {
        const bool hungOut = outcome == BlockOutcome::TimedOut && hungBeforeSent.Expired() && !deadline.Expired();
        return Attempt{GiveUp(self, connection, outcome, hungOut ? Cause::Hung : Cause::SendLimit), false};
      }
      continue;
    }
    return unsent();
  }

  connection->untaken.emplace(request.id, sentAt);
  Outstanding outstanding(*connection, request.id);
  for (;;) {
    if (const auto parked = connection->parked.find(request.id); parked != connection->parked.end()) {
      outstanding.Answered();
      return Attempt{Finish(parked->second), false};
    }
    if (connection->dead) return closed();
    const bool taken = connection->untaken.count(request.id) == 0;
    // Until the window takes the request it has kHungWindowMs; then it
    // has what the send limit leaves.
    const Deadline hung = taken ? Deadline::Never() : HungAt(*connection);
    pollfd readable{connection->fd, POLLIN, 0};
    if (const auto outcome = self.WaitServing(readable, deadline.Earlier(hung)); outcome != BlockOutcome::Ready) {
      const bool hungOut = outcome == BlockOutcome::TimedOut && !taken && hung.Expired() && !deadline.Expired();
      if (hungOut) {
        NoteWhatWasTaken(*connection);
        if (connection->untaken.count(request.id) == 0) continue;  // taken: being handled
      }
      return Attempt{GiveUp(self, connection, outcome, hungOut ? Cause::Hung : Cause::SendLimit), false};
    }
    // Serving may have nested calls that parked our reply or closed the connection.
    if (readable.revents == 0 || connection->dead) continue;
    if (ReadOne(*connection) == Read::Broken) return closed();
  }
}

}  // namespace

LRESULT SendRemote(ThreadService& self, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Taken before anything can serve a nested send, so that the id is the one
  // NextRemoteRequestId() named just before this call (a resend on a fresh
  // connection takes a new one).
  const std::uint64_t firstId = self.Sends().NextRequestId();
  const bool limited = self.Sends().Limit() != INFINITE;
  if (limited && self.Sends().GaveUpOn(window)) {
    SetLastErrorFromCall(ERROR_TIMEOUT, "SendMessageA (the window did not answer before)", ETIMEDOUT);
    return 0;
  }
  const Deadline deadline = Deadline::FromMilliseconds(self.Sends().Limit());
  frame::Request request;
  request.window = window;
  request.message = message;
  request.wParam = static_cast<std::uint64_t>(wParam);
  request.lParam = static_cast<std::int64_t>(lParam);
  for (int attempt = 0;; ++attempt) {
    const Connected connected = Connect(self, window, deadline);
    if (!connected.connection) {
      if (limited && GetLastError() == ERROR_INVALID_WINDOW_HANDLE && deadline.Expired()) self.Sends().GiveUpOn(window);
      return 0;
    }
    // A window that has left a request untaken for kHungWindowMs would not
    // take this one either.
    if (HungAt(*connected.connection).Expired()) NoteWhatWasTaken(*connected.connection);
    if (HungAt(*connected.connection).Expired()) {
      SetHungError();
      return 0;
    }
    request.id = attempt == 0 ? firstId : self.Sends().NextRequestId();
    const Attempt result = SendOn(self, connected, request, deadline);
    if (!result.retry || attempt > 0) return result.result;
  }
}

}  // namespace os::winimpl
