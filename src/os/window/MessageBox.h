// MessageBoxA and the presenter the UI installs to show the boxes.
//
// Contract: MessageBoxA blocks the calling thread until the box is
// dismissed and returns the button (IDOK). On the presenter's own thread the
// box is modal (ShowModal runs a nested event loop). From any other thread
// the request is sent to the presenter's thread like a sent message: the box
// opens there without blocking that thread (Open), and the caller waits
// until it is dismissed. A caller terminated while it waits has its box
// closed (Close). A null caption gives the title "Error", as on Windows.
//
// Where Linux differs: without a presenter the text goes to standard error
// and MessageBoxA returns IDOK at once; a box has no owner window, so an
// `owner` other than 0 fails with ERROR_INVALID_WINDOW_HANDLE (Windows
// refuses only one that is no window).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "os/base/WinTypes.h"

namespace os {

class MessageBoxPresenter {
 public:
  virtual ~MessageBoxPresenter() = default;
  // Shows a modal box; returns the button once it is dismissed.
  virtual int ShowModal(const std::string& text, const std::string& caption, UINT type) = 0;
  // Shows a box and returns at once; calls `dismissed` with the button, on
  // the presenter's thread, when the user closes it. The id is for Close.
  virtual std::uint64_t Open(const std::string& text, const std::string& caption, UINT type,
                             std::function<void(int)> dismissed) = 0;
  // Closes a box that Open showed, without calling its `dismissed`.
  virtual void Close(std::uint64_t id) = 0;
};

// Installs the presenter on the calling thread, which must serve sent
// messages (see Window.h). Null removes it. The presenter must outlive its use.
void SetMessageBoxPresenter(MessageBoxPresenter* presenter);

// `owner` must be 0 (no owner): see above.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

}  // namespace os
