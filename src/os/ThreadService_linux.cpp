// The per-thread service over epoll: one level-triggered descriptor stands
// for the posting queue's eventfd, the windows' listening sockets and the
// connections accepted on them, so an event loop needs to watch only it.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "os/LastError.h"
#include "os/ThreadService.h"
#include "os/WindowTable.h"

namespace os::winimpl {
namespace {

constexpr std::uint64_t kWakeKey = 0;  // sources are numbered from 1

// Made when the thread first needs a service; its end shuts the service down.
struct ServiceHolder {
  std::shared_ptr<ThreadService> service;
  ServiceHolder() = default;
  ServiceHolder(const ServiceHolder&) = delete;
  ServiceHolder& operator=(const ServiceHolder&) = delete;
  ~ServiceHolder() {
    if (service) service->Shutdown();
  }
};

thread_local ServiceHolder tHolder;

}  // namespace

ClientConnection::~ClientConnection() {
  if (fd >= 0) ::close(fd);
}

void ClientConnection::MarkDead() {
  if (dead) return;
  dead = true;
  ::shutdown(fd, SHUT_RDWR);
}

ThreadService::ThreadService(int epollFd, std::shared_ptr<ThreadContext> context)
    : epollFd_(epollFd), context_(std::move(context)) {}

ThreadService::~ThreadService() {
  for (auto& [key, source] : sources_) {
    std::visit([](const auto& s) { ::close(s.fd); }, source);
  }
  ::close(epollFd_);
}

std::shared_ptr<ThreadService> ThreadService::Make() {
  // The context first: thread-local objects end in the reverse order of
  // their making, so the service's shut-down still finds it.
  auto context = ThreadContext::CurrentShared();
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    SetLastErrorFromErrno("epoll_create1", errno);
    return nullptr;
  }
  // Not make_shared: the constructor is private. From here the service owns
  // both descriptors.
  std::shared_ptr<ThreadService> service(new ThreadService(epollFd, context));
  if (!service->wake_.Valid()) {
    SetLastErrorFromErrno("eventfd", errno);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, service->wake_.Get(), &event) != 0) {
    SetLastErrorFromErrno("epoll_ctl", errno);
    return nullptr;
  }
  ThreadService* raw = service.get();
  context->SetSentMessageService(epollFd, [raw] { raw->Serve(); });
  return service;
}

ThreadService* ThreadService::Current() { return CurrentShared().get(); }

std::shared_ptr<ThreadService> ThreadService::CurrentShared() {
  static_cast<void>(ThreadContext::CurrentShared());  // see Make
  if (!tHolder.service) tHolder.service = Make();
  return tHolder.service;
}

ThreadService* ThreadService::CurrentIfAny() { return tHolder.service.get(); }

bool ThreadService::Post(std::shared_ptr<QueuedWork> work) {
  {
    const std::lock_guard lock(queueMutex_);
    if (closed_) return false;
    queue_.push_back(std::move(work));
  }
  wake_.Signal();
  return true;
}

void ThreadService::Serve() {
  for (;;) {
    std::array<epoll_event, 16> events{};
    const int count = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    for (int i = 0; i < count; ++i) Handle(events[static_cast<std::size_t>(i)].data.u64);
  }
}

void ThreadService::Handle(std::uint64_t key) {
  if (key == kWakeKey) {
    RunQueued();
    return;
  }
  // A nested serve may have closed the source since epoll reported it.
  const auto it = sources_.find(key);
  if (it == sources_.end()) return;
  const Source source = it->second;
  if (const auto* listener = std::get_if<Listener>(&source)) {
    AcceptOne(*listener);
  } else {
    ServeOne(key, std::get<Accepted>(source));
  }
}

void ThreadService::RunQueued() {
  // Reset the counter before taking work, so work posted meanwhile wakes us again.
  wake_.Drain();
  for (;;) {
    std::shared_ptr<QueuedWork> work;
    {
      const std::lock_guard lock(queueMutex_);
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work->Run();
  }
}

bool ThreadService::Watch(int fd, std::uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    SetLastErrorFromErrno("epoll_ctl", errno);
    return false;
  }
  return true;
}

bool ThreadService::AddListener(HWND window, int listenFd) {
  const std::uint64_t key = nextKey_++;
  if (!Watch(listenFd, key)) {
    ::close(listenFd);
    return false;
  }
  sources_.emplace(key, Listener{window, listenFd});
  return true;
}

void ThreadService::CloseSource(std::uint64_t key) {
  const auto it = sources_.find(key);
  if (it == sources_.end()) return;
  const int fd = std::visit([](const auto& s) { return s.fd; }, it->second);
  sources_.erase(it);
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
}

void ThreadService::DropWindow(HWND window) {
  std::vector<std::uint64_t> keys;
  for (const auto& [key, source] : sources_) {
    if (std::visit([](const auto& s) { return s.window; }, source) == window) keys.push_back(key);
  }
  for (const auto key : keys) CloseSource(key);
}

void ThreadService::AcceptOne(const Listener& listener) {
  const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // taken by a nested serve, or the peer gave up
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    ::close(fd);  // another user's process is never served
    return;
  }
  const std::uint64_t key = nextKey_++;
  if (!Watch(fd, key)) {
    ::close(fd);
    return;
  }
  sources_.emplace(key, Accepted{listener.window, fd});
}

void ThreadService::ServeOne(std::uint64_t key, Accepted connection) {
  std::array<std::byte, frame::kFrameSize> bytes{};
  // MSG_TRUNC makes recv report a longer record's real length.
  const ssize_t got = ::recv(connection.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got != static_cast<ssize_t>(frame::kFrameSize)) {
    CloseSource(key);  // closed by the peer, failed, empty or oversized
    return;
  }
  const auto request = frame::DecodeRequest(bytes);
  if (!request || request->window != connection.window || CarriesPointer(request->message)) {
    CloseSource(key);
    return;
  }
  frame::Reply reply;
  reply.id = request->id;
  const auto record = WindowTable::Instance().Find(request->window);
  if (!record || record->owner.get() != this) {
    reply.status = frame::ReplyStatus::NoWindow;
  } else {
    reply.result = CallProcedure(*record, request->message, static_cast<WPARAM>(request->wParam),
                                 static_cast<LPARAM>(request->lParam));
  }
  // The procedure may have nested serves that closed this connection.
  if (sources_.count(key) == 0) return;
  const auto out = frame::Encode(reply);
  if (::send(connection.fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
      static_cast<ssize_t>(out.size())) {
    CloseSource(key);  // the sender is gone or does not read its replies
  }
}

BlockOutcome ThreadService::WaitServing(pollfd& fd) {
  return BlockOnFds({&fd, 1}, Deadline::Never(), ServeSent::OnceThenReturn);
}

bool ThreadService::WaitUntilDone(ThreadService* self, int doneFd, const std::function<bool()>& done) {
  while (!done()) {
    pollfd fd{doneFd, POLLIN, 0};
    const BlockOutcome outcome =
        self != nullptr ? self->WaitServing(fd) : BlockOnFds({&fd, 1}, Deadline::Never(), ServeSent::No);
    if (outcome == BlockOutcome::Failed || outcome == BlockOutcome::Cancelled) return false;
  }
  return true;
}

std::shared_ptr<ClientConnection> ThreadService::CachedClient(HWND window) {
  const auto it = clients_.find(window);
  if (it == clients_.end()) return nullptr;
  if (it->second->dead) {
    clients_.erase(it);
    return nullptr;
  }
  return it->second;
}

void ThreadService::CacheClient(std::shared_ptr<ClientConnection> connection) {
  const HWND window = connection->window;
  clients_[window] = std::move(connection);
}

void ThreadService::ForgetClient(const std::shared_ptr<ClientConnection>& connection) {
  const auto it = clients_.find(connection->window);
  if (it != clients_.end() && it->second == connection) clients_.erase(it);
}

void ThreadService::SweepClients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    ClientConnection& connection = *it->second;
    bool gone = connection.dead;
    if (!gone && connection.outstanding.empty()) {
      pollfd probe{connection.fd, POLLIN, 0};
      // An idle connection has nothing to read: readable means closed.
      gone = ::poll(&probe, 1, 0) > 0;
    }
    if (gone) {
      connection.MarkDead();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadService::Shutdown() {
  context_->SetSentMessageService(-1, {});
  // No last-error calls here: this may run while the thread's other
  // thread-local objects are already gone.
  for (const auto& record : WindowTable::Instance().RemoveOwnedBy(this)) {
    if (!record->socketPath.empty()) ::unlink(record->socketPath.c_str());
  }
  std::deque<std::shared_ptr<QueuedWork>> abandoned;
  {
    const std::lock_guard lock(queueMutex_);
    closed_ = true;
    abandoned.swap(queue_);
  }
  for (const auto& work : abandoned) work->Abandon();
  std::vector<std::uint64_t> keys;
  for (const auto& [key, source] : sources_) keys.push_back(key);
  for (const auto key : keys) CloseSource(key);
  for (auto& [window, connection] : clients_) connection->MarkDead();
  clients_.clear();
}

}  // namespace os::winimpl
