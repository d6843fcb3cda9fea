/*
 * Connects the layer's descriptor to Qt's event loop and wakes the waits in progress after each
 * serve.
 */
#include "ui/toolkit/LayerEventPump.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include "os/window/Window.h"
#include "ui/toolkit/EventLoopWaits.h"

bool InstallLayerEventPump() {
  // Becomes null when the application object deletes the notifier, so a later application can
  // install again.
  static QPointer<QSocketNotifier> pump;
  if (pump) return true;
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr || application->thread() != QThread::currentThread()) return false;
  const int fd = os::SentMessageDescriptor();
  if (fd < 0) return false;
  pump = new QSocketNotifier(fd, QSocketNotifier::Read, application);
  QObject::connect(pump.data(), &QSocketNotifier::activated, pump.data(), [] {
    // Handlers run first, so waits look again at the state they left.
    os::ServeSentMessages();
    NotifySentMessagesServed();
  });
  return true;
}
