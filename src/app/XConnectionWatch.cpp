#include "app/XConnectionWatch.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QThread>
#include <cstring>
#include <utility>

namespace {
// The watch whose message handler is installed: Qt's handler is one for the
// process, so the watch it calls back is too. One watch at a time.
XConnectionWatch* gWatch = nullptr;
}  // namespace

XConnectionWatch::XConnectionWatch(std::function<void()> lost) : lost_(std::move(lost)) {
  const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  connection_ = x11->connection();
  auto* connection = static_cast<xcb_connection_t*>(connection_);
  notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
  // Broken already, the descriptor is readable too: told at the loop's first turn.
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Check(); });
  QLoggingCategory* defaultCategory = QLoggingCategory::defaultCategory();
  if (defaultCategory != nullptr) {
    defaultWarningsWanted_ = defaultCategory->isWarningEnabled();
    defaultCategory->setEnabled(QtWarningMsg, true);
  }
  gWatch = this;
  previous_ = qInstallMessageHandler(OnMessage);
}

XConnectionWatch::~XConnectionWatch() {
  if (gWatch != this) return;
  qInstallMessageHandler(previous_);
  gWatch = nullptr;
  if (QLoggingCategory* defaultCategory = QLoggingCategory::defaultCategory()) {
    defaultCategory->setEnabled(QtWarningMsg, defaultWarningsWanted_);
  }
}

void XConnectionWatch::OnMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  XConnectionWatch* watch = gWatch;
  if (watch == nullptr) return;
  if (type != QtDebugMsg && type != QtInfoMsg && qApp != nullptr && QThread::currentThread() == qApp->thread()) {
    watch->Check();
  }
  const bool ofDefaultCategory = context.category == nullptr || std::strcmp(context.category, "default") == 0;
  if (type == QtWarningMsg && ofDefaultCategory && !watch->defaultWarningsWanted_) return;
  if (watch->previous_ != nullptr) watch->previous_(type, context, message);
}

bool XConnectionWatch::Broken() const {
  return connection_ != nullptr && xcb_connection_has_error(static_cast<xcb_connection_t*>(connection_)) != 0;
}

void XConnectionWatch::Check() {
  // Readable mostly means events, which the plugin's reader thread takes.
  if (told_ || xcb_connection_has_error(static_cast<xcb_connection_t*>(connection_)) == 0) return;
  told_ = true;
  // A broken connection stays readable: not watched any more.
  notifier_->setEnabled(false);
  lost_();
}
