// Notices that the X connection is lost (the X server ended, or killed this
// client, as `xdotool windowkill` does), from the connection itself: its
// descriptor is watched, and each time it turns readable the connection's
// error state is looked at. Qt's xcb plugin finds the same state a moment
// later, in the same turn of the event loop, and then calls exit(); the
// descriptor's watch runs first, since the event loop dispatches socket
// notifiers before the plugin's own event source (with glib and without),
// so the copy goes through its one end before that exit(). Nothing here
// depends on the plugin's words or on which messages logging lets through.
//
// Where platforms differ: only the xcb platform has an X connection; on
// other platforms nothing is watched.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

class XConnectionWatch {
 public:
  // Watches the application's X connection from now on (QGuiApplication must
  // exist); calls `lost` once, from the window thread's event loop, when the
  // connection is broken.
  explicit XConnectionWatch(std::function<void()> lost);
  ~XConnectionWatch();
  XConnectionWatch(const XConnectionWatch&) = delete;
  XConnectionWatch& operator=(const XConnectionWatch&) = delete;

 private:
  void Check();

  void* connection_ = nullptr;  // the xcb_connection_t, owned by the plugin
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> lost_;
  bool told_ = false;
};
