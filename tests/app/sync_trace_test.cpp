// The --trace timeline of real copies: a counting pair, stopped, started
// again, one copy killed while it holds the turn, and a new copy paired with
// the survivor, all in one file. It must parse as JSON, keep every slice on
// its thread, show the two workers' holds one after the other, the
// survivor's wait ending abandoned after the kill, and every command as a
// flow from one process to the other. A path that cannot be used is said on
// stderr and the copy runs untraced.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "SyncCopies.h"
#include "support/TemporaryUser.h"

namespace synctest {
namespace {

constexpr os::WPARAM kStart = 4001, kStop = 4000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The array form has no closing bracket and may end in a comma.
QJsonArray ParseArrayForm(const std::string& text, std::string& problem) {
  std::string closed = text;
  while (!closed.empty() && (closed.back() == '\n' || closed.back() == ' ')) closed.pop_back();
  if (!closed.empty() && closed.back() == ',') closed.pop_back();
  closed += "\n]";
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(closed), &error);
  if (error.error != QJsonParseError::NoError) {
    problem = error.errorString().toStdString() + " at offset " + std::to_string(error.offset);
    return {};
  }
  if (!document.isArray()) problem = "not an array";
  return document.array();
}

struct Slice {
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::string name;
  double begin = 0;
  double end = std::numeric_limits<double>::infinity();  // not ended: its copy was killed in it
  QJsonObject beginArgs;
  QJsonObject endArgs;
};

struct Flow {
  char phase;
  std::int64_t pid;
  std::int64_t tid;
  double ts;
};

struct Timeline {
  std::vector<Slice> slices;
  std::multimap<std::int64_t, Flow> flows;  // by id
  std::map<std::int64_t, std::string> processNames;
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> threadNames;
  std::vector<std::string> faults;
};

// Pairs each E with the B on top of its own thread's stack.
Timeline Read(const QJsonArray& records) {
  Timeline timeline;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Slice>> open;
  for (const auto& value : records) {
    const QJsonObject record = value.toObject();
    const std::string ph = record["ph"].toString().toStdString();
    const std::int64_t pid = record["pid"].toInteger(-1);
    const std::int64_t tid = record["tid"].toInteger(-1);
    const double ts = record["ts"].toDouble(-1);
    const std::string name = record["name"].toString().toStdString();
    const QJsonObject args = record["args"].toObject();
    if (pid <= 0 || tid <= 0 || ph.size() != 1 || ts < 0) {
      timeline.faults.push_back("a record without pid, tid, ts or phase: " +
                                QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString());
      continue;
    }
    const auto thread = std::make_pair(pid, tid);
    if (ph == "M") {
      if (name == "process_name") timeline.processNames[pid] = args["name"].toString().toStdString();
      if (name == "thread_name") timeline.threadNames[thread] = args["name"].toString().toStdString();
    } else if (ph == "B") {
      open[thread].push_back({pid, tid, name, ts, std::numeric_limits<double>::infinity(), args, {}});
    } else if (ph == "E") {
      auto& stack = open[thread];
      if (stack.empty() || stack.back().name != name) {
        timeline.faults.push_back("an end of '" + name + "' on thread " + std::to_string(tid) + " where " +
                                  (stack.empty() ? std::string("nothing") : "'" + stack.back().name + "'") +
                                  " is open");
        continue;
      }
      Slice slice = stack.back();
      stack.pop_back();
      slice.end = ts;
      slice.endArgs = args;
      if (slice.end < slice.begin) timeline.faults.push_back("'" + name + "' ends before it begins");
      timeline.slices.push_back(slice);
    } else if (ph == "s" || ph == "f") {
      timeline.flows.insert({record["id"].toInteger(), {ph[0], pid, tid, ts}});
    }
  }
  for (auto& [thread, stack] : open) {
    for (auto& slice : stack) timeline.slices.push_back(slice);
  }
  return timeline;
}

class TraceTest : public CountingTest {
 protected:
  void SetUp() override {
    CountingTest::SetUp();
    tracePath_ = runtimeDir_ + "/events.json";
    copyArguments_ = {"--trace", tracePath_};
  }

  // Waits for `copy` to show a value after `since`: its worker holds the
  // turn then, near the start of it.
  bool WaitForTurnOf(Copy& copy, std::int64_t since) {
    return copy.WaitForTrace([&](const auto& trace) { return ShownAfter(trace, since); }, kTurnsDeadline);
  }

  std::string tracePath_;
};

TEST_F(TraceTest, ACountingPairKilledAndPairedAgainLeavesAWellFormedTimeline) {
  StartPair();
  const pid_t firstPid = first_->Process().Pid();
  const pid_t killedPid = second_->Process().Pid();

  // Counting, with two hand-overs; stopped; started again.
  Start(0);
  ASSERT_TRUE(WaitForTurns(3));
  const std::int64_t firstRunEnd = Stop(1);
  const std::int64_t secondRunStart = MonotonicMicros();
  SendCommand(windows_[0], kStart);
  // Killed at the start of one of its turns, while it holds the mutex.
  ASSERT_TRUE(WaitForTurnOf(*second_, secondRunStart));
  // Read before the kill: the survivor may see the death before this thread
  // runs again.
  const std::int64_t killedAt = MonotonicMicros();
  second_->Kill();
  ASSERT_TRUE(first_->WaitForTrace([&](const auto& t) { return EventAfter(t, "panel off", killedAt).has_value(); }));

  // A new copy pairs with the survivor and they count in turns.
  Copy& third = StartCopy();
  const os::HWND thirdWindow = third.WaitForWindow();
  ASSERT_NE(thirdWindow, 0u);
  ASSERT_TRUE(first_->WaitForTrace([&](const auto& t) { return EventAfter(t, "panel on", killedAt).has_value(); }));
  const std::int64_t thirdRunStart = MonotonicMicros();
  SendCommand(thirdWindow, kStart);
  ASSERT_TRUE(first_->WaitForTrace(
      [&](const auto&) {
        return Turns(Displays(first_->Trace(), thirdRunStart), Displays(third.Trace(), thirdRunStart)).size() >= 3;
      },
      kTurnsDeadline));
  SendCommand(windows_[0], kStop);
  const pid_t thirdPid = third.Process().Pid();
  third.Close();
  EXPECT_TRUE(third.EndsCleanly());
  first_->Close();
  EXPECT_TRUE(first_->EndsCleanly());

  std::string problem;
  const QJsonArray records = ParseArrayForm(ReadFile(tracePath_), problem);
  ASSERT_EQ(problem, "") << "the trace is not JSON";
  ASSERT_GT(records.size(), 100);
  const Timeline timeline = Read(records);
  for (const auto& fault : timeline.faults) ADD_FAILURE() << fault;

  // Names a learner reads.
  EXPECT_EQ(timeline.processNames.at(firstPid), "first copy (pid " + std::to_string(firstPid) + ")");
  EXPECT_EQ(timeline.processNames.at(killedPid), "second copy (pid " + std::to_string(killedPid) + ")");
  EXPECT_EQ(timeline.processNames.at(thirdPid), "second copy (pid " + std::to_string(thirdPid) + ")");
  for (const auto& [thread, name] : timeline.threadNames) {
    EXPECT_EQ(name, thread.first == thread.second ? "window" : "worker") << "thread " << thread.second;
  }

  // Only the killed copy leaves slices open: every other one ended on its thread.
  for (const Slice& slice : timeline.slices) {
    if (slice.end == std::numeric_limits<double>::infinity()) {
      EXPECT_EQ(slice.pid, killedPid) << "'" << slice.name << "' of pid " << slice.pid << " never ended";
    }
  }

  // The survivor's wait that ended abandoned, after the kill.
  const Slice* abandoned = nullptr;
  for (const Slice& slice : timeline.slices) {
    if (slice.pid == firstPid && slice.name == "wait for TrobekMutex" && slice.endArgs["result"].toInteger() == 128) {
      abandoned = &slice;
    }
  }
  ASSERT_NE(abandoned, nullptr) << "no wait of the survivor ended with WAIT_ABANDONED";
  EXPECT_GT(abandoned->end, static_cast<double>(killedAt)) << "abandoned before the kill";
  EXPECT_EQ(abandoned->endArgs["outcome"].toString().toStdString(), "WAIT_ABANDONED");

  // Holds never overlap; the killed copy's last one ended with its life,
  // which the abandoned wait saw.
  std::vector<Slice> holds;
  for (const Slice& slice : timeline.slices) {
    if (slice.name != "hold TrobekMutex") continue;
    holds.push_back(slice);
    if (slice.pid == killedPid && slice.end == std::numeric_limits<double>::infinity()) holds.back().end = abandoned->end;
  }
  std::sort(holds.begin(), holds.end(), [](const Slice& a, const Slice& b) { return a.begin < b.begin; });
  ASSERT_GE(holds.size(), 7u);
  for (std::size_t i = 1; i < holds.size(); ++i) {
    EXPECT_LE(holds[i - 1].end, holds[i].begin) << "holds " << i - 1 << " and " << i << " overlap";
  }
  // Within each run of counting the two workers alternate.
  const auto expectAlternation = [&](double from, double to, std::size_t atLeast, const char* run) {
    std::vector<const Slice*> inRun;
    for (const Slice& hold : holds) {
      if (hold.begin > from && hold.begin < to) inRun.push_back(&hold);
    }
    EXPECT_GE(inRun.size(), atLeast) << run;
    for (std::size_t i = 1; i < inRun.size(); ++i) {
      EXPECT_NE(inRun[i - 1]->pid, inRun[i]->pid) << run << ": hold " << i << " by the same copy again";
    }
  };
  expectAlternation(static_cast<double>(startedAt_), static_cast<double>(firstRunEnd), 3, "the first run");
  expectAlternation(static_cast<double>(secondRunStart), static_cast<double>(killedAt), 1, "the run ended by the kill");
  expectAlternation(static_cast<double>(thirdRunStart), std::numeric_limits<double>::infinity(), 3,
                    "the new pair's run");
  // Each full hold counts 401 values on from its copy's last.
  for (const Slice& hold : holds) {
    if (hold.endArgs.contains("last") && hold.endArgs["last"].toInteger() >= hold.beginArgs["first"].toInteger()) {
      EXPECT_LE(hold.endArgs["last"].toInteger() - hold.beginArgs["first"].toInteger() + 1, kTicks);
    }
  }

  // Every command a copy sent is a flow that ends in the other copy; every
  // display update a flow from the worker to its own window thread.
  const std::set<std::int64_t> copies = {firstPid, killedPid, thirdPid};
  std::map<std::tuple<std::int64_t, std::int64_t, double>, std::int64_t> starts;
  for (const auto& [flowId, flow] : timeline.flows) {
    if (flow.phase == 's') starts[{flow.pid, flow.tid, flow.ts}] = flowId;
  }
  std::size_t commandFlows = 0;
  for (const Slice& slice : timeline.slices) {
    const bool command = slice.name.rfind("send 40", 0) == 0;
    const bool display = slice.name == "send WM_SETTEXT";
    if (!command && !display) continue;
    if (slice.pid == killedPid) continue;  // its last ones may have died with it
    const auto start = starts.find({slice.pid, slice.tid, slice.begin});
    ASSERT_NE(start, starts.end()) << "'" << slice.name << "' at " << slice.begin << " starts no flow";
    const auto [from, to] = timeline.flows.equal_range(start->second);
    int ends = 0;
    for (auto it = from; it != to; ++it) {
      if (it->second.phase != 'f') continue;
      ++ends;
      if (command) {
        EXPECT_NE(it->second.pid, slice.pid) << "'" << slice.name << "' handled in its own process";
        EXPECT_TRUE(copies.count(it->second.pid)) << "'" << slice.name << "' handled outside the copies";
      } else {
        EXPECT_EQ(it->second.pid, slice.pid);
        EXPECT_NE(it->second.tid, slice.tid) << "a display update handled on the worker";
      }
    }
    EXPECT_EQ(ends, 1) << "'" << slice.name << "' at " << slice.begin << " ends in " << ends << " places";
    if (command) ++commandFlows;
  }
  EXPECT_GE(commandFlows, 10u);
  // And every flow end names a start in a copy (or a sender that is no copy:
  // this test itself, which writes no trace).
  for (const auto& [id, flow] : timeline.flows) {
    if (flow.phase != 'f' || !copies.count(id >> 31)) continue;
    const auto [from, to] = timeline.flows.equal_range(id);
    EXPECT_TRUE(std::any_of(from, to, [](const auto& f) { return f.second.phase == 's'; }))
        << "a flow ends in pid " << flow.pid << " that no copy started";
  }
}

struct UnusablePath {
  const char* name;
  enum class Kind { Directory, OtherUsersFile, SymbolicLink } kind;
  const char* reason;
};

void PrintTo(const UnusablePath& c, std::ostream* out) { *out << c.name; }

class UnusableTraceTest : public CopiesTest, public ::testing::WithParamInterface<UnusablePath> {};

TEST_P(UnusableTraceTest, IsSaidOnStderrAndTheCopyRunsUntraced) {
  const UnusablePath& c = GetParam();
  std::string path = runtimeDir_ + "/target";
  std::string before;
  std::optional<testsupport::TemporaryUser> other;
  switch (c.kind) {
    case UnusablePath::Kind::Directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
    case UnusablePath::Kind::OtherUsersFile: {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
      other.emplace();
      if (!other->Valid()) GTEST_SKIP() << "no other user can be made: " << other->Problem();
      before = "[\n{\"theirs\":1},\n";
      std::ofstream(path) << before;
      ASSERT_EQ(::chown(path.c_str(), other->Uid(), other->Gid()), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
      break;
    }
    case UnusablePath::Kind::SymbolicLink: {
      const std::string aim = runtimeDir_ + "/aim";
      std::ofstream{aim};
      ASSERT_EQ(::symlink(aim.c_str(), path.c_str()), 0);
      break;
    }
  }
  const std::string stderrPath = runtimeDir_ + "/stderr";
  copyArguments_ = {"--trace", path};
  Copy& copy = StartCopy({"/bin/sh", "-c", "exec \"$@\" 2>>'" + stderrPath + "'", "sh"});
  ASSERT_NE(copy.WaitForWindow(), 0u) << "the copy did not run on";
  ASSERT_TRUE(copy.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel off"; }));
  copy.Close();
  EXPECT_TRUE(copy.EndsCleanly());

  const std::string said = ReadFile(stderrPath);
  EXPECT_NE(said.find("--trace " + path + " cannot be used: "), std::string::npos) << said;
  EXPECT_NE(said.find(c.reason), std::string::npos) << said;
  EXPECT_NE(said.find("running untraced"), std::string::npos) << said;
  switch (c.kind) {
    case UnusablePath::Kind::Directory: {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      break;
    }
    case UnusablePath::Kind::OtherUsersFile: EXPECT_EQ(ReadFile(path), before) << "their file was written"; break;
    case UnusablePath::Kind::SymbolicLink: EXPECT_EQ(ReadFile(runtimeDir_ + "/aim"), "") << "written through the link"; break;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, UnusableTraceTest,
                         ::testing::Values(UnusablePath{"Directory", UnusablePath::Kind::Directory, "Is a directory"},
                                           UnusablePath{"OtherUsersFile", UnusablePath::Kind::OtherUsersFile,
                                                        "it belongs to uid"},
                                           UnusablePath{"SymbolicLink", UnusablePath::Kind::SymbolicLink,
                                                        "it is a symbolic link"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same events as text: off by default, one line each when a rule turns
// a category on, with the copy, its pid, the thread and the time.
TEST_F(CopiesTest, EventsGoToTheLoggingCategoriesOnlyWhenTurnedOn) {
  struct Case {
    const char* rules;  // nullptr: QT_LOGGING_RULES unset
    bool logged;
  };
  for (const Case c : {Case{nullptr, false}, Case{"qarn.lab4.*=true", true}, Case{"qarn.lab4.turns=true", false}}) {
    if (c.rules != nullptr) ::setenv("QT_LOGGING_RULES", c.rules, 1);
    else ::unsetenv("QT_LOGGING_RULES");
    const std::string stderrPath = runtimeDir_ + "/stderr-" + std::to_string(copies_.size());
    Copy& copy = StartCopy({"/bin/sh", "-c", "exec \"$@\" 2>>'" + stderrPath + "'", "sh"});
    ::unsetenv("QT_LOGGING_RULES");
    ASSERT_NE(copy.WaitForWindow(), 0u);
    ASSERT_TRUE(copy.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel off"; }));
    const pid_t pid = copy.Process().Pid();
    copy.Close();
    EXPECT_TRUE(copy.EndsCleanly());
    const std::string said = ReadFile(stderrPath);
    const std::string line = "qarn.lab4.admission: first copy " + std::to_string(pid) + " window ";
    EXPECT_EQ(said.find(line) != std::string::npos, c.logged) << (c.rules ? c.rules : "no rules") << ": " << said;
    if (c.logged) {
      EXPECT_NE(said.find(": found no copy window=0"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("qarn.lab4."), std::string::npos) << said;
    }
  }
}

}  // namespace
}  // namespace synctest
