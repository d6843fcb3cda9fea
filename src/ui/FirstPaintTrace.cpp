#include "ui/FirstPaintTrace.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

#include "ui/TestTrace.h"

namespace {

// Watches the window's paint events; after the first one it lets the event
// loop finish the paint (the backing store's flush runs in the same turn)
// and then writes the event, and removes itself.
class FirstPaintFilter final : public QObject {
 public:
  explicit FirstPaintFilter(QWidget* window) : QObject(window) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] {
        TestTrace("painted");
        deleteLater();
      });
    }
    return false;
  }

 private:
  bool seen_ = false;
};

}  // namespace

void TraceFirstPaint(QWidget* window) {
  const char* wanted = std::getenv("LAB4_TEST_TRACE_PAINT");
  if (!TestTraceEnabled() || wanted == nullptr || *wanted == '\0') return;
  window->installEventFilter(new FirstPaintFilter(window));
}
