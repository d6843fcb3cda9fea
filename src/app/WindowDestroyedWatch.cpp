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

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// The event's first bytes. The toolkit's reader thread made the event and
// handed it over through the toolkit's own queue, whose synchronisation
// ThreadSanitizer cannot see (the toolkit is not instrumented): under it the
// read is kept out of its view rather than reported as a race.
void ReadHandedOver(const void* event, unsigned char (&bytes)[kDestroyedWindowOffset + 4]) {
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_begin();
#endif
  std::memcpy(bytes, event, sizeof bytes);
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_end();
#endif
}

}  // namespace

bool IsDestroyNotifyOf(const void* xcbEvent, std::uint32_t window) {
  if (xcbEvent == nullptr || window == 0) return false;
  // Every xcb event is at least 32 bytes long.
  unsigned char bytes[kDestroyedWindowOffset + 4];
  ReadHandedOver(xcbEvent, bytes);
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
