// A ProcessSource for tests: presents processes that a real system cannot be
// made to show on demand (more than 1024 of them, a readable module with an
// unreadable path, one that ends between two reads, one whose identifier
// vanishes before it is opened). Use it with os::ScopedProcessSource.
//
// Each fake process has an eventfd of the source's own; Open hands out a
// duplicate, so ending a process (writing the eventfd) signals every handle
// opened for it, and no descriptor the source writes to is ever closed
// under it.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/process/ProcessSeam.h"

namespace testsupport {

struct FakeProcess {
  os::DWORD pid = 0;
  std::string shortName = "fake";
  char state = 'S';
  std::uint64_t flags = 0;
  os::ModuleProbe probe;          // what Probe answers; see Executable()
  int openErrno = 0;              // nonzero: Open fails with it
  int statErrno = 0;              // nonzero: ReadStat fails with it
  bool endedFromStart = false;    // its descriptor is readable at once
  bool endsDuringProbe = false;   // ends while Probe reads it, as if the id were reused
  std::optional<os::DWORD> endsWhenOpened;  // ends when this other process is opened

  // A process whose executable link reads `path`.
  static FakeProcess Executable(os::DWORD pid, const std::string& path) {
    FakeProcess p;
    p.pid = pid;
    p.probe.kind = os::ModuleKind::Executable;
    p.probe.link = path;
    const auto slash = path.rfind('/');
    p.shortName = path.substr(slash == std::string::npos ? 0 : slash + 1, 15);
    return p;
  }
};

class FakeProcessSource final : public os::ProcessSource {
 public:
  FakeProcessSource() = default;
  explicit FakeProcessSource(std::vector<FakeProcess> processes) {
    for (auto& p : processes) Add(std::move(p));
  }
  ~FakeProcessSource() override {
    for (const auto& [pid, fd] : events_) ::close(fd);
  }
  FakeProcessSource(const FakeProcessSource&) = delete;
  FakeProcessSource& operator=(const FakeProcessSource&) = delete;

  void Add(FakeProcess process) { processes_[process.pid] = std::move(process); }

  // Ends a process: every handle opened for it is signalled.
  void End(os::DWORD pid) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(EventFd(pid), &one, sizeof one);
  }

  std::vector<os::DWORD> opened;  // every pid Open was asked for, in order
  std::vector<os::DWORD> probed;  // every pid Probe was asked for, in order

  bool ListIds(std::vector<os::DWORD>& ids) override {
    ids.clear();
    for (const auto& [pid, p] : processes_) ids.push_back(pid);
    return true;
  }

  int Open(os::DWORD pid) override {
    opened.push_back(pid);
    const auto it = processes_.find(pid);
    if (it == processes_.end()) return Fail(ESRCH);
    if (it->second.openErrno != 0) return Fail(it->second.openErrno);
    for (const auto& [other, p] : processes_) {
      if (p.endsWhenOpened == pid) End(other);
    }
    if (it->second.endedFromStart) End(pid);
    return ::dup(EventFd(pid));
  }

  os::ModuleProbe Probe(os::DWORD pid) override {
    probed.push_back(pid);
    const auto it = processes_.find(pid);
    if (it == processes_.end()) {
      os::ModuleProbe gone;
      gone.linkErrno = ENOENT;
      return gone;
    }
    if (it->second.endsDuringProbe) End(pid);
    return it->second.probe;
  }

  std::optional<std::string> ReadStat(os::DWORD pid) override {
    const auto it = processes_.find(pid);
    if (it == processes_.end()) return FailStat(ENOENT);
    const FakeProcess& p = it->second;
    if (p.statErrno != 0) return FailStat(p.statErrno);
    // Fields: pid (comm) state ppid pgrp session tty tpgid flags, then up to num_threads.
    return std::to_string(pid) + " (" + p.shortName + ") " + p.state + " 1 1 1 0 -1 " + std::to_string(p.flags) +
           " 0 0 0 0 0 0 0 0 20 0 3 0 100 0 0\n";
  }

 private:
  static int Fail(int error) {
    errno = error;
    return -1;
  }
  static std::optional<std::string> FailStat(int error) {
    errno = error;
    return std::nullopt;
  }
  int EventFd(os::DWORD pid) {
    auto it = events_.find(pid);
    if (it == events_.end()) it = events_.emplace(pid, ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)).first;
    return it->second;
  }

  std::map<os::DWORD, FakeProcess> processes_;
  std::map<os::DWORD, int> events_;
};

}  // namespace testsupport
