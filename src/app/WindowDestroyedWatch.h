// Notices that the window system destroyed the main window behind the
// toolkit's back (another client's XDestroyWindow, as `xdotool windowclose`
// does). The toolkit carries on as if the window were still there; the copy
// would run on with no window, still paired. The program takes it as a close.
//
// Where platforms differ: only X11 tells; on other platforms nothing is
// noticed and nothing is needed (a window is not destroyed from outside).
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>

class WindowDestroyedWatch final : public QAbstractNativeEventFilter {
 public:
  // Watches `window`'s native window from now on (it must be shown); calls
  // `destroyed` once, from the event loop, when it is destroyed.
  WindowDestroyedWatch(QWidget* window, std::function<void()> destroyed);
  ~WindowDestroyedWatch() override;
  WindowDestroyedWatch(const WindowDestroyedWatch&) = delete;
  WindowDestroyedWatch& operator=(const WindowDestroyedWatch&) = delete;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::uint32_t nativeWindow_ = 0;
  std::function<void()> destroyed_;
  bool told_ = false;
};

// Whether an xcb event is the DestroyNotify of `window`; the event is read
// as the X protocol lays it out, without the xcb headers.
bool IsDestroyNotifyOf(const void* xcbEvent, std::uint32_t window);
