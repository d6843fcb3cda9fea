// The trace file: copies opening one file at the same moment start the
// array once, every record lands whole and the file closes with "]" at every
// moment; paths that are no trace file of this user's are refused with the
// reason, by either way of resolving the path; the open never waits on
// another process's lock; a short write leaves no half record.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/base/TraceFile.h"

namespace {

constexpr const char* kFirst = "{\"first\":1}";

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lab4-tracefile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string dir_;
};

// Each opener is its own open file description, as two copies are; the
// race on the empty file is run many times to give it room to go wrong.
TEST_F(TraceFileTest, OpenersOfOneEmptyFileStartTheArrayOnceAndNoRecordIsTorn) {
  constexpr int kOpeners = 8, kRecords = 100, kRounds = 20;
  const std::string pad(200, 'x');
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = dir_ + "/race-" + std::to_string(round);
    std::latch go(kOpeners);
    std::vector<std::thread> openers;
    for (int t = 0; t < kOpeners; ++t) {
      openers.emplace_back([&, t] {
        go.arrive_and_wait();
        const os::TraceFile file = os::TraceFile::Open(path.c_str(), kFirst);
        ASSERT_TRUE(file.Valid()) << file.Problem();
        const std::string record = ",\n{\"opener\":" + std::to_string(t) + ",\"pad\":\"" + pad + "\"}";
        for (int i = 0; i < kRecords; ++i) {
          const auto appended = file.Append(record);
          EXPECT_TRUE(appended.whole) << appended.problem;
        }
      });
    }
    for (auto& opener : openers) opener.join();
    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u + kOpeners * kRecords) << "round " << round;
    EXPECT_EQ(lines[0], "[") << "round " << round;
    EXPECT_EQ(lines[1], std::string(kFirst) + ",") << "round " << round;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      const std::string expected = i + 1 < lines.size() ? "\"}," : "\"}";  // the separator goes before a record
      ASSERT_EQ(lines[i].rfind("{\"opener\":", 0), 0u) << "round " << round << " line " << i << ": " << lines[i];
      ASSERT_EQ(lines[i].size(), std::string("{\"opener\":0,\"pad\":\"").size() + pad.size() + expected.size())
          << lines[i];
      ASSERT_TRUE(lines[i].ends_with(expected)) << lines[i];
    }
  }
}

TEST_F(TraceFileTest, AMissingFileIsMadePrivateAndATraceIsAppendedTo) {
  const std::string path = dir_ + "/events.json";
  {
    const os::TraceFile file = os::TraceFile::Open(path.c_str(), kFirst);
    ASSERT_TRUE(file.Valid()) << file.Problem();
    EXPECT_TRUE(file.Append(",\n{\"a\":1}").whole);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // Its first records are the first opener's only.
    const os::TraceFile file = os::TraceFile::Open(path.c_str(), "{\"other\":1}");
    ASSERT_TRUE(file.Valid()) << file.Problem();
    const auto appended = file.Append(",\n{\"b\":2}", os::TraceFile::End::Wanted);
    EXPECT_TRUE(appended.whole);
    EXPECT_EQ(appended.end, static_cast<std::int64_t>(Read(path).size()));
    EXPECT_EQ(file.ReadTail(7), "{\"b\":2}");
  }
  EXPECT_EQ(Read(path), "[\n{\"first\":1},\n{\"a\":1},\n{\"b\":2}");
}

struct Refusal {
  const char* name;
  enum class Make { Directory, SymbolicLink, LinkedDirectory, HardLink, Fifo, Socket, NotATrace, EarlierTrace } make;
  const char* reason;
};

// GoogleTest finds this by its name and uses it to print the parameter.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class TraceFileRefusalTest : public TraceFileTest,
                             public ::testing::WithParamInterface<std::tuple<Refusal, os::PathWalk>> {};

TEST_P(TraceFileRefusalTest, IsRefusedWithItsReasonAndNothingIsWritten) {
  const auto& [r, walk] = GetParam();
  std::string path = dir_ + "/target";
  const std::string other = dir_ + "/other";
  std::string before;
  switch (r.make) {
    case Refusal::Make::Directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
    case Refusal::Make::SymbolicLink:
      std::ofstream{other};
      ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
      break;
    case Refusal::Make::LinkedDirectory:
      // A planted "shared/dir -> ~victim": the victim's own file must not be written.
      ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
      before = "[\n{\"theirs\":1}";
      std::ofstream(other + "/notes.json") << before;
      ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
      path += "/notes.json";
      break;
    case Refusal::Make::HardLink:
      std::ofstream{other};
      ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
      break;
    case Refusal::Make::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Refusal::Make::Socket: ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0600, 0), 0); break;
    case Refusal::Make::NotATrace:
      before = "export PATH=$HOME/bin:$PATH\n";
      std::ofstream(path) << before;
      break;
    case Refusal::Make::EarlierTrace:
      before = "[\n{\"ph\":\"i\"},\n";
      std::ofstream(path) << before;
      break;
  }
  const os::TraceFile file = os::TraceFile::Open(path.c_str(), kFirst, walk);
  EXPECT_FALSE(file.Valid());
  EXPECT_NE(file.Problem().find(r.reason), std::string::npos) << file.Problem();
  EXPECT_FALSE(file.Append(",\n{}").whole);
  switch (r.make) {
    case Refusal::Make::SymbolicLink:
    case Refusal::Make::HardLink: EXPECT_EQ(Read(other), "") << "written through the link"; break;
    case Refusal::Make::LinkedDirectory: EXPECT_EQ(Read(other + "/notes.json"), before) << "written through the link"; break;
    case Refusal::Make::NotATrace:
    case Refusal::Make::EarlierTrace: EXPECT_EQ(Read(path), before) << "the file was changed"; break;
    default: break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TraceFileRefusalTest,
    ::testing::Combine(
        ::testing::Values(Refusal{"Directory", Refusal::Make::Directory, "Is a directory (errno 21)"},
                          Refusal{"SymbolicLink", Refusal::Make::SymbolicLink, "it is a symbolic link"},
                          Refusal{"LinkedDirectory", Refusal::Make::LinkedDirectory, "/target is a symbolic link"},
                          Refusal{"HardLink", Refusal::Make::HardLink, "it has 2 links"},
                          Refusal{"Fifo", Refusal::Make::Fifo, "it is a FIFO, not a regular file"},
                          Refusal{"Socket", Refusal::Make::Socket, "it is a socket with nothing behind it"},
                          Refusal{"NotATrace", Refusal::Make::NotATrace, "it is not a trace file"},
                          Refusal{"EarlierTrace", Refusal::Make::EarlierTrace, "records end in a comma"}),
        ::testing::Values(os::PathWalk::Kernel, os::PathWalk::ByComponent)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == os::PathWalk::Kernel ? "_openat2" : "_walk");
    });

TEST_F(TraceFileTest, BothWaysOfResolvingOpenARelativePathThroughRealDirectories) {
  ASSERT_EQ(::mkdir((dir_ + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "/a/b").c_str(), 0700), 0);
  for (const os::PathWalk walk : {os::PathWalk::Kernel, os::PathWalk::ByComponent}) {
    const std::string name = walk == os::PathWalk::Kernel ? "k.json" : "w.json";
    const std::string absolute = dir_ + "/a/b/../b/" + name;
    const os::TraceFile file = os::TraceFile::Open(absolute.c_str(), kFirst, walk);
    ASSERT_TRUE(file.Valid()) << file.Problem();
    EXPECT_EQ(Read(dir_ + "/a/b/" + name), std::string("[\n") + kFirst);
  }
}

// Another process that can read the file holds an exclusive flock on it for
// as long as it likes: the open of an empty file gives up after a bounded
// retry, saying why; a trace that is not empty is not locked at all.
TEST_F(TraceFileTest, ALockHeldByAnotherProcessNeverHoldsTheOpen) {
  const std::string empty = dir_ + "/empty.json";
  const std::string started = dir_ + "/started.json";
  std::ofstream{empty};
  std::ofstream(started) << "[\n" << kFirst;
  std::vector<int> holders;
  for (const std::string& path : {empty, started}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    holders.push_back(fd);
  }
  auto openEmpty = std::async(std::launch::async, [&] { return os::TraceFile::Open(empty.c_str(), kFirst); });
  ASSERT_EQ(openEmpty.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the open waits for the lock";
  const os::TraceFile refused = openEmpty.get();
  EXPECT_FALSE(refused.Valid());
  EXPECT_NE(refused.Problem().find("another process holds a lock on the empty file"), std::string::npos)
      << refused.Problem();
  EXPECT_EQ(Read(empty), "");

  auto openStarted = std::async(std::launch::async, [&] { return os::TraceFile::Open(started.c_str(), kFirst); });
  ASSERT_EQ(openStarted.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the open waits for the lock";
  const os::TraceFile opened = openStarted.get();
  ASSERT_TRUE(opened.Valid()) << opened.Problem();
  EXPECT_TRUE(opened.Append(",\n{\"b\":2}").whole);
  EXPECT_EQ(Read(started), std::string("[\n") + kFirst + ",\n{\"b\":2}");
  for (const int fd : holders) ::close(fd);
}

// A file size limit makes a write short exactly as a full disk does: the
// record that does not fit is cut off again, the cause named is the
// kernel's, and the file still closes with "]". In a child, which alone
// takes the limit.
TEST_F(TraceFileTest, AShortWriteLeavesNoHalfRecordAndNamesTheRealCause) {
  const std::string path = dir_ + "/full.json";
  const std::string fits = ",\n{\"fits\":\"" + std::string(40, 'a') + "\"}";
  const std::string cut = ",\n{\"cut\":\"" + std::string(200, 'b') + "\"}";
  const std::string said = dir_ + "/said";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const os::TraceFile file = os::TraceFile::Open(path.c_str(), kFirst);
    if (!file.Valid()) _exit(3);
    const rlimit limit{static_cast<rlim_t>(2 + std::string(kFirst).size() + fits.size() + 100), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
    if (!file.Append(fits).whole) _exit(5);
    const auto appended = file.Append(cut);
    std::ofstream(said) << appended.problem;
    _exit(appended.whole ? 6 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(path), std::string("[\n") + kFirst + fits);
  const std::string problem = Read(said);
  EXPECT_NE(problem.find("write: 100 of " + std::to_string(cut.size()) + " bytes, then write: File too large (errno 27)"),
            std::string::npos)
      << problem;
  EXPECT_NE(problem.find("cut off again"), std::string::npos) << problem;
}

// /dev/tty in a process without a controlling terminal (a new session):
// the kernel's ENXIO, named for what it is, not as a FIFO's.
TEST_F(TraceFileTest, TheTerminalWithoutATerminalIsNamedForWhatItIs) {
  const std::string said = dir_ + "/said";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setsid() < 0) _exit(3);
    const os::TraceFile file = os::TraceFile::Open("/dev/tty", kFirst);
    std::ofstream(said) << file.Problem();
    _exit(file.Valid() ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string problem = Read(said);
  EXPECT_NE(problem.find("it is /dev/tty and this process has no controlling terminal"), std::string::npos) << problem;
  EXPECT_NE(problem.find("No such device or address (errno 6)"), std::string::npos) << problem;
  EXPECT_EQ(problem.find("FIFO"), std::string::npos) << problem;
}

}  // namespace
