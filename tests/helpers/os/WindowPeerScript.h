// The scripted window behaviour shared by the window_peer helper and the
// tests' own windows, so that chains of sends can run between them.
//
// WM_COMMAND codes (wParam) and what the procedure answers:
//   kEcho     lParam + 1
//   kChain    lParam is a depth: 1 at depth 0, else 1 + the peer's answer to
//             kChain with depth - 1 (so the chain alternates between the two)
//   kSetPeer  remembers lParam as the peer window; 1
//   kPingBack 100 + the peer's answer to kEcho with lParam
//   kCalls    how many messages the procedure handled before this one
//   kWatch    WatchPeerWindow(this window, lParam); its result
// Any other message counts as handled and answers 0.
#pragma once

#include <atomic>
#include <functional>

#include "os/window/Window.h"

namespace windowpeer {

enum Code : os::WPARAM { kEcho = 1, kChain = 2, kSetPeer = 3, kPingBack = 4, kCalls = 5, kHold = 6, kWatch = 7 };

class Script {
 public:
  // Called at the start of kPingBack, before the peer is sent to.
  std::function<void()> onPingBack;
  // kHold: the helper blocks its window thread in here until told to go on.
  std::function<os::LRESULT()> onHold;

  os::LRESULT operator()(os::HWND window, os::UINT message, os::WPARAM wParam, os::LPARAM lParam) {
    const int before = calls_.fetch_add(1);
    if (message != os::WM_COMMAND) return 0;
    switch (wParam) {
      case kEcho: return lParam + 1;
      case kChain:
        if (lParam <= 0) return 1;
        return 1 + os::SendMessageA(peer_.load(), os::WM_COMMAND, kChain, lParam - 1);
      case kSetPeer: peer_.store(static_cast<os::HWND>(lParam)); return 1;
      case kPingBack:
        if (onPingBack) onPingBack();
        return 100 + os::SendMessageA(peer_.load(), os::WM_COMMAND, kEcho, lParam);
      case kCalls: return before;
      case kHold: return onHold ? onHold() : 0;
      case kWatch: return os::WatchPeerWindow(window, static_cast<os::HWND>(lParam));
      default: return 0;
    }
  }

  int Calls() const { return calls_.load(); }
  void SetPeer(os::HWND peer) { peer_.store(peer); }

 private:
  std::atomic<int> calls_{0};
  std::atomic<os::HWND> peer_{0};
};

}  // namespace windowpeer
