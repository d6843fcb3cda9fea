// Mechanism only (TerminationSignals.h has the contract): sigaction, a self-pipe, a QSocketNotifier.
#include "app/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Written by the signal handler, which may use nothing but write(2).
volatile sig_atomic_t writeFd = -1;
struct sigaction previousTerm {};
struct sigaction previousInt {};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up; losing this byte loses nothing.
  [[maybe_unused]] const auto written = ::write(writeFd, &byte, 1);
  // The interrupted code may be about to read errno, which a failed write would have changed.
  errno = saved;
}

void Report(const char* call) { std::fprintf(stderr, "qarn-lab4: %s: %s\n", call, std::strerror(errno)); }

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  int fds[2] = {-1, -1};
  // Non-blocking, so that the handler cannot stall on a full pipe and Drain's last read returns
  // instead of waiting.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    Report("pipe2");
    return;
  }
  readFd_ = fds[0];
  writeFd = fds[1];

  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, &previousTerm) != 0 || ::sigaction(SIGINT, &action, &previousInt) != 0) {
    Report("sigaction");
    return;
  }
  notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::Drain);
  active_ = true;
}

TerminationSignals::~TerminationSignals() {
  if (active_) {
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);
  }
  if (writeFd >= 0) ::close(writeFd);
  writeFd = -1;
  if (readFd_ >= 0) ::close(readFd_);
}

void TerminationSignals::Drain() {
  // Bytes from several signals may be waiting; emptying the pipe merges them into one callback.
  char buffer[64];
  while (::read(readFd_, buffer, sizeof buffer) > 0) {
  }
  if (onSignal_) onSignal_();
}
