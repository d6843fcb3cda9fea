// The catalogue over a fake process source: the library fallbacks, more
// than 1024 processes, unreadable paths and processes that vanish mid-read.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "catalogue/ProcessList.h"
#include "os/base/Handles.h"
#include "os/base/Wait.h"
#include "os/process/ProcessSeam.h"
#include "support/ChildProcess.h"
#include "support/FakeProcessSource.h"

namespace {

using testsupport::FakeProcess;
using testsupport::FakeProcessSource;

struct Row {
  os::DWORD pid;
  std::string name;
  bool handle;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << "{" << r.pid << ", \"" << r.name << "\", " << (r.handle ? "handle" : "no handle") << "}";
}

std::vector<Row> Rows(const TProcesList& list) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < list.Count(); ++i) {
    TProcessInfo info;
    list.GetInfo(i, info);
    rows.push_back({info.PID, info.Name, info.Handle != 0});
  }
  return rows;
}

// A small machine: ordinary programs, one we may not read, one whose path
// is unreadable though its module is, a kernel thread, a zombie, one that
// vanishes before it is opened and one whose identifier is reused mid-read.
std::vector<FakeProcess> SmallMachine() {
  std::vector<FakeProcess> ps;
  ps.push_back(FakeProcess::Executable(1, "/sbin/init"));
  FakeProcess kernel;
  kernel.pid = 2;
  kernel.shortName = "kthreadd";
  kernel.flags = 0x00208040;
  kernel.probe.kind = os::ModuleKind::NoExecutable;
  kernel.probe.linkErrno = ENOENT;
  ps.push_back(kernel);
  FakeProcess denied = FakeProcess::Executable(40, "/usr/sbin/secretd");
  denied.probe.access = os::ModuleAccess::Denied;
  denied.probe.link.reset();
  denied.probe.linkErrno = EACCES;
  denied.shortName = "secretd";
  ps.push_back(denied);
  FakeProcess pathless = FakeProcess::Executable(41, "/opt/odd");
  pathless.probe.link.reset();
  pathless.probe.linkErrno = ENAMETOOLONG;
  ps.push_back(pathless);
  FakeProcess zombie = FakeProcess::Executable(42, "/bin/old");
  zombie.endedFromStart = true;
  zombie.state = 'Z';
  zombie.probe = {};
  zombie.probe.kind = os::ModuleKind::Ended;
  ps.push_back(zombie);
  FakeProcess vanished = FakeProcess::Executable(43, "/bin/gone");
  vanished.openErrno = ESRCH;
  ps.push_back(vanished);
  FakeProcess reused = FakeProcess::Executable(44, "/usr/bin/impostor");
  reused.endsDuringProbe = true;
  ps.push_back(reused);
  ps.push_back(FakeProcess::Executable(50, "/usr/bin/editor"));
  ps.push_back(FakeProcess::Executable(51, "/usr/bin/editor"));
  ps.push_back(FakeProcess::Executable(52, "/home/u/" + std::string(300, 'L')));
  // A 335-byte path: its file name lies beyond the 260 bytes of a Windows path.
  ps.push_back(FakeProcess::Executable(53, "/" + std::string(300, 'D') + "/long-named-program"));
  return ps;
}

TEST(CatalogueSeam, ProcessStatusPathKeepsOnlyProcessesWithAModule) {
  FakeProcessSource fake(SmallMachine());
  os::ScopedProcessSource scope(fake);
  const std::size_t handles = os::OpenHandleCount();
  TProcesList list;
  const std::vector<Row> expected = {
      {1, "init", true},    {41, "", true},         {50, "editor", true},
      {51, "editor", true}, {52, std::string(300, 'L'), true}, {53, "long-named-program", true},
  };
  EXPECT_EQ(Rows(list), expected);
  EXPECT_EQ(os::OpenHandleCount(), handles + expected.size()) << "the handles of left-out processes were closed";
}

TEST(CatalogueSeam, ToolHelpPathWhenTheProcessStatusLibraryIsMissing) {
  FakeProcessSource fake(SmallMachine());
  os::ScopedProcessSource scope(fake);
  os::ScopedLibraryAvailability missing(os::Library::ProcessStatus, os::Availability::Missing);
  const std::size_t handles = os::OpenHandleCount();
  TProcesList list;
  const std::vector<Row> expected = {
      {1, "init", true},     {2, "kthreadd", true},   {40, "secretd", false}, {41, "odd", true},
      {42, "old", true},     {50, "editor", true},    {51, "editor", true},   {52, std::string(259, 'L'), true},
      {53, "long-named-program", true},
  };
  EXPECT_EQ(Rows(list), expected);
  EXPECT_EQ(os::OpenHandleCount(), handles + expected.size() - 1) << "only the snapshot itself was closed";
  TProcessInfo denied;
  list.GetInfo(2, denied);
  EXPECT_EQ(os::WaitForSingleObject(denied.Handle, 0), os::WAIT_FAILED) << "handle 0 fails the wait";
}

TEST(CatalogueSeam, BothLibrariesMissingLeaveTheCatalogueEmpty) {
  FakeProcessSource fake(SmallMachine());
  os::ScopedProcessSource scope(fake);
  TProcesList list;
  ASSERT_GT(list.Count(), 0u);
  os::ScopedLibraryAvailability noPsapi(os::Library::ProcessStatus, os::Availability::Missing);
  os::ScopedLibraryAvailability noToolHelp(os::Library::ToolHelp, os::Availability::Missing);
  const std::size_t handlesBefore = os::OpenHandleCount();
  EXPECT_FALSE(list.Refresh());
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(os::OpenHandleCount(), handlesBefore - 6) << "the old records' handles were closed first";
}

TEST(CatalogueSeam, EveryIdentifierIsReadHoweverManyProcessesRun) {
  // Counts around the identifier buffer's first size and its doublings:
  // exactly full buffers must be read again, not taken for the whole list.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  for (const os::DWORD count : {1023u, 1024u, 1025u, 2048u, 3000u}) {
    SCOPED_TRACE(count);
    // The catalogue's handle and the fake's own descriptor for each, and the margin.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * count + 300) {
      ADD_FAILURE() << "the hard open-file limit " << limit.rlim_max << " is too low for this test";
      continue;
    }
    // Appended rather than "p" + to_string: GCC 12 warns falsely (-Wrestrict) on that form.
    const auto name = [](std::size_t i) { return std::string("p").append(std::to_string(i)); };
    FakeProcessSource fake;
    for (os::DWORD i = 0; i < count; ++i) fake.Add(FakeProcess::Executable(1000 + 3 * i, "/bin/" + name(i)));
    os::ScopedProcessSource scope(fake);
    TProcesList list;
    const auto rows = Rows(list);
    ASSERT_EQ(rows.size(), count);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i], (Row{static_cast<os::DWORD>(1000 + 3 * i), name(i), true}));
    }
    EXPECT_EQ(fake.opened.size(), count) << "each opened once";
    // Once more, with the room the first listing needed.
    fake.opened.clear();
    ASSERT_TRUE(list.Refresh());
    EXPECT_EQ(list.Count(), count);
    EXPECT_EQ(fake.opened.size(), count);
  }
}

TEST(CatalogueSeam, AnOpenFileLimitTooLowIsSaidOnceOnStderr) {
  // A hard limit below what 180 processes and the margin for everything else
  // need, yet high enough that nothing runs out of descriptors here (the
  // fake keeps one of its own per process, the sanitizers need a few). Each
  // test runs in a process of its own: the lowered hard limit ends with it.
  constexpr os::DWORD kProcesses = 180;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const auto low = static_cast<rlim_t>(testsupport::OpenDescriptorCount() + 400);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < low) GTEST_SKIP() << "hard limit already low";
  limit.rlim_cur = limit.rlim_max = low;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  FakeProcessSource fake;
  for (os::DWORD i = 0; i < kProcesses; ++i) fake.Add(FakeProcess::Executable(1000 + i, "/bin/p" + std::to_string(i)));
  os::ScopedProcessSource scope(fake);
  testing::internal::CaptureStderr();
  {
    TProcesList list;
    EXPECT_EQ(list.Count(), kProcesses);
    list.Refresh();
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("open-file limit"), std::string::npos) << said;
  EXPECT_EQ(said.find("open-file limit"), said.rfind("open-file limit")) << "said once: " << said;
}

TEST(CatalogueSeam, NamesThatCouldDisguiseThemselvesAreShownEscaped) {
  FakeProcessSource fake({FakeProcess::Executable(70, "/tmp/invoice\u202Egpj.exe"),
                          FakeProcess::Executable(71, "/tmp/two\nlines"),
                          FakeProcess::Executable(72, "/tmp/caf\xC3\xA9")});
  os::ScopedProcessSource scope(fake);
  const std::vector<Row> expected = {
      {70, "invoice\\u202Egpj.exe", true}, {71, "two\\nlines", true}, {72, "caf\xC3\xA9", true}};
  EXPECT_EQ(Rows(TProcesList()), expected);
  os::ScopedLibraryAvailability missing(os::Library::ProcessStatus, os::Availability::Missing);
  EXPECT_EQ(Rows(TProcesList()), expected) << "the ToolHelp path shows them alike";
}

TEST(CatalogueSeam, OpensEveryProcessBeforeExaminingAny) {
  // Process 10 ends the moment the last one is opened: a catalogue that
  // examined 10 before opening the rest would list it.
  FakeProcess first = FakeProcess::Executable(10, "/bin/first");
  first.endsWhenOpened = 30;
  FakeProcessSource fake({first, FakeProcess::Executable(20, "/bin/second"), FakeProcess::Executable(30, "/bin/last")});
  os::ScopedProcessSource scope(fake);
  const int fds = testsupport::OpenDescriptorCount();
  {
    TProcesList list;
    EXPECT_EQ(Rows(list), (std::vector<Row>{{20, "second", true}, {30, "last", true}}));
    EXPECT_EQ(fake.opened, (std::vector<os::DWORD>{10, 20, 30}));
  }
  // The fake keeps one event descriptor per process of its own.
  EXPECT_EQ(testsupport::OpenDescriptorCount(), fds + 3);
}

}  // namespace
