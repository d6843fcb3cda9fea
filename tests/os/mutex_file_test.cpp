// The files of named mutexes: where they are, what is accepted as one, when
// they go, and what another user or a full file system can do to them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/PrivateDirectory.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/sync/MutexName.h"
#include "MutexPeer.h"
#include "WindowTestSupport.h"
#include "support/OtherUsers.h"
#include "support/ChildProcess.h"
#include "support/DirectoryContents.h"
#include "support/MountNamespace.h"
#include "support/TemporaryUser.h"

namespace {

using testsupport::Contents;
using testsupport::MutexFilesIn;

using namespace std::chrono_literals;
using mutextest::MutexPeer;
using os::ScopedHandle;

std::uint64_t PidNamespace() {
  std::error_code ignored;
  const auto link = std::filesystem::read_symlink("/proc/self/ns/pid", ignored).string();
  return os::ParsePidNamespaceLink(link).value_or(0);
}

bool MakeFile(const std::string& path, mode_t mode, const std::string& text = "") {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::fchmod(fd, mode) == 0 && ::close(fd) == 0 && written;
}

class MutexFile : public testing::Test {
 protected:
  std::string Directory() const { return runtime_.SocketDir(); }
  std::string PathOf(const std::string& name) const {
    return Directory() + "/" + os::MutexFileName(name, PidNamespace());
  }
  // The private directory, made as the layer makes it.
  void MakeDirectory() const { ASSERT_TRUE(os::privdir::EnsurePrivateDirectory(Directory())); }

  windowtest::PrivateRuntimeDir runtime_;
};

TEST_F(MutexFile, LivesInThePrivateDirectoryAndGoesWithTheLastHandleAnywhere) {
  const std::string name = testsupport::UniqueName("lastclose");
  ScopedHandle mine(os::CreateMutexA(nullptr, os::kFalse, name.c_str()));
  ASSERT_NE(mine.Get(), 0u) << os::LastErrorDetail();
  struct stat st {};
  ASSERT_EQ(::lstat(PathOf(name).c_str(), &st), 0) << PathOf(name);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  MutexPeer peer;
  ASSERT_EQ(peer.Ask("open " + name), "opened 183");
  mine.Close();
  EXPECT_EQ(::access(PathOf(name).c_str(), F_OK), 0) << "the peer still holds it";
  ASSERT_EQ(peer.Ask("close"), "closed 1");
  EXPECT_EQ(MutexFilesIn(Directory()), std::vector<std::string>{});
  // And the name is new again.
  ScopedHandle again(os::CreateMutexA(nullptr, os::kFalse, name.c_str()));
  EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
}

TEST_F(MutexFile, TheFileOfAKilledLastHolderGoesWithTheNextUseOfTheDirectory) {
  const std::string name = testsupport::UniqueName("killedlast");
  {
    MutexPeer peer;
    ASSERT_EQ(peer.Ask("open " + name), "opened 0");
    ASSERT_EQ(peer.Ask("wait 0"), "wait 0");
    peer.Child().Kill();
    ASSERT_TRUE(peer.Child().Wait(10s).has_value());
  }
  ASSERT_EQ(MutexFilesIn(Directory()).size(), 1u) << "nobody was left to remove it";
  // Any other mutex opened and closed here sweeps it.
  const std::string other = testsupport::UniqueName("sweeper");
  ScopedHandle(os::CreateMutexA(nullptr, os::kFalse, other.c_str()));
  EXPECT_EQ(MutexFilesIn(Directory()), std::vector<std::string>{});
}

// Things planted under a mutex's name before the user's first run.
enum class Where { OldSharedMemory, PrivateDirectory };
enum class What { File, Directory, SymbolicLink, HardLink, OtherUsersFile, OpenToOthers, StaleOwnFile };

struct Squat {
  const char* name;
  Where where;
  What what;
  const char* refusal;  // a word of the refusal's detail; null when the name must work
};

class SquattedName : public MutexFile, public testing::WithParamInterface<Squat> {};

TEST_P(SquattedName, NeverTakesTheUsersNameAndNeverFollowsALink) {
  const Squat& squat = GetParam();
  const std::string name = testsupport::UniqueName("squat");
  const std::string target = runtime_.Path() + "/victim-file";
  ASSERT_TRUE(MakeFile(target, 0600, "precious\n"));
  MakeDirectory();
  const std::string planted =
      squat.where == Where::OldSharedMemory
          ? "/dev/shm/qarnlab4-mutex-u" + std::to_string(::geteuid()) + "-n" + std::to_string(PidNamespace()) + "-" +
                name
          : PathOf(name);
  // Root that can give files to other users.
  const std::string notRoot = testsupport::OtherUsersProblem();
  const bool root = notRoot.empty();
  switch (squat.what) {
    case What::File: ASSERT_TRUE(MakeFile(planted, 0666)); break;
    case What::Directory: ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0); break;
    case What::SymbolicLink: ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0); break;
    case What::HardLink: ASSERT_EQ(::link(target.c_str(), planted.c_str()), 0); break;
    case What::OtherUsersFile:
      if (!root) GTEST_SKIP() << notRoot << " to give a file away";
      ASSERT_TRUE(MakeFile(planted, 0600));
      ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
      break;
    case What::OpenToOthers: ASSERT_TRUE(MakeFile(planted, 0644)); break;
    case What::StaleOwnFile: ASSERT_TRUE(MakeFile(planted, 0600, std::string(4096, 'x'))); break;
  }
  // In the shared place, as another user would have left it.
  if (squat.where == Where::OldSharedMemory && root) {
    ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  }

  os::SetLastError(0);
  const os::HANDLE mutex = os::CreateMutexA(nullptr, os::kTrue, name.c_str());
  const os::DWORD error = os::GetLastError();
  const std::string detail = os::LastErrorDetail();
  if (squat.refusal == nullptr) {
    ASSERT_NE(mutex, 0u) << detail;
    EXPECT_EQ(error, os::ERROR_SUCCESS) << "nobody held the name";
    MutexPeer peer;
    EXPECT_EQ(peer.Ask("open " + name), "opened 183");
    EXPECT_EQ(peer.Ask("wait 0"), "wait 258") << "one mutex, owned here";
    EXPECT_EQ(os::ReleaseMutex(mutex), os::kTrue);
    EXPECT_EQ(peer.Ask("wait 5000"), "wait 0");
    os::CloseHandle(mutex);
  } else {
    EXPECT_EQ(mutex, 0u);
    EXPECT_EQ(error, os::ERROR_ACCESS_DENIED) << detail;
    EXPECT_NE(detail.find(PathOf(name)), std::string::npos) << detail;
    EXPECT_NE(detail.find(squat.refusal), std::string::npos) << detail;
    struct stat st {};
    EXPECT_EQ(::lstat(planted.c_str(), &st), 0) << "left as it was";
  }
  EXPECT_EQ(Contents(target), "precious\n") << "a linked file is never written";
  std::error_code ignored;
  std::filesystem::remove_all(planted, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SquattedName,
    testing::Values(Squat{"OldPlaceFile", Where::OldSharedMemory, What::File, nullptr},
                    Squat{"OldPlaceDirectory", Where::OldSharedMemory, What::Directory, nullptr},
                    Squat{"OldPlaceLink", Where::OldSharedMemory, What::SymbolicLink, nullptr},
                    Squat{"NewPlaceLink", Where::PrivateDirectory, What::SymbolicLink, "symbolic link"},
                    Squat{"NewPlaceDirectory", Where::PrivateDirectory, What::Directory, "is a directory"},
                    Squat{"NewPlaceHardLink", Where::PrivateDirectory, What::HardLink, "has 2 links"},
                    Squat{"NewPlaceOtherUsersFile", Where::PrivateDirectory, What::OtherUsersFile,
                          "belongs to uid 65534"},
                    Squat{"NewPlaceOpenToOthers", Where::PrivateDirectory, What::OpenToOthers, "others may open it"},
                    Squat{"NewPlaceStaleFile", Where::PrivateDirectory, What::StaleOwnFile, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Processes that open, take, release and close one name as fast as they
// can: every close may be the last and meet another's open. Two holders at
// once would mean two mutexes under one name.
TEST_F(MutexFile, LastCloseRacingANewOpenNeverSplitsTheName) {
  const std::string name = testsupport::UniqueName("churn");
  const std::string mark = runtime_.Path() + "/inside";
  constexpr int kProcesses = 3;
  constexpr int kRounds = 1000;
  std::vector<std::unique_ptr<MutexPeer>> peers;
  for (int i = 0; i < kProcesses; ++i) peers.push_back(std::make_unique<MutexPeer>());
  for (auto& peer : peers) peer->Send("churn " + std::to_string(kRounds) + " " + name + " " + mark);
  int created = 0;
  int existed = 0;
  for (auto& peer : peers) {
    const std::string answer = peer->Next(120s);
    ASSERT_EQ(answer.rfind("churn-done ", 0), 0u) << answer;
    std::istringstream in(answer.substr(11));
    int c = 0;
    int e = 0;
    in >> c >> e;
    created += c;
    existed += e;
  }
  EXPECT_EQ(created + existed, kProcesses * kRounds);
  // How often the name came and went: the race was run, not dodged.
  RecordProperty("created", created);
  RecordProperty("existed", existed);
  std::printf("name created %d times, found existing %d times\n", created, existed);
  peers.clear();
  EXPECT_EQ(MutexFilesIn(Directory()), std::vector<std::string>{});
}

// Whether /proc/locks shows a process blocked on a lock of inode `inode`.
bool SomeoneWaitsOnLockOf(ino_t inode) {
  std::ifstream in("/proc/locks");
  std::string line;
  const std::string tag = ":" + std::to_string(inode) + " ";
  while (std::getline(in, line)) {
    if (line.find("->") != std::string::npos && line.find(tag) != std::string::npos) return true;
  }
  return false;
}

int SetOfdLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

// The moment of the race, made to last: this test plays a remover that holds
// the exclusive lock on an unheld file while a peer opens it, then unlinks
// it. The peer must notice that it holds a removed file and make the name
// anew, so that the next opener meets the peer's mutex, not another one.
TEST_F(MutexFile, AnOpenerThatMeetsARemovalOpensAgain) {
  const std::string name = testsupport::UniqueName("removal");
  const std::string path = PathOf(name);
  MakeDirectory();
  const int remover = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(remover, 0);
  ASSERT_EQ(SetOfdLock(remover, F_WRLCK), 0);
  struct stat removed {};
  ASSERT_EQ(::fstat(remover, &removed), 0);

  MutexPeer opener;
  opener.Send("open-own " + name);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return SomeoneWaitsOnLockOf(removed.st_ino); }, 20s))
      << "the opener never came to wait on the file";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ::close(remover);
  EXPECT_EQ(opener.Next(), "opened 0");

  // (The new file may well get the freed inode's number again.)
  ASSERT_EQ(::access(path.c_str(), F_OK), 0) << "the opener made the name anew";
  MutexPeer next;
  EXPECT_EQ(next.Ask("open " + name), "opened 183");
  EXPECT_EQ(next.Ask("wait 0"), "wait 258") << "the opener's mutex, owned by it";
}

// A tiny tmpfs, filled up, in a mount namespace of the test's own.
enum class FullPlace { PrivateDirectory, RuntimeDirectory };

class FullFileSystem : public MutexFile, public testing::WithParamInterface<FullPlace> {};

TEST_P(FullFileSystem, IsAnErrorResultNotASignalAndLeavesNothing) {
  if (const auto missing = testsupport::WhyNoPrivateMount()) GTEST_SKIP() << *missing;
  const std::string mountPoint = GetParam() == FullPlace::PrivateDirectory ? Directory() : runtime_.Path();
  if (GetParam() == FullPlace::PrivateDirectory) MakeDirectory();
  const std::string script =
      "set -e; mount -t tmpfs -o size=4k,mode=0700 lab4-full \"$1\"; "
      "dd if=/dev/zero of=\"$1/fill\" bs=4096 count=4 2>/dev/null || true; "
      "\"$2\"; echo \"left: $(ls -A \"$1\" | grep -v '^fill$' | grep -v '^qarn-lab4$' | tr '\\n' ' ')\"";
  testsupport::ChildProcess child("/usr/bin/unshare",
                                  {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", mountPoint,
                                   testsupport::HelperPath("mutex_peer")},
                                  testsupport::ChildProcess::CaptureOutput::Yes);
  const std::string name = testsupport::UniqueName("full");
  child.Write("open " + name + "\nexit\n");
  const std::string answer = child.ReadLine(20s).value_or("<no answer>");
  EXPECT_EQ(answer.rfind("failed 112 ", 0), 0u) << "ERROR_DISK_FULL: " << answer;
  EXPECT_NE(answer.find("posix_fallocate"), std::string::npos) << answer;
  EXPECT_NE(answer.find("No space left on device"), std::string::npos) << answer;
  EXPECT_EQ(child.ReadLine(20s).value_or("<no answer>"), "left: ") << "no empty mutex file stays behind";
  const auto status = child.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
}

INSTANTIATE_TEST_SUITE_P(Table, FullFileSystem,
                         testing::Values(FullPlace::PrivateDirectory, FullPlace::RuntimeDirectory),
                         [](const auto& info) {
                           return std::string(info.param == FullPlace::PrivateDirectory ? "OverThePrivateDirectory"
                                                                                        : "OverTheRuntimeDirectory");
                         });

// What another local user can do to the names of this one.
TEST_F(MutexFile, AnotherUserCanNeitherCreateNorHoldOurNames) {
  testsupport::TemporaryUser other;
  if (!other.Valid()) GTEST_SKIP() << "cannot make another user: " << other.Problem();
  const auto peer = other.Reachable(testsupport::HelperPath("mutex_peer"));
  if (!peer) GTEST_SKIP() << other.ReachProblem();
  const std::string name = testsupport::UniqueName("otheruser");
  ScopedHandle mine(os::CreateMutexA(nullptr, os::kTrue, name.c_str()));
  ASSERT_NE(mine.Get(), 0u) << os::LastErrorDetail();

  // Planting anything in the private directory is refused by the system.
  const auto plantStatus =
      testsupport::RunToEnd("/usr/bin/setpriv", other.As({"/bin/sh", "-c", "touch \"$0.planted\" || ln -s /etc/passwd \"$0.link\"", PathOf(name)}));
  EXPECT_NE(plantStatus, 0);
  EXPECT_FALSE(std::filesystem::exists(PathOf(name) + ".planted"));
  struct stat st {};
  EXPECT_NE(::lstat((PathOf(name) + ".link").c_str(), &st), 0);

  // The same mutex name opened by the other user is a mutex of theirs: it
  // is new to them, and it neither holds nor frees ours.
  testsupport::ChildProcess theirs("/usr/bin/setpriv", other.As({*peer}),
                                   testsupport::ChildProcess::CaptureOutput::Yes);
  theirs.Write("open " + name + "\n");
  EXPECT_EQ(theirs.ReadLine(20s).value_or("<no answer>"), "opened 0");
  theirs.Write("wait 0\n");
  EXPECT_EQ(theirs.ReadLine(20s).value_or("<no answer>"), "wait 0") << "ours is owned here, theirs is not";
  MutexPeer mineAgain;
  EXPECT_EQ(mineAgain.Ask("open " + name), "opened 183");
  EXPECT_EQ(mineAgain.Ask("wait 0"), "wait 258");
  theirs.Write("exit\n");
  EXPECT_TRUE(theirs.Wait(20s).has_value());
  EXPECT_EQ(os::ReleaseMutex(mine.Get()), os::kTrue);
}

}  // namespace
