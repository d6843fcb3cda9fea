#include "ui/events/PeerChannel.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "os/base/TraceFile.h"  // CurrentProcessId
#include "os/window/Window.h"

namespace timeline {

namespace {

constexpr int kValueBits = 48;
constexpr std::uint64_t kValueMask = (std::uint64_t{1} << kValueBits) - 1;
constexpr std::size_t kNameChunk = 6;
constexpr std::size_t kBatch = 256;
// How soon a refused or failed send is tried again.
constexpr std::chrono::milliseconds kRetry{20};
// With nothing to send the sender sleeps until there is: a new event, a new
// peer or the channel's end wakes it.
constexpr std::chrono::milliseconds kIdle{3'600'000};
// How soon a peer that did not say who it is is asked again.
constexpr std::chrono::milliseconds kAskAgain{1000};
// How long the window's end waits for the sender to end.
constexpr std::chrono::milliseconds kEndWait{100};

std::int64_t SignExtend(std::uint64_t bits) {
  const std::uint64_t sign = std::uint64_t{1} << (kValueBits - 1);
  return static_cast<std::int64_t>((bits ^ sign) - sign);
}

}  // namespace

os::LPARAM Pack(std::uint8_t kind, std::uint8_t extra, std::int64_t value) {
  const std::uint64_t bits =
      ((static_cast<std::uint64_t>(value) & kValueMask) << 16) | (std::uint64_t{extra} << 8) | kind;
  return static_cast<os::LPARAM>(bits);
}

std::vector<WireMessage> Encode(const Event& event) {
  std::vector<WireMessage> out;
  const auto at = static_cast<os::WPARAM>(event.ns);
  if (event.mark == Mark::OkBegin) {
    out.push_back({at, Pack(static_cast<std::uint8_t>(WireKind::OkLimit), 0, event.limit)});
    const std::string_view name = event.Text();
    for (std::size_t chunk = 0; chunk * kNameChunk < name.size(); ++chunk) {
      std::uint64_t bytes = 0;
      for (std::size_t i = 0; i < kNameChunk && chunk * kNameChunk + i < name.size(); ++i) {
        bytes |= std::uint64_t{static_cast<unsigned char>(name[chunk * kNameChunk + i])} << (8 * i);
      }
      out.push_back({at, Pack(static_cast<std::uint8_t>(WireKind::OkName), static_cast<std::uint8_t>(chunk),
                              static_cast<std::int64_t>(bytes))});
    }
  }
  out.push_back({at, Pack(static_cast<std::uint8_t>(event.mark), event.extra, event.value)});
  return out;
}

bool Decoder::Take(os::WPARAM wParam, os::LPARAM lParam, std::uint32_t pid, Event& out) {
  const auto bits = static_cast<std::uint64_t>(lParam);
  const auto kind = static_cast<std::uint8_t>(bits & 0xFF);
  const auto extra = static_cast<std::uint8_t>((bits >> 8) & 0xFF);
  const std::int64_t value = SignExtend(bits >> 16);
  if (kind == static_cast<std::uint8_t>(WireKind::OkLimit)) {
    limit_ = value;
    name_.fill('\0');
    return false;
  }
  if (kind == static_cast<std::uint8_t>(WireKind::OkName)) {
    for (std::size_t i = 0; i < kNameChunk; ++i) {
      const std::size_t at = std::size_t{extra} * kNameChunk + i;
      if (at + 1 < name_.size()) name_[at] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
    }
    return false;
  }
  if (kind == 0 || kind > static_cast<std::uint8_t>(Mark::Last)) return false;
  out = Event{};
  out.ns = static_cast<std::int64_t>(wParam);
  out.pid = pid;
  out.mark = static_cast<Mark>(kind);
  out.extra = extra;
  out.value = value;
  if (out.mark == Mark::OkBegin) {
    out.limit = limit_;
    out.text = name_;
    out.text.back() = '\0';
    limit_ = 0;
    name_.fill('\0');
  }
  return true;
}

void PeerEvents::Add(const Event& event) {
  if (events_.size() >= kPeerCapacity) events_.pop_front();
  // Events of one copy come in order; two copies' interleave, and are kept
  // in time order for the drawing.
  auto at = events_.end();
  while (at != events_.begin() && std::prev(at)->ns > event.ns) --at;
  events_.insert(at, event);
  ++version_;
}

struct PeerChannel::Shared {
  std::atomic<bool> stop{false};
  // The peer window this copy's sender has asked, and the pid that owns it
  // (0: not known yet): the only process whose events are taken.
  std::atomic<os::HWND> verifiedWindow{0};
  std::atomic<std::uint32_t> verifiedPid{0};
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

namespace {

void Send(EventRecord& record, PeerChannel::Shared& shared) {
  std::uint64_t next = 0;
  os::HWND sentTo = 0;
  std::vector<Event> batch;
  while (!shared.stop.load()) {
    const os::HWND peer = record.PeerWindow();
    if (peer != sentTo) {
      shared.verifiedPid.store(0);
      shared.verifiedWindow.store(peer);
      sentTo = peer;
      // A new peer hears everything still kept, from this copy's start.
      next = record.Oldest();
      if (peer != 0) {
        const os::LRESULT owner =
            os::SendMessageA(peer, WM_TIMELINE, 0, Pack(static_cast<std::uint8_t>(WireKind::Who), 0, 0));
        if (owner > 0) {
          shared.verifiedPid.store(static_cast<std::uint32_t>(owner));
        } else {
          sentTo = 0;  // asked again after a pause
          record.WaitForMore(record.Next(), peer, kAskAgain);
          continue;
        }
      }
    }
    if (peer == 0) {
      record.WaitForMore(record.Next(), peer, kIdle);
      continue;
    }
    batch.clear();
    const std::uint64_t end = record.CopySince(next, batch, kBatch);
    if (batch.empty()) {
      record.WaitForMore(next, peer, kIdle);
      continue;
    }
    // Events older than the record keeps were dropped; the copy starts after them.
    next = end - batch.size();
    bool refused = false;
    for (const Event& event : batch) {
      for (const WireMessage& message : Encode(event)) {
        if (os::SendMessageA(peer, WM_TIMELINE, message.wParam, message.lParam) != 1) refused = true;
        if (refused) break;
      }
      if (refused || shared.stop.load()) break;
      ++next;
    }
    if (refused) record.WaitForMore(record.Next() + 1, peer, kRetry);
  }
}

}  // namespace

PeerChannel::PeerChannel(EventRecord& record, std::function<void()> received)
    : record_(record), onReceived_(std::move(received)), shared_(std::make_shared<Shared>()) {
  try {
    sender_ = std::thread([&record, shared = shared_] {
      Send(record, *shared);
      const std::lock_guard lock(shared->mutex);
      shared->done = true;
      shared->ended.notify_all();
    });
  } catch (const std::system_error& error) {
    // Out of threads or address space: this copy's Timeline still shows
    // what it sees; the other copy's shows nothing of this one.
    shared_->done = true;
    std::fprintf(stderr,
                 "qarn-lab4: the other copy's Timeline gets no events from this one: no thread could be made to "
                 "send them (pthread_create: %s)\n",
                 std::strerror(error.code().value()));
  }
}

PeerChannel::~PeerChannel() {
  shared_->stop.store(true);
  record_.Wake();
  // A send to a peer that is stopped waits until the layer gives it up;
  // the program does not wait that long for a picture: a sender still in
  // such a send is left to end on its own, and keeps what it uses (the
  // record lives as long as the process, the rest is shared with it).
  std::unique_lock lock(shared_->mutex);
  const bool ended = shared_->ended.wait_for(lock, kEndWait, [this] { return shared_->done; });
  lock.unlock();
  if (!sender_.joinable()) return;
  if (ended) sender_.join();
  else sender_.detach();
}

os::LRESULT PeerChannel::Take(os::WPARAM wParam, os::LPARAM lParam) {
  const auto kind = static_cast<std::uint8_t>(static_cast<std::uint64_t>(lParam) & 0xFF);
  if (kind == static_cast<std::uint8_t>(WireKind::Who)) return static_cast<os::LRESULT>(os::CurrentProcessId());
  const std::uint32_t origin = os::CurrentMessageOrigin().processId;
  if (origin == 0 || origin != shared_->verifiedPid.load() || shared_->verifiedWindow.load() == 0) return 0;
  Event event;
  if (decoder_.Take(wParam, lParam, origin, event)) {
    received_.Add(event);
    if (onReceived_) onReceived_();
  }
  return 1;
}

}  // namespace timeline
