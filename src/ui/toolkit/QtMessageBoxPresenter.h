// The presenter that shows the OS layer's MessageBoxA boxes with Qt, on the
// window thread.
//
// Contract: ShowModal is a modal box (a nested event loop); Open shows a box
// that does not block the window and calls `dismissed` with IDOK when the
// user closes it; Close closes such a box without calling `dismissed`. The
// caption is shown as given, the empty one included; MB_ICONWARNING gives the
// warning icon. With the test trace on, MakeMessageBoxPresenter gives a
// presenter that traces "message <caption>|<text>" and answers IDOK at once
// (Open's answer comes through the event loop, never inside Open); on a
// platform that shows no window (offscreen, minimal), one that writes each
// box to stderr and answers it the same way, since nobody could. All belong
// to the thread that made them, the window thread, and check it.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <map>
#include <memory>

#include "os/base/ThreadChecker.h"
#include "os/window/MessageBox.h"

class QMessageBox;

class QtMessageBoxPresenter final : public os::MessageBoxPresenter {
 public:
  QtMessageBoxPresenter();
  ~QtMessageBoxPresenter() override;
  QtMessageBoxPresenter(const QtMessageBoxPresenter&) = delete;
  QtMessageBoxPresenter& operator=(const QtMessageBoxPresenter&) = delete;

  int ShowModal(const std::string& text, const std::string& caption, os::UINT type) override;
  std::uint64_t Open(const std::string& text, const std::string& caption, os::UINT type,
                     std::function<void(int)> dismissed) override;
  void Close(std::uint64_t id) override;

  // The box Open showed under `id`, while it is open; for tests.
  QMessageBox* OpenBox(std::uint64_t id) const;
  // Answers every box Open showed with OK, as a click on it would.
  void AnswerOpenBoxes();

 private:
  const os::ThreadChecker thread_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, QPointer<QMessageBox>> open_;
};

// Answers every box with IDOK at once, its default, after noting it.
class AnsweredMessageBoxPresenter : public os::MessageBoxPresenter {
 public:
  AnsweredMessageBoxPresenter() = default;
  ~AnsweredMessageBoxPresenter() override;
  AnsweredMessageBoxPresenter(const AnsweredMessageBoxPresenter&) = delete;
  AnsweredMessageBoxPresenter& operator=(const AnsweredMessageBoxPresenter&) = delete;

  int ShowModal(const std::string& text, const std::string& caption, os::UINT type) override;
  std::uint64_t Open(const std::string& text, const std::string& caption, os::UINT type,
                     std::function<void(int)> dismissed) override;
  void Close(std::uint64_t id) override;

 protected:
  virtual void Note(const std::string& text, const std::string& caption) = 0;

 private:
  const os::ThreadChecker thread_;
  std::uint64_t nextId_ = 1;
  // Answers not yet delivered; Close withdraws one.
  std::map<std::uint64_t, std::function<void(int)>> pending_;
  // Carries the queued answers; destroyed with the presenter, so none
  // arrives after it.
  QObject context_;
};

// Notes each box in the test trace.
class TraceMessageBoxPresenter final : public AnsweredMessageBoxPresenter {
 protected:
  void Note(const std::string& text, const std::string& caption) override;
};

// Writes each box to stderr, for a platform where nobody sees it.
class StderrMessageBoxPresenter final : public AnsweredMessageBoxPresenter {
 protected:
  void Note(const std::string& text, const std::string& caption) override;
};

// Answers the boxes that the Qt presenters of this thread have open, as when
// the program closes. A trace presenter answers its boxes by itself.
void AnswerOpenMessageBoxes();

// The presenter the program installs: the trace one when the test trace is
// on, else the stderr one where the platform shows no window, else the Qt one.
std::unique_ptr<os::MessageBoxPresenter> MakeMessageBoxPresenter();
