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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "SyncCopies.h"
#include "support/OtherUsers.h"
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

// The array form has no closing bracket: the file plus "]" must be JSON as
// it stands, at every moment (no trailing comma taken away).
QJsonArray ParseArrayForm(const std::string& text, std::string& problem) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text + "\n]"), &error);
  if (error.error != QJsonParseError::NoError) {
    problem = error.errorString().toStdString() + " at offset " + std::to_string(error.offset) + " of " +
              std::to_string(text.size());
    return {};
  }
  if (!document.isArray()) problem = "not an array";
  return document.array();
}

constexpr std::int64_t kMutexTrack = 1 << 22;
const std::string kBegins = " (begins)";

struct Slice {
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::string name;
  double begin = 0;
  double end = std::numeric_limits<double>::infinity();  // not ended: its copy was killed in it
  QJsonObject args;
};

struct Flow {
  char phase;
  std::int64_t pid;
  std::int64_t tid;
  double ts;
  std::string category;
};

struct Point {
  std::int64_t pid;
  std::int64_t tid;
  std::string name;
  double ts;
};

struct Timeline {
  std::vector<Slice> slices;
  std::vector<Point> points;
  std::multimap<std::int64_t, Flow> flows;  // by id
  std::map<std::int64_t, std::string> processNames;
  std::map<std::int64_t, std::int64_t> sortIndexes;
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> threadNames;
  std::size_t counters = 0;
  std::vector<std::string> faults;
};

// Complete slices as they are, and a worker's slice that only began (its
// mark, "<name> (begins)", with no slice of that name beginning then on
// its track) as one that never ended.
Timeline Read(const QJsonArray& records) {
  Timeline timeline;
  std::vector<Slice> begun;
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
      if (name == "process_sort_index") timeline.sortIndexes[pid] = args["sort_index"].toInteger();
      if (name == "thread_name") timeline.threadNames[thread] = args["name"].toString().toStdString();
    } else if (ph == "X") {
      const double dur = record["dur"].toDouble(-1);
      if (dur < 0) timeline.faults.push_back("'" + name + "' without a duration");
      timeline.slices.push_back({pid, tid, name, ts, ts + dur, args});
    } else if (ph == "B" || ph == "E") {
      timeline.faults.push_back("a " + ph + " record ('" + name + "'): viewers pair them across the whole file");
    } else if (ph == "I") {
      timeline.points.push_back({pid, tid, name, ts});
      if (name.ends_with(kBegins)) begun.push_back({pid, tid, name.substr(0, name.size() - kBegins.size()), ts,
                                                    std::numeric_limits<double>::infinity(), args});
    } else if (ph == "s" || ph == "f") {
      timeline.flows.insert({record["id"].toInteger(), {ph[0], pid, tid, ts, record["cat"].toString().toStdString()}});
    } else if (ph == "C") {
      ++timeline.counters;
    }
  }
  for (const Slice& b : begun) {
    const bool ended = std::any_of(timeline.slices.begin(), timeline.slices.end(), [&](const Slice& s) {
      return s.pid == b.pid && s.tid == b.tid && s.name == b.name && s.begin == b.begin;
    });
    if (!ended) timeline.slices.push_back(b);
  }
  return timeline;
}

// Copies the file at short intervals while the copies run, as a viewer
// opening it at any moment would read it, and checks each copy.
class Snapshots {
 public:
  explicit Snapshots(std::string path)
      : path_(std::move(path)), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Check();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
          }
        }) {}
  // Stops and returns the faults found, with how many snapshots were read.
  std::vector<std::string> Stop(std::size_t& taken) {
    thread_.request_stop();
    thread_.join();
    taken = taken_;
    return faults_;
  }

 private:
  void Check() {
    const std::string text = ReadFile(path_);
    if (text.empty()) return;
    ++taken_;
    std::string problem;
    ParseArrayForm(text, problem);
    if (!problem.empty() && faults_.size() < 5) faults_.push_back(problem);
  }
  std::string path_;
  std::size_t taken_ = 0;
  std::vector<std::string> faults_;
  std::jthread thread_;
};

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
  Snapshots snapshots(tracePath_);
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

  // Every copy of the file taken while the copies ran, the kill included,
  // is JSON once "]" is appended.
  std::size_t taken = 0;
  for (const auto& fault : snapshots.Stop(taken)) ADD_FAILURE() << "a snapshot is not JSON: " << fault;
  EXPECT_GT(taken, 100u);

  const std::string text = ReadFile(tracePath_);
  std::string problem;
  const QJsonArray records = ParseArrayForm(text, problem);
  ASSERT_EQ(problem, "") << "the trace is not JSON";
  ASSERT_GT(records.size(), 100);
  const Timeline timeline = Read(records);
  for (const auto& fault : timeline.faults) ADD_FAILURE() << fault;

  // Names a learner reads, one for each process, in the order the copies came.
  EXPECT_EQ(timeline.processNames.at(kMutexTrack), "TrobekMutex");
  const std::vector<std::pair<pid_t, std::string>> copies = {
      {firstPid, "first copy"}, {killedPid, "second copy"}, {thirdPid, "second copy"}};
  std::set<std::string> names;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const auto& [pid, role] = copies[i];
    const std::string& name = timeline.processNames.at(pid);
    EXPECT_EQ(name.rfind(role + " (pid " + std::to_string(pid) + ", from ", 0), 0u) << name;
    EXPECT_TRUE(names.insert(name).second) << "two processes named " << name;
    if (i > 0) {
      EXPECT_GT(timeline.sortIndexes.at(pid), timeline.sortIndexes.at(copies[i - 1].first)) << name;
    }
  }
  EXPECT_LT(timeline.sortIndexes.at(kMutexTrack), timeline.sortIndexes.at(firstPid));
  // One window track and one worker track a copy, however often Start was pressed.
  for (const auto& [pid, role] : copies) {
    std::set<std::int64_t> tracks;
    for (const Slice& slice : timeline.slices) {
      if (slice.pid == pid) tracks.insert(slice.tid);
    }
    EXPECT_EQ(tracks.size(), 2u) << role << " " << pid << " has " << tracks.size() << " tracks";
    for (const std::int64_t tid : tracks) {
      EXPECT_EQ(timeline.threadNames.at({pid, tid}), tid == pid ? "window" : "worker") << "track " << tid;
    }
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
    if (slice.pid == firstPid && slice.name == "wait for TrobekMutex" && slice.args["result"].toInteger() == 128) {
      abandoned = &slice;
    }
  }
  ASSERT_NE(abandoned, nullptr) << "no wait of the survivor ended with WAIT_ABANDONED";
  EXPECT_GT(abandoned->end, static_cast<double>(killedAt)) << "abandoned before the kill";
  EXPECT_EQ(abandoned->args["outcome"].toString().toStdString(), "WAIT_ABANDONED");
  // The killed holder's hold of the mutex began (its acquisition is on the
  // mutex's track) and the survivor's is marked as taken from a dead holder.
  const auto pointNamed = [&](const std::string& name) {
    return std::any_of(timeline.points.begin(), timeline.points.end(),
                       [&](const Point& p) { return p.pid == kMutexTrack && p.name == name; });
  };
  EXPECT_TRUE(pointNamed("taken by second copy (pid " + std::to_string(killedPid) + ")"));
  EXPECT_TRUE(pointNamed("abandoned by its holder, taken by first copy (pid " + std::to_string(firstPid) + ")"));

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
    if (hold.args.contains("last") && hold.args["last"].toInteger() >= hold.args["first"].toInteger()) {
      EXPECT_LE(hold.args["last"].toInteger() - hold.args["first"].toInteger() + 1, kTicks);
    }
  }

  // The mutex's own track: its holds follow each other without overlap, and
  // each release is joined by a flow to the next acquisition, by the other
  // copy while they alternate.
  std::vector<const Slice*> mutexHolds;
  for (const Slice& slice : timeline.slices) {
    if (slice.pid == kMutexTrack) mutexHolds.push_back(&slice);
  }
  std::sort(mutexHolds.begin(), mutexHolds.end(), [](const Slice* a, const Slice* b) { return a->begin < b->begin; });
  ASSERT_GE(mutexHolds.size(), 6u);
  for (std::size_t i = 1; i < mutexHolds.size(); ++i) {
    EXPECT_LE(mutexHolds[i - 1]->end, mutexHolds[i]->begin) << "the mutex is held twice at " << mutexHolds[i]->begin;
  }
  std::size_t handOvers = 0, handOversAcross = 0;
  for (auto it = timeline.flows.begin(); it != timeline.flows.end(); it = timeline.flows.upper_bound(it->first)) {
    if (it->second.category != "mutex") continue;
    const auto [from, to] = timeline.flows.equal_range(it->first);
    const Flow* start = nullptr;
    const Flow* finish = nullptr;
    for (auto f = from; f != to; ++f) (f->second.phase == 's' ? start : finish) = &f->second;
    if (start == nullptr || finish == nullptr) continue;
    EXPECT_EQ(std::distance(from, to), 2) << "hand-over " << it->first;
    ++handOvers;
    // The flow runs from a release to the acquisition right after it.
    const Slice* released = nullptr;
    const Slice* taken = nullptr;
    for (const Slice* hold : mutexHolds) {
      if (hold->end <= start->ts + 0.01 && (released == nullptr || hold->end > released->end)) released = hold;
      if (hold->begin == finish->ts) taken = hold;
    }
    ASSERT_NE(released, nullptr);
    EXPECT_LT(start->ts - released->end, 1000.0) << "a hand-over flow starts far from a release";
    if (taken == nullptr) continue;  // the acquisition of the copy killed in its hold
    EXPECT_GT(taken->begin, start->ts);
    for (const Slice* hold : mutexHolds) {
      EXPECT_FALSE(hold->begin > start->ts && hold->begin < taken->begin) << "a hold between a release and its flow's end";
    }
    if (taken->args["pid"].toInteger() != released->args["pid"].toInteger()) ++handOversAcross;
  }
  EXPECT_GE(handOversAcross, 5u) << handOvers << " hand-overs in all";

  // By default the per-tick display updates are not in the file; the
  // counter track carries a tenth of the values.
  for (const Slice& slice : timeline.slices) {
    EXPECT_NE(slice.name, "send WM_SETTEXT");
    EXPECT_NE(slice.name, "WM_SETTEXT");
  }
  std::size_t ticks = 0;
  for (const Slice& hold : holds) {
    if (hold.args.contains("last")) ticks += std::max<std::int64_t>(0, hold.args["last"].toInteger() - hold.args["first"].toInteger() + 1);
  }
  EXPECT_GT(timeline.counters, ticks / 20);
  EXPECT_LT(timeline.counters, ticks / 5 + 10);

  // Every command a copy sent is a flow that ends in the other copy.
  const std::set<std::int64_t> copyPids = {firstPid, killedPid, thirdPid};
  std::map<std::tuple<std::int64_t, std::int64_t, double>, std::int64_t> starts;
  for (const auto& [flowId, flow] : timeline.flows) {
    if (flow.phase == 's') starts[{flow.pid, flow.tid, flow.ts}] = flowId;
  }
  std::size_t commandFlows = 0;
  for (const Slice& slice : timeline.slices) {
    if (slice.name.rfind("send 40", 0) != 0) continue;
    if (slice.pid == killedPid) continue;  // its last ones may have died with it
    const auto start = starts.find({slice.pid, slice.tid, slice.begin});
    ASSERT_NE(start, starts.end()) << "'" << slice.name << "' at " << slice.begin << " starts no flow";
    const auto [from, to] = timeline.flows.equal_range(start->second);
    int ends = 0;
    for (auto it = from; it != to; ++it) {
      if (it->second.phase != 'f') continue;
      ++ends;
      EXPECT_NE(it->second.pid, slice.pid) << "'" << slice.name << "' handled in its own process";
      EXPECT_TRUE(copyPids.count(it->second.pid)) << "'" << slice.name << "' handled outside the copies";
    }
    EXPECT_EQ(ends, 1) << "'" << slice.name << "' at " << slice.begin << " ends in " << ends << " places";
    ++commandFlows;
  }
  EXPECT_GE(commandFlows, 10u);
  // And every flow end names a start in a copy (or a sender that is no copy:
  // this test itself, which writes no trace).
  for (const auto& [id, flow] : timeline.flows) {
    if (flow.phase != 'f' || !copyPids.count(id >> 31)) continue;
    const auto [from, to] = timeline.flows.equal_range(id);
    EXPECT_TRUE(std::any_of(from, to, [](const auto& f) { return f.second.phase == 's'; }))
        << "a flow ends in pid " << flow.pid << " that no copy started";
  }

  // The whole file as the browser's Performance panel reads it: Chrome
  // DevTools' trace engine where scripts/test installed it, its rules
  // otherwise.
  const std::string said = runtimeDir_ + "/trace-check";
  const std::string command = std::string("'") + LAB4_TRACE_CHECK + "' --no-install '" + tracePath_ + "' >'" + said + "' 2>&1";
  const int status = std::system(command.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    std::printf("not read as a viewer reads it: %s\n", ReadFile(said).c_str());
  } else {
    EXPECT_EQ(status, 0) << ReadFile(said);
    EXPECT_NE(ReadFile(said).find("ok: the whole file reads as a viewer reads it"), std::string::npos) << ReadFile(said);
  }
}

struct UnusablePath {
  const char* name;
  enum class Kind { Directory, OtherUsersFile, SymbolicLink, LinkedDirectory, NotATrace, NewlineInName } kind;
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
      if (const std::string why = testsupport::OtherUsersProblem(); !why.empty()) {
        GTEST_SKIP() << why << " to give a file to another user";
      }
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
    case UnusablePath::Kind::LinkedDirectory: {
      // A planted "shared/dir -> ~victim": the victim's own file is not written.
      const std::string aim = runtimeDir_ + "/aim";
      ASSERT_EQ(::mkdir(aim.c_str(), 0700), 0);
      before = "[\n{\"theirs\":1}";
      std::ofstream(aim + "/notes.txt") << before;
      ASSERT_EQ(::symlink(aim.c_str(), path.c_str()), 0);
      path += "/notes.txt";
      break;
    }
    case UnusablePath::Kind::NotATrace:
      before = "alias ll='ls -l'\n";
      std::ofstream(path) << before;
      break;
    case UnusablePath::Kind::NewlineInName:
      path += "\nqarn-lab4: forged";
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      break;
  }
  std::string shown = path;
  for (std::size_t at = 0; (at = shown.find('\n', at)) != std::string::npos; at += 2) shown.replace(at, 1, "\\n");
  const std::string stderrPath = runtimeDir_ + "/stderr";
  copyArguments_ = {"--trace", path};
  Copy& copy = StartCopy({"/bin/sh", "-c", "exec \"$@\" 2>>'" + stderrPath + "'", "sh"});
  ASSERT_NE(copy.WaitForWindow(), 0u) << "the copy did not run on";
  ASSERT_TRUE(copy.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel off"; }));
  copy.Close();
  EXPECT_TRUE(copy.EndsCleanly());

  const std::string said = ReadFile(stderrPath);
  EXPECT_NE(said.find("--trace " + shown + " cannot be used: "), std::string::npos) << said;
  // The path as typed, escaped: a newline in it cannot start a line of its own.
  if (c.kind == UnusablePath::Kind::NewlineInName) {
    EXPECT_NE(said.find("target\\nqarn-lab4: forged"), std::string::npos) << said;
    EXPECT_EQ(said.find("\nqarn-lab4: forged"), std::string::npos) << said;
  }
  EXPECT_NE(said.find(c.reason), std::string::npos) << said;
  EXPECT_NE(said.find("running untraced"), std::string::npos) << said;
  switch (c.kind) {
    case UnusablePath::Kind::Directory:
    case UnusablePath::Kind::NewlineInName: {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      break;
    }
    case UnusablePath::Kind::LinkedDirectory:
      EXPECT_EQ(ReadFile(runtimeDir_ + "/aim/notes.txt"), before) << "written through the link";
      break;
    case UnusablePath::Kind::NotATrace: EXPECT_EQ(ReadFile(path), before) << "the file was written"; break;
    case UnusablePath::Kind::OtherUsersFile: EXPECT_EQ(ReadFile(path), before) << "their file was written"; break;
    case UnusablePath::Kind::SymbolicLink: EXPECT_EQ(ReadFile(runtimeDir_ + "/aim"), "") << "written through the link"; break;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, UnusableTraceTest,
                         ::testing::Values(UnusablePath{"Directory", UnusablePath::Kind::Directory, "Is a directory"},
                                           UnusablePath{"OtherUsersFile", UnusablePath::Kind::OtherUsersFile,
                                                        "it belongs to uid"},
                                           UnusablePath{"SymbolicLink", UnusablePath::Kind::SymbolicLink,
                                                        "it is a symbolic link"},
                                           UnusablePath{"LinkedDirectory", UnusablePath::Kind::LinkedDirectory,
                                                        "/target is a symbolic link"},
                                           UnusablePath{"NotATrace", UnusablePath::Kind::NotATrace,
                                                        "it is not a trace file"},
                                           UnusablePath{"NewlineInName", UnusablePath::Kind::NewlineInName,
                                                        "Is a directory"}),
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
