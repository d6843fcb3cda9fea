#include "ui/toolkit/FirstPaint.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <utility>
#include <vector>

namespace {

// Watches the window's paint events; after the first one it lets the event
// loop finish the paint (the backing store's flush runs in the same turn),
// then runs its actions and goes.
class FirstPaintFilter final : public QObject {
 public:
  explicit FirstPaintFilter(QWidget* window) : QObject(window) { window->installEventFilter(this); }

  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] {
        for (const auto& action : actions_) action();
        deleteLater();
      });
    }
    return false;
  }

  bool Seen() const { return seen_; }

 private:
  bool seen_ = false;
  std::vector<std::function<void()>> actions_;
};

}  // namespace

void AfterFirstPaint(QWidget* window, std::function<void()> action) {
  FirstPaintFilter* filter = nullptr;
  for (QObject* child : window->children()) {
    if (auto* pending = dynamic_cast<FirstPaintFilter*>(child); pending != nullptr && !pending->Seen()) filter = pending;
  }
  if (filter == nullptr) filter = new FirstPaintFilter(window);
  filter->Add(std::move(action));
}
