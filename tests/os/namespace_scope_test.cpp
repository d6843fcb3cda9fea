// Copies in two PID namespaces behave as on two machines, even when they
// share the private directory: neither finds the other's windows, and a
// mutex name means a different mutex in each.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helpers/os/WindowPeerScript.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/window/Window.h"
#include "os/window/WindowFrame.h"
#include "support/UnixSocket.h"
#include "support/ChildProcess.h"
#include "WindowTestSupport.h"

namespace {

using namespace std::chrono_literals;

// The unshare command line that starts a program as the first process of a
// new PID namespace (ended when unshare ends), or nullopt with the reason
// when this machine allows none.
std::optional<std::vector<std::string>> NewPidNamespacePrefix(std::string* why) {
  std::vector<std::vector<std::string>> tries = {{"-p", "-f", "--kill-child"}};
  // Without root, a user namespace of one's own grants the right to make one.
  tries.push_back({"--user", "--map-root-user", "-p", "-f", "--kill-child"});
  for (const auto& args : tries) {
    std::string command = "/usr/bin/unshare";
    for (const auto& a : args) command += " " + a;
    if (std::system((command + " /bin/true >/dev/null 2>&1").c_str()) == 0) return args;
  }
  *why = "unshare -p -f (and with --user --map-root-user) failed here: this machine gives no new PID namespace";
  return std::nullopt;
}

class PidNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare (util-linux) on this machine";
    std::string why;
    prefix_ = NewPidNamespacePrefix(&why);
    if (!prefix_) GTEST_SKIP() << why;
  }

  // `helper` with `args`, as the first process of a PID namespace of its own.
  testsupport::ChildProcess InNewNamespace(const std::string& helper, std::vector<std::string> args) {
    std::vector<std::string> all = *prefix_;
    all.push_back(testsupport::HelperPath(helper));
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::ChildProcess("/usr/bin/unshare", all, testsupport::ChildProcess::CaptureOutput::Yes);
  }

  windowtest::PrivateRuntimeDir runtime_;  // shared with the other namespace
  std::optional<std::vector<std::string>> prefix_;
};

TEST_F(PidNamespaces, NeitherSideFindsTheOthersWindowThoughBothShareTheDirectory) {
  const std::string mineClass = testsupport::UniqueName("NsMine");
  const std::string theirClass = testsupport::UniqueName("NsTheirs");
  const windowtest::ServingThread mine(mineClass, os::WindowScope::TopLevel,
                                       [](os::HWND, os::UINT, os::WPARAM, os::LPARAM) -> os::LRESULT { return 1; });
  ASSERT_NE(mine.Window(), 0u);
  auto peer = InNewNamespace("window_peer", {theirClass});
  const std::string hello = peer.ReadLine(20s).value_or("<none>");
  ASSERT_EQ(hello.rfind("hwnd ", 0), 0u) << hello;

  // Both entries lie in one directory; each side sees only its own.
  int files = 0;
  for (const auto& item : std::filesystem::directory_iterator(runtime_.SocketDir())) {
    files += item.path().filename().string()[0] == 'w';
  }
  EXPECT_EQ(files, 2) << "both windows are published side by side";
  EXPECT_EQ(os::FindWindowA(theirClass.c_str(), nullptr), 0u);
  EXPECT_EQ(os::FindWindowA(mineClass.c_str(), nullptr), mine.Window());
  peer.Write("find " + mineClass + "\n");
  EXPECT_EQ(peer.ReadLine(20s).value_or("<none>"), "found 0");
  peer.Write("find " + theirClass + "\n");
  EXPECT_EQ(peer.ReadLine(20s).value_or("<none>"), "found " + hello.substr(5));
  peer.Write("quit\n");
  EXPECT_TRUE(peer.Wait(20s).has_value());
}

TEST_F(PidNamespaces, NeitherSideServesTheOther) {
  const std::string theirClass = testsupport::UniqueName("NsServed");
  auto peer = InNewNamespace("window_peer", {theirClass});
  const std::string hello = peer.ReadLine(20s).value_or("<none>");
  ASSERT_EQ(hello.rfind("hwnd ", 0), 0u) << hello;
  const auto theirs = static_cast<os::HWND>(std::stoul(hello.substr(5)));
  // By its value the window is unknown here, as one of another machine.
  EXPECT_EQ(os::SendMessageA(theirs, os::WM_COMMAND, windowpeer::kEcho, 1), 0);
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_WINDOW_HANDLE);
  // Connecting to its entry by path: this process's pid reads 0 over
  // there, and the other side closes the connection without an answer.
  std::string entry;
  for (const auto& item : std::filesystem::directory_iterator(runtime_.SocketDir())) {
    if (item.path().filename().string().find(theirClass) != std::string::npos) entry = item.path().string();
  }
  ASSERT_FALSE(entry.empty());
  const int fd = testsupport::ConnectToSocket(entry);
  ASSERT_GE(fd, 0);
  const auto request = os::frame::Encode(os::frame::Request{1, theirs, os::WM_COMMAND, windowpeer::kEcho, 1});
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char answer[64];
  EXPECT_LE(::recv(fd, answer, sizeof answer, 0), 0) << "closed without an answer";
  ::close(fd);
  peer.Write("quit\n");
  EXPECT_TRUE(peer.Wait(20s).has_value());
}

TEST_F(PidNamespaces, OneMutexNameIsTwoMutexes) {
  const std::string name = testsupport::UniqueName("ns");
  const os::ScopedHandle mine(os::CreateMutexA(nullptr, os::kTrue, name.c_str()));
  ASSERT_NE(mine.Get(), 0u) << os::LastErrorDetail();
  ASSERT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
  auto peer = InNewNamespace("mutex_peer", {});
  peer.Write("open " + name + "\n");
  EXPECT_EQ(peer.ReadLine(20s).value_or("<none>"), "opened 0") << "created anew, not found";
  peer.Write("wait 0\n");
  EXPECT_EQ(peer.ReadLine(20s).value_or("<none>"), "wait 0") << "not held by this side's owner";
  peer.Write("exit\n");
  EXPECT_TRUE(peer.Wait(20s).has_value());
  // Its holder gone, this side's mutex is untouched: still owned here.
  EXPECT_EQ(os::ReleaseMutex(mine.Get()), os::kTrue);
}

}  // namespace
