// A second process for the named-mutex tests: opens a mutex by name and
// carries out one command per line from stdin, answering on stdout.
//
//   open NAME | open-own NAME  -> "opened <GetLastError>" or "failed <code> <detail>"
//   wait MS                    -> "wait <result>"
//   wait-sliced-at T MS SLICE_US
//                              -> at CLOCK_MONOTONIC T (ns) or as soon after as it can,
//                                 "waiting <ns after T>", then a wait of MS that looks again
//                                 every SLICE_US, its slices' ends kept to the microsecond (no
//                                 timer slack): "wait <result>"
//   release                    -> "release 1", or "release 0 <GetLastError>"
//   close                      -> "closed <BOOL>"
//   thread-hold                -> a thread takes the mutex ("thread-wait <result>") and sleeps forever
//   thread-busy                -> a thread takes the mutex ("thread-wait <result>") and keeps
//                                 using the layer while holding it (waits again, releases
//                                 once, sleeps a millisecond) until the process ends
//   thread-wait-own NAME SLICE_US
//                              -> a thread opens NAME itself, as the program's worker does, says
//                                 "thread-waiting <tid>" and waits for it without limit, in
//                                 slices of SLICE_US (0: WaitForSingleObject's own); it closes
//                                 its handle on every way out
//   thread-terminate [MS]      -> TerminateThread of that thread, then "thread-ended <result of
//                                 a wait of MS for it, 10000 unless given>"
//   quit                       -> ends as the program does: RemoveUnheldMutexFiles, then
//                                 _exit with no handle closed
//   thread-return              -> a thread takes the mutex and returns holding it:
//                                 "thread-wait <result>", then "thread-ended <wait result>"
//   loop N FILE TAG            -> "looping", then N rounds of wait, append TAG to FILE, Sleep(1),
//                                 release; "loop-done" or "loop-failed <result>"
//   churn N NAME MARK          -> N rounds of open NAME, wait, create MARK exclusively (it must
//                                 not exist: nobody else may hold the mutex), remove it, release,
//                                 close; "churn-done <created> <existed>" or "churn-failed <why>"
// Every line is flushed at once; the test reads them as events.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/thread/Thread.h"

namespace {

os::HANDLE gMutex = 0;

void Say(const std::string& line) { std::cout << line << std::endl; }

os::DWORD HoldForever(void*) {
  Say("thread-wait " + std::to_string(os::WaitForSingleObject(gMutex, 10000)));
  os::Sleep(os::INFINITE);
  return 0;
}

os::DWORD HoldBusily(void*) {
  Say("thread-wait " + std::to_string(os::WaitForSingleObject(gMutex, 10000)));
  for (;;) {
    os::WaitForSingleObject(gMutex, 0);  // owned already: the recursion grows by one
    os::ReleaseMutex(gMutex);            // and shrinks again; the first wait still holds it
    os::Sleep(1);
  }
}

struct OwnWait {
  std::string name;
  long sliceMicroseconds = 0;
};
OwnWait gOwnWait;

os::DWORD WaitWithOwnHandle(void*) {
  const os::ScopedHandle own(os::CreateMutexA(nullptr, os::kFalse, gOwnWait.name.c_str()));
  Say("thread-waiting " + std::to_string(::syscall(SYS_gettid)));
  const os::DWORD result =
      gOwnWait.sliceMicroseconds == 0
          ? os::WaitForSingleObject(own.Get(), os::INFINITE)
          : os::WaitForMutexInSlices(own.Get(), os::INFINITE, std::chrono::microseconds(gOwnWait.sliceMicroseconds));
  Say("thread-wait " + std::to_string(result));
  os::Sleep(os::INFINITE);
  return 0;
}

long long MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

os::DWORD HoldAndReturn(void*) {
  Say("thread-wait " + std::to_string(os::WaitForSingleObject(gMutex, 10000)));
  return 0;
}

void Loop(int rounds, const std::string& file, const std::string& tag) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    Say("loop-failed open");
    return;
  }
  Say("looping");
  for (int i = 0; i < rounds; ++i) {
    const os::DWORD result = os::WaitForSingleObject(gMutex, 10000);
    if (result != os::WAIT_OBJECT_0) {
      Say("loop-failed " + std::to_string(result));
      ::close(fd);
      return;
    }
    // Written while holding the mutex, so the file records the order of turns.
    [[maybe_unused]] const auto written = ::write(fd, tag.data(), tag.size());
    os::Sleep(1);
    os::ReleaseMutex(gMutex);
  }
  ::close(fd);
  Say("loop-done");
}

void Churn(int rounds, const std::string& name, const std::string& mark) {
  int created = 0;
  int existed = 0;
  for (int i = 0; i < rounds; ++i) {
    const os::HANDLE mutex = os::CreateMutexA(nullptr, os::kFalse, name.c_str());
    const os::DWORD error = os::GetLastError();
    if (mutex == 0) {
      Say("churn-failed open " + std::to_string(error) + " " + os::LastErrorDetail());
      return;
    }
    (error == os::ERROR_ALREADY_EXISTS ? existed : created) += 1;
    const os::DWORD waited = os::WaitForSingleObject(mutex, 10000);
    if (waited != os::WAIT_OBJECT_0) {
      Say("churn-failed wait " + std::to_string(waited));
      return;
    }
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      Say(std::string("churn-failed ") + (errno == EEXIST ? "two holders at once" : "open mark"));
      return;
    }
    ::close(fd);
    ::unlink(mark.c_str());
    os::ReleaseMutex(mutex);
    os::CloseHandle(mutex);
  }
  Say("churn-done " + std::to_string(created) + " " + std::to_string(existed));
}

}  // namespace

int main() {
  os::HANDLE thread = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "open" || command == "open-own") {
      std::string name;
      in >> name;
      gMutex = os::CreateMutexA(nullptr, command == "open-own" ? os::kTrue : os::kFalse, name.c_str());
      if (gMutex == 0) {
        Say("failed " + std::to_string(os::GetLastError()) + " " + os::LastErrorDetail());
      } else {
        Say("opened " + std::to_string(os::GetLastError()));
      }
    } else if (command == "wait") {
      os::DWORD ms = 0;
      in >> ms;
      Say("wait " + std::to_string(os::WaitForSingleObject(gMutex, ms)));
    } else if (command == "wait-sliced-at") {
      long long at = 0;
      os::DWORD ms = 0;
      long sliceMicroseconds = 0;
      in >> at >> ms >> sliceMicroseconds;
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      while (MonotonicNanoseconds() < at) {
      }
      Say("waiting " + std::to_string(MonotonicNanoseconds() - at));
      const os::DWORD result = os::WaitForMutexInSlices(gMutex, ms, std::chrono::microseconds(sliceMicroseconds));
      ::prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);  // back to the default
      Say("wait " + std::to_string(result));
    } else if (command == "release") {
      const os::BOOL ok = os::ReleaseMutex(gMutex);
      Say(ok ? std::string("release 1") : "release 0 " + std::to_string(os::GetLastError()));
    } else if (command == "close") {
      Say("closed " + std::to_string(os::CloseHandle(gMutex)));
      gMutex = 0;
    } else if (command == "thread-hold" || command == "thread-busy" || command == "thread-return") {
      const os::LPTHREAD_START_ROUTINE routine = command == "thread-hold"   ? HoldForever
                                                 : command == "thread-busy" ? HoldBusily
                                                                            : HoldAndReturn;
      thread = os::CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
      if (thread == 0) Say("thread-failed");
      if (thread != 0 && command == "thread-return") {
        Say("thread-ended " + std::to_string(os::WaitForSingleObject(thread, 10000)));
      }
    } else if (command == "thread-wait-own") {
      in >> gOwnWait.name >> gOwnWait.sliceMicroseconds;
      thread = os::CreateThread(nullptr, 0, WaitWithOwnHandle, nullptr, 0, nullptr);
      if (thread == 0) Say("thread-failed");
    } else if (command == "thread-terminate") {
      std::string limit;
      in >> limit;
      const os::DWORD ms = limit.empty() ? 10000 : static_cast<os::DWORD>(std::stoul(limit));
      os::TerminateThread(thread, 0);
      Say("thread-ended " + std::to_string(os::WaitForSingleObject(thread, ms)));
    } else if (command == "quit") {
      os::RemoveUnheldMutexFiles();
      ::_exit(0);
    } else if (command == "loop") {
      int rounds = 0;
      std::string file;
      std::string tag;
      in >> rounds >> file >> tag;
      Loop(rounds, file, tag);
    } else if (command == "churn") {
      int rounds = 0;
      std::string name;
      std::string mark;
      in >> rounds >> name >> mark;
      Churn(rounds, name, mark);
    } else if (command == "exit") {
      return 0;  // static destructors run while any thread made above still runs
    } else {
      Say("unknown " + command);
    }
  }
  return 0;
}
