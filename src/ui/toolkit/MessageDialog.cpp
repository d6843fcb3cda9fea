/*
 * Shows a text to the user or diverts it. ShowMessage tries the installed handler, then gives up
 * if the program is closing, then writes a trace if tracing is on, and only then opens a dialog.
 * The dialog runs a nested event loop and afterwards releases the input held back meanwhile. The
 * handler is state shared by the whole program.
 */
#include "ui/toolkit/MessageDialog.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <cstdio>

#include "ui/toolkit/EventLoopWaits.h"
#include "ui/events/TestTrace.h"

namespace {

// Only the window thread shows messages, so no lock guards the handler.
MessageDialogHandler& Handler() {
  static MessageDialogHandler handler;
  return handler;
}

void ShowDialog(const QString& text, QWidget* modalTo) {
  QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok);
  box.setObjectName("MessageDialog");
  box.setTextFormat(Qt::PlainText);
  MakeModalTo(box, modalTo);
  // A message box settles its size when it is shown, so it is placed after.
  box.show();
  if (const QScreen* screen = box.screen()) {
    QRect frame = box.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    box.move(frame.topLeft());
  }
  box.exec();
  // The dialog kept held input from being replayed; this schedules the replay once exec has
  // returned.
  ModalDialogClosed();
}

}  // namespace

void MakeModalTo(QWidget& dialog, QWidget* window) {
  if (window == nullptr) window = InputHeldWindow();
  if (window == nullptr) {
    dialog.setWindowModality(Qt::ApplicationModal);
    return;
  }
  // setParent without flags would turn the dialog into a plain child widget, so its window flags
  // are passed along.
  dialog.setParent(window, dialog.windowFlags());
  dialog.setWindowModality(Qt::WindowModal);
}

bool PlatformShowsBoxes() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void PrintUnseenBox(const QString& caption, const QString& text) {
  QString line = text;
  // The pair goes first, so that "a\r\nb" gets one space, not two.
  line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  line.replace(u'\r', u' ');
  line.replace(u'\n', u' ');
  std::fprintf(stderr, "qarn-lab4: %s: %s\n", caption.toUtf8().constData(), line.toUtf8().constData());
}

MessageDialogHandler UnseenMessageDialogs() {
  return [](const QString& text) { PrintUnseenBox(ApplicationTitle(), text); };
}

QString ApplicationTitleFromPath(const QString& programPath) {
  QString name = programPath.mid(programPath.lastIndexOf(u'/') + 1);
  // The first dot counts: "/opt/LAB4.test.bin" gives "LAB4", then "Lab4". A name that starts with
  // a dot gives an empty title.
  const auto dot = name.indexOf(u'.');
  if (dot >= 0) name.truncate(dot);
  if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
  return name;
}

QString ApplicationTitle() { return ApplicationTitleFromPath(QCoreApplication::applicationFilePath()); }

MessageDialogHandler SetMessageDialogHandler(MessageDialogHandler handler) {
  auto previous = std::move(Handler());
  Handler() = std::move(handler);
  return previous;
}

void ShowMessage(const QString& text, QWidget* modalTo) {
  // Asked before the closing check, so a handler receives texts even while the program closes.
  if (Handler()) {
    Handler()(text);
    return;
  }
  // Closing ends what was under way without its report.
  if (CloseRequested()) return;
  if (TestTraceEnabled()) {
    TestTrace(QStringLiteral("message %1|%2").arg(ApplicationTitle(), text).toStdString());
    return;
  }
  // The class library broke lines at a carriage return; Qt breaks at '\n'.
  QString shown = text;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  shown.replace(u'\r', u'\n');
  ShowDialog(shown, modalTo);
}
