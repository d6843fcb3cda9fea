// The trace file: copies opening one file at the same moment start the
// array once, every record lands whole, and paths that are no file of this
// user's are refused with the reason.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/base/TraceFile.h"

namespace {

// Gives each test a fresh directory of its own, so files left by one cannot change what another
// finds.
class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/lab4-tracefile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Returns the lines without their newlines; a file that cannot be opened gives an empty list,
  // just as an empty file does.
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
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = dir_ + "/race-" + std::to_string(round);
    // Holds every thread until the eighth has arrived, so that the Open calls start nearly
    // together. A latch serves once, hence a new one for each round.
    std::latch go(kOpeners);
    std::vector<std::thread> openers;
    for (int t = 0; t < kOpeners; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      openers.emplace_back([&, t] {
        go.arrive_and_wait();
        const os::TraceFile file = os::TraceFile::Open(path.c_str());
        ASSERT_TRUE(file.Valid()) << file.Problem();
        // The 200 characters of padding make a torn or interleaved write show up as a wrong
        // length.
        const std::string record = "{\"opener\":" + std::to_string(t) + ",\"pad\":\"" + std::string(200, 'x') + "\"},\n";
        for (int i = 0; i < kRecords; ++i) EXPECT_TRUE(file.Append(record));
      });
    }
    for (auto& opener : openers) opener.join();
    const auto lines = Lines(path);
    // One line for the opening bracket and 8 * 100 records make 801; a second bracket or a lost
    // record changes the count.
    ASSERT_EQ(lines.size(), 1u + kOpeners * kRecords) << "round " << round;
    EXPECT_EQ(lines[0], "[") << "round " << round;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].rfind("{\"opener\":", 0), 0u) << "round " << round << " line " << i << ": " << lines[i];
      // The frame without padding has 22 characters, so a whole record has 222. This holds for
      // every opener because the numbers 0 to 7 have one digit; ten openers is the most it allows.
      ASSERT_EQ(lines[i].size(), std::string("{\"opener\":0,\"pad\":\"\"},").size() + 200) << lines[i];
    }
  }
}

TEST_F(TraceFileTest, AMissingFileIsMadePrivateAndAFileWithEventsIsAppendedTo) {
  const std::string path = dir_ + "/events.json";
  {
    const os::TraceFile file = os::TraceFile::Open(path.c_str());
    ASSERT_TRUE(file.Valid()) << file.Problem();
    EXPECT_TRUE(file.Append("{\"a\":1},\n"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    const os::TraceFile file = os::TraceFile::Open(path.c_str());
    ASSERT_TRUE(file.Valid()) << file.Problem();
    EXPECT_TRUE(file.Append("{\"b\":2},\n"));
  }
  // A single bracket shows that the second Open found the file started and went on behind the
  // existing event. The array is left without a closing bracket.
  EXPECT_EQ(Lines(path), (std::vector<std::string>{"[", "{\"a\":1},", "{\"b\":2},"}));
}

struct Refusal {
  const char* name;
  enum class Make { Directory, SymbolicLink, HardLink, Fifo } make;
  const char* reason;
};

// GoogleTest finds this by its name and uses it to print the parameter.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class TraceFileRefusalTest : public TraceFileTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TraceFileRefusalTest, IsRefusedWithItsReasonAndNothingIsWritten) {
  const Refusal& r = GetParam();
  const std::string path = dir_ + "/target";
  const std::string other = dir_ + "/other";
  switch (r.make) {
    case Refusal::Make::Directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
    case Refusal::Make::SymbolicLink:
      // The temporary stream creates an empty file and closes it at once.
      std::ofstream{other};
      ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
      break;
    case Refusal::Make::HardLink:
      std::ofstream{other};
      // The second name raises the file's link count to 2, the number the expected reason quotes.
      ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
      break;
    // No reader opens this FIFO, and a plain open for writing would block until one did, so this
    // case also shows that Open returns.
    case Refusal::Make::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
  }
  const os::TraceFile file = os::TraceFile::Open(path.c_str());
  EXPECT_FALSE(file.Valid());
  EXPECT_NE(file.Problem().find(r.reason), std::string::npos) << file.Problem();
  // A refused file still accepts the call and reports failure.
  EXPECT_FALSE(file.Append("{},\n"));
  if (r.make == Refusal::Make::SymbolicLink || r.make == Refusal::Make::HardLink) {
    EXPECT_TRUE(Lines(other).empty()) << "written through the link";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TraceFileRefusalTest,
    ::testing::Values(Refusal{"Directory", Refusal::Make::Directory, "open: Is a directory (errno 21)"},
                      Refusal{"SymbolicLink", Refusal::Make::SymbolicLink, "symbolic link"},
                      Refusal{"HardLink", Refusal::Make::HardLink, "it has 2 links"},
                      Refusal{"Fifo", Refusal::Make::Fifo, "FIFO"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
