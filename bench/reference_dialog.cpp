// The reference the program's start-up and wake-ups are measured against: a
// minimal Qt 6 dialog of the same widgets, at the same places, in the same
// fonts, and nothing else (no catalogue, no OS layer, no icon, no peers).
//
//   reference_dialog           shows the dialog
//   reference_dialog --count   also shows the big display and sets it to the
//                              next number 100 times a second from a Qt timer,
//                              as the counting copy's display changes
//
// With LAB4_TEST_TRACE set it writes "<CLOCK_MONOTONIC us> painted" to that
// file once its first paint has reached the window system, as the program
// does, so that both are timed to the same moment.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

void TracePainted() {
  const char* path = std::getenv("LAB4_TEST_TRACE");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string line =
      std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000) + " painted\n";
  [[maybe_unused]] const auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

class FirstPaint final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [] { TracePainted(); });
    }
    return false;
  }
};

class Shape final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(QPen(palette().color(QPalette::Dark), 1));
    painter.setBrush(palette().color(QPalette::Button));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
};

QFont Font(const char* family, int pixels, bool bold = false) {
  QFont font(QString::fromLatin1(family));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

template <class W>
W* Put(W* widget, int x, int y, int w, int h) {
  widget->setGeometry(x, y, w, h);
  return widget;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  const bool counting = argc > 1 && std::string(argv[1]) == "--count";
  QDialog dialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                              Qt::MSWindowsFixedSizeDialogHint);
  dialog.setWindowTitle(QStringLiteral("Лабораторная работа №4"));
  dialog.setFixedSize(337, 331);
  dialog.move(226, 232);
  QPalette face = dialog.palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  dialog.setPalette(face);
  dialog.setAutoFillBackground(true);
  QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));
  dialog.setFont(Font("MS Sans Serif", 11));

  Put(new Shape(&dialog), 8, 8, 321, 129);
  auto* combo = Put(new QComboBox(&dialog), 20, 32, 221, 21);
  combo->addItem(QStringLiteral("systemd"));
  Put(new QLabel(QStringLiteral("Выбирете процесс завершение которого следует ждать"), &dialog), 21, 16, 286, 13);
  Put(new QLineEdit(QStringLiteral("10000"), &dialog), 20, 75, 297, 21);
  Put(new QLabel(QStringLiteral("Предел ожидания (милисекунды)"), &dialog), 21, 59, 169, 13);
  Put(new QPushButton(QStringLiteral("Ok"), &dialog), 131, 104, 75, 25);
  Put(new Shape(&dialog), 8, 147, 321, 177);
  Put(new QLabel(QStringLiteral("Синхронизация процессов"), &dialog), 18, 140, 135, 13)->setAutoFillBackground(true);
  auto* invitation = Put(new QLabel(QStringLiteral("Запустите вторую копию этого приложения"), &dialog), 24, 168, 289, 145);
  invitation->setFont(Font("Times New Roman", 21, true));
  invitation->setWordWrap(true);
  invitation->setAlignment(Qt::AlignCenter);
  Put(new QPushButton(QStringLiteral("Обновить"), &dialog), 244, 32, 75, 20);
  auto* display = Put(new QLabel(QStringLiteral("100"), &dialog), 16, 167, 308, 113);
  display->setFont(Font("Times New Roman", 96));
  display->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  display->setAutoFillBackground(true);
  display->setVisible(counting);
  Put(new QPushButton(QStringLiteral("Start"), &dialog), 91, 288, 75, 25)->setEnabled(counting);
  Put(new QPushButton(QStringLiteral("Stop"), &dialog), 171, 288, 75, 25);

  dialog.installEventFilter(new FirstPaint(&dialog));
  QTimer timer;
  int value = 0;
  if (counting) {
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, display, [&] { display->setText(QString::number(value++)); });
    timer.start(10);
  }
  QObject::connect(&dialog, &QDialog::finished, &application, &QCoreApplication::quit);
  dialog.show();
  return QApplication::exec();
}
