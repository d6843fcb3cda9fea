// Fixtures of the window tests: a private runtime directory per test, a
// thread that owns a window and serves it, and the window_peer helper.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/ThreadContext.h"
#include "os/Window.h"
#include "os/WindowDirectory.h"
#include "support/ChildProcess.h"
#include "support/UnixSocket.h"

namespace windowtest {

using namespace std::chrono_literals;

// Points XDG_RUNTIME_DIR at a fresh directory for the test's life, so that
// its windows meet neither a running program nor another test. Make it
// before any thread of the test starts; helpers inherit it.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir() {
    char pattern[] = "/tmp/lab4-win-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    // The last fallback lives in the home directory: one of the test's own,
    // so that no test reads or leaves a fallback in the user's.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    const std::string home = path_ + "/home";
    ::mkdir(home.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
  }
  ~PrivateRuntimeDir() {
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Home() const { return path_ + "/home"; }
  std::string SocketDir() const { return os::windir::DirectoryPath(path_.c_str(), ::geteuid()); }
  // Names in the socket directory that carry `className`.
  int EntriesOf(const std::string& className) const {
    int count = 0;
    for (const auto& entry : os::windir::ListEntries(SocketDir())) {
      if (entry.encodedClass == os::windir::EncodeClassName(className)) ++count;
    }
    return count;
  }
  // A connected socket to a window's published entry, as any process of the
  // user could make; -1 when there is none or it refuses.
  int ConnectRaw(os::HWND window, testsupport::SocketMode mode = testsupport::SocketMode::Blocking) const {
    const auto entry = os::windir::FindEntry(SocketDir(), window);
    if (!entry) return -1;
    return testsupport::ConnectToSocket(SocketDir() + "/" + entry->fileName, mode);
  }

 private:
  std::string path_;
  std::optional<std::string> savedHome_;
};

// A thread that registers one window and serves its sent messages until the
// object goes. `onStart` and `onStop` run on that thread around it.
class ServingThread {
 public:
  ServingThread(std::string className, os::WindowScope scope, os::WindowProcedure procedure,
                std::function<void()> onStart = {}, std::function<void()> onStop = {})
      : stopFd_(::eventfd(0, EFD_CLOEXEC)) {
    std::promise<os::HWND> registered;
    auto window = registered.get_future();
    thread_ = std::thread([&, className, scope, procedure = std::move(procedure), onStart, onStop]() mutable {
      if (onStart) onStart();
      os::ScopedLayerWindow owned(className.c_str(), scope, std::move(procedure));
      registered.set_value(owned.Get());
      pollfd stop{stopFd_, POLLIN, 0};
      while (os::BlockOnFds({&stop, 1}, os::Deadline::Never(), os::ServeSent::Yes) != os::BlockOutcome::Ready) {
      }
      if (onStop) onStop();
    });
    window_ = window.get();
  }
  ~ServingThread() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  os::HWND Window() const { return window_; }

 private:
  int stopFd_;
  os::HWND window_ = 0;
  std::thread thread_;
};

// The window_peer helper serving a window of `className` in another process.
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& className, const std::vector<std::string>& extra = {})
      : child_(testsupport::HelperPath("window_peer"), WithClass(className, extra),
               testsupport::ChildProcess::CaptureOutput::Yes) {
    const auto line = child_.ReadLine(20s);
    if (line && line->rfind("hwnd ", 0) == 0) window_ = static_cast<os::HWND>(std::stoul(line->substr(5)));
  }
  os::HWND Window() const { return window_; }
  void Send(const std::string& command) { child_.Write(command + "\n"); }
  std::string Next(std::chrono::milliseconds timeout = 20s) { return child_.ReadLine(timeout).value_or("<none>"); }
  bool WaitFor(const std::string& line) { return child_.WaitForLine(line, 20s); }
  testsupport::ChildProcess& Child() { return child_; }
  void KillAndReap() {
    child_.Kill();
    child_.Wait(20s);
  }

 private:
  static std::vector<std::string> WithClass(const std::string& className, std::vector<std::string> extra) {
    extra.insert(extra.begin(), className);
    return extra;
  }
  testsupport::ChildProcess child_;
  os::HWND window_ = 0;
};

// The time a call took, for the "promptly" bounds of the tests.
template <class F>
std::chrono::milliseconds Timed(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace windowtest
