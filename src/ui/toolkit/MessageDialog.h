// ShowMessage: the class library's message dialog of the window thread.
//
// Contract: one OK button, no icon, centred on the screen, captioned with the
// application's title; a carriage return in the text starts a new line. It
// blocks (a modal event loop) until dismissed, modal to the window it is
// given only (by default the window whose input waits hold back: the main
// window; to the application while there is none), so that the worker's
// boxes take clicks meanwhile. While the program is closing
// nothing is shown (see EventLoopWaits.h). Tests replace what is shown:
// an installed handler takes the text instead of a dialog; with the test
// trace on (LAB4_TEST_TRACE), the dialog is traced as
// "message <title>|<text>" and not shown.
#pragma once

#include <QString>
#include <functional>

class QWidget;

using MessageDialogHandler = std::function<void(const QString& text)>;

void ShowMessage(const QString& text, QWidget* modalTo = nullptr);

// Makes `dialog` (not shown yet) modal to `window` only (null: the window
// whose input waits hold back), so that the worker's boxes, which block only
// the worker, still take clicks while it is up; modal to the application
// while there is no such window.
void MakeModalTo(QWidget& dialog, QWidget* window);

// Whether the window system shows what the program opens: not on Qt's
// offscreen and minimal platforms, where a box would wait for an answer
// nobody can give.
bool PlatformShowsBoxes();
// A box nobody sees, on one line of stderr: "qarn-lab4: <caption>: <text>".
void PrintUnseenBox(const QString& caption, const QString& text);
// The handler that prints every message dialog so, answered at once.
MessageDialogHandler UnseenMessageDialogs();

// The application's title: the program file's name (the text after the last
// '/') up to its first '.', with every letter after the first in lower case.
QString ApplicationTitleFromPath(const QString& programPath);
// The title of this program, from its own path.
QString ApplicationTitle();

// Installs a handler that receives every ShowMessage text in place of the
// dialog; an empty function restores the dialog. Returns the previous one.
MessageDialogHandler SetMessageDialogHandler(MessageDialogHandler handler);

// Installs a handler for its lifetime, then restores the previous one.
class ScopedMessageDialogHandler {
 public:
  explicit ScopedMessageDialogHandler(MessageDialogHandler handler)
      : previous_(SetMessageDialogHandler(std::move(handler))) {}
  ~ScopedMessageDialogHandler() { SetMessageDialogHandler(std::move(previous_)); }
  ScopedMessageDialogHandler(const ScopedMessageDialogHandler&) = delete;
  ScopedMessageDialogHandler& operator=(const ScopedMessageDialogHandler&) = delete;

 private:
  MessageDialogHandler previous_;
};
