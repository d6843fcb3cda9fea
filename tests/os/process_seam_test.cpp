// The process services over a fake source: what a real system shows only by
// chance (an identifier reused mid-read, an unreadable entry, a vanished
// process), made to happen every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/process/Process.h"
#include "os/process/ProcessSeam.h"
#include "os/process/ToolHelp.h"
#include "support/FakeProcessSource.h"

namespace {

using testsupport::FakeProcess;
using testsupport::FakeProcessSource;

// SYNCHRONIZE is for the waits, the other two rights for the module queries. The outcome table
// below shows that the choice matters: without read access to a process, this mask is refused
// while SYNCHRONIZE alone opens it.
constexpr os::DWORD kQuery = os::SYNCHRONIZE | os::PROCESS_QUERY_INFORMATION | os::PROCESS_VM_READ;

std::string ModuleName(os::HANDLE process) {
  std::array<char, os::MAX_PATH> buffer{};
  // Filled with a visible character, so that an empty text after a failure proves the call wrote
  // the terminator itself. The last byte is zero to keep the buffer a valid string whatever the
  // call does.
  buffer.fill('#');
  buffer.back() = '\0';
  if (os::GetModuleFileNameExA(process, os::kMainModule, buffer.data(), os::MAX_PATH) == 0) {
    EXPECT_EQ(buffer[0], '\0') << "a failed call leaves an empty text";
    return "<failed>";
  }
  return buffer.data();
}

bool HasModule(os::HANDLE process) {
  os::HMODULE module = 0;
  os::DWORD needed = 0;
  // Only success or failure is of interest; the module value and the size needed are dropped.
  return os::EnumProcessModules(process, &module, sizeof module, &needed) != 0;
}

TEST(ProcessSeam, IdentifierReusedDuringTheReadLendsNoName) {
  FakeProcessSource fake;
  FakeProcess p = FakeProcess::Executable(100, "/usr/bin/someone-else");
  p.endsDuringProbe = true;  // the process we opened ended; the link read is another's
  fake.Add(p);
  // Declared after the fake, so it is destroyed first and the fake outlives its use as the process
  // source.
  os::ScopedProcessSource scope(fake);
  const os::HANDLE h = os::OpenProcess(kQuery, os::kTrue, 100);
  ASSERT_NE(h, 0u) << "an ended process may still be opened, to be waited on";
  EXPECT_FALSE(HasModule(h));
  EXPECT_EQ(ModuleName(h), "<failed>");
  EXPECT_EQ(os::WaitForSingleObject(h, 0), os::WAIT_OBJECT_0);
  os::CloseHandle(h);
}

TEST(ProcessSeam, EndingAfterOpenRemovesModuleAndName) {
  FakeProcessSource fake({FakeProcess::Executable(100, "/opt/tool/bin/tool")});
  os::ScopedProcessSource scope(fake);
  const os::HANDLE h = os::OpenProcess(kQuery, os::kTrue, 100);
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(HasModule(h));
  EXPECT_EQ(ModuleName(h), "/opt/tool/bin/tool");
  // A timeout at limit 0 means still running; the same wait gives WAIT_OBJECT_0 once the process
  // has ended.
  EXPECT_EQ(os::WaitForSingleObject(h, 0), os::WAIT_TIMEOUT);
  fake.End(100);
  EXPECT_FALSE(HasModule(h));
  EXPECT_EQ(ModuleName(h), "<failed>");
  EXPECT_EQ(os::WaitForSingleObject(h, 0), os::WAIT_OBJECT_0);
  os::CloseHandle(h);
}

TEST(ProcessSeam, ModuleNameRightAfterEnumerationReadsTheSameMoment) {
  FakeProcessSource fake({FakeProcess::Executable(100, "/opt/tool/bin/tool")});
  os::ScopedProcessSource scope(fake);
  const os::HANDLE h = os::OpenProcess(kQuery, os::kTrue, 100);
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(HasModule(h));
  // Ends between the two calls. The enumeration has already checked the process, and the first
  // name query uses up that answer, so only the second one notices the end.
  fake.End(100);
  EXPECT_EQ(ModuleName(h), "/opt/tool/bin/tool") << "answered from the enumeration's check";
  EXPECT_EQ(ModuleName(h), "<failed>") << "a later call checks again";
  EXPECT_FALSE(HasModule(h));
  os::CloseHandle(h);
}

TEST(ProcessSeam, OneCheckForManyHandlesAnswersTheirNextQuery) {
  FakeProcessSource fake({FakeProcess::Executable(100, "/bin/a"), FakeProcess::Executable(101, "/bin/b")});
  os::ScopedProcessSource scope(fake);
  const os::HANDLE a = os::OpenProcess(kQuery, os::kTrue, 100);
  const os::HANDLE b = os::OpenProcess(kQuery, os::kTrue, 101);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  fake.End(101);
  // The null handle and the unknown value stand among the good ones to show that they do not stop
  // the check from reaching b.
  const os::HANDLE handles[] = {a, 0, b, 0xFFFFFFF0u};
  os::CheckProcessesAlive(handles, 4);
  fake.End(100);  // after the check: its next query still answers from it
  // This query uses up the answer of the shared check, and the name query after it uses the one
  // this enumeration leaves. The third query has nothing stored and finds the process ended.
  EXPECT_TRUE(HasModule(a));
  EXPECT_EQ(ModuleName(a), "/bin/a");
  EXPECT_FALSE(HasModule(a)) << "later queries ask again";
  EXPECT_FALSE(HasModule(b)) << "ended before the check";
  EXPECT_EQ(ModuleName(b), "<failed>");
  os::CloseHandle(a);
  os::CloseHandle(b);
}

TEST(ProcessSeam, OpenProcessOutcomes) {
  FakeProcess denied = FakeProcess::Executable(10, "/secret/bin/daemon");
  denied.probe.access = os::ModuleAccess::Denied;
  denied.probe.link.reset();
  denied.probe.linkErrno = EACCES;
  FakeProcess vanished = FakeProcess::Executable(11, "/bin/gone");
  // The open itself fails with ESRCH, which must look to the caller just like a process id that
  // never existed.
  vanished.openErrno = ESRCH;
  FakeProcess noFiles = FakeProcess::Executable(12, "/bin/any");
  // Running out of descriptors says nothing about the process, so it is reported as a general
  // failure and not as a bad id.
  noFiles.openErrno = EMFILE;
  // Access is left as it was and only the link fails: the module can be enumerated, but its path
  // cannot be read.
  FakeProcess unreadablePath = FakeProcess::Executable(13, "");
  unreadablePath.probe.link.reset();
  unreadablePath.probe.linkErrno = ENAMETOOLONG;
  FakeProcess kernel;
  kernel.pid = 14;
  kernel.probe.kind = os::ModuleKind::NoExecutable;
  kernel.probe.linkErrno = ENOENT;
  FakeProcessSource fake({denied, vanished, noFiles, unreadablePath, kernel});
  os::ScopedProcessSource scope(fake);

  // The error is compared only in rows that do not open, module and name only in rows that do.
  struct Case {
    const char* what;
    os::DWORD pid;
    os::DWORD access;
    bool opens;
    os::DWORD error;  // when it does not open
    bool module;
    const char* name;
  };
  const Case cases[] = {
      {"no read access", 10, kQuery, false, os::ERROR_ACCESS_DENIED, false, ""},
      {"no read access, waiting only", 10, os::SYNCHRONIZE, true, 0, false, "<failed>"},
      {"vanished before opening", 11, kQuery, false, os::ERROR_INVALID_PARAMETER, false, ""},
      {"out of descriptors", 12, kQuery, false, os::ERROR_GEN_FAILURE, false, ""},
      {"module readable, path not", 13, kQuery, true, 0, true, "<failed>"},
      {"kernel thread", 14, kQuery, true, 0, false, "<failed>"},
      {"never existed", 99, kQuery, false, os::ERROR_INVALID_PARAMETER, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const os::HANDLE h = os::OpenProcess(c.access, os::kTrue, c.pid);
    // A mismatch ends the whole test, as the rest of the row depends on whether there is a handle.
    ASSERT_EQ(h != 0, c.opens);
    if (!c.opens) {
      EXPECT_EQ(os::GetLastError(), c.error) << os::LastErrorDetail();
      EXPECT_NE(os::LastErrorDetail(), "") << "names the failing call";
      continue;
    }
    EXPECT_EQ(HasModule(h), c.module);
    EXPECT_EQ(ModuleName(h), c.name);
    os::CloseHandle(h);
  }
}

TEST(ProcessSeam, EnumProcessesTakesTheFirstIdsThatFit) {
  FakeProcessSource fake;
  for (os::DWORD pid = 1; pid <= 1500; ++pid) fake.Add(FakeProcess::Executable(pid, "/bin/p"));
  os::ScopedProcessSource scope(fake);
  std::vector<os::DWORD> ids(1024);
  os::DWORD bytes = 0;
  // The buffer holds 1024 ids of 4 bytes, 4096 in all, while 1500 processes exist. The call still
  // succeeds, and a byte count equal to the buffer size is the only sign that ids may have been
  // left out.
  ASSERT_EQ(os::EnumProcesses(ids.data(), 4096, &bytes), os::kTrue);
  EXPECT_EQ(bytes, 4096u);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), 1024u);
}

TEST(ProcessSeam, SnapshotKeepsZombiesAndDropsProcessesThatEndedMidRead) {
  FakeProcess zombie = FakeProcess::Executable(20, "/bin/old");
  // It has ended, yet its state is Z, so it stays in the list under its short name.
  zombie.endedFromStart = true;
  zombie.state = 'Z';
  zombie.shortName = "old";
  FakeProcess reused = FakeProcess::Executable(21, "/bin/newcomer");
  reused.endsDuringProbe = true;  // stat says running: it was someone else by then
  FakeProcess noStat = FakeProcess::Executable(22, "/usr/lib/hidden/helperd");
  // With no stat to read, the name must come from the last part of the link: helperd.
  noStat.statErrno = EACCES;
  FakeProcess noLink = FakeProcess::Executable(23, "");
  noLink.probe.access = os::ModuleAccess::Denied;
  noLink.probe.link.reset();
  // The reverse case: no link, so the short name is used. Its blanks and parentheses must come
  // through unharmed.
  noLink.shortName = "a (b) c";
  FakeProcess vanished = FakeProcess::Executable(24, "/bin/gone");
  vanished.openErrno = ESRCH;
  // The file name of 300 letters is cut to 259, which with the terminator fills the MAX_PATH bytes
  // of the entry.
  FakeProcess longName = FakeProcess::Executable(25, "/x/" + std::string(300, 'L'));
  // Given a link on purpose, so that a snapshot which read it would list "read" instead of the
  // short name.
  FakeProcess kernel = FakeProcess::Executable(26, "/never/read");
  kernel.flags = 0x00208040;  // PF_KTHREAD among others
  kernel.shortName = "kworker/0:1";
  FakeProcessSource fake({zombie, reused, noStat, noLink, vanished, longName, kernel});
  os::ScopedProcessSource scope(fake);

  const os::HANDLE snapshot = os::CreateToolhelp32Snapshot(os::TH32CS_SNAPALL, 0);
  ASSERT_NE(snapshot, 0u);
  std::vector<std::pair<os::DWORD, std::string>> got;
  os::PROCESSENTRY32 entry{};
  // The caller states the size of the structure before the first call, as the Toolhelp interface
  // requires.
  entry.dwSize = sizeof entry;
  for (auto more = os::Process32First(snapshot, &entry); more != 0; more = os::Process32Next(snapshot, &entry)) {
    // Checked before the text is copied, since the copy runs up to the first zero byte.
    ASSERT_EQ(entry.szExeFile[os::MAX_PATH - 1], '\0');
    got.emplace_back(entry.th32ProcessID, entry.szExeFile);
  }
  os::CloseHandle(snapshot);
  // Processes 21 and 24 are absent, one having ended during the read and the other before it could
  // be opened. The rest keep the order of their ids.
  const std::vector<std::pair<os::DWORD, std::string>> expected = {
      {20, "old"}, {22, "helperd"}, {23, "a (b) c"}, {25, std::string(259, 'L')}, {26, "kworker/0:1"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(std::count(fake.probed.begin(), fake.probed.end(), 26u), 0) << "a kernel thread's link is not read";
}

}  // namespace
