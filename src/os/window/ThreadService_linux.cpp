// Mechanism only (ThreadService.h has the contract): the service over epoll, accept4 and a timerfd.
//
// The per-thread service over epoll: one level-triggered descriptor stands
// for the posting queue's eventfd, the windows' listening sockets and the
// connections accepted on them, so an event loop needs to watch only it.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "os/base/Immortal.h"
#include "os/base/LastError.h"
#include "os/base/Notice.h"
#include "os/window/ThreadService.h"

#include "os/base/ResourceLimits.h"
#include "os/window/WindowTable.h"

namespace os::winimpl {
namespace {

constexpr std::uint64_t kWakeKey = 0;  // sources are numbered from 1
constexpr std::uint64_t kTimerKey = ~std::uint64_t{0};

int DescriptorOf(const auto& source) { return source.fd; }
HWND WindowOf(const auto& source) { return source.window; }

// Whether epoll reports a listening socket's connections (a paused listener
// stays in the set, with no events asked for).
void ListenFor(int epollFd, std::uint64_t key, int listenFd, bool listening) {
  epoll_event event{};
  event.events = listening ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  event.data.u64 = key;
  ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &event);
}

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

// The spare descriptor that lets an accept through when descriptors have run out.
int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

ThreadService::ThreadService(int epollFd, int timerFd, std::shared_ptr<ThreadContext> context)
    : epollFd_(epollFd), timerFd_(timerFd), context_(std::move(context)) {}

ThreadService::~ThreadService() {
  for (auto& [key, source] : sources_) {
    std::visit([](const auto& s) { ::close(s.fd); }, source);
  }
  if (timerFd_ >= 0) ::close(timerFd_);
  if (spareFd_ >= 0) ::close(spareFd_);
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
  // Made now: when it is needed, descriptors may have run out.
  const int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd < 0) {
    SetLastErrorFromErrno("timerfd_create", errno);
    ::close(epollFd);
    return nullptr;
  }
  // Not make_shared: the constructor is private. From here the service owns
  // the descriptors.
  std::shared_ptr<ThreadService> service(new ThreadService(epollFd, timerFd, context));
  if (!service->queue_.Valid()) {
    SetLastErrorFromErrno("eventfd", errno);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  epoll_event timer{};
  timer.events = EPOLLIN;
  timer.data.u64 = kTimerKey;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, service->queue_.WakeDescriptor(), &event) != 0 ||
      ::epoll_ctl(epollFd, EPOLL_CTL_ADD, timerFd, &timer) != 0) {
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

bool ThreadService::Post(std::shared_ptr<QueuedWork> work) { return queue_.Post(std::move(work)); }

void ThreadService::Serve() {
  owner_.CheckCalledOnOwnThread("ThreadService::Serve");
  // One batch, then back to the caller's loop: the descriptor is
  // level-triggered, so what is left wakes the loop again, and epoll hands
  // out ready sources round-robin, so no flood starves the others.
  std::array<epoll_event, kServeBatch> events{};
  const int count = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), 0);
  for (int i = 0; i < count; ++i) Handle(events[static_cast<std::size_t>(i)].data.u64);
}

void ThreadService::Handle(std::uint64_t key) {
  if (key == kWakeKey) {
    queue_.RunBatch(kServeBatch);
    return;
  }
  if (key == kTimerKey) {
    std::uint64_t expirations = 0;
    if (::read(timerFd_, &expirations, sizeof expirations) == sizeof expirations) ResumeListening();
    return;
  }
  // A nested serve may have closed the source since epoll reported it.
  const auto it = sources_.find(key);
  if (it == sources_.end()) return;
  const Source source = it->second;
  if (const auto* listener = std::get_if<Listener>(&source)) {
    AcceptOne(*listener);
  } else if (const auto* accepted = std::get_if<Accepted>(&source)) {
    ServeOne(key, *accepted);
  } else if (const auto* watched = std::get_if<Watched>(&source)) {
    PeerEvent(key, *watched);
  } else {
    LeftoverEvent(key, std::get<Leftover>(source));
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

std::uint64_t ThreadService::AddSource(Source source) {
  const int fd = std::visit([](const auto& s) { return DescriptorOf(s); }, source);
  const std::uint64_t key = nextKey_++;
  if (!Watch(fd, key)) {
    ::close(fd);
    return 0;
  }
  if (std::holds_alternative<Listener>(source) && !listening_) ListenFor(epollFd_, key, fd, false);
  if (const auto* accepted = std::get_if<Accepted>(&source)) ++acceptedCount_[accepted->window];
  sources_.emplace(key, std::move(source));
  return key;
}

bool ThreadService::AddListener(HWND window, int listenFd) {
  owner_.CheckCalledOnOwnThread("ThreadService::AddListener");
  // The spare is made with the first listener: only a thread that listens needs one.
  if (spareFd_ < 0) spareFd_ = OpenSpare();
  return AddSource(Listener{window, listenFd}) != 0;
}

void ThreadService::CloseSource(std::uint64_t key) {
  if (const int fd = DetachSource(key); fd >= 0) ::close(fd);
}

int ThreadService::DetachSource(std::uint64_t key) {
  const auto it = sources_.find(key);
  if (it == sources_.end()) return -1;
  const int fd = std::visit([](const auto& s) { return DescriptorOf(s); }, it->second);
  if (const auto* accepted = std::get_if<Accepted>(&it->second)) {
    if (--acceptedCount_[accepted->window] <= 0) acceptedCount_.erase(accepted->window);
  }
  sources_.erase(it);
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  return fd;
}

void ThreadService::DropWindow(HWND window) {
  owner_.CheckCalledOnOwnThread("ThreadService::DropWindow");
  StopWatching(window);
  std::vector<std::uint64_t> keys;
  for (const auto& [key, source] : sources_) {
    if (std::visit([](const auto& s) { return WindowOf(s); }, source) == window) keys.push_back(key);
  }
  for (const auto key : keys) CloseSource(key);
}

void ThreadService::AcceptOne(const Listener& listener) {
  int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  bool outOfDescriptors = false;
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
    // The spare's number takes the connection; who it is decides whether
    // another connection makes room for it.
    ::close(spareFd_);
    spareFd_ = -1;
    fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    outOfDescriptors = true;
  }
  if (fd < 0) {
    const int error = errno;
    if (outOfDescriptors) spareFd_ = OpenSpare();
    // EAGAIN: taken by a nested serve, or the peer gave up. Out of
    // descriptors or memory, the listener stays readable: stop looking at it
    // for a while instead of spinning.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) PauseListening(error);
    return;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  // Another user's process is never served, nor one whose pid reads 0: it
  // runs in a PID namespace this one cannot see, as on another machine.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid() || peer.pid == 0) {
    ::close(fd);
    if (outOfDescriptors) spareFd_ = OpenSpare();
    return;
  }
  Admit(listener, fd, peer.pid, outOfDescriptors);
  if (outOfDescriptors) spareFd_ = OpenSpare();
}

void ThreadService::Admit(const Listener& listener, int fd, pid_t pid, bool outOfDescriptors) {
  const auto watch = watches_.find(listener.window);
  const bool fromPeer = pid > 0 && watch != watches_.end() && watch->second.pid == pid;
  const int held = acceptedCount_.count(listener.window) != 0 ? acceptedCount_[listener.window] : 0;
  const bool tableFull = held >= kMaxAcceptedPerWindow;
  const bool inReserve = outOfDescriptors || fd >= DescriptorReserveStart();
  if (tableFull || inReserve) {
    if (const std::uint64_t idlest = IdlestStranger(listener.window); idlest != 0) {
      // The newcomer takes the let-go connection's number as well (dup3
      // closes that one), so that accepted connections never spread into
      // the reserve: a hole left below it would be taken by the next one.
      const int into = DetachSource(idlest);
      if (::dup3(fd, into, O_CLOEXEC) == into) {
        ::close(fd);
        fd = into;
      } else {
        ::close(into);
      }
    } else if (!fromPeer) {
      ::close(fd);  // the connecting side sees it closed
      if (!refusing_) {
        refusing_ = true;
        std::fprintf(stderr,
                     "qarn-lab4: a connection to window 0x%08x (from process %d) was refused for lack of room: "
                     "%s, and none of its %d connections is idle\n",
                     static_cast<unsigned>(listener.window), static_cast<int>(pid),
                     tableFull ? "the window holds as many connections as it may"
                               : "the descriptors left are kept for this program's own work",
                     held);
      }
      return;
    }
  }
  refusing_ = false;
  AddSource(Accepted{listener.window, fd, pid, ++useClock_});
}

std::uint64_t ThreadService::IdlestStranger(HWND window) const {
  const auto watch = watches_.find(window);
  const pid_t peer = watch != watches_.end() ? watch->second.pid : 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> candidates;  // last use, key
  for (const auto& [key, source] : sources_) {
    const auto* accepted = std::get_if<Accepted>(&source);
    if (accepted == nullptr || accepted->window != window || accepted->handling > 0) continue;
    if (peer > 0 && accepted->pid == peer) continue;
    candidates.emplace_back(accepted->lastUse, key);
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [lastUse, key] : candidates) {
    // A request waiting unread (a farewell from a sender gone since, say) is
    // not idle.
    pollfd waiting{std::get<Accepted>(sources_.at(key)).fd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) == 0) return key;
  }
  return 0;
}

void ThreadService::PauseListening(int error) {
  static Immortal<Notice> notice;
  notice->Say(std::string("accept4 failed: ") + std::strerror(error) + "; not accepting connections for " +
              std::to_string(kListenPauseMs) + " ms at a time");
  if (!listening_) return;
  listening_ = false;
  for (const auto& [key, source] : sources_) {
    if (const auto* listener = std::get_if<Listener>(&source)) ListenFor(epollFd_, key, listener->fd, false);
  }
  itimerspec once{};
  once.it_value.tv_sec = kListenPauseMs / 1000;
  once.it_value.tv_nsec = static_cast<long>(kListenPauseMs % 1000) * 1'000'000L;
  ::timerfd_settime(timerFd_, 0, &once, nullptr);
}

void ThreadService::ResumeListening() {
  if (listening_) return;
  listening_ = true;
  for (const auto& [key, source] : sources_) {
    if (const auto* listener = std::get_if<Listener>(&source)) ListenFor(epollFd_, key, listener->fd, true);
  }
}

void ThreadService::ServeOne(std::uint64_t key, Accepted connection) {
  // Who is asking, for a procedure that wants to watch its sender.
  struct SenderScope {
    Sender& current;
    Sender saved;
    SenderScope(Sender& c, Sender now) : current(c), saved(c) { current = now; }
    ~SenderScope() { current = saved; }
    SenderScope(const SenderScope&) = delete;
    SenderScope& operator=(const SenderScope&) = delete;
  };
  std::array<std::byte, frame::kFrameSize> bytes{};
  // MSG_TRUNC makes recv report a longer record's real length.
  const ssize_t got = ::recv(connection.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got != static_cast<ssize_t>(frame::kFrameSize)) {
    CloseSource(key);  // closed by the peer, failed, empty or oversized
    return;
  }
  const auto request = frame::DecodeRequest(bytes);
  if (!request || request->window != connection.window || !CrossesProcesses(request->message)) {
    CloseSource(key);
    return;
  }
  // In use now, and while its procedure runs: never let go for room.
  struct Using {
    std::map<std::uint64_t, Source>& sources;
    std::uint64_t key;
    Using(std::map<std::uint64_t, Source>& s, std::uint64_t k, std::uint64_t now) : sources(s), key(k) {
      if (auto* accepted = Find()) {
        accepted->lastUse = now;
        ++accepted->handling;
      }
    }
    ~Using() {
      if (auto* accepted = Find()) --accepted->handling;
    }
    Accepted* Find() {
      const auto it = sources.find(key);
      return it != sources.end() ? std::get_if<Accepted>(&it->second) : nullptr;
    }
    Using(const Using&) = delete;
    Using& operator=(const Using&) = delete;
  } in(sources_, key, ++useClock_);
  frame::Reply reply;
  reply.id = request->id;
  const auto record = WindowTable::Instance().Find(request->window);
  if (!record || record->owner.get() != this) {
    reply.status = frame::ReplyStatus::NoWindow;
  } else {
    const SenderScope sender(currentSender_, Sender{connection.pid, connection.fd, request->id});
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

BlockOutcome ThreadService::WaitServing(pollfd& fd, const Deadline& deadline) {
  owner_.CheckCalledOnOwnThread("ThreadService::WaitServing");
  return BlockOnFds({&fd, 1}, deadline, ServeSent::OnceThenReturn);
}

bool ThreadService::WaitUntilDone(ThreadService* self, int doneFd, const std::function<bool()>& done,
                                  const Deadline& deadline) {
  while (!done()) {
    pollfd fd{doneFd, POLLIN, 0};
    const BlockOutcome outcome =
        self != nullptr ? self->WaitServing(fd, deadline) : BlockOnFds({&fd, 1}, deadline, ServeSent::No);
    if (outcome == BlockOutcome::Ready) {
      // The descriptor may be shared by several requests of this thread
      // (nested sends): reset it, and let `done` tell whose it was.
      if ((fd.revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(doneFd, &count, sizeof count);
      }
      continue;
    }
    if (outcome == BlockOutcome::TimedOut) SetLastError(ERROR_TIMEOUT);
    return false;
  }
  return true;
}

void ThreadService::Shutdown() {
  owner_.CheckCalledOnOwnThread("ThreadService::Shutdown");
  context_->SetSentMessageService(-1, {});
  // No last-error calls here: this may run while the thread's other
  // thread-local objects are already gone.
  for (const auto& record : WindowTable::Instance().RemoveOwnedBy(this)) {
    if (!record->socketPath.empty()) ::unlink(record->socketPath.c_str());
  }
  queue_.Close();
  std::vector<std::uint64_t> keys;
  for (const auto& [key, source] : sources_) keys.push_back(key);
  for (const auto key : keys) CloseSource(key);
  watches_.clear();
  sends_.Close();
}

}  // namespace os::winimpl
