#include "app/XConnectionWatch.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <utility>

XConnectionWatch::XConnectionWatch(std::function<void()> lost) : lost_(std::move(lost)) {
  const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  connection_ = x11->connection();
  auto* connection = static_cast<xcb_connection_t*>(connection_);
  notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
  // Broken already, the descriptor is readable too: told at the loop's first turn.
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Check(); });
}

XConnectionWatch::~XConnectionWatch() = default;

void XConnectionWatch::Check() {
  // Readable mostly means events, which the plugin's reader thread takes.
  if (told_ || xcb_connection_has_error(static_cast<xcb_connection_t*>(connection_)) == 0) return;
  told_ = true;
  // A broken connection stays readable: not watched any more.
  notifier_->setEnabled(false);
  lost_();
}
