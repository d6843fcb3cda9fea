// Mechanism only (ThreadService.h has the contract): the service's peer watches.
//
// The peer watches of a thread's service: the watched process's pidfd and a
// connection to the watched window in the service's epoll set, the notice
// to the watching window, and the removal of a dead peer's socket entry.
#include "os/process/ProcessLiveness.h"
#include "os/window/ThreadService.h"
#include "os/window/WindowSocket.h"
#include "os/window/WindowTable.h"

namespace os::winimpl {
namespace {

// WM_PEERGONE to `window`, when it is still one of `service`'s.
void DeliverPeerGone(const ThreadService* service, HWND window, HWND peer) {
  const auto record = WindowTable::Instance().Find(window);
  if (record && record->owner.get() == service) CallProcedure(*record, WM_PEERGONE, static_cast<WPARAM>(peer), 0);
}

// Delivers WM_PEERGONE posted to the watching window's own thread.
class PeerGoneWork final : public QueuedWork {
 public:
  PeerGoneWork(HWND window, HWND peer) : window_(window), peer_(peer) {}
  void Run() override { DeliverPeerGone(ThreadService::CurrentIfAny(), window_, peer_); }
  void Abandon() override {}

 private:
  const HWND window_;
  const HWND peer_;
};

}  // namespace

void ThreadService::WatchPeer(HWND window, HWND peer, pid_t pid, std::string entryPath, int connectionFd,
                              int pidFd) {
  StopWatching(window);
  PeerWatch watch;
  watch.peer = peer;
  watch.pid = pid;
  watch.entryPath = std::move(entryPath);
  if (pidFd >= 0) watch.pidKey = AddSource(Watched{window, pidFd});
  if (connectionFd >= 0) watch.connectionKey = AddSource(Watched{window, connectionFd});
  watches_[window] = std::move(watch);
}

void ThreadService::StopWatching(HWND window) {
  owner_.CheckCalledOnOwnThread("ThreadService::StopWatching");
  const auto it = watches_.find(window);
  if (it == watches_.end()) return;
  const PeerWatch watch = std::move(it->second);
  watches_.erase(it);
  if (watch.pidKey != 0) CloseSource(watch.pidKey);
  if (watch.connectionKey != 0) CloseSource(watch.connectionKey);
}

void ThreadService::PostPeerGone(HWND window, HWND peer) { Post(std::make_shared<PeerGoneWork>(window, peer)); }

void ThreadService::PeerEvent(std::uint64_t key, const Watched& watched) {
  const auto it = watches_.find(watched.window);
  if (it == watches_.end() || (it->second.pidKey != key && it->second.connectionKey != key)) {
    CloseSource(key);  // left over from a watch replaced meanwhile
    return;
  }
  const PeerWatch watch = std::move(it->second);
  watches_.erase(it);
  if (watch.connectionKey != 0) CloseSource(watch.connectionKey);
  if (watch.pidKey != 0) {
    const auto pid = sources_.find(watch.pidKey);
    const int pidFd = pid != sources_.end() ? std::get<Watched>(pid->second).fd : -1;
    if (!watch.entryPath.empty() && pidFd >= 0 && os::PollLiveness(pidFd) == os::Liveness::Alive) {
      // The connection closed first; the process may be in the middle of
      // ending. Its entry is looked at again once it has.
      pid->second = Leftover{0, pidFd, watch.entryPath};
    } else {
      CloseSource(watch.pidKey);
      // A dead process's listener refuses: the probe removes its entry.
      if (!watch.entryPath.empty()) ProbeEntry(watch.entryPath);
    }
  }
  DeliverPeerGone(this, watched.window, watch.peer);
}

void ThreadService::LeftoverEvent(std::uint64_t key, const Leftover& leftover) {
  const std::string path = leftover.entryPath;
  CloseSource(key);
  ProbeEntry(path);
}

}  // namespace os::winimpl
