// A process with one top-level window of the class given on its command
// line, serving sent messages on its main thread by the script of
// WindowPeerScript.h.
//
//   window_peer <class> [nofile=<n>]
//                            prints "hwnd <value>", then serves. Lines on
//                            stdin: "send <hwnd> <code> <lParam>" sends
//                            WM_COMMAND from a thread of its own and prints
//                            "sent <result> <last error>"; "go" ends a kHold
//                            (which prints "holding" when it starts) with 7;
//                            "hold-on <code>" makes WM_COMMAND <code> a kHold
//                            too; "peer <hwnd>" and "answer <code> <reply>"
//                            make the window answer each WM_COMMAND <code> by
//                            sending WM_COMMAND <reply> to that peer from
//                            inside its procedure; "stats" prints "stats
//                            <answers sent> <deepest nesting of the
//                            procedure>"; "find <class>" prints "found
//                            <FindWindowA's result>"; "quit" destroys the
//                            window and ends. "hog" opens descriptors until
//                            none is left and prints "hogged <count>";
//                            "unhog" closes them and prints "unhogged". With
//                            nofile, the descriptor limit is lowered to <n>
//                            and stderr goes to stdout.
//   window_peer listen-as <uid> <gid> <socket path>
//                            becomes that user, listens on a new socket at
//                            the path, prints "listening", and prints
//                            "connected" for each connection and "frame" for
//                            each record it receives.
//   window_peer hold <socket path> <count>
//                            connects <count> times and holds the connections
//                            idle, prints "held <count>"; each line on stdin
//                            prints "closed <how many the window has closed>".
//   window_peer probe-as <uid> <gid> <socket path> <hwnd>
//                            becomes that user, connects to the socket, sends
//                            one kEcho request frame and prints "reply <result>",
//                            "closed" (closed without a reply) or
//                            "connect-failed <errno>".
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/os/WindowPeerScript.h"
#include "os/base/LastError.h"
#include "os/base/ThreadContext.h"
#include "os/window/Window.h"
#include "os/window/WindowFrame.h"
#include "support/UnixSocket.h"

namespace {

void Print(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line, so the two threads' lines never interleave.
  [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, text.data(), text.size());
}

void Signal(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

// Becomes another user for good; says so and returns false when it cannot.
// Being asked to stay who it is needs no change, and none is tried: an
// ordinary user may not drop supplementary groups (setgroups is EPERM).
bool BecomeUser(uid_t uid, gid_t gid) {
  if (uid == ::geteuid() && gid == ::getegid() && uid == ::getuid() && gid == ::getgid()) return true;
  if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) return true;
  Print("setuid-failed " + std::to_string(errno));
  return false;
}

int ProbeAs(uid_t uid, gid_t gid, const std::string& path, os::HWND window) {
  if (!BecomeUser(uid, gid)) return 1;
  const int fd = testsupport::ConnectToSocket(path);
  if (fd < 0) {
    Print("connect-failed " + std::to_string(errno));
    return 1;
  }
  os::frame::Request request;
  request.id = 1;
  request.window = window;
  request.message = os::WM_COMMAND;
  request.wParam = windowpeer::kEcho;
  request.lParam = 1;
  const auto bytes = os::frame::Encode(request);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, 20000) <= 0) {
    Print("no-answer");
    return 1;
  }
  std::array<std::byte, os::frame::kFrameSize> in{};
  const ssize_t got = ::recv(fd, in.data(), in.size(), 0);
  const auto reply = got == static_cast<ssize_t>(in.size()) ? os::frame::DecodeReply(in) : std::nullopt;
  Print(reply ? "reply " + std::to_string(reply->result) : "closed");
  return 0;
}

// Whether the other end has closed the connection.
bool ClosedByServer(int fd) {
  pollfd probe{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLRDHUP | POLLIN)) != 0;
}

int Hold(const std::string& path, int count) {
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    const int fd = testsupport::ConnectToSocket(path, testsupport::SocketMode::NonBlocking);
    if (fd < 0) {
      Print("connect-failed " + std::to_string(errno));
      return 1;
    }
    held.push_back(fd);
  }
  Print("held " + std::to_string(held.size()));
  std::string line;
  while (std::getline(std::cin, line)) {
    int closed = 0;
    for (const int fd : held) closed += ClosedByServer(fd) ? 1 : 0;
    Print("closed " + std::to_string(closed));
  }
  return 0;
}

int ListenAs(uid_t uid, gid_t gid, const std::string& path) {
  if (!BecomeUser(uid, gid)) return 1;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    Print("listen-failed " + std::to_string(errno));
    return 1;
  }
  Print("listening");
  std::vector<pollfd> fds{{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) return 0;  // stdin closed or written: done
    if (fds[0].revents != 0) {
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        Print("connected");
        fds.push_back({connection, POLLIN, 0});
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::array<std::byte, 64> bytes{};
      if (::recv(fds[i].fd, bytes.data(), bytes.size(), MSG_DONTWAIT) > 0) {
        Print("frame");
      } else {
        fds[i].fd = -1;  // closed: poll skips it from now on
      }
    }
  }
}

int Serve(const std::string& className) {
  const int goFd = ::eventfd(0, EFD_CLOEXEC);
  const int quitFd = ::eventfd(0, EFD_CLOEXEC);
  windowpeer::Script script;
  script.onHold = [goFd] {
    Print("holding");
    pollfd go{goFd, POLLIN, 0};
    os::BlockOnFds({&go, 1}, os::Deadline::Never(), os::ServeSent::No);
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = ::read(goFd, &count, sizeof count);
    return os::LRESULT{7};
  };
  // The scripted answers and holds the stdin thread sets up.
  std::mutex rulesMutex;
  std::map<os::WPARAM, os::WPARAM> answers;
  std::atomic<os::WPARAM> holdCode{0};
  std::atomic<os::HWND> answerPeer{0};
  std::atomic<int> answered{0};
  int depth = 0;
  std::atomic<int> deepest{0};
  const auto procedure = [&](os::HWND hwnd, os::UINT message, os::WPARAM wParam, os::LPARAM lParam) -> os::LRESULT {
    ++depth;
    if (depth > deepest.load()) deepest.store(depth);
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth};
    if (message == os::WM_COMMAND && wParam != 0 && wParam == holdCode.load()) return script.onHold();
    if (message == os::WM_COMMAND) {
      os::WPARAM reply = 0;
      {
        const std::lock_guard lock(rulesMutex);
        if (const auto it = answers.find(wParam); it != answers.end()) reply = it->second;
      }
      if (reply != 0) {
        answered.fetch_add(1);
        os::SendMessageA(answerPeer.load(), os::WM_COMMAND, reply, 0);
        return 0;
      }
    }
    return script(hwnd, message, wParam, lParam);
  };
  os::ScopedLayerWindow window(className.c_str(), os::WindowScope::TopLevel, procedure);
  if (window.Get() == 0) {
    Print("register-failed " + os::LastErrorDetail());
    return 1;
  }
  Print("hwnd " + std::to_string(window.Get()));

  std::thread commands([&, goFd, quitFd] {
    // Each send has a thread of its own, so that "go" is read while it waits.
    std::vector<std::thread> senders;
    std::vector<int> hogged;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb == "send") {
        unsigned long long target = 0, code = 0;
        long long lParam = 0;
        words >> target >> code >> lParam;
        senders.emplace_back([target, code, lParam] {
          const os::LRESULT result =
              os::SendMessageA(static_cast<os::HWND>(target), os::WM_COMMAND, static_cast<os::WPARAM>(code),
                               static_cast<os::LPARAM>(lParam));
          Print("sent " + std::to_string(result) + " " + std::to_string(os::GetLastError()));
        });
      } else if (verb == "go") {
        Signal(goFd);
      } else if (verb == "hold-on") {
        os::WPARAM code = 0;
        words >> code;
        holdCode.store(code);
      } else if (verb == "peer") {
        os::HWND peer = 0;
        words >> peer;
        answerPeer.store(peer);
      } else if (verb == "answer") {
        os::WPARAM code = 0, reply = 0;
        words >> code >> reply;
        const std::lock_guard lock(rulesMutex);
        answers[code] = reply;
      } else if (verb == "find") {
        std::string wanted;
        words >> wanted;
        Print("found " + std::to_string(os::FindWindowA(wanted.c_str(), nullptr)));
      } else if (verb == "hog") {
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
          hogged.push_back(fd);
        }
        Print("hogged " + std::to_string(hogged.size()));
      } else if (verb == "unhog") {
        for (const int fd : hogged) ::close(fd);
        hogged.clear();
        Print("unhogged");
      } else if (verb == "stats") {
        Print("stats " + std::to_string(answered.load()) + " " + std::to_string(deepest.load()));
      } else if (verb == "quit") {
        break;
      }
    }
    for (auto& sender : senders) sender.join();
    Signal(quitFd);
  });
  pollfd quit{quitFd, POLLIN, 0};
  while (os::BlockOnFds({&quit, 1}, os::Deadline::Never(), os::ServeSent::Yes) != os::BlockOutcome::Ready) {
  }
  window.Reset();
  commands.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "probe-as") {
    return ProbeAs(static_cast<uid_t>(std::atoi(argv[2])), static_cast<gid_t>(std::atoi(argv[3])), argv[4],
                   static_cast<os::HWND>(std::strtoul(argv[5], nullptr, 10)));
  }
  if (argc == 4 && std::string(argv[1]) == "hold") return Hold(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::string(argv[1]) == "listen-as") {
    return ListenAs(static_cast<uid_t>(std::atoi(argv[2])), static_cast<gid_t>(std::atoi(argv[3])), argv[4]);
  }
  if (argc == 3 && std::string(argv[2]).rfind("nofile=", 0) == 0) {
    const rlimit limit{std::strtoul(argv[2] + 7, nullptr, 10), std::strtoul(argv[2] + 7, nullptr, 10)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      Print("setrlimit-failed " + std::to_string(errno));
      return 1;
    }
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
  }
  if (argc == 2 || argc == 3) return Serve(argv[1]);
  std::cerr << "usage: window_peer <class> [nofile=<n>] | probe-as <uid> <gid> <socket> <hwnd> | "
               "listen-as <uid> <gid> <socket>\n";
  return 2;
}
