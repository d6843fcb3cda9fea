// Where the program keeps its mutexes and its trace, driven through the
// built program: nothing is left behind, a planted trace file is never
// written, and copies of a user whose usual directory another user took
// fall back together, say so, and still pair.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "SyncCopies.h"
#include "os/base/PrivateDirectory.h"
#include "os/sync/MutexName.h"
#include "os/window/Window.h"
#include "support/OtherUsers.h"
#include "support/DirectoryContents.h"
#include "support/TemporaryUser.h"

namespace synctest {
namespace {

using testsupport::Contents;
using testsupport::MutexFilesIn;

// Needed by the planted-trace test alone, which starts the program directly and so has to find its
// window by class instead of asking a Copy for it.
constexpr const char* kMainClass = "TQarnOsLab3MainWindow";

class PrivatePlaceTest : public CopiesTest {
 protected:
  // The path comes from the program's own function, given the test's runtime directory and the
  // effective uid, so the tests look in the directory that function names and follow any change in
  // its naming.
  std::string MutexPlace() const { return os::privdir::DirectoryPath(runtimeDir_.c_str(), ::geteuid()); }
};

// How the second copy goes. The first copy closes in the ordinary way, and last, in both cases.
enum class Leaves { BothClose, OneIsKilled };

class NothingLeftBehind : public PrivatePlaceTest, public testing::WithParamInterface<Leaves> {};

TEST_P(NothingLeftBehind, AfterEveryCopyHasEndedNoMutexFileIsLeft) {
  Copy& first = StartCopy();
  ASSERT_NE(first.WaitForWindow(), 0u);
  Copy& second = StartCopy();
  // Both panels must be on before counting starts: the command below goes to the first window
  // only, and the second copy counts only as its peer.
  ASSERT_TRUE(second.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
  ASSERT_TRUE(first.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
  // Both workers count, so the turn mutex is open in both.
  ASSERT_EQ(SendCommand(first.Window(), 4001), 0);
  // A number shown by the second copy proves that the start sent to the first one reached it, so
  // both workers are running at this point.
  ASSERT_TRUE(second.WaitForTrace([](const auto& t) { return !Displays(t).empty(); }, kTurnsDeadline));
  // This keeps the check at the end honest: were MutexPlace() the wrong directory, the later list
  // would be empty whatever the copies left behind.
  EXPECT_FALSE(MutexFilesIn(MutexPlace()).empty()) << "the mutexes live beside the windows";

  if (GetParam() == Leaves::OneIsKilled) {
    second.Kill();
    // The killed copy must have ended before the first one closes, so that the first is the last
    // to leave and nothing of the second is still running when the files are listed.
    ASSERT_TRUE(second.Process().Wait(kEventDeadline).has_value());
  } else {
    second.Close();
    EXPECT_TRUE(second.EndsCleanly(kEventDeadline));
  }
  first.Close();
  EXPECT_TRUE(first.EndsCleanly(kEventDeadline));
  // After a kill the second copy had no chance to tidy up, so an empty list here means its mutex
  // files went without its help.
  EXPECT_EQ(MutexFilesIn(MutexPlace()), std::vector<std::string>{});
  // Only two ordinary closes are held to a wholly empty directory; after a kill just the mutex
  // files are checked. With an error code is_empty returns false on failure, so a directory that
  // is missing fails the check too.
  if (GetParam() == Leaves::BothClose) {
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(MutexPlace(), ignored)) << "no window socket either";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NothingLeftBehind, testing::Values(Leaves::BothClose, Leaves::OneIsKilled),
                         [](const auto& info) {
                           return std::string(info.param == Leaves::BothClose ? "BothClose" : "OneIsKilled");
                         });

// Another user plants the old shared-memory names of this test's admission,
// start-up and turn mutexes (a file, a directory, a link) before any copy
// runs: the copies pair, count in turns and refuse a third all the same.
TEST_F(PrivatePlaceTest, NamesPlantedInTheOldSharedPlaceByAnotherUserChangeNothing) {
  testsupport::TemporaryUser squatter;
  if (!squatter.Valid()) GTEST_SKIP() << "cannot make another user: " << squatter.Problem();
  std::error_code ignored;
  const auto link = std::filesystem::read_symlink("/proc/self/ns/pid", ignored).string();
  // Builds the start of the old names from the uid and the pid namespace number. With uid 1000 and
  // a link reading pid:[4026531836], parsed as 4026531836, it is
  // /dev/shm/qarnlab4-mutex-u1000-n4026531836- and the mutex name follows. A link that cannot be
  // read or parsed gives 0.
  const std::string prefix = "/dev/shm/qarnlab4-mutex-u" + std::to_string(::geteuid()) + "-n" +
                             std::to_string(os::ParsePidNamespaceLink(link).value_or(0)) + "-";
  const std::string admission = prefix + MutexName("QarnL4Mutex");
  const std::string startup = prefix + MutexName("QarnL4StartupMutex");
  const std::string turn = prefix + MutexName("TrobekMutex");
  // The words after the script become $0, $1 and $2, so the admission name is a file open to all,
  // the turn name a directory and the start-up name a link to /etc/passwd. The && chain gives
  // status 0 only if every one of them was made, so the test cannot go on with half the names
  // planted.
  ASSERT_EQ(testsupport::RunToEnd("/usr/bin/setpriv",
                                  squatter.As({"/bin/sh", "-c", "touch \"$0\" && chmod 666 \"$0\" && mkdir \"$1\" && "
                                                                "ln -s /etc/passwd \"$2\"",
                                               admission, turn, startup})),
            0);

  Copy& first = StartCopy();
  ASSERT_NE(first.WaitForWindow(), 0u);
  Copy& second = StartCopy();
  EXPECT_TRUE(second.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
  EXPECT_TRUE(first.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
  // Nobody closes the third copy: it has to report the refusal and then end by itself with a clean
  // status.
  Copy& third = StartCopy();
  EXPECT_TRUE(third.WaitForEvent("message Error|You can't run more copy of programm"));
  EXPECT_TRUE(third.EndsCleanly(kEventDeadline));

  ASSERT_EQ(SendCommand(first.Window(), 4001), 0);
  for (Copy* copy : {&first, &second}) {
    EXPECT_TRUE(copy->WaitForTrace([](const auto& t) { return !Displays(t).empty(); }, kTurnsDeadline))
        << "both count in turns";
    EXPECT_FALSE(HasEventPrefix(copy->Trace(), "message ")) << "no failed turn";
  }
  second.Close();
  first.Close();
  EXPECT_TRUE(second.EndsCleanly(kEventDeadline));
  EXPECT_TRUE(first.EndsCleanly(kEventDeadline));
  // remove_all takes the file, the directory and the link alike. It removes a link itself and does
  // not follow it, so /etc/passwd is not touched.
  for (const auto& planted : {admission, startup, turn}) std::filesystem::remove_all(planted, ignored);
}

// Trace files that are not the user's own regular file with one link.
enum class Planted { SymbolicLink, HardLink, Fifo, Directory, OtherUsersFile };

// One row of the table: `name` becomes the suffix of the test's name, `planted` selects what is
// put at the trace path.
struct TraceCase {
  const char* name;
  Planted planted;
};

class PlantedTraceFile : public PrivatePlaceTest, public testing::WithParamInterface<TraceCase> {};

// Plants something at the trace path, runs the program with that path as its trace, and then
// compares contents. The program must still show its window and exit with status 0, so refusing
// the trace may not stop it.
TEST_P(PlantedTraceFile, IsNeverWrittenAndTheProgramRunsOn) {
  const std::string victim = runtimeDir_ + "/victim";
  const std::string trace = runtimeDir_ + "/planted-trace";
  {
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // a link is made to it or its contents are compared.
    std::ofstream(victim) << "precious\n";
  }
  switch (GetParam().planted) {
    case Planted::SymbolicLink: ASSERT_EQ(::symlink(victim.c_str(), trace.c_str()), 0); break;
    case Planted::HardLink: ASSERT_EQ(::link(victim.c_str(), trace.c_str()), 0); break;
    // Opening a FIFO for writing blocks while nobody reads it, unless the open is non-blocking. A
    // program stuck there would show no window before the deadline.
    case Planted::Fifo: ASSERT_EQ(::mkfifo(trace.c_str(), 0600), 0); break;
    case Planted::Directory: ASSERT_EQ(::mkdir(trace.c_str(), 0700), 0); break;
    case Planted::OtherUsersFile:
      // Giving a file to another user takes privileges the test may lack; the case is then skipped
      // with the reason, not failed.
      if (const std::string why = testsupport::OtherUsersProblem(); !why.empty()) {
        GTEST_SKIP() << why << " to give a file away";
      }
      {
        std::ofstream(trace) << "theirs\n";
      }
      // The bitwise or runs both calls and is 0 only if both return 0. Mode 0666 lets the
      // program's user write to the file, so permissions alone would not keep the trace out: only
      // its owner tells it apart.
      ASSERT_EQ(::chown(trace.c_str(), 65534, 65534) | ::chmod(trace.c_str(), 0666), 0);
      break;
  }
  // Reading a FIFO could block the test itself, and a directory has no contents to compare. For
  // these two, the window, the exit status and the untouched victim are the whole check.
  const bool readable = GetParam().planted != Planted::Directory && GetParam().planted != Planted::Fifo;
  // Read through the planted path, so for both kinds of link this is the victim's text, and for
  // the other user's file it is "theirs".
  const std::string before = readable ? Contents(trace) : "";
  // Started without StartCopy so that LAB4_TEST_TRACE can name the planted path.
  testsupport::ChildProcess program(LAB4_PROGRAM_PATH, {}, testsupport::ChildProcess::CaptureOutput::No,
                                    {"LAB4_TEST_TRACE=" + trace});
  // Its window comes up all the same; then it closes the ordinary way.
  EXPECT_TRUE(testsupport::WaitUntil([] { return os::FindWindowA(kMainClass, nullptr) != 0; }, kEventDeadline));
  program.Signal(15);
  const auto status = program.Wait(kEventDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(Contents(victim), "precious\n");
  if (readable) {
    EXPECT_EQ(Contents(trace), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedTraceFile,
                         testing::Values(TraceCase{"SymbolicLink", Planted::SymbolicLink},
                                         TraceCase{"HardLink", Planted::HardLink}, TraceCase{"Fifo", Planted::Fifo},
                                         TraceCase{"Directory", Planted::Directory},
                                         TraceCase{"OtherUsersFile", Planted::OtherUsersFile}),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy of `program` run as `user`, with its trace and its stderr in
// `home`, and `environment` ("NAME=value") set for it after the user's own
// (which has no XDG_RUNTIME_DIR).
class CopyAs {
 public:
  // `number` keeps the files of copies that share a home apart: copy 1 writes trace-1 and
  // stderr-1, copy 2 trace-2 and stderr-2. The process starts during construction, so a CopyAs is
  // already running when its first WaitFor is called.
  CopyAs(const testsupport::TemporaryUser& user, const std::string& program, const std::string& home, int number,
         const std::vector<std::string>& environment = {})
      : trace_(home + "/trace-" + std::to_string(number)),
        stderr_(home + "/stderr-" + std::to_string(number)),
        process_("/usr/bin/setpriv", user.As(Command(program, environment, stderr_), home),
                 testsupport::ChildProcess::CaptureOutput::No,
                 {"LAB4_TEST_TRACE=" + trace_, "QT_QPA_PLATFORM=offscreen"}) {}
  // Reads the whole trace again at each try and gives up at kEventDeadline with false. The
  // condition therefore sees everything since the start, not only what is new.
  bool WaitFor(const std::function<bool(const std::string&)>& condition) const {
    return testsupport::WaitUntil([&] { return condition(Contents(trace_)); }, kEventDeadline);
  }
  std::string Trace() const { return Contents(trace_); }
  std::string Stderr() const { return Contents(stderr_); }
  testsupport::ChildProcess& Process() { return process_; }
  // Ends the copy as SIGTERM does; whether it ended with status 0.
  bool End() {
    process_.Signal(15);
    const auto status = process_.Wait(kEventDeadline);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

 private:
  // Builds the command that setpriv runs as the user. For environment {"A=1"} it is: /usr/bin/env
  // A=1 /bin/sh -c script program stderrFile, where the script sees the program as $0 and the file
  // as $1.
  static std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& environment,
                                          const std::string& stderrFile) {
    std::vector<std::string> command{"/usr/bin/env"};
    command.insert(command.end(), environment.begin(), environment.end());
    // With exec the program takes the shell's place, as env and setpriv also give way to what they
    // run. The child's pid is thus the program's own: Signal reaches it directly and Wait returns
    // its status, not a shell's.
    command.insert(command.end(), {"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", program, stderrFile});
    return command;
  }

  // The two paths must stay declared before process_: members are initialised in this order, and
  // the process is started with both of them.
  std::string trace_;
  std::string stderr_;
  testsupport::ChildProcess process_;
};

// A directory of the test's own under /tmp, given to `user`; removed at the end.
class HomeOf {
 public:
  // mkdtemp fills in the X's in place and makes the directory with mode 0700, so after the chown
  // it is private to `user`. If either call fails path_ is empty, which Valid() reports; callers
  // check that before using Path().
  explicit HomeOf(const testsupport::TemporaryUser& user) {
    char pattern[] = "/tmp/lab4-home-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    if (::chown(path_.c_str(), user.Uid(), user.Gid()) != 0) path_.clear();
  }
  // The error code overload is used so that a failed removal does not throw out of the destructor.
  ~HomeOf() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Not copyable, since each copy would remove the same directory when it goes.
  HomeOf(const HomeOf&) = delete;
  HomeOf& operator=(const HomeOf&) = delete;
  bool Valid() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// One temporary user runs the copies and another owns the directory they would normally use. Both
// copies must reach the same fallback on their own, for otherwise they would not find each other
// and no panel would go on.
TEST(FallbackPlace, CopiesOfAUserWhoseDirectoryWasTakenFallBackTogetherAndSaySo) {
  testsupport::TemporaryUser victim;
  if (!victim.Valid()) GTEST_SKIP() << "cannot make another user: " << victim.Problem();
  const auto program = victim.Reachable(LAB4_PROGRAM_PATH);
  if (!program) GTEST_SKIP() << victim.ReachProblem();
  testsupport::TemporaryUser squatter;
  // A failure here is not a reason to skip: one temporary user has just been made, so making a
  // second is expected to work.
  ASSERT_TRUE(squatter.Valid()) << squatter.Problem();
  // With uid 1234 the usual place is /tmp/qarn-lab4-1234 and the fallback is
  // /tmp/qarn-lab4-1234-1.
  const std::string taken = "/tmp/qarn-lab4-" + std::to_string(victim.Uid());
  const std::string fallback = taken + "-1";
  // The other user takes the name before the victim's first run.
  ASSERT_EQ(testsupport::RunToEnd("/usr/bin/setpriv", squatter.As({"/bin/mkdir", "-m", "0777", taken})), 0);

  HomeOf homeDirectory(victim);
  ASSERT_TRUE(homeDirectory.Valid());
  const std::string& home = homeDirectory.Path();

  {
    CopyAs first(victim, *program, home, 1);
    // The first copy's window must be up before the second starts, or the second might find no
    // peer.
    ASSERT_TRUE(first.WaitFor([](const std::string& t) { return t.find(" window ") != std::string::npos; }))
        << first.Trace();
    CopyAs second(victim, *program, home, 2);
    const std::string reason =
        "it belongs to uid " + std::to_string(squatter.Uid()) + ", not " + std::to_string(victim.Uid());
    // The leading space and the final newline tie the text to the end of a trace line, so a notice
    // with anything added after it does not match.
    const std::string notice = " message Warning|The private directory " + taken + " (" + reason +
                               ") cannot be used; this program keeps its windows and mutexes in " + fallback +
                               " instead.\n";
    for (CopyAs* copy : {&first, &second}) {
      EXPECT_TRUE(copy->WaitFor([](const std::string& t) { return t.find(" panel on\n") != std::string::npos; }))
          << "they pair in the fallback: " << copy->Trace();
      // The box comes from the message loop, after the panel is set.
      EXPECT_TRUE(copy->WaitFor([&](const std::string& t) { return t.find(notice) != std::string::npos; }))
          << copy->Trace();
    }
    // Both copies have ended before the fallback directory is examined below; a running copy would
    // still have its window socket there.
    for (CopyAs* copy : {&second, &first}) {
      copy->Process().Signal(15);
      const auto status = copy->Process().Wait(kEventDeadline);
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
  }
  struct stat st {};
  // lstat does not follow links, so a link at this name would show its own mode and fail below.
  // The mask 07777 takes in the set-id and sticky bits, so the mode has to be exactly 0700.
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, victim.Uid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(fallback, ignored)) << "nothing left in " << fallback;
}

// A runtime directory (XDG_RUNTIME_DIR) that the XDG rules do not allow: its
// owner, or anyone, could move the program's directory away under running
// copies, so that a later copy would miss them and run as an unpaired third.
// The copies keep to the usual place of a session without one, say so in a
// box and on stderr, naming the directory and why, and pair there.
enum class RuntimeDir { OtherUsersOpenToAll, OtherUsersPrivate, OwnOpenToOthers, OwnLinkToOwn, OwnFile };
// One row of the table: `kind` selects both how the runtime directory is set up and which reason
// the program must give for refusing it.
struct RuntimeDirCase {
  const char* name;
  RuntimeDir kind;
};

class RefusedRuntimeDir : public testing::TestWithParam<RuntimeDirCase> {};

// Each case makes a runtime directory unfit in one way and composes the exact notice expected for
// it. Two copies then get the same XDG_RUNTIME_DIR, must pair elsewhere, and must give the notice
// both in a box and on stderr.
TEST_P(RefusedRuntimeDir, IsNotUsedAndTheCopiesSaySoAndPairInTheUsualPlace) {
  testsupport::TemporaryUser user;
  if (!user.Valid()) GTEST_SKIP() << "cannot make another user: " << user.Problem();
  const auto program = user.Reachable(LAB4_PROGRAM_PATH);
  if (!program) GTEST_SKIP() << user.ReachProblem();
  testsupport::TemporaryUser other;
  ASSERT_TRUE(other.Valid()) << other.Problem();
  HomeOf home(user);
  ASSERT_TRUE(home.Valid());

  char pattern[] = "/tmp/lab4-xdg-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string parent = pattern;
  // mkdtemp leaves the parent at 0700 for the test's own user; 0755 lets the temporary user pass
  // through it to `run`, so that the state of `run` itself decides the outcome.
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  const std::string runtimeDir = parent + "/run";
  const std::string uid = std::to_string(user.Uid());
  std::string why;
  switch (GetParam().kind) {
    case RuntimeDir::OtherUsersOpenToAll:
    case RuntimeDir::OtherUsersPrivate: {
      // The two cases differ only in mode and expect the same reason. At 0777 the mode is wrong as
      // well, so the owner has to be named ahead of the mode.
      const bool open = GetParam().kind == RuntimeDir::OtherUsersOpenToAll;
      ASSERT_EQ(::mkdir(runtimeDir.c_str(), 0700), 0);
      // mkdir's mode is cut by the umask, often to 0755 for 0777, so the wanted mode is set on its
      // own.
      ASSERT_EQ(::chmod(runtimeDir.c_str(), open ? 0777 : 0700), 0);
      ASSERT_EQ(::chown(runtimeDir.c_str(), other.Uid(), other.Gid()), 0);
      why = "it belongs to uid " + std::to_string(other.Uid()) + ", not " + uid;
      break;
    }
    case RuntimeDir::OwnOpenToOthers:
      ASSERT_EQ(::mkdir(runtimeDir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(runtimeDir.c_str(), 0755), 0);
      ASSERT_EQ(::chown(runtimeDir.c_str(), user.Uid(), user.Gid()), 0);
      why = "its mode is 0755, not 0700";
      break;
    case RuntimeDir::OwnLinkToOwn:
      // The link leads to the user's own home with mode 0700, a directory that would pass for
      // owner and mode. Being a link is the only thing left to refuse.
      ASSERT_EQ(::symlink(home.Path().c_str(), runtimeDir.c_str()), 0);
      // lchown gives away the link itself; chown would follow it to the home directory.
      ASSERT_EQ(::lchown(runtimeDir.c_str(), user.Uid(), user.Gid()), 0);
      ASSERT_EQ(::chmod(home.Path().c_str(), 0700), 0);
      why = "it is a symbolic link";
      break;
    case RuntimeDir::OwnFile: {
      // Creates a regular file whose mode, 0666 less the umask, is not 0700 either, so the
      // expected reason requires the type to be named ahead of the mode.
      std::ofstream(runtimeDir) << "";
      ASSERT_EQ(::chown(runtimeDir.c_str(), user.Uid(), user.Gid()), 0);
      why = "it is not a directory";
      break;
    }
  }
  const std::string usual = "/tmp/qarn-lab4-" + uid;
  // The same sentence is looked for twice: after " message Warning|" in the trace for the box, and
  // after "qarn-lab4: " on stderr.
  const std::string notice = "The runtime directory " + runtimeDir + " (XDG_RUNTIME_DIR) cannot be used: " + why +
                             "; a runtime directory must be a real directory of this user's own with mode 0700." +
                             " This program keeps its windows and mutexes in " + usual + " instead.";
  {
    const std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + runtimeDir};
    CopyAs first(user, *program, home.Path(), 1, environment);
    ASSERT_TRUE(first.WaitFor([](const std::string& t) { return t.find(" window ") != std::string::npos; }))
        << first.Trace() << first.Stderr();
    CopyAs second(user, *program, home.Path(), 2, environment);
    for (CopyAs* copy : {&first, &second}) {
      EXPECT_TRUE(copy->WaitFor([](const std::string& t) { return t.find(" panel on\n") != std::string::npos; }))
          << "they pair in the usual place: " << copy->Trace();
      EXPECT_TRUE(copy->WaitFor(
          [&](const std::string& t) { return t.find(" message Warning|" + notice + "\n") != std::string::npos; }))
          << copy->Trace();
    }
    for (CopyAs* copy : {&second, &first}) {
      // The copy is ended before its stderr is read, so a line said late or at exit is counted
      // too.
      EXPECT_TRUE(copy->End());
      const std::string said = copy->Stderr();
      const std::string line = "qarn-lab4: " + notice + "\n";
      EXPECT_NE(said.find(line), std::string::npos) << said;
      // The first and the last match are at the same place only if there is exactly one. Both are
      // npos when there is none, which is why the line before checks for that.
      EXPECT_EQ(said.find(line), said.rfind(line)) << "said more than once: " << said;
    }
  }
  struct stat st {};
  // A failing lstat is what is wanted. In the link case the path leads through the link into the
  // home directory, so nothing may have been made there either.
  EXPECT_NE(::lstat((runtimeDir + "/qarn-lab4").c_str(), &st), 0) << "made in the refused directory";
  // Shows that the place named in the notice was really used, and by this user.
  ASSERT_EQ(::lstat(usual.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.Uid());
  std::error_code ignored;
  std::filesystem::remove_all(parent, ignored);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedRuntimeDir,
                         testing::Values(RuntimeDirCase{"OtherUsersOpenToAll", RuntimeDir::OtherUsersOpenToAll},
                                         RuntimeDirCase{"OtherUsersPrivate", RuntimeDir::OtherUsersPrivate},
                                         RuntimeDirCase{"OwnOpenToOthers", RuntimeDir::OwnOpenToOthers},
                                         RuntimeDirCase{"OwnLinkToOwn", RuntimeDir::OwnLinkToOwn},
                                         RuntimeDirCase{"OwnFile", RuntimeDir::OwnFile}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started with no runtime directory at all (su -, ssh): the toolkit says
// nothing of it and makes no per-user directory of its own beside the
// program's; the copies pair in the program's usual place, with no box.
TEST(NoRuntimeDir, TheToolkitSharesTheProgramsPlaceAndSaysNothing) {
  // The environment given to the copies below has no XDG_RUNTIME_DIR, unlike in the refused cases,
  // so there is nothing to refuse and no notice is due.
  testsupport::TemporaryUser user;
  if (!user.Valid()) GTEST_SKIP() << "cannot make another user: " << user.Problem();
  const auto program = user.Reachable(LAB4_PROGRAM_PATH);
  if (!program) GTEST_SKIP() << user.ReachProblem();
  HomeOf home(user);
  ASSERT_TRUE(home.Valid());
  // The toolkit's own default place would be under the temporary directory.
  const std::string temporary = home.Path() + "/tmp";
  // An empty directory of the user's own, passed as TMPDIR. Anything the toolkit makes in its
  // temporary place appears here, apart from the program's directory directly under /tmp.
  ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
  ASSERT_EQ(::chown(temporary.c_str(), user.Uid(), user.Gid()), 0);
  {
    // A UTF-8 locale, as a session has: under the bare C locale Qt 6.8 says
    // it switched to C.UTF-8, which is not what this test is about.
    const std::vector<std::string> environment{"TMPDIR=" + temporary, "LC_ALL=C.UTF-8"};
    CopyAs first(user, *program, home.Path(), 1, environment);
    ASSERT_TRUE(first.WaitFor([](const std::string& t) { return t.find(" window ") != std::string::npos; }))
        << first.Trace() << first.Stderr();
    CopyAs second(user, *program, home.Path(), 2, environment);
    for (CopyAs* copy : {&first, &second}) {
      EXPECT_TRUE(copy->WaitFor([](const std::string& t) { return t.find(" panel on\n") != std::string::npos; }))
          << copy->Trace();
    }
    for (CopyAs* copy : {&second, &first}) {
      // Ending the copy first makes the two checks after it cover its whole run, its shutdown
      // included.
      EXPECT_TRUE(copy->End());
      EXPECT_EQ(copy->Stderr(), "") << "said at start";
      // Matches a box of any kind, not just the runtime directory warning.
      EXPECT_EQ(copy->Trace().find(" message "), std::string::npos) << copy->Trace();
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(temporary)) << "a directory of the toolkit's own in " << temporary;
  struct stat st {};
  // The program's own directory must exist, which shows that the copies paired in the usual place
  // and not in one under TMPDIR.
  EXPECT_EQ(::lstat(("/tmp/qarn-lab4-" + std::to_string(user.Uid())).c_str(), &st), 0);
}

}  // namespace
}  // namespace synctest
