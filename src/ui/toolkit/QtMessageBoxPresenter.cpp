/*
 * Presents message boxes in one of three ways: as Qt dialogs, as trace lines or as lines on
 * stderr. ShowModal returns once its box is answered, while Open returns an id at once and reports
 * the answer later through its callback. Close withdraws an open box by that id without running
 * the callback. The answered presenters share this protocol but show nothing: they note the text
 * and queue the answer. Each presenter must be used on its own thread.
 */
#include "ui/toolkit/QtMessageBoxPresenter.h"

#include <QMessageBox>
#include <QMetaObject>
#include <set>

#include "ui/toolkit/EventLoopWaits.h"
#include "ui/toolkit/MessageDialog.h"
#include "ui/events/TestTrace.h"

namespace {

QMessageBox* MakeBox(const std::string& text, const std::string& caption, os::UINT type) {
  // The mask isolates the icon bits, so a button choice combined into the type does not hide the
  // warning icon.
  const auto icon = (type & 0xF0u) == os::MB_ICONWARNING ? QMessageBox::Warning : QMessageBox::NoIcon;
  auto* box = new QMessageBox(icon, QString::fromStdString(caption), QString::fromStdString(text),
                              QMessageBox::Ok);
  box->setObjectName("MessageBoxA");
  box->setTextFormat(Qt::PlainText);
  return box;
}

void Trace(const std::string& text, const std::string& caption) {
  TestTrace("message " + caption + "|" + text);
}

// The window thread's Qt presenters, for AnswerOpenMessageBoxes.
std::set<QtMessageBoxPresenter*>& LivePresenters() {
  static std::set<QtMessageBoxPresenter*> presenters;
  return presenters;
}

}  // namespace

void AnswerOpenMessageBoxes() {
  for (QtMessageBoxPresenter* presenter : LivePresenters()) presenter->AnswerOpenBoxes();
}

QtMessageBoxPresenter::QtMessageBoxPresenter() { LivePresenters().insert(this); }

QtMessageBoxPresenter::~QtMessageBoxPresenter() {
  thread_.CheckCalledOnOwnThread("~QtMessageBoxPresenter");
  LivePresenters().erase(this);
  for (auto& [id, box] : open_) {
    if (box) {
      // Disconnected before deletion, so no callback runs into a presenter that is being
      // destroyed.
      QObject::disconnect(box, &QMessageBox::finished, nullptr, nullptr);
      delete box.data();
    }
  }
}

int QtMessageBoxPresenter::ShowModal(const std::string& text, const std::string& caption, os::UINT type) {
  thread_.CheckCalledOnOwnThread("QtMessageBoxPresenter::ShowModal");
  // A box asked for while the program is closing would only hold it up.
  if (CloseRequested()) return os::IDOK;
  const std::unique_ptr<QMessageBox> box(MakeBox(text, caption, type));
  // This may give the box a parent window; the unique_ptr still deletes it first, on return.
  MakeModalTo(*box, nullptr);
  box->exec();
  ModalDialogClosed();
  return os::IDOK;
}

std::uint64_t QtMessageBoxPresenter::Open(const std::string& text, const std::string& caption, os::UINT type,
                                          std::function<void(int)> dismissed) {
  thread_.CheckCalledOnOwnThread("QtMessageBoxPresenter::Open");
  const std::uint64_t id = nextId_++;
  QMessageBox* box = MakeBox(text, caption, type);  // deletes itself when closed
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  QObject::connect(box, &QMessageBox::finished, box, [this, id, dismissed = std::move(dismissed)](int) {
    // The entry goes before the callback runs, so a callback that calls Close with this id finds
    // nothing to close.
    open_.erase(id);
    dismissed(os::IDOK);
  });
  // Recorded before show, so the id is known by the time the box can be answered.
  open_.emplace(id, box);
  box->show();
  return id;
}

void QtMessageBoxPresenter::Close(std::uint64_t id) {
  thread_.CheckCalledOnOwnThread("QtMessageBoxPresenter::Close");
  const auto it = open_.find(id);
  if (it == open_.end()) return;
  // Copied out, because erasing the entry destroys the pointer stored in it.
  const QPointer<QMessageBox> box = it->second;
  open_.erase(it);
  if (box) {
    // close() would emit finished and so report an answer; a withdrawn box must not.
    QObject::disconnect(box, &QMessageBox::finished, nullptr, nullptr);
    box->close();
  }
}

void QtMessageBoxPresenter::AnswerOpenBoxes() {
  thread_.CheckCalledOnOwnThread("QtMessageBoxPresenter::AnswerOpenBoxes");
  // Each answer removes its entry; take the boxes first.
  std::vector<QPointer<QMessageBox>> boxes;
  for (const auto& [id, box] : open_) boxes.push_back(box);
  for (const auto& box : boxes) {
    // An earlier answer's callback may have closed this box, which leaves its pointer null.
    if (box) box->done(QMessageBox::Ok);
  }
}

QMessageBox* QtMessageBoxPresenter::OpenBox(std::uint64_t id) const {
  thread_.CheckCalledOnOwnThread("QtMessageBoxPresenter::OpenBox");
  const auto it = open_.find(id);
  return it == open_.end() ? nullptr : it->second.data();
}

AnsweredMessageBoxPresenter::~AnsweredMessageBoxPresenter() = default;

int AnsweredMessageBoxPresenter::ShowModal(const std::string& text, const std::string& caption, os::UINT) {
  thread_.CheckCalledOnOwnThread("AnsweredMessageBoxPresenter::ShowModal");
  Note(text, caption);
  return os::IDOK;
}

std::uint64_t AnsweredMessageBoxPresenter::Open(const std::string& text, const std::string& caption, os::UINT,
                                                std::function<void(int)> dismissed) {
  thread_.CheckCalledOnOwnThread("AnsweredMessageBoxPresenter::Open");
  Note(text, caption);
  const std::uint64_t id = nextId_++;
  pending_.emplace(id, std::move(dismissed));
  // Queued, so the caller has the id before the answer arrives, as with a real box.
  QMetaObject::invokeMethod(
      &context_,
      [this, id] {
        const auto it = pending_.find(id);
        // Close may have withdrawn the box between Open and this turn of the event loop.
        if (it == pending_.end()) return;
        // Moved out before the erase, so the callback outlives its entry and may itself call Open
        // or Close.
        auto dismissed = std::move(it->second);
        pending_.erase(it);
        dismissed(os::IDOK);
      },
      Qt::QueuedConnection);
  return id;
}

void AnsweredMessageBoxPresenter::Close(std::uint64_t id) {
  thread_.CheckCalledOnOwnThread("AnsweredMessageBoxPresenter::Close");
  pending_.erase(id);
}

void TraceMessageBoxPresenter::Note(const std::string& text, const std::string& caption) { Trace(text, caption); }

void StderrMessageBoxPresenter::Note(const std::string& text, const std::string& caption) {
  PrintUnseenBox(QString::fromStdString(caption), QString::fromStdString(text));
}

std::unique_ptr<os::MessageBoxPresenter> MakeMessageBoxPresenter() {
  // Tracing is asked first, so it wins on the offscreen platform too.
  if (TestTraceEnabled()) return std::make_unique<TraceMessageBoxPresenter>();
  if (!PlatformShowsBoxes()) return std::make_unique<StderrMessageBoxPresenter>();
  return std::make_unique<QtMessageBoxPresenter>();
}
