#include "support/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testsupport {

std::string HelperPath(const std::string& name) { return std::string(LAB4_TEST_HELPER_DIR) + "/" + name; }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           CaptureOutput capture, const std::vector<std::string>& extraEnvironment) {
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  // An early return leaves pid_ at -1, so Started() is false.
  if (capture == CaptureOutput::Yes && ::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(in, O_CLOEXEC) != 0) return;

  // The argument and environment arrays are complete before the fork, so the child allocates
  // nothing between fork and execve.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& extra : extraEnvironment) env.push_back(extra);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Pointers are taken only once env has stopped growing, since a reallocation would invalidate
  // them.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copies, so they survive execve while the original pipe ends
    // close. If execve fails, the child exits with 127, which the parent sees only through Wait.
    if (out[1] >= 0) ::dup2(out[1], STDOUT_FILENO);
    ::dup2(in[0], STDIN_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // While the parent held this write end, ReadLine would never see the end of the child's output.
  if (out[1] >= 0) ::close(out[1]);
  ::close(in[0]);
  stdoutFd_ = out[0];
  stdinFd_ = in[1];
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), stdoutFd_(other.stdoutFd_), stdinFd_(other.stdinFd_),
      buffered_(std::move(other.buffered_)), reaped_(other.reaped_), status_(other.status_) {
  // With these values the moved-from object's destructor neither kills the child nor closes its
  // pipes.
  other.pid_ = -1;
  other.stdoutFd_ = -1;
  other.stdinFd_ = -1;
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (stdinFd_ >= 0) ::close(stdinFd_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are returned before the time is checked. From "a\nb\nc" two calls yield "a"
    // and "b"; "c" stays until its newline arrives.
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (stdoutFd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdoutFd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(stdoutFd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;  // the child closed its output
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Passing only the remaining time keeps the whole search within one timeout; lines that do not
    // match are dropped.
    const auto got = ReadLine(left);
    if (!got) return false;
    if (*got == line) return true;
  }
}

bool ChildProcess::Write(const std::string& text) {
  if (stdinFd_ < 0) return false;
  // A child that has died (say its sanitizer refused to start) makes the
  // write fail with EPIPE: that is a failed write for the test to report,
  // not a SIGPIPE that kills the whole test program. The signal is held
  // back on this thread for the write and taken away if it came.
  sigset_t pipeOnly;
  sigset_t before;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &pipeOnly, &before) != 0) return false;
  const ssize_t written = ::write(stdinFd_, text.data(), text.size());
  const int writeError = errno;
  if (written < 0 && writeError == EPIPE) {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (::sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = writeError;
  return written == static_cast<ssize_t>(text.size());
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const bool done = WaitUntil(
      [&] {
        if (reaped_) return true;
        // WNOHANG returns 0 while the child runs. After the child is reaped, status_ is kept, so
        // later calls return it at once.
        const pid_t rc = ::waitpid(pid_, &status_, WNOHANG);
        if (rc == pid_) reaped_ = true;
        return reaped_;
      },
      timeout);
  if (!done) return std::nullopt;
  return status_;
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The pid separates processes, the counter separates calls within one, and the clock helps when
  // a pid is reused.
  return prefix + "-r" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
}

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With only 0, 1 and 2 open, the listing shows four entries and the result is 3.
  return count - 1;  // the directory stream's own descriptor
}

}  // namespace testsupport
