// A process with one top-level window of the class given on its command
// line, serving sent messages on its main thread by the script of
// WindowPeerScript.h.
//
//   window_peer <class>      prints "hwnd <value>", then serves. Lines on
//                            stdin: "send <hwnd> <code> <lParam>" sends
//                            WM_COMMAND from a thread of its own and prints
//                            "sent <result> <last error>"; "go" ends a kHold
//                            (which prints "holding" when it starts) with 7;
//                            "quit" destroys the window and ends.
//   window_peer probe-as <uid> <gid> <socket path> <hwnd>
//                            becomes that user, connects to the socket, sends
//                            one kEcho request frame and prints "reply <result>",
//                            "closed" (closed without a reply) or
//                            "connect-failed <errno>".
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/os/WindowPeerScript.h"
#include "os/LastError.h"
#include "os/ThreadContext.h"
#include "os/Window.h"
#include "os/WindowFrame.h"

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

int ProbeAs(uid_t uid, gid_t gid, const std::string& path, os::HWND window) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    Print("setuid-failed " + std::to_string(errno));
    return 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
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
  os::ScopedLayerWindow window(className.c_str(), os::WindowScope::TopLevel, std::ref(script));
  if (window.Get() == 0) {
    Print("register-failed " + os::LastErrorDetail());
    return 1;
  }
  Print("hwnd " + std::to_string(window.Get()));

  std::thread commands([goFd, quitFd] {
    // Each send has a thread of its own, so that "go" is read while it waits.
    std::vector<std::thread> senders;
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
  if (argc == 2) return Serve(argv[1]);
  std::cerr << "usage: window_peer <class> | probe-as <uid> <gid> <socket> <hwnd>\n";
  return 2;
}
