// SIGTERM and SIGINT as a request to close the window: the handler only
// wakes the event loop (a self-pipe), and the event loop runs `onSignal`, so
// the program leaves its message loop the ordinary way and says farewell to
// its peer.
//
// Contract: at most one instance at a time, made on the thread of the Qt
// event loop; while it lives, the two signals no longer end the process at
// once. Its destructor restores the previous dispositions.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

class TerminationSignals final : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(std::function<void()> onSignal, QObject* parent = nullptr);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // False when the pipe or a handler could not be set up; the signals then
  // keep their default action.
  bool Active() const { return active_; }

 private:
  void Drain();

  std::function<void()> onSignal_;
  int readFd_ = -1;
  bool active_ = false;
  QSocketNotifier* notifier_ = nullptr;  // owned as a child
};
