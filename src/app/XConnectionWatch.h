// Notices that the X connection is lost (the X server ended, or killed this
// client, as `xdotool windowkill` does), from the connection itself: its
// descriptor is watched, and each time it turns readable the connection's
// error state is looked at. Qt's xcb plugin finds the same state a moment
// later, in the same turn of the event loop, and then calls exit(); the
// descriptor's watch runs first, since the event loop dispatches socket
// notifiers before the plugin's own event source (with glib and without),
// so the copy goes through its one end before that exit(). Where the
// plugin's event source still comes first (the glib dispatcher orders
// sources of one priority as it likes), the warning it gives before its
// exit() is the second chance: while the watch lives, any warning on the
// window thread first has the connection's state looked at. To see that
// warning whatever the logging rules say, the default category's warnings
// are kept on and those the user's rules turned off are dropped here, not
// shown. Nothing here depends on the plugin's words.
//
// Where platforms differ: only the xcb platform has an X connection; on
// other platforms nothing is watched.
#pragma once

#include <QSocketNotifier>
#include <QtGlobal>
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
  // Whether the connection is broken now, whether or not `lost` was called
  // yet (false on platforms without one).
  bool Broken() const;
  XConnectionWatch& operator=(const XConnectionWatch&) = delete;

 private:
  void Check();
  static void OnMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);

  void* connection_ = nullptr;  // the xcb_connection_t, owned by the plugin
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> lost_;
  bool told_ = false;
  QtMessageHandler previous_ = nullptr;
  bool defaultWarningsWanted_ = true;
};
