// The private directory of window sockets and the names in it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "os/LastError.h"
#include "os/WindowDirectory.h"
#include "os/Window.h"
#include "WindowTestSupport.h"

namespace {

TEST(WindowDirectory, PathFollowsTheRuntimeDirectoryOrFallsBackToTmp) {
  EXPECT_EQ(os::windir::DirectoryPath("/run/user/1000", 1000), "/run/user/1000/qarn-lab4");
  EXPECT_EQ(os::windir::DirectoryPath("/run/user/1000/", 1000), "/run/user/1000/qarn-lab4");
  EXPECT_EQ(os::windir::DirectoryPath(nullptr, 1000), "/tmp/qarn-lab4-1000");
  EXPECT_EQ(os::windir::DirectoryPath("", 42), "/tmp/qarn-lab4-42");
  EXPECT_EQ(os::windir::DirectoryPath("relative/dir", 42), "/tmp/qarn-lab4-42") << "only an absolute path counts";
}

class DirectoryCheck : public testing::Test {
 protected:
  windowtest::PrivateRuntimeDir runtime_;
  std::string Target() const { return runtime_.Path() + "/qarn-lab4"; }
};

TEST_F(DirectoryCheck, CreatesAMissingDirectoryWithMode0700EvenUnderAStrictUmask) {
  const mode_t old = ::umask(0777);
  const bool made = os::windir::EnsurePrivateDirectory(Target());
  ::umask(old);
  ASSERT_TRUE(made) << os::LastErrorDetail();
  struct stat st {};
  ASSERT_EQ(::lstat(Target().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(os::windir::EnsurePrivateDirectory(Target())) << "an existing good one is accepted";
}

struct BadDirectory {
  const char* name;
  std::function<bool(const std::string& path, const std::string& scratch)> make;  // false: skip
  const char* why;  // a word the refusal's detail must carry
};

class RefusedDirectory : public DirectoryCheck, public testing::WithParamInterface<BadDirectory> {};

TEST_P(RefusedDirectory, IsRefusedWithAClearError) {
  const auto& bad = GetParam();
  const std::string scratch = runtime_.Path() + "/elsewhere";
  if (!bad.make(Target(), scratch)) GTEST_SKIP() << "needs root to give a directory away";
  os::SetLastError(0);
  EXPECT_FALSE(os::windir::EnsurePrivateDirectory(Target()));
  EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
  EXPECT_NE(os::LastErrorDetail().find(bad.why), std::string::npos) << os::LastErrorDetail();

  // And no window is published there.
  EXPECT_EQ(os::RegisterLayerWindow("RefusedDirWindow", os::WindowScope::TopLevel,
                                    [](os::HWND, os::UINT, os::WPARAM, os::LPARAM) { return os::LRESULT{0}; }),
            0u);
  EXPECT_EQ(os::FindWindowA("RefusedDirWindow", nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, RefusedDirectory,
    testing::Values(
        BadDirectory{"OpenToOthers", [](const std::string& p, const std::string&) {
                       return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0755) == 0;
                     },
                     "mode is 0755"},
        BadDirectory{"SearchableByOthers", [](const std::string& p, const std::string&) {
                       return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0711) == 0;
                     },
                     "mode is 0711"},
        BadDirectory{"SymbolicLinkToAGoodDirectory", [](const std::string& p, const std::string& s) {
                       return ::mkdir(s.c_str(), 0700) == 0 && ::symlink(s.c_str(), p.c_str()) == 0;
                     },
                     "symbolic link"},
        BadDirectory{"RegularFile", [](const std::string& p, const std::string&) {
                       const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0700);
                       return fd >= 0 && ::close(fd) == 0;
                     },
                     "not a directory"},
        BadDirectory{"OwnedBySomeoneElse", [](const std::string& p, const std::string&) {
                       if (::geteuid() != 0) return false;
                       return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
                     },
                     "belongs to uid 65534"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowSocketNames, ShortClassNamesAreKeptAndOthersHashed) {
  EXPECT_EQ(os::windir::EncodeClassName("TQarnOsLab3MainWindow"), "TQarnOsLab3MainWindow");
  const std::string longName(os::windir::kMaxLiteralClass + 1, 'x');
  for (const std::string& name : {longName, std::string("with space"), std::string("slash/in"), std::string("")}) {
    const std::string encoded = os::windir::EncodeClassName(name);
    EXPECT_EQ(encoded.size(), 17u) << name;
    EXPECT_EQ(encoded[0], '~') << name;
    EXPECT_EQ(encoded, os::windir::EncodeClassName(name)) << "stable";
  }
  EXPECT_NE(os::windir::EncodeClassName(longName), os::windir::EncodeClassName(longName + "y"));
}

TEST(WindowSocketNames, EveryNameFitsASocketAddressUnderARuntimeDirectory) {
  const std::string dir = os::windir::DirectoryPath("/run/user/4294967294", 4294967294u);
  const std::string longest(os::windir::kMaxLiteralClass, 'c');
  EXPECT_TRUE(os::windir::FitsSocketAddress(dir + "/" + os::windir::SocketFileName(0xFFFFFFFFu, longest)));
  EXPECT_TRUE(os::windir::FitsSocketAddress(dir + "/" + os::windir::SocketFileName(1, std::string(5000, 'c'))));
  EXPECT_FALSE(os::windir::FitsSocketAddress(std::string(sizeof(sockaddr_un{}.sun_path), 'p')));
}

TEST(WindowSocketNames, ParseReadsBackWhatTheNameCarriesAndSkipsOthers) {
  const auto entry = os::windir::ParseSocketFileName(os::windir::SocketFileName(0x00ABCDEFu, "Cls.x-1"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->window, 0x00ABCDEFu);
  EXPECT_EQ(entry->encodedClass, "Cls.x-1");
  for (const char* other : {"", ".", "w0000000.x", "w00000000.x", "wABCDEF01.x", "t00abcdef-1-0", "w00abcdef-x",
                            "w00abcdef."}) {
    EXPECT_FALSE(os::windir::ParseSocketFileName(other)) << other;
  }
}

}  // namespace
