// EnumProcesses, OpenProcess, EnumProcessModules and GetModuleFileNameExA
// against real child processes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/ResourceLimits.h"
#include "os/base/Wait.h"
#include "os/process/ProcStat.h"
#include "os/process/Process.h"
#include "os/process/ProcessSeam.h"
#include "support/OtherUsers.h"
#include "support/ChildProcess.h"
#include "support/ReadyChild.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// Pairs the right to wait with the two rights that reading a process's modules takes. SYNCHRONIZE
// has to be in the mask because several tests also wait on the handle they open. The read rights
// make opening stricter: QueryRightsNeedTheExecutableLink shows a process that opens for
// SYNCHRONIZE alone but is refused with this mask.
constexpr os::DWORD kQuery = os::SYNCHRONIZE | os::PROCESS_QUERY_INFORMATION | os::PROCESS_VM_READ;

// Returns the identifiers of the running processes, in the order EnumProcesses wrote them. The
// buffer holds 65536 identifiers (262144 bytes); a longer list would be cut there without an
// error. The checks are EXPECT, not ASSERT, because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::vector<os::DWORD> AllIds() {
  std::vector<os::DWORD> ids(1 << 16);
  os::DWORD bytes = 0;
  EXPECT_EQ(os::EnumProcesses(ids.data(), static_cast<os::DWORD>(ids.size() * 4), &bytes), os::kTrue);
  EXPECT_EQ(bytes % 4, 0u);
  // The service reports bytes, not entries, so 12 bytes mean 3 identifiers. Shrinking drops the
  // zeros left over at the end, which would otherwise break the ascending check.
  ids.resize(bytes / 4);
  return ids;
}

// Turns a failed lookup into an empty string, so a test can compare against "" for a process that
// has no module. The last error is left as the service set it, and a caller may check it right
// afterwards.
std::string ModuleName(os::HANDLE process) {
  std::array<char, os::MAX_PATH> buffer{};
  if (os::GetModuleFileNameExA(process, os::kMainModule, buffer.data(), os::MAX_PATH) == 0) return {};
  return buffer.data();
}

TEST(EnumProcesses, ListsChildrenAscending) {
  std::optional<ChildProcess> a, b;
  ASSERT_TRUE(testsupport::StartReady(a));
  ASSERT_TRUE(testsupport::StartReady(b));
  const auto ids = AllIds();
  // With greater_equal, adjacent_find stops at the first pair whose left side is not smaller, so
  // 5, 5 is caught as well as 6, 5. Reaching the end proves there are no duplicates, and the
  // binary searches below depend on that order.
  EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end())
      << "strictly ascending";
  for (const pid_t pid : {a->Pid(), b->Pid(), ::getpid()}) {
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), static_cast<os::DWORD>(pid))) << pid;
  }
}

TEST(EnumProcesses, StopsAtTheBufferAndCountsBytesWritten) {
  // 11 bytes hold two whole identifiers; the rest must stay untouched.
  std::array<os::DWORD, 4> ids{0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu};
  os::DWORD bytes = 99;
  // 11 / 4 leaves two whole identifiers, so 8 bytes are reported and the third slot keeps its fill
  // pattern. The remaining 3 bytes must not receive part of an identifier.
  ASSERT_EQ(os::EnumProcesses(ids.data(), 11, &bytes), os::kTrue);
  EXPECT_EQ(bytes, 8u);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_EQ(ids[2], 0xAAAAAAAAu);
  // An empty buffer is not an error: nothing is written.
  EXPECT_EQ(os::EnumProcesses(nullptr, 0, &bytes), os::kTrue);
  EXPECT_EQ(bytes, 0u);
  // The byte count is a required output: without a place to put it the call fails, even though the
  // identifier buffer is large enough for four entries.
  EXPECT_EQ(os::EnumProcesses(ids.data(), 16, nullptr), os::kFalse);
  EXPECT_EQ(os::GetLastError(), os::ERROR_NOACCESS);
}

TEST(OpenProcess, NamesTheChildsExecutable) {
  std::optional<ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child));
  const os::HANDLE h = os::OpenProcess(kQuery, os::kTrue, static_cast<os::DWORD>(child->Pid()));
  ASSERT_NE(h, 0u) << os::LastErrorDetail();
  // Two zeroed slots are offered although one module is expected, so a stray second write would
  // show up in modules[1].
  os::HMODULE modules[2] = {0, 0};
  os::DWORD needed = 0;
  ASSERT_EQ(os::EnumProcessModules(h, modules, sizeof modules, &needed), os::kTrue) << os::LastErrorDetail();
  // An HMODULE takes 4 bytes here, so 4 means exactly one module. It is the size needed, not the 8
  // bytes offered.
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(modules[0], os::kMainModule);
  EXPECT_EQ(modules[1], 0u) << "only one module is written";
  EXPECT_EQ(ModuleName(h), testsupport::CanonicalHelper());
  // Module 0 means the executable as well; another module value names nothing.
  std::array<char, os::MAX_PATH> buffer{};
  EXPECT_GT(os::GetModuleFileNameExA(h, 0, buffer.data(), os::MAX_PATH), 0u);
  EXPECT_EQ(os::GetModuleFileNameExA(h, 0x1234, buffer.data(), os::MAX_PATH), 0u);
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
  EXPECT_EQ(os::CloseHandle(h), os::kTrue);
}

// Checks the returned length, the text and the byte just past the end for buffers around the exact
// length of the name and for very small ones. The length returned never includes the terminator.
TEST(OpenProcess, FileNameIsTruncatedToTheBuffer) {
  std::optional<ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child));
  const os::HANDLE h = os::OpenProcess(kQuery, os::kTrue, static_cast<os::DWORD>(child->Pid()));
  ASSERT_NE(h, 0u);
  const std::string full = testsupport::CanonicalHelper();
  const auto len = static_cast<os::DWORD>(full.size());
  // The terminator takes one byte: len + 1 is the smallest size that holds the whole name, len
  // loses its last character, 5 keeps four characters and 2 keeps one. Size 0 is tested separately
  // below, because size - 1 would wrap around for it.
  for (const os::DWORD size : {len + 10, len + 1, len, os::DWORD{5}, os::DWORD{2}}) {
    SCOPED_TRACE(size);
    // The 8 extra bytes lie outside the size passed to the service. They make an overrun visible
    // at buffer[size] while keeping it inside memory the test owns.
    std::vector<char> buffer(size + 8, '#');
    const os::DWORD written = os::GetModuleFileNameExA(h, os::kMainModule, buffer.data(), size);
    const os::DWORD expected = std::min(len, size - 1);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(std::string(buffer.data()), full.substr(0, expected));
    EXPECT_EQ(buffer[size], '#') << "wrote past the buffer";
  }
  std::array<char, 4> buffer{};
  EXPECT_EQ(os::GetModuleFileNameExA(h, os::kMainModule, buffer.data(), 0), 0u);
  EXPECT_EQ(os::GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);
  os::CloseHandle(h);
}

// A handle stays tied to the process it was opened for, not to the number. The order matters:
// open, confirm the name, kill, reap, and only then query, so that a lookup by bare identifier
// could reach a different process or none.
TEST(OpenProcess, HandleOfAnEndedChildNamesNothing) {
  std::optional<ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child));
  const os::HANDLE h = os::OpenProcess(kQuery, os::kTrue, static_cast<os::DWORD>(child->Pid()));
  ASSERT_NE(h, 0u);
  ASSERT_EQ(ModuleName(h), testsupport::CanonicalHelper());
  child->Kill();
  ASSERT_TRUE(child->Wait(10s)) << "reaped, so its identifier is free for reuse";
  // Whatever now runs under that identifier, the handle names nothing.
  ChildProcess next("/bin/cat", {});
  ASSERT_TRUE(next.Started());
  os::HMODULE module = 0;
  os::DWORD needed = 0;
  EXPECT_EQ(os::EnumProcessModules(h, &module, 4, &needed), os::kFalse);
  EXPECT_EQ(os::GetLastError(), os::ERROR_PARTIAL_COPY);
  std::array<char, os::MAX_PATH> buffer{};
  // The fill makes the check of buffer[0] meaningful: a terminator there can only come from the
  // call, which therefore has to empty the buffer even when it fails.
  buffer.fill('#');
  EXPECT_EQ(os::GetModuleFileNameExA(h, os::kMainModule, buffer.data(), os::MAX_PATH), 0u);
  EXPECT_EQ(buffer[0], '\0');
  // A timeout of 0 polls without blocking. The handle still reports the end of the process after
  // the child has been reaped.
  EXPECT_EQ(os::WaitForSingleObject(h, 0), os::WAIT_OBJECT_0);
  os::CloseHandle(h);
}

TEST(OpenProcess, ZombieOpensButHasNoModule) {
  std::optional<ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child));
  const pid_t pid = child->Pid();
  child->Kill();  // not reaped: it stays a zombie until the destructor
  // The kill takes effect asynchronously, so the test polls until the state is 'Z'. Opening
  // earlier could still find a live process with a readable executable.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::ProcState(pid) == 'Z'; }, 10s));
  const os::HANDLE h = os::OpenProcess(kQuery, os::kTrue, static_cast<os::DWORD>(pid));
  ASSERT_NE(h, 0u) << os::LastErrorDetail();
  os::HMODULE module = 0;
  EXPECT_EQ(os::EnumProcessModules(h, &module, 4, nullptr), os::kFalse);
  EXPECT_EQ(ModuleName(h), "");
  EXPECT_EQ(os::WaitForSingleObject(h, 0), os::WAIT_OBJECT_0);
  os::CloseHandle(h);
}

// Each of these identifiers must give a null handle and ERROR_INVALID_PARAMETER, not an access
// error, since there is no process to be denied.
TEST(OpenProcess, RefusesWhatDoesNotExist) {
  struct Case {
    os::DWORD pid;
    const char* what;
  };
  // 0x7FFFFFF0 is still positive as a signed pid but far above Linux's maximum of 4194304.
  // 0xFFFFFFFF turns into -1 when cast to pid_t, a value that calls such as kill treat as many
  // processes at once, so it must be rejected beforehand.
  for (const Case c : {Case{0, "the idle process"}, Case{0x7FFFFFF0u, "beyond every pid"},
                       Case{0xFFFFFFFFu, "-1 as a pid"}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(os::OpenProcess(kQuery, os::kFalse, c.pid), 0u);
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
  }
}

TEST(OpenProcess, KernelThreadOpensButHasNoModule) {
  // kthreadd is pid 2 wherever kernel threads are visible at all.
  std::ifstream in("/proc/2/stat");
  std::string line;
  // If the file cannot be opened, line stays empty, ParseProcStat returns nothing and the test is
  // skipped.
  std::getline(in, line);
  const auto stat = os::ParseProcStat(line);
  if (!stat || !os::IsKernelThread(*stat)) GTEST_SKIP() << "no kernel threads visible here";
  const os::HANDLE h = os::OpenProcess(kQuery, os::kFalse, 2);
  // Without the privilege to read the executable link the open itself is refused. That is a valid
  // outcome, so the test ends here after checking the error.
  if (h == 0) {
    EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED) << "not root: kernel threads are not ours to read";
    return;
  }
  os::HMODULE module = 0;
  EXPECT_EQ(os::EnumProcessModules(h, &module, 4, nullptr), os::kFalse);
  EXPECT_EQ(os::GetLastError(), os::ERROR_PARTIAL_COPY);
  EXPECT_NE(os::LastErrorDetail().find("readlink"), std::string::npos) << os::LastErrorDetail();
  EXPECT_EQ(ModuleName(h), "");
  EXPECT_EQ(os::WaitForSingleObject(h, 0), os::WAIT_TIMEOUT) << "a kernel thread does not end";
  os::CloseHandle(h);
}

// Works on a private copy of the helper, so deleting it affects no other test. The child must be
// running before the directory is removed; Linux then keeps the file's contents alive and adds "
// (deleted)" to the target of /proc/<pid>/exe.
TEST(OpenProcess, DeletedExecutableKeepsItsName) {
  const auto dir = std::filesystem::temp_directory_path() / testsupport::UniqueName("procs-deleted");
  std::filesystem::create_directories(dir);
  const auto copy = dir / "doomed_child";
  std::filesystem::copy_file(testsupport::HelperPath("process_child"), copy);
  std::optional<ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child, copy.string()));
  std::filesystem::remove_all(dir);
  const os::HANDLE h = os::OpenProcess(kQuery, os::kTrue, static_cast<os::DWORD>(child->Pid()));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(ModuleName(h), copy.string()) << "without Linux's \" (deleted)\"";
  os::CloseHandle(h);
}

TEST(OpenProcess, QueryRightsNeedTheExecutableLink) {
  // Another user's process whose executable link we may not read. As root
  // that is found by dropping to "nobody" in a child that probes us.
  if (!testsupport::OtherUsersProblem().empty()) {
    std::error_code ec;
    [[maybe_unused]] const auto link = std::filesystem::read_symlink("/proc/1/exe", ec);
    if (ec != std::errc::permission_denied) GTEST_SKIP() << "pid 1's executable is readable here";
    EXPECT_EQ(os::OpenProcess(kQuery, os::kFalse, 1), 0u);
    EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
    const os::HANDLE h = os::OpenProcess(os::SYNCHRONIZE, os::kFalse, 1);
    EXPECT_NE(h, 0u) << "waiting needs no read access";
    os::CloseHandle(h);
    return;
  }
  ChildProcess probe(testsupport::HelperPath("process_open_probe"), {std::to_string(::getpid())},
                     ChildProcess::CaptureOutput::Yes);
  const auto line = probe.ReadLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "query=0 error=5 synchronize=1");
  EXPECT_TRUE(probe.Wait(10s));
}

// Simulates an absent library for the length of a scope. The handle is opened before that scope,
// so the failures inside come from the library being missing and not from a bad handle.
TEST(ProcessStatusLibrary, MissingMakesEveryServiceFailButOpenProcess) {
  std::optional<ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child));
  const os::HANDLE h = os::OpenProcess(kQuery, os::kTrue, static_cast<os::DWORD>(child->Pid()));
  ASSERT_NE(h, 0u);
  {
    os::ScopedLibraryAvailability missing(os::Library::ProcessStatus, os::Availability::Missing);
    std::array<os::DWORD, 16> ids{};
    os::DWORD bytes = 0;
    EXPECT_EQ(os::EnumProcesses(ids.data(), sizeof ids, &bytes), os::kFalse);
    EXPECT_EQ(os::GetLastError(), os::ERROR_MOD_NOT_FOUND);
    os::HMODULE module = 0;
    EXPECT_EQ(os::EnumProcessModules(h, &module, 4, &bytes), os::kFalse);
    EXPECT_EQ(os::GetLastError(), os::ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(ModuleName(h), "");
    // Needed besides the empty name, because ModuleName returns "" for any failure.
    EXPECT_EQ(os::GetLastError(), os::ERROR_MOD_NOT_FOUND);
    const os::HANDLE other = os::OpenProcess(kQuery, os::kTrue, static_cast<os::DWORD>(child->Pid()));
    EXPECT_NE(other, 0u) << "OpenProcess is kernel32's, not psapi's";
    os::CloseHandle(other);
  }
  EXPECT_EQ(ModuleName(h), testsupport::CanonicalHelper()) << "present again after the scope";
  os::CloseHandle(h);
}

TEST(ProcessHandles, ClosingReleasesTheDescriptor) {
  std::optional<ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child));
  // The process services keep /proc open from their first use on.
  os::CloseHandle(os::OpenProcess(kQuery, os::kTrue, static_cast<os::DWORD>(child->Pid())));
  // The baseline is taken after one open and close, so the descriptor kept for /proc is already
  // counted and does not look like a leak.
  const int fdsBefore = testsupport::OpenDescriptorCount();
  const std::size_t handlesBefore = os::OpenHandleCount();
  std::vector<os::HANDLE> handles;
  // Fifty handles to the same process must cost fifty descriptors: each handle owns its own, and
  // closing one cannot invalidate another.
  for (int i = 0; i < 50; ++i) handles.push_back(os::OpenProcess(kQuery, os::kTrue, static_cast<os::DWORD>(child->Pid())));
  EXPECT_EQ(testsupport::OpenDescriptorCount(), fdsBefore + 50);
  EXPECT_EQ(os::OpenHandleCount(), handlesBefore + 50);
  for (const auto h : handles) EXPECT_EQ(os::CloseHandle(h), os::kTrue);
  EXPECT_EQ(testsupport::OpenDescriptorCount(), fdsBefore);
  EXPECT_EQ(os::OpenHandleCount(), handlesBefore);
}

TEST(ResourceLimits, RaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The hard limit has to lie clearly above the 64 set below, or there would be nothing to raise.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 128) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit low = saved;
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, but could not restore a lowered hard limit. The limit applies to the whole process, so
  // the saved value is put back at the end.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(os::RaiseOpenFileLimit(), os::kTrue) << os::LastErrorDetail();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(os::RaiseOpenFileLimit(), os::kTrue) << "already at the top";
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// The descriptor table's size, from /proc/self/status ("FDSize:").
long DescriptorTableSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

TEST(ResourceLimits, ReservesRoomUpToTheHardLimitAndSaysWhenThatIsTooLow) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 1024) GTEST_SKIP() << "no finite hard limit to test against";
  rlimit low = saved;
  // Leaves room for 64 more descriptors, so reserving 100 cannot succeed without raising the
  // limit: with 10 open the soft limit is 74, while 110 are needed.
  low.rlim_cur = static_cast<rlim_t>(testsupport::OpenDescriptorCount() + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::size_t limit = 0;
  EXPECT_EQ(os::ReserveDescriptors(100, &limit), os::kTrue) << os::LastErrorDetail();
  EXPECT_EQ(limit, saved.rlim_max) << "raised as far as it goes";
  // Asking for as many descriptors as the hard limit allows cannot fit, because some are already
  // open. The limit is still reported on failure.
  EXPECT_EQ(os::ReserveDescriptors(saved.rlim_max, &limit), os::kFalse);
  EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_NE(os::LastErrorDetail().find("setrlimit"), std::string::npos) << os::LastErrorDetail();
  EXPECT_EQ(limit, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ResourceLimits, PreparedTableHasRoomAndLeavesNothingOpen) {
  const int fds = testsupport::OpenDescriptorCount();
  os::PrepareDescriptorTable();
  EXPECT_EQ(testsupport::OpenDescriptorCount(), fds);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // The table should reach 2048 entries, or the soft limit if that is lower, so a limit of 1024
  // expects 1024. RLIM_INFINITY is handled first because cast to long it becomes -1, which would
  // win the min and make the check meaningless.
  const long expected = now.rlim_cur == RLIM_INFINITY ? 2048 : std::min<long>(2048, static_cast<long>(now.rlim_cur));
  EXPECT_GE(DescriptorTableSize(), expected);
}

}  // namespace
