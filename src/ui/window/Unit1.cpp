// The main window: its layout, its life cycle, refilling the process list,
// switching the lower panel, and waiting for a chosen process ("Ok").
//
// Where Linux differs: the window is a Qt dialog; its OS-layer windows (the
// form under its class name, and the counter display that takes WM_SETTEXT)
// are registered beside it so that the other copy and the worker can send to
// them. Fonts: "MS Sans Serif" is drawn with the metric-compatible Liberation
// Sans, "Times New Roman" with Liberation Serif.
#include "ui/window/Unit1.h"

#include <QComboBox>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QShowEvent>
#include <QStyledItemDelegate>

#include <cstdio>
#include <string>

#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "ui/toolkit/EventLoopWaits.h"
#include "ui/events/EventTrace.h"
#include "ui/pairing/PairingTrace.h"
#include "ui/toolkit/FirstPaint.h"
#include "ui/toolkit/FirstPaintTrace.h"
#include "ui/toolkit/LayerEventPump.h"
#include "ui/toolkit/MessageDialog.h"
#include "ui/pairing/PeerCommands.h"
#include "ui/window/Placement.h"
#include "ui/window/Shape.h"
#include "ui/window/StrToIntDef.h"
#include "ui/events/TestTrace.h"
#include "ui/events/Timeline.h"

namespace {

constexpr std::int32_t kDefaultWaitLimit = 10000;
constexpr const char* kDisplayClassName = "TStaticText";
constexpr QPoint kFormPlace(226, 232);

// The drop-down list's items as the string list the catalogue fills.
// Lines added between BeginUpdate and EndUpdate go in as one insertion.
class ComboBoxStrings final : public TStrings {
 public:
  explicit ComboBoxStrings(QComboBox* box) : box_(box) {}
  void Clear() override {
    pending_.clear();
    box_->clear();
  }
  void Add(const std::string& line) override {
    if (updating_) pending_.append(QString::fromStdString(line));
    else box_->addItem(QString::fromStdString(line));
  }
  void BeginUpdate() override { updating_ = true; }
  void EndUpdate() override {
    updating_ = false;
    if (!pending_.isEmpty()) box_->addItems(pending_);
    pending_.clear();
  }

 private:
  QComboBox* box_;
  bool updating_ = false;
  QStringList pending_;
};

constexpr int kComboItemHeight = 13;

// Items of the drop-down list drawn as usual but at the form's item height.
class FixedHeightItems final : public QStyledItemDelegate {
 public:
  FixedHeightItems(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
  }

 private:
  int height_;
};

enum class FontWeight { Normal, Bold };

QFont FormFont(const char* family, int pixelSize, FontWeight weight = FontWeight::Normal) {
  QFont font(QString::fromLatin1(family));
  font.setPixelSize(pixelSize);
  font.setBold(weight == FontWeight::Bold);
  return font;
}

template <class Widget>
Widget* Place(Widget* widget, const char* name, int left, int top, int width, int height) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(left, top, width, height);
  return widget;
}

enum class LabelSize { Fixed, Auto };

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, QRect bounds,
                  LabelSize size = LabelSize::Auto) {
  auto* label = Place(new QLabel(text, parent), name, bounds.x(), bounds.y(), bounds.width(), bounds.height());
  // Labels of the class library paint their own background, which is what
  // lets a panel title sit across its frame's edge.
  label->setAutoFillBackground(true);
  // An auto-size label is as wide as its text: Liberation Sans runs a pixel
  // or two wider than MS Sans Serif on some texts, and a fixed width
  // would clip their last letter.
  if (size == LabelSize::Auto && label->sizeHint().width() > bounds.width())
    label->resize(label->sizeHint().width(), bounds.height());
  return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, QRect bounds) {
  return Place(new QPushButton(text, parent), name, bounds.x(), bounds.y(), bounds.width(), bounds.height());
}

void ReportRegistration(const char* what, os::HWND window) {
  if (window != 0) return;
  std::fprintf(stderr, "qarn-lab4: RegisterLayerWindow(%s) failed: error %u %s\n", what,
               static_cast<unsigned>(os::GetLastError()), os::LastErrorDetail().c_str());
}

}  // namespace

TQarnOsLab3MainWindow::TQarnOsLab3MainWindow(QWidget* parent, CatalogueFill catalogueFill)
    : TQarnOsLab3MainWindow(nullptr, std::make_unique<Pairing>(), catalogueFill, parent) {}

TQarnOsLab3MainWindow::TQarnOsLab3MainWindow(Pairing& pairing, CatalogueFill catalogueFill, QWidget* parent)
    : TQarnOsLab3MainWindow(&pairing, nullptr, catalogueFill, parent) {}

TQarnOsLab3MainWindow::TQarnOsLab3MainWindow(Pairing* shared, std::unique_ptr<Pairing> own,
                                             CatalogueFill catalogueFill, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      ownPairing_(std::move(own)),
      pairing_(shared != nullptr ? *shared : *ownPairing_),
      catalogueFill_(catalogueFill) {
  setObjectName(QStringLiteral("QarnOsLab3MainWindow"));
  setWindowTitle(QStringLiteral("Лабораторная работа №4"));
  // The client area is 337 x 331; Left and Top are the outer window's, so
  // the frame (under a window manager) and not the client area stands there,
  // where the whole window fits on the screen (see Placement.h).
  setFixedSize(337, 331);
  PlaceWholeOnScreen(*this, kFormPlace);
  setSizeGripEnabled(false);
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);

  // Without this fontconfig picks DejaVu Sans, wide enough to clip the texts.
  QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));
  setFont(FormFont("MS Sans Serif", 11));

  // Created in declaration order, which is also the stacking order.
  Shape1 = Place(new TShape(this), "Shape1", 8, 8, 321, 129);
  ComboBox1 = Place(new QComboBox(this), "ComboBox1", 20, 32, 221, 21);
  ComboBox1->setEditable(false);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  ComboBox1->setItemDelegate(new FixedHeightItems(kComboItemHeight, ComboBox1));
  Label1 = MakeLabel(this, "Label1", QStringLiteral("Выбирете процесс завершение которого следует ждать"),
                     {21, 16, 286, 13});
  Edit1 = Place(new QLineEdit(QStringLiteral("10000"), this), "Edit1", 20, 75, 297, 21);
  Label2 = MakeLabel(this, "Label2", QStringLiteral("Предел ожидания (милисекунды)"), {21, 59, 169, 13});
  Button1 = MakeButton(this, "Button1", QStringLiteral("Ok"), {131, 104, 75, 25});
  Shape2 = Place(new TShape(this), "Shape2", 8, 147, 321, 177);
  Label3 = MakeLabel(this, "Label3", QStringLiteral("Синхронизация процессов"), {18, 140, 135, 13});
  Label4 = MakeLabel(this, "Label4", QStringLiteral("Запустите вторую копию этого приложения"), {24, 168, 289, 145},
                     LabelSize::Fixed);
  Label4->setFont(FormFont("Times New Roman", 21, FontWeight::Bold));
  Label4->setWordWrap(true);
  Label4->setAlignment(Qt::AlignCenter);
  Button2 = MakeButton(this, "Button2", QStringLiteral("Обновить"), {244, 32, 75, 20});
  StaticText1 = MakeLabel(this, "StaticText1", QStringLiteral("100"), {16, 167, 308, 113}, LabelSize::Fixed);
  StaticText1->setFont(FormFont("Times New Roman", 96));
  StaticText1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Stacked above Label4, which it covers when shown.
  StaticText1->hide();
  Button3 = MakeButton(this, "Button3", QStringLiteral("Start"), {91, 288, 75, 25});
  Button3->setEnabled(false);
  Button4 = MakeButton(this, "Button4", QStringLiteral("Stop"), {171, 288, 75, 25});

  // Accessibility names the list and the edit field by these labels.
  Label1->setBuddy(ComboBox1);
  Label2->setBuddy(Edit1);

  QWidget::setTabOrder(ComboBox1, Edit1);
  QWidget::setTabOrder(Edit1, Button1);
  QWidget::setTabOrder(Button1, Button2);
  QWidget::setTabOrder(Button2, StaticText1);
  QWidget::setTabOrder(StaticText1, Button3);
  QWidget::setTabOrder(Button3, Button4);

  // A button pressed while the window thread waits, whatever delivered the
  // press (mouse and keys are held back as input; a screen reader's press
  // clicks at once), runs its handler after the wait, never inside it.
  const auto onClick = [this](QPushButton* button, void (TQarnOsLab3MainWindow::*handler)()) {
    connect(button, &QPushButton::clicked, this, [this, handler] {
      if (clickingForPeer_) {
        (this->*handler)();
        return;
      }
      RunNowOrWhenNoWaitRuns(this, [this, handler] { (this->*handler)(); });
    });
  };
  onClick(Button1, &TQarnOsLab3MainWindow::Button1Click);
  onClick(Button2, &TQarnOsLab3MainWindow::Button2Click);
  onClick(Button3, &TQarnOsLab3MainWindow::Button3Click);
  onClick(Button4, &TQarnOsLab3MainWindow::Button4Click);

  // Sent messages reach these windows only through the event loop, and the
  // window's own waits run that loop.
  InstallLayerEventPump();
  InstallEventLoopWaits();
  HoldInputDuringWaits(this);
  timeline_ = std::make_unique<timeline::Timeline>(this);
  mainWindow_ = os::ScopedLayerWindow(kMainWindowClassName, os::WindowScope::TopLevel,
                                      [this](os::HWND, os::UINT message, os::WPARAM wParam, os::LPARAM lParam) {
                                        if (message == timeline::WM_TIMELINE) return timeline_->TakePeerMessage(wParam, lParam);
                                        if (message != os::WM_COMMAND && message != os::WM_PEERGONE) return os::LRESULT{0};
                                        return PeerCommand(message, wParam, lParam);
                                      });
  ReportRegistration(kMainWindowClassName, mainWindow_.Get());
  displayWindow_ = os::ScopedLayerWindow(
      kDisplayClassName, os::WindowScope::Child, [this](os::HWND, os::UINT message, os::WPARAM, os::LPARAM lParam) {
        if (message != os::WM_SETTEXT) return os::LRESULT{0};
        const char* text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
        const DisplayUpdateTrace update(text);
        StaticText1->setText(QString::fromUtf8(text));
        TestTrace(std::string("display ") + text);
        return os::LRESULT{1};
      });
  ReportRegistration(kDisplayClassName, displayWindow_.Get());
  pairing_.Attach(this);

  TraceFirstPaint(this);
  FormCreate();
}

TQarnOsLab3MainWindow::~TQarnOsLab3MainWindow() {
  FormDestroy();
  pairing_.Attach(nullptr);
}

void TQarnOsLab3MainWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  // A window manager's frame is known once the window is on the screen: if
  // the framed window no longer fits where it stands, it moves. Without a
  // frame (no window manager, or none heard from yet) the place chosen at
  // creation stands: the position the toolkit reports then may be one the
  // window system has not confirmed yet (seen as 0,0 on a loaded machine).
  AfterFirstPaint(this, [this] {
    if (frameGeometry().size() != geometry().size()) PlaceWholeOnScreen(*this, pos());
  });
  FormShow();
}

void TQarnOsLab3MainWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      event->ignore();
      return;
    case Qt::Key_F2:
      timeline_->Toggle();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button != nullptr) {
        button->click();
        return;
      }
      event->ignore();
      return;
    default: QDialog::keyPressEvent(event);
  }
}

void TQarnOsLab3MainWindow::FormCreate() {
  const auto fill = [this] {
    if (FProcList) return;
    FProcList = std::make_unique<TProcesList>();
    ComboBoxStrings items(ComboBox1);
    FProcList->AssignNames(&items);
    if (ComboBox1->count() > 0) ComboBox1->setCurrentIndex(0);
  };
  if (catalogueFill_ == CatalogueFill::AtCreate) {
    fill();
    return;
  }
  AfterFirstPaint(this, [this, fill] {
    fill();
    TraceCatalogueFilled(static_cast<std::size_t>(ComboBox1->count()));
  });
}

void TQarnOsLab3MainWindow::FormShow() {
  pairing_.GreetPeer();
  SetSyncPanel(pairing_.Peer() != 0 ? SyncPanel::On : SyncPanel::Off);
}

void TQarnOsLab3MainWindow::FormDestroy() {
  FProcList.reset();
  pairing_.WindowEnds();
}

void TQarnOsLab3MainWindow::ShowProcesses() {
  // Before the catalogue has come in (a click in the moment after the
  // first paint), the list is made here.
  if (!FProcList) FProcList = std::make_unique<TProcesList>();
  FProcList->Refresh();
  ComboBoxStrings items(ComboBox1);
  FProcList->AssignNames(&items);
  ComboBox1->setCurrentIndex(ComboBox1->count() > 0 ? 0 : -1);
}

void TQarnOsLab3MainWindow::SetSyncPanel(SyncPanel panel) {
  const bool on = panel == SyncPanel::On;
  StaticText1->setVisible(on);
  Button3->setEnabled(on);
  TestTrace(on ? "panel on" : "panel off");
}

void TQarnOsLab3MainWindow::Button2Click() { ShowProcesses(); }

void TQarnOsLab3MainWindow::Button1Click() {
  const QString chosen = ComboBox1->currentIndex() >= 0 ? ComboBox1->currentText() : QString();
  ShowProcesses();

  int found = -1;
  for (int i = 0; i < ComboBox1->count(); ++i) {
    if (QString::compare(ComboBox1->itemText(i), chosen, Qt::CaseInsensitive) == 0) {
      found = i;
      break;
    }
  }
  ComboBox1->setCurrentIndex(found);
  if (found < 0) {
    if (Tracing(Topic::Wait)) {
      TraceInstant(Topic::Wait, "Ok: no such process", {{"process", std::string_view(chosen.toStdString())}});
    }
    ShowMessage(QStringLiteral("Процесс %1 не существует.").arg(chosen));
    if (ComboBox1->count() > 0) ComboBox1->setCurrentIndex(0);
    return;
  }

  const std::int32_t limit = StrToIntDef(Edit1->text().toStdString(), kDefaultWaitLimit);
  // Passed on, a negative limit would be an unsigned count of about 49 days
  // (-1 waits forever) with the window frozen all that time.
  if (limit < 0) {
    ShowMessage(QStringLiteral("Предел ожидания не может быть отрицательным."));
    return;
  }

  TProcessInfo info;
  FProcList->GetInfo(static_cast<std::size_t>(found), info);
  // The window stays alive while it waits; its user input waits until the
  // wait returns. Closing gives the wait up, and there is nothing to report.
  TestTrace("waiting " + std::to_string(limit));
  TraceSlice wait(Topic::Wait, "Ok: wait for a process",
                  {{"process", std::string_view(info.Name)}, {"pid", info.PID}, {"limit_ms", limit}});
  const os::DWORD result = os::WaitServingSentMessages(info.Handle, static_cast<os::DWORD>(limit));
  wait.FinishWait(result);
  if (result == os::WAIT_FAILED && os::GetLastError() == os::ERROR_CANCELLED) return;
  switch (result) {
    case os::WAIT_OBJECT_0: ShowMessage(QStringLiteral("Ok!\rОжидание завершено")); break;
    case os::WAIT_TIMEOUT: ShowMessage(QStringLiteral("Время ожидания закончилось")); break;
    case os::WAIT_ABANDONED:
      ShowMessage(QStringLiteral("Объект не был освобожден потоком, который владел им до своего завершения"));
      break;
    case os::WAIT_FAILED: ShowMessage(QStringLiteral("Во время ожидания произошла ошибка")); break;
    default: break;
  }
}

void TQarnOsLab3MainWindow::ShowCounterDisplay() { StaticText1->show(); }

void TQarnOsLab3MainWindow::SayThreadNotMade() { ShowMessage(QString::fromUtf8("Поток не создан")); }

void TQarnOsLab3MainWindow::ShowMessage(const QString& text) { ::ShowMessage(text, this); }

void TQarnOsLab3MainWindow::ClickForPeer(QPushButton* button) {
  // The user's clicks wait for the end of a wait in progress; the peer's
  // must act during one, as its Stop does during this copy's "Ok".
  clickingForPeer_ = true;
  button->click();
  clickingForPeer_ = false;
}
