#include "app/WindowDestroyedWatch.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <cstring>

namespace {

// The X protocol's DestroyNotify: code 17, then a pad byte, the sequence
// number, the window the event was selected on and the destroyed window.
constexpr std::uint8_t kDestroyNotify = 17;
constexpr std::uint8_t kSentEventBit = 0x80;
constexpr std::size_t kDestroyedWindowOffset = 8;

}  // namespace

bool IsDestroyNotifyOf(const void* xcbEvent, std::uint32_t window) {
  if (xcbEvent == nullptr || window == 0) return false;
  const auto* bytes = static_cast<const unsigned char*>(xcbEvent);
  if ((bytes[0] & ~kSentEventBit) != kDestroyNotify) return false;
  // A client can send any event; only the server's own says the window went.
  if ((bytes[0] & kSentEventBit) != 0) return false;
  std::uint32_t destroyed = 0;
  std::memcpy(&destroyed, bytes + kDestroyedWindowOffset, sizeof destroyed);
  return destroyed == window;
}

WindowDestroyedWatch::WindowDestroyedWatch(QWidget* window, std::function<void()> destroyed)
    : destroyed_(std::move(destroyed)) {
  if (QCoreApplication::instance() == nullptr || window == nullptr) return;
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  nativeWindow_ = static_cast<std::uint32_t>(window->winId());
  QCoreApplication::instance()->installNativeEventFilter(this);
}

WindowDestroyedWatch::~WindowDestroyedWatch() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool WindowDestroyedWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (told_ || eventType != "xcb_generic_event_t" || !IsDestroyNotifyOf(message, nativeWindow_)) return false;
  told_ = true;
  // Not from inside the toolkit's event handling.
  QMetaObject::invokeMethod(QCoreApplication::instance(), destroyed_, Qt::QueuedConnection);
  return false;
}
