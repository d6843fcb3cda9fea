// The main window as built: its layout table, its frame, what accessibility
// sees, its OS-layer windows, and refilling the process list.
#include <QAccessible>
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "UiTestSupport.h"
#include "os/window/Window.h"
#include "ui/pairing/PeerCommands.h"
#include "ui/window/Unit1.h"

namespace {

// The casts are tried in turn, and a widget that is none of the three gives an empty string. That
// is why the rows for Shape1, Shape2 and ComboBox1 expect "" in the text column: the combo box's
// current entry is not compared there.
QString TextOf(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
  return {};
}

}  // namespace

// Each test builds its own window on the stack, so no panel state, selection or text carries over
// from one test to the next. Qt Test runs a slot ending in _data first and then calls the slot it
// is named after once for each row.
class WindowLayoutTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { uitest::IsolateFromOtherCopies(); }

  void controls_data();
  void controls();
  void stackingFollowsDeclarationOrder();
  void tabOrder();
  void frame();
  void accessibility_data();
  void accessibility();
  void displayTakesSetText();
  void commandsReachThePeerHandler();
  void refreshSelectsTheFirstEntryAgain();
  void emptyCatalogueLeavesNoSelection();
  void catalogueAfterTheFirstPaint();
  void refreshBeforeTheCatalogueCameIn();
};

// A row's name serves twice: as the data tag in the test's output and as the object name by which
// controls() finds the widget. The bounds are left, top, width and height in the window's client
// area, since every control is a direct child of the window.
void WindowLayoutTest::controls_data() {
  QTest::addColumn<QRect>("bounds");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("family");
  QTest::addColumn<int>("pixelSize");
  QTest::addColumn<bool>("bold");
  QTest::addColumn<bool>("visible");
  QTest::addColumn<bool>("enabled");
  QTest::addColumn<bool>("autoWidth");

  const QString sans = QStringLiteral("Liberation Sans");
  const QString serif = QStringLiteral("Liberation Serif");
  auto row = [](const char* name, QRect bounds, const QString& text, const QString& family, int size, bool bold,
                bool visible, bool enabled) {
    // The auto-size labels of the panels: as wide as their text.
    const bool autoWidth = QByteArray(name) == "Label1" || QByteArray(name) == "Label2" || QByteArray(name) == "Label3";
    // The values must be streamed in the order of the addColumn calls above, with the same types;
    // autoWidth is worked out from the name, so it goes last.
    QTest::newRow(name) << bounds << text << family << size << bold << visible << enabled << autoWidth;
  };
  row("Shape1", {8, 8, 321, 129}, "", sans, 11, false, true, true);
  row("Label1", {21, 16, 286, 13}, "Выбирете процесс завершение которого следует ждать", sans, 11, false, true, true);
  row("ComboBox1", {20, 32, 221, 21}, "", sans, 11, false, true, true);
  row("Button2", {244, 32, 75, 20}, "Обновить", sans, 11, false, true, true);
  row("Label2", {21, 59, 169, 13}, "Предел ожидания (милисекунды)", sans, 11, false, true, true);
  row("Edit1", {20, 75, 297, 21}, "10000", sans, 11, false, true, true);
  row("Button1", {131, 104, 75, 25}, "Ok", sans, 11, false, true, true);
  row("Shape2", {8, 147, 321, 177}, "", sans, 11, false, true, true);
  row("Label3", {18, 140, 135, 13}, "Синхронизация процессов", sans, 11, false, true, true);
  // Label4 and StaticText1 cover much of the same area, and these rows hold the state before a
  // peer has arrived: the invitation shows, the number is hidden and Button3 is disabled.
  // commandsReachThePeerHandler() checks the change for StaticText1 and Button3.
  row("Label4", {24, 168, 289, 145}, "Запустите вторую копию этого приложения", serif, 21, true, true, true);
  row("StaticText1", {16, 167, 308, 113}, "100", serif, 96, false, false, true);
  row("Button3", {91, 288, 75, 25}, "Start", sans, 11, false, true, false);
  row("Button4", {171, 288, 75, 25}, "Stop", sans, 11, false, true, true);
}

void WindowLayoutTest::controls() {
  QFETCH(QRect, bounds);
  QFETCH(QString, text);
  QFETCH(QString, family);
  QFETCH(int, pixelSize);
  QFETCH(bool, bold);
  QFETCH(bool, visible);
  QFETCH(bool, enabled);
  QFETCH(bool, autoWidth);

  TQarnOsLab3MainWindow window;
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // A tag with no matching object name gives null here, so a renamed control fails at the next
  // line and not by a crash further down.
  auto* control = window.findChild<QWidget*>(QString::fromLatin1(QTest::currentDataTag()));
  QVERIFY(control != nullptr);
  QCOMPARE(control->parentWidget(), &window);
  if (autoWidth) {
    // Liberation Sans may need a pixel or two more than MS Sans Serif.
    QCOMPARE(control->pos(), bounds.topLeft());
    QCOMPARE(control->height(), bounds.height());
    // Only growth is allowed, and at most three pixels of it: Label1, listed as 286 wide, passes
    // from 286 to 289.
    QVERIFY2(control->width() >= bounds.width() && control->width() <= bounds.width() + 3,
             qPrintable(QString::number(control->width())));
    // From here on the label's real size counts, so the fitting check below measures the text
    // against the width it was given and not the narrower one in the table.
    bounds = control->geometry();
  } else {
    QCOMPARE(control->geometry(), bounds);
  }
  QCOMPARE(TextOf(control), text);
  // QFontInfo tells which font was really matched, where control->font() would only repeat the
  // request. On a machine without the Liberation fonts the family comparison therefore fails.
  const QFontInfo font(control->font());
  QCOMPARE(font.family(), family);
  QCOMPARE(font.pixelSize(), pixelSize);
  QCOMPARE(font.bold(), bold);
  QCOMPARE(control->isVisibleTo(&window), visible);
  QCOMPARE(control->isEnabled(), enabled);

  // The texts must fit the fixed bounds in the font actually drawn.
  const QFontMetrics metrics(control->font());
  if (auto* label = qobject_cast<QLabel*>(control); label != nullptr && !text.isEmpty()) {
    // The label's own alignment and wrapping go into the measurement. Without the wrap flag a
    // wrapped label's text would be measured as one long line and seem too wide. Width must fit
    // exactly, while height has one pixel of slack: a 13-pixel label may need 14.
    const QRect needed = metrics.boundingRect(QRect(QPoint(0, 0), bounds.size()),
                                              int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0),
                                              text);
    QVERIFY2(needed.width() <= bounds.width() && needed.height() <= bounds.height() + 1,
             qPrintable(QStringLiteral("needs %1 x %2").arg(needed.width()).arg(needed.height())));
  }
  // Eight pixels must be left over for the button's border: on a button 75 wide the text may take
  // at most 67.
  if (qobject_cast<QPushButton*>(control) != nullptr) QVERIFY(metrics.horizontalAdvance(text) + 8 <= bounds.width());
}

void WindowLayoutTest::stackingFollowsDeclarationOrder() {
  TQarnOsLab3MainWindow window;
  QStringList order;
  for (QObject* child : window.children()) {
    // The children may include objects that are not widgets and widgets that are windows of their
    // own; neither takes part in the stacking, so both are left out. The list is compared whole,
    // so an extra child widget fails too.
    if (auto* widget = qobject_cast<QWidget*>(child); widget != nullptr && !widget->isWindow())
      order.append(widget->objectName());
  }
  // Later siblings are drawn above earlier ones: Label3 over Shape2's edge,
  // StaticText1 over Label4.
  QCOMPARE(order, QStringList({"Shape1", "ComboBox1", "Label1", "Edit1", "Label2", "Button1", "Shape2", "Label3",
                               "Label4", "Button2", "StaticText1", "Button3", "Button4"}));
}

void WindowLayoutTest::tabOrder() {
  TQarnOsLab3MainWindow window;
  const QList<QWidget*> expected = {window.ComboBox1, window.Edit1,   window.Button1, window.Button2,
                                    window.StaticText1, window.Button3, window.Button4};
  QList<QWidget*> chain;
  QWidget* widget = window.ComboBox1;
  // The focus chain is a ring through all widgets, also those that never take focus, so only the
  // expected ones are collected. The walk ends on coming back to ComboBox1 or once seven are
  // found; testing at the end lets ComboBox1 itself be collected first.
  do {
    if (expected.contains(widget)) chain.append(widget);
    widget = widget->nextInFocusChain();
  } while (widget != window.ComboBox1 && chain.size() < expected.size());
  QCOMPARE(chain, expected);

  // Tab walks the controls that take focus in that order.
  window.show();
  // QApplication::focusWidget() stays null until the window is active, so being exposed would not
  // be enough here.
  QVERIFY(QTest::qWaitForWindowActive(&window));
  // Button3 starts disabled and Tab passes over disabled controls, so without this step the walk
  // would go from Button2 straight to Button4.
  window.SetSyncPanel(SyncPanel::On);
  window.ComboBox1->setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), window.ComboBox1);
  // StaticText1 stands in the chain between Button2 and Button3 but is missing here, as Tab does
  // not stop on it. Each key goes to the widget that has the focus, so every step builds on the
  // one before.
  for (QWidget* next : {static_cast<QWidget*>(window.Edit1), static_cast<QWidget*>(window.Button1),
                        static_cast<QWidget*>(window.Button2), static_cast<QWidget*>(window.Button3),
                        static_cast<QWidget*>(window.Button4)}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTRY_COMPARE(QApplication::focusWidget(), next);
  }
}

void WindowLayoutTest::frame() {
  TQarnOsLab3MainWindow window;
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QCOMPARE(window.windowTitle(), QStringLiteral("Лабораторная работа №4"));
  // Left and Top are the outer window's: the frame stands there, the client
  // area inside it.
  QCOMPARE(window.frameGeometry().topLeft(), QPoint(226, 232));
  QCOMPARE(window.geometry().size(), QSize(337, 331));
  // Minimum and maximum equal the client size, so the user cannot resize the window.
  QCOMPARE(window.minimumSize(), QSize(337, 331));
  QCOMPARE(window.maximumSize(), QSize(337, 331));
  const Qt::WindowFlags flags = window.windowFlags();
  QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
  QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
  QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
  QCOMPARE(window.palette().color(QPalette::Window), window.palette().color(QPalette::Button));
  // The drop-down list's items are 13 pixels high.
  QVERIFY(window.ComboBox1->count() > 0);
  // For a list without rows the hint would be -1, hence the count check first.
  QCOMPARE(window.ComboBox1->view()->sizeHintForRow(0), 13);
  // Escape does not close the form as it would a dialog.
  QTest::keyClick(&window, Qt::Key_Escape);
  QVERIFY(window.isVisible());
}

void WindowLayoutTest::accessibility_data() {
  QTest::addColumn<int>("role");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("labelledBy");
  auto row = [](const char* control, QAccessible::Role role, const QString& name, const QString& value,
                const QString& labelledBy = {}) {
    // The role travels as a plain int, and accessibility() converts the control's role the same
    // way before comparing. labelledBy is empty when a row leaves it out, which means that no
    // label relation may exist.
    QTest::newRow(control) << int(role) << name << value << labelledBy;
  };
  const QString chooseText = QStringLiteral("Выбирете процесс завершение которого следует ждать");
  const QString limitText = QStringLiteral("Предел ожидания (милисекунды)");
  row("Shape1", QAccessible::Border, "", "");
  row("Label1", QAccessible::StaticText, chooseText, "");
  // On Linux a combo box is named by its current item and labelled by relation.
  row("ComboBox1", QAccessible::ComboBox, "<current>", "<current>", "Label1");
  row("Button2", QAccessible::Button, "Обновить", "");
  row("Label2", QAccessible::StaticText, limitText, "");
  // The edit field has no caption of its own: its accessible name is the text of Label2, while its
  // value is what has been typed.
  row("Edit1", QAccessible::EditableText, limitText, "10000", "Label2");
  row("Button1", QAccessible::Button, "Ok", "");
  row("Shape2", QAccessible::Border, "", "");
  row("Label3", QAccessible::StaticText, "Синхронизация процессов", "");
  row("Label4", QAccessible::StaticText, "Запустите вторую копию этого приложения", "");
  row("StaticText1", QAccessible::StaticText, "100", "");
  row("Button3", QAccessible::Button, "Start", "");
  row("Button4", QAccessible::Button, "Stop", "");
}

void WindowLayoutTest::accessibility() {
  QFETCH(int, role);
  QFETCH(QString, name);
  QFETCH(QString, value);
  QFETCH(QString, labelledBy);
  TQarnOsLab3MainWindow window;
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  auto* control = window.findChild<QWidget*>(QString::fromLatin1(QTest::currentDataTag()));
  QVERIFY(control != nullptr);
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
  QVERIFY(face != nullptr);
  QCOMPARE(int(face->role()), role);
  // This must hold before the placeholders are replaced: an empty current text would become an
  // empty expected value, and the value check below would then be skipped.
  QVERIFY(!window.ComboBox1->currentText().isEmpty());
  // The current entry depends on the processes running on the machine, so the table holds a
  // placeholder that is filled in from the live window.
  if (name == QStringLiteral("<current>")) name = window.ComboBox1->currentText();
  if (value == QStringLiteral("<current>")) value = window.ComboBox1->currentText();
  QCOMPARE(face->text(QAccessible::Name), name);
  if (!value.isEmpty()) QCOMPARE(face->text(QAccessible::Value), value);
  QStringList labels;
  for (const auto& [other, relation] : face->relations(QAccessible::Label))
    labels.append(other->object()->objectName());
  // The whole list is compared, so a control without an entry in labelledBy must have no labels at
  // all, and the others exactly one.
  QCOMPARE(labels, labelledBy.isEmpty() ? QStringList() : QStringList{labelledBy});
  // Every control hangs in the window's accessibility tree.
  QCOMPARE(face->parent(), QAccessible::queryAccessibleInterface(&window));
}

void WindowLayoutTest::displayTakesSetText() {
  TQarnOsLab3MainWindow window;
  QVERIFY(window.DisplayHandle() != 0);
  QVERIFY(window.DisplayHandle() != window.Handle());
  const char text[] = "4242";
  // The text's address travels in the LPARAM. The label is read right after the call with no event
  // processing between, so the text must be set before SendMessageA returns.
  QCOMPARE(os::SendMessageA(window.DisplayHandle(), os::WM_SETTEXT, 0, reinterpret_cast<os::LPARAM>(text)),
           os::LRESULT{1});
  QCOMPARE(window.StaticText1->text(), QStringLiteral("4242"));
  QCOMPARE(QAccessible::queryAccessibleInterface(window.StaticText1)->text(QAccessible::Name),
           QStringLiteral("4242"));
  // Other messages change nothing.
  QCOMPARE(os::SendMessageA(window.DisplayHandle(), os::WM_COMMAND, cmdPeerArrived, 0), os::LRESULT{0});
  QCOMPARE(window.StaticText1->text(), QStringLiteral("4242"));
  // The same command sent to the main window's handle enables Button3, as the next test shows, so
  // a display that passed it on would be noticed here.
  QVERIFY(!window.Button3->isEnabled());
}

void WindowLayoutTest::commandsReachThePeerHandler() {
  TQarnOsLab3MainWindow window;
  // The lookup goes by class name alone, with no title, so it gives this handle only if no other
  // window of that class is found first.
  QCOMPARE(os::FindWindowA(kMainWindowClassName, nullptr), window.Handle());
  QCOMPARE(window.objectName(), QStringLiteral("QarnOsLab3MainWindow"));
  // A message that is not a command is not handed on.
  os::SendMessageA(window.Handle(), os::WM_SETTEXT, cmdPeerArrived, 0);
  // The window is never shown in this test, so isVisible() would be false for every control.
  // isVisibleTo() asks whether the control would show once its window does.
  QVERIFY(!window.StaticText1->isVisibleTo(&window));
  os::SendMessageA(window.Handle(), os::WM_COMMAND, cmdPeerArrived, 0);
  QVERIFY(window.StaticText1->isVisibleTo(&window));
  QVERIFY(window.Button3->isEnabled());
  window.SetSyncPanel(SyncPanel::Off);
  QVERIFY(!window.StaticText1->isVisibleTo(&window));
  QVERIFY(!window.Button3->isEnabled());
  QVERIFY(window.Button4->isEnabled());
}

void WindowLayoutTest::refreshSelectsTheFirstEntryAgain() {
  TQarnOsLab3MainWindow window;
  // The default constructor has already filled the list, without show(). At least two entries are
  // needed, or the last would also be the first and the selection could not move: with five, index
  // 4 is chosen and the click must bring back 0.
  QVERIFY(window.ComboBox1->count() > 1);
  QCOMPARE(window.ComboBox1->currentIndex(), 0);
  window.ComboBox1->setCurrentIndex(window.ComboBox1->count() - 1);
  QTest::mouseClick(window.Button2, Qt::LeftButton);
  QVERIFY(window.ComboBox1->count() > 1);
  QCOMPARE(window.ComboBox1->currentIndex(), 0);
}

void WindowLayoutTest::emptyCatalogueLeavesNoSelection() {
  // It must stand before the window, whose constructor already reads the process list. Being
  // declared first, it is also destroyed last, so it covers the click on Button2 too.
  const uitest::MissingLibraries missing{os::Library::ProcessStatus, os::Library::ToolHelp};
  TQarnOsLab3MainWindow window;
  QCOMPARE(window.ComboBox1->count(), 0);
  QCOMPARE(window.ComboBox1->currentIndex(), -1);
  QTest::mouseClick(window.Button2, Qt::LeftButton);
  QCOMPARE(window.ComboBox1->count(), 0);
  QCOMPARE(window.ComboBox1->currentIndex(), -1);
}

// The program's window takes its process list just after its first paint:
// empty until then, filled and its first entry chosen afterwards.
void WindowLayoutTest::catalogueAfterTheFirstPaint() {
  TQarnOsLab3MainWindow window(nullptr, CatalogueFill::AfterFirstPaint);
  QCOMPARE(window.ComboBox1->count(), 0);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // The list comes in some time after the window is exposed, so the check is repeated until it
  // holds or times out.
  QTRY_VERIFY(window.ComboBox1->count() > 0);
  QCOMPARE(window.ComboBox1->currentIndex(), 0);
  // Filled once: a later paint adds nothing.
  const int count = window.ComboBox1->count();
  // update() only schedules a paint; the wait below runs the event loop so that the paint, and any
  // second filling, can happen before the count is compared.
  window.update();
  QTest::qWait(50);
  QCOMPARE(window.ComboBox1->count(), count);
}

// "Обновить" pressed before the list came in reads it there, and the list
// coming in afterwards changes nothing.
void WindowLayoutTest::refreshBeforeTheCatalogueCameIn() {
  TQarnOsLab3MainWindow window(nullptr, CatalogueFill::AfterFirstPaint);
  // Called directly and before show(), so no paint has taken place and the entries can only come
  // from this refresh.
  window.Button2Click();
  QVERIFY(window.ComboBox1->count() > 0);
  // Filling chooses the first entry, so moving to the last one makes a later refill visible as a
  // changed selection.
  window.ComboBox1->setCurrentIndex(window.ComboBox1->count() - 1);
  const QString chosen = window.ComboBox1->currentText();
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // A late filling would come only after the first paint, so comparing at once could miss it.
  QTest::qWait(50);
  QCOMPARE(window.ComboBox1->currentText(), chosen);
}

// The macro supplies main() with the application object that widgets need. The .moc file is
// included after it because the Q_OBJECT class is declared in a .cpp file, not in a header.
QTEST_MAIN(WindowLayoutTest)
#include "window_layout_test.moc"
