// The private directory of window sockets and the names in it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "os/base/LastError.h"
#include "os/base/PrivateDirectory.h"
#include "os/window/Window.h"
#include "os/window/WindowEntries.h"
#include "WindowTestSupport.h"
#include "support/OtherUsers.h"

namespace {

TEST(WindowDirectory, PathFollowsTheRuntimeDirectoryOrFallsBackToTmp) {
  EXPECT_EQ(os::privdir::DirectoryPath("/run/user/1000", 1000), "/run/user/1000/qarn-lab4");
  EXPECT_EQ(os::privdir::DirectoryPath("/run/user/1000/", 1000), "/run/user/1000/qarn-lab4");
  EXPECT_EQ(os::privdir::DirectoryPath(nullptr, 1000), "/tmp/qarn-lab4-1000");
  EXPECT_EQ(os::privdir::DirectoryPath("", 42), "/tmp/qarn-lab4-42");
  EXPECT_EQ(os::privdir::DirectoryPath("relative/dir", 42), "/tmp/qarn-lab4-42") << "only an absolute path counts";
}

class DirectoryCheck : public testing::Test {
 protected:
  windowtest::PrivateRuntimeDir runtime_;
  // Must stay in step with what DirectoryPath yields for this runtime directory, since the tests
  // put obstacles at this path and expect the window code to meet them.
  std::string Target() const { return runtime_.Path() + "/qarn-lab4"; }
};

TEST_F(DirectoryCheck, CreatesAMissingDirectoryWithMode0700EvenUnderAStrictUmask) {
  const mode_t old = ::umask(0777);
  const bool made = os::privdir::EnsurePrivateDirectory(Target());
  ::umask(old);
  ASSERT_TRUE(made) << os::LastErrorDetail();
  struct stat st {};
  ASSERT_EQ(::lstat(Target().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(os::privdir::EnsurePrivateDirectory(Target())) << "an existing good one is accepted";
}

struct BadDirectory {
  const char* name;
  // Puts the unsuitable entry at path; scratch is a second, unused path for cases that need
  // something to point at.
  std::function<bool(const std::string& path, const std::string& scratch)> make;  // false: skip
  const char* why;  // a word the refusal's detail must carry
};

class RefusedDirectory : public DirectoryCheck, public testing::WithParamInterface<BadDirectory> {};

TEST_P(RefusedDirectory, IsRefusedWithAClearErrorAndWindowsGoToTheFallback) {
  const auto& bad = GetParam();
  const std::string scratch = runtime_.Path() + "/elsewhere";
  if (!bad.make(Target(), scratch)) GTEST_SKIP() << "needs root to give a directory away";
  os::SetLastError(0);
  EXPECT_FALSE(os::privdir::EnsurePrivateDirectory(Target()));
  EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
  EXPECT_NE(os::LastErrorDetail().find(bad.why), std::string::npos) << os::LastErrorDetail();
  EXPECT_NE(os::LastErrorDetail().find(Target()), std::string::npos) << os::LastErrorDetail();

  // The window is published in the first fallback, where it is found; the
  // notice names the refused path, the reason and the place used instead.
  const os::ScopedLayerWindow window("RefusedDirWindow", os::WindowScope::TopLevel,
                                     [](os::HWND, os::UINT, os::WPARAM, os::LPARAM) { return os::LRESULT{0}; });
  ASSERT_NE(window.Get(), 0u) << os::LastErrorDetail();
  EXPECT_EQ(os::FindWindowA("RefusedDirWindow", nullptr), window.Get());
  EXPECT_TRUE(os::winentry::FindEntry(Target() + "-1", window.Get()));
  const std::string notice = os::PrivateDirectoryNotice();
  for (const std::string& part : {Target() + " (", std::string(bad.why), Target() + "-1 instead"}) {
    EXPECT_NE(notice.find(part), std::string::npos) << part << " in: " << notice;
  }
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
                       if (!testsupport::OtherUsersProblem().empty()) return false;
                       return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
                     },
                     "belongs to uid 65534"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowDirectory, CandidatesAreNumberedFallbacksThenTheHomeCache) {
  const auto paths = os::privdir::CandidatePaths(nullptr, 1000, "/home/u/", "box.lan");
  ASSERT_EQ(paths.size(), 2u + os::privdir::kNumberedFallbacks);
  EXPECT_EQ(paths[0], "/tmp/qarn-lab4-1000");
  EXPECT_EQ(paths[1], "/tmp/qarn-lab4-1000-1");
  EXPECT_EQ(paths[os::privdir::kNumberedFallbacks], "/tmp/qarn-lab4-1000-8");
  EXPECT_EQ(paths.back(), "/home/u/.cache/qarn-lab4-box.lan");
  EXPECT_EQ(os::privdir::CandidatePaths("/run/user/7", 7, nullptr, "h")[1], "/run/user/7/qarn-lab4-1");
  EXPECT_EQ(os::privdir::CandidatePaths(nullptr, 7, "relative", "h").size(), 1u + os::privdir::kNumberedFallbacks);
  EXPECT_EQ(os::privdir::CandidatePaths(nullptr, 7, "/h", "a/b c").back(), "/h/.cache/qarn-lab4-a_b_c");
}

// What is in the places before the choice, and which one is chosen.
enum class Place { Missing, Ours, File, Link, OpenToOthers, OtherUsers };

struct FallbackCase {
  const char* name;
  std::vector<Place> places;  // for the first candidates; the rest are missing
  int chosen;                 // index of the chosen candidate, -1 for none
  const char* reason;         // in the notice, empty when none is expected
};

class FallbackChoice : public testing::TestWithParam<FallbackCase> {
 protected:
  windowtest::PrivateRuntimeDir runtime_;
};

TEST_P(FallbackChoice, TakesTheFirstPrivatePlaceAndSaysWhy) {
  const auto& c = GetParam();
  const std::string home = runtime_.Home();
  ASSERT_EQ(::mkdir((home + "/.cache").c_str(), 0700), 0);
  auto candidates = os::privdir::CandidatePaths(runtime_.Path().c_str(), ::geteuid(), home.c_str(), "host");
  for (std::size_t i = 0; i < c.places.size() && i < candidates.size(); ++i) {
    const std::string& p = candidates[i];
    switch (c.places[i]) {
      case Place::Missing: break;
      case Place::Ours: ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); break;
      case Place::File: {
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        break;
      }
      case Place::Link: ASSERT_EQ(::symlink(home.c_str(), p.c_str()), 0); break;
      case Place::OpenToOthers: ASSERT_EQ(::mkdir(p.c_str(), 0700) | ::chmod(p.c_str(), 0777), 0); break;
      case Place::OtherUsers:
        if (const std::string why = testsupport::OtherUsersProblem(); !why.empty()) {
          GTEST_SKIP() << why << " to give a directory away";
        }
        ASSERT_EQ(::mkdir(p.c_str(), 0700) | ::chown(p.c_str(), 65534, 65534), 0);
        break;
    }
  }
  std::string notice;
  const auto choice = os::privdir::ChoosePrivateDirectory(candidates, &notice);
  if (c.chosen < 0) {
    EXPECT_FALSE(choice);
    EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
    EXPECT_NE(notice.find("No private directory"), std::string::npos) << notice;
  } else {
    ASSERT_TRUE(choice) << os::LastErrorDetail();
    EXPECT_EQ(choice->path, candidates[static_cast<std::size_t>(c.chosen)]);
    EXPECT_EQ(choice->notice, notice);
    struct stat st {};
    ASSERT_EQ(::lstat(choice->path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    if (c.chosen > 0) {
      EXPECT_NE(notice.find(choice->path + " instead"), std::string::npos) << notice;
    }
  }
  if (*c.reason == '\0') {
    EXPECT_EQ(notice, "");
  } else {
    EXPECT_NE(notice.find(candidates[0] + " (" + c.reason), std::string::npos) << notice;
  }
  // A second look, as another copy takes it, agrees.
  std::string again;
  const auto second = os::privdir::ChoosePrivateDirectory(candidates, &again);
  EXPECT_EQ(second.has_value(), choice.has_value());
  if (second && choice) {
    EXPECT_EQ(second->path, choice->path);
  }
}

const int kHomeCache = 1 + os::privdir::kNumberedFallbacks;
// Ten entries, the home cache included, so no candidate is left.
const std::vector<Place> kAllRefused(static_cast<std::size_t>(kHomeCache + 1), Place::File);
// Nine entries, one short of the home cache, which stays missing and can be created.
const std::vector<Place> kNumberedRefused(static_cast<std::size_t>(kHomeCache), Place::Link);
// Pads the list with Missing up to index 8 and puts a usable home cache at index 9. For example,
// {File} becomes File, eight times Missing, then Ours.
std::vector<Place> WithHomeCache(std::vector<Place> places) {
  places.resize(static_cast<std::size_t>(kHomeCache), Place::Missing);
  places.push_back(Place::Ours);
  return places;
}
const std::vector<Place> kHomeCacheOnly = WithHomeCache({});
const std::vector<Place> kFileThenHomeCache = WithHomeCache({Place::File});

// The rows fix the order of preference. A free first place is taken unless a numbered fallback
// already exists: with Ours at index 2 that one wins, while an existing home cache alone does not.
// Once the first place is blocked, an existing home cache at index 9 goes before the missing
// numbered ones.
INSTANTIATE_TEST_SUITE_P(
    Table, FallbackChoice,
    testing::Values(FallbackCase{"FreshPlaceIsMade", {}, 0, ""},
                    FallbackCase{"ExistingPlaceIsKept", {Place::Ours}, 0, ""},
                    FallbackCase{"FileInTheWay", {Place::File}, 1, "it is not a directory"},
                    FallbackCase{"LinkInTheWay", {Place::Link}, 1, "it is a symbolic link"},
                    FallbackCase{"OpenToOthers", {Place::OpenToOthers}, 1, "its mode is 0777"},
                    FallbackCase{"TakenByAnotherUser", {Place::OtherUsers}, 1, "it belongs to uid 65534"},
                    FallbackCase{"TwoTaken", {Place::OtherUsers, Place::File}, 2, "it belongs to uid 65534"},
                    // The taken name was freed since a copy fell back: later copies still agree.
                    FallbackCase{"EarlierFallbackIsFoundAgain", {Place::Missing, Place::Missing, Place::Ours}, 2,
                                 "it does not exist"},
                    FallbackCase{"EveryNumberedPlaceTaken", kNumberedRefused, kHomeCache, "it is a symbolic link"},
                    // A cache left from an old fallback does not draw the copies of a new session away.
                    FallbackCase{"StaleHomeCacheIsLeftWhileTheRuntimePlaceIsFree", kHomeCacheOnly, 0, ""},
                    FallbackCase{"HomeCacheIsFoundAgainWhileSomethingStandsInTheWay", kFileThenHomeCache,
                                 kHomeCache, "it is not a directory"},
                    FallbackCase{"NothingCanBeHad", kAllRefused, -1, "it is not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowSocketNames, ShortClassNamesAreKeptAndOthersHashed) {
  EXPECT_EQ(os::winentry::EncodeClassName("TQarnOsLab3MainWindow"), "TQarnOsLab3MainWindow");
  const std::string longName(os::winentry::kMaxLiteralClass + 1, 'x');
  for (const std::string& name : {longName, std::string("with space"), std::string("slash/in"), std::string("")}) {
    const std::string encoded = os::winentry::EncodeClassName(name);
    EXPECT_EQ(encoded.size(), 17u) << name;
    EXPECT_EQ(encoded[0], '~') << name;
    EXPECT_EQ(encoded, os::winentry::EncodeClassName(name)) << "stable";
  }
  EXPECT_NE(os::winentry::EncodeClassName(longName), os::winentry::EncodeClassName(longName + "y"));
}

TEST(WindowSocketNames, ClassNamesMatchWithoutRegardToAsciiCase) {
  using os::winentry::EncodeClassName;
  using os::winentry::SameClass;
  EXPECT_TRUE(SameClass(EncodeClassName("TQarnOsLab3MainWindow"), EncodeClassName("tqarnoslab3mainwindow")));
  EXPECT_TRUE(SameClass(EncodeClassName("with Space"), EncodeClassName("WITH space")));
  const std::string longName(os::winentry::kMaxLiteralClass + 1, 'x');
  EXPECT_TRUE(SameClass(EncodeClassName(longName), EncodeClassName(std::string(longName.size(), 'X'))));
  EXPECT_FALSE(SameClass(EncodeClassName("Main"), EncodeClassName("Mains")));
  EXPECT_FALSE(SameClass(EncodeClassName("with space"), EncodeClassName("with_space")));
}

TEST(WindowSocketNames, EveryNameFitsASocketAddressUnderARuntimeDirectory) {
  const std::string dir = os::privdir::DirectoryPath("/run/user/4294967294", 4294967294u);
  const std::string longest(os::winentry::kMaxLiteralClass, 'c');
  constexpr std::uint64_t kWidestNamespace = UINT64_MAX;
  EXPECT_TRUE(os::winentry::FitsSocketAddress(dir + "/" +
                                            os::winentry::SocketFileName(0xFFFFFFFFu, longest, kWidestNamespace)));
  EXPECT_TRUE(os::winentry::FitsSocketAddress(
      dir + "/" + os::winentry::SocketFileName(1, std::string(5000, 'c'), kWidestNamespace)));
  EXPECT_FALSE(os::winentry::FitsSocketAddress(std::string(sizeof(sockaddr_un{}.sun_path), 'p')));
}

TEST(WindowSocketNames, ParseReadsBackWhatTheNameCarriesAndSkipsOthers) {
  const auto entry =
      os::winentry::ParseSocketFileName(os::winentry::SocketFileName(0x00ABCDEFu, "Cls.x-1", 4026531836u));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->window, 0x00ABCDEFu);
  EXPECT_EQ(entry->encodedClass, "Cls.x-1");
  EXPECT_EQ(entry->pidNamespace, 4026531836u);
  EXPECT_EQ(entry->fileName, "w00abcdef.Cls.x-1@4026531836");
  for (const char* other : {"", ".", "w0000000.x@1", "w00000000.x@1", "wABCDEF01.x@1", "t00abcdef-1-0@1",
                            "w00abcdef-x@1", "w00abcdef.@1", "w00abcdef.x", "w00abcdef.x@", "w00abcdef.x@1x",
                            "w00abcdef.x@-1"}) {
    EXPECT_FALSE(os::winentry::ParseSocketFileName(other)) << other;
  }
}

}  // namespace
