// The message dialog, the message-box presenter, the application title and
// the conversion of the wait limit.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <limits>

#include "UiTestSupport.h"
#include "ui/toolkit/MessageDialog.h"
#include "ui/toolkit/QtMessageBoxPresenter.h"
#include "ui/window/StrToIntDef.h"

using namespace std::chrono_literals;

namespace {

// What the box that a timer found modal looked like, before it closed it.
struct SeenBox {
  QString title;
  QString text;
  QStringList buttons;
  // Matches what a plain message box reports, so only the title, text and buttons show whether a
  // box was seen at all when NoIcon is expected.
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QPoint centre;
};

// Starts polling for an application-modal box; dismisses it with its OK
// button once found.
void DismissModalBoxLater(SeenBox& seen) {
  // Lives on the heap because this function returns before the box exists; the caller then blocks
  // in the box's modal loop, which is what fires the timer. The caller's SeenBox is held by
  // reference and must stay alive until then.
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, &seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // No box yet, or one not yet on screen: leave the timer running and look again at the next
    // tick.
    if (box == nullptr || !box->isVisible()) return;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.centre = box->frameGeometry().center();
    for (QAbstractButton* button : box->buttons()) seen.buttons.append(button->text());
    // Deferred deletion, since the timer is still emitting the signal that runs this lambda. The
    // click comes last because it ends the box whose details were just copied.
    timer->deleteLater();
    box->button(QMessageBox::Ok)->click();
  });
  timer->start(10);
}

}  // namespace

// Qt Test runs each slot once, or once per row where a slot of the same name ending in _data
// supplies rows.
class WindowDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { uitest::IsolateFromOtherCopies(); }

  void conversion_data();
  void conversion();
  void applicationTitle_data();
  void applicationTitle();
  void realMessageDialog();
  void handlerTakesTheMessageAndIsRestored();
  void presenterModalBox_data();
  void presenterModalBox();
  void presenterOpenBoxDismissed();
  void presenterCloseDoesNotDismiss();
};

void WindowDialogsTest::conversion_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<int>("expected");
  // Must equal the default that conversion() passes. No row holds the number -77, so this result
  // can only mean that the text was refused.
  constexpr int d = -77;  // the default passed in
  const int maximum = std::numeric_limits<std::int32_t>::max();
  const int minimum = std::numeric_limits<std::int32_t>::min();
  struct Row {
    const char* text;
    int expected;
  };
  // Leading spaces and one sign are accepted; trailing characters and tabs are not. Decimal text
  // must fit a signed 32-bit value, whereas hexadecimal may fill all 32 bits and is read as two's
  // complement: 2147483648 is refused, but $80000000 gives the minimum and $FFFFFFFF gives -1.
  const Row rows[] = {
      {"", d},
      {"123", 123},
      {"   123", 123},
      {"123 ", d},
      {"1 2", d},
      {"\t123", d},
      {"+123", 123},
      {"-123", -123},
      {"+", d},
      {"-", d},
      {" ", d},
      {"--1", d},
      {"+-1", d},
      {"007", 7},
      {"0", 0},
      {"-0", 0},
      {"2147483647", maximum},
      {"2147483648", d},
      {"99999999999999999999", d},
      {"-2147483648", minimum},
      {"-2147483649", d},
      {"$1F", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"$80000000", minimum},
      {"$100000000", d},
      {"$", d},
      {"0x", d},
      {"$G", d},
      {"0x1G", d},
      {"1e3", d},
      {"12abc", d},
      {"1.5", d},
      {"abc", d},
      {"\xd9\xa1\xd9\xa2\xd9\xa3", d},  // Arabic-Indic digits one, two, three
      {"\xef\xbc\x91", d},              // full-width digit one
  };
  for (const Row& row : rows) {
    // The empty text gets a readable row name.
    QTest::newRow(row.text[0] == '\0' ? "(empty)" : row.text) << QByteArray(row.text) << row.expected;
  }
}

void WindowDialogsTest::conversion() {
  QFETCH(QByteArray, text);
  QFETCH(int, expected);
  QCOMPARE(StrToIntDef(std::string_view(text.constData(), text.size()), -77), expected);
}

void WindowDialogsTest::applicationTitle_data() {
  // The title is the file name up to its first dot, with every letter after the first put in lower
  // case and the first left as it is: "QARN-Lab4" becomes "Qarn-lab4", while "qarn-lab4" stays
  // unchanged.
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("title");
  QTest::newRow("the program") << "/usr/bin/qarn-lab4" << "qarn-lab4";
  QTest::newRow("capital first letter kept") << "/opt/Lab/QARN-Lab4" << "Qarn-lab4";
  QTest::newRow("up to the first dot") << "/x/Lab4.Release.bin" << "Lab4";
  QTest::newRow("dots in the directory do not count") << "/a.b/c.d/Prog" << "Prog";
  QTest::newRow("no directory") << "QarnLab" << "Qarnlab";
  QTest::newRow("Cyrillic letters") << "/bin/ЛАБА.exe" << "Лаба";
}

void WindowDialogsTest::applicationTitle() {
  QFETCH(QString, path);
  QFETCH(QString, title);
  QCOMPARE(ApplicationTitleFromPath(path), title);
}

void WindowDialogsTest::realMessageDialog() {
  SeenBox seen;
  // Armed before the call, because ShowMessage returns only once its box has been answered.
  DismissModalBoxLater(seen);
  ShowMessage(QStringLiteral("Ok!\rОжидание завершено"));
  // The literal is this test program's own file name, so renaming the executable breaks the
  // comparison.
  QCOMPARE(seen.title, QStringLiteral("window_dialogs_test"));
  QCOMPARE(seen.title, ApplicationTitle());
  // The box shows the carriage return as a line feed; a handler, by contrast, receives it
  // untouched.
  QCOMPARE(seen.text, QStringLiteral("Ok!\nОжидание завершено"));
  QCOMPARE(seen.buttons, QStringList{"OK"});
  QCOMPARE(seen.icon, QMessageBox::NoIcon);
  const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
  // Two pixels in total over both axes are allowed, as centres are rounded to whole pixels.
  QVERIFY2((seen.centre - screenCentre).manhattanLength() <= 2,
           qPrintable(QStringLiteral("box centre %1,%2").arg(seen.centre.x()).arg(seen.centre.y())));
}

void WindowDialogsTest::handlerTakesTheMessageAndIsRestored() {
  QStringList outer;
  const ScopedMessageDialogHandler outerScope([&](const QString& text) { outer.append(text); });
  {
    uitest::MessageRecorder inner;
    ShowMessage("one\rtwo");
    // The handler gets the text as given, carriage return included.
    QCOMPARE(inner.messages, QStringList{"one\rtwo"});
  }
  // The inner recorder is gone, so the outer handler is back in place. Finding only "three" in its
  // list also proves that the inner one did not pass its message on.
  ShowMessage("three");
  QCOMPARE(outer, QStringList{"three"});
}

void WindowDialogsTest::presenterModalBox_data() {
  QTest::addColumn<unsigned>("type");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<int>("icon");
  // The casts matter: Qt Test requires each value to have exactly the type its column was declared
  // with.
  QTest::newRow("warning, empty caption") << unsigned(os::MB_ICONWARNING) << "" << int(QMessageBox::Warning);
  QTest::newRow("warning, caption") << unsigned(os::MB_ICONWARNING) << "Error" << int(QMessageBox::Warning);
  QTest::newRow("no icon") << unsigned(os::MB_OK) << "Error" << int(QMessageBox::NoIcon);
}

void WindowDialogsTest::presenterModalBox() {
  QFETCH(unsigned, type);
  QFETCH(QString, caption);
  QFETCH(int, icon);
  QtMessageBoxPresenter presenter;
  SeenBox seen;
  DismissModalBoxLater(seen);
  QCOMPARE(presenter.ShowModal("Время ожидания закончилось", caption.toStdString(), type), os::IDOK);
  QCOMPARE(seen.title, caption);
  QCOMPARE(seen.text, QStringLiteral("Время ожидания закончилось"));
  QCOMPARE(int(seen.icon), icon);
  QCOMPARE(seen.buttons, QStringList{"OK"});
}

void WindowDialogsTest::presenterOpenBoxDismissed() {
  QtMessageBoxPresenter presenter;
  // A list rather than a single value, so that a second callback for the same box would show up.
  QList<int> answers;
  const auto id = presenter.Open("Объект не был освобожден", "", os::MB_ICONWARNING,
                                 [&answers](int answer) { answers.append(answer); });
  // The guarded pointer turns null when the box is destroyed, which lets the test observe the
  // deletion without touching freed memory.
  QPointer<QMessageBox> box = presenter.OpenBox(id);
  QVERIFY(box);
  QTRY_VERIFY(box->isVisible());
  // It does not block the window: no modal loop runs, and it is not modal.
  QVERIFY(!box->isModal());
  QCOMPARE(QApplication::activeModalWidget(), nullptr);
  QCOMPARE(box->icon(), QMessageBox::Warning);
  QVERIFY(answers.isEmpty());
  box->button(QMessageBox::Ok)->click();
  // Compared without running the event loop: the answer arrives during the click itself, whereas
  // the deletion below needs the loop.
  QCOMPARE(answers, QList<int>{os::IDOK});
  QTRY_VERIFY(box.isNull());  // deleted once closed
  QCOMPARE(presenter.OpenBox(id), nullptr);
}

void WindowDialogsTest::presenterCloseDoesNotDismiss() {
  QtMessageBoxPresenter presenter;
  // Shared by both boxes, so zero at the check means that neither callback ran, in particular not
  // the one of the box closed by the program.
  int answers = 0;
  const auto first = presenter.Open("a", "", os::MB_ICONWARNING, [&answers](int) { ++answers; });
  const auto second = presenter.Open("b", "", os::MB_ICONWARNING, [&answers](int) { ++answers; });
  QVERIFY(first != second);
  QPointer<QMessageBox> box = presenter.OpenBox(first);
  QVERIFY(box);
  presenter.Close(first);
  QTRY_VERIFY(box.isNull());
  QCOMPARE(answers, 0);
  presenter.Close(first);  // a second Close of the same box does nothing
  // Closing the first box, even twice, leaves the other one open and still found under its own id.
  QVERIFY(presenter.OpenBox(second) != nullptr);
  QVERIFY(presenter.OpenBox(second)->isVisible());
}

// Creates the QApplication that the widgets need and that owns the polling timers.
QTEST_MAIN(WindowDialogsTest)
#include "window_dialogs_test.moc"
