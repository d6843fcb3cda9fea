// The ToolHelp snapshot against real child processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/process/ProcessSeam.h"
#include "os/process/ToolHelp.h"
#include "support/ChildProcess.h"
#include "support/ReadyChild.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// Walks a snapshot the way callers are meant to: First, then Next until one returns 0. The same
// entry is passed each time, so dwSize is set only once, before First.
std::vector<os::PROCESSENTRY32> Entries(os::HANDLE snapshot) {
  std::vector<os::PROCESSENTRY32> entries;
  os::PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (auto more = os::Process32First(snapshot, &entry); more != 0; more = os::Process32Next(snapshot, &entry)) {
    entries.push_back(entry);
  }
  // Tells the normal end of the list from a real failure, since both return 0. An empty snapshot
  // ends the same way, with First itself reporting it.
  EXPECT_EQ(os::GetLastError(), os::ERROR_NO_MORE_FILES);
  return entries;
}

// The pointer refers into the caller's vector and is valid only while that vector lives unchanged.
// A missing process gives nullptr, so callers test for that before reading fields.
const os::PROCESSENTRY32* Find(const std::vector<os::PROCESSENTRY32>& entries, pid_t pid) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.th32ProcessID == static_cast<os::DWORD>(pid); });
  return it == entries.end() ? nullptr : &*it;
}

TEST(ToolHelp, SnapshotListsChildrenWithTheirFileNames) {
  std::optional<ChildProcess> a, b;
  ASSERT_TRUE(testsupport::StartReady(a));
  ASSERT_TRUE(testsupport::StartReady(b));
  // Taken only once both children are ready, so they already run the helper and the entries carry
  // its file name instead of the parent's.
  const os::HANDLE snapshot = os::CreateToolhelp32Snapshot(os::TH32CS_SNAPALL, 0);
  ASSERT_NE(snapshot, 0u) << os::LastErrorDetail();
  // The children end before the entries are read: a snapshot is of its moment.
  a->Kill();
  b->Kill();
  const auto entries = Entries(snapshot);
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& x, const auto& y) { return x.th32ProcessID < y.th32ProcessID; }));
  for (const pid_t pid : {a->Pid(), b->Pid()}) {
    const auto* entry = Find(entries, pid);
    ASSERT_NE(entry, nullptr) << pid;
    EXPECT_STREQ(entry->szExeFile, "process_child");
    EXPECT_EQ(entry->dwSize, 296u);
    // The test process started both children itself, so it must appear as their parent.
    EXPECT_EQ(entry->th32ParentProcessID, static_cast<os::DWORD>(::getpid()));
    EXPECT_EQ(entry->cntThreads, 1u);
  }
  const auto* self = Find(entries, ::getpid());
  ASSERT_NE(self, nullptr);
  // The expected name is resolved through /proc/self/exe, so the check holds however the test
  // binary was named or started.
  EXPECT_STREQ(self->szExeFile, std::filesystem::canonical("/proc/self/exe").filename().c_str());
  // First starts over.
  os::PROCESSENTRY32 first{};
  first.dwSize = sizeof first;
  ASSERT_EQ(os::Process32First(snapshot, &first), os::kTrue);
  // The walk above left the position at the end. First has to rewind to the first entry of the
  // same snapshot and not carry on from there.
  EXPECT_EQ(first.th32ProcessID, entries.front().th32ProcessID);
  EXPECT_EQ(os::WaitForSingleObject(snapshot, 0), os::WAIT_FAILED) << "a snapshot is not waitable";
  EXPECT_EQ(os::CloseHandle(snapshot), os::kTrue);
  EXPECT_EQ(os::Process32First(snapshot, &first), os::kFalse);
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
}

// The size field serves as a version check and must match exactly: 295 and 297, one byte either
// way, are refused just like 0. Both First and Next enforce it.
TEST(ToolHelp, EntrySizeMustBe296) {
  const os::HANDLE snapshot = os::CreateToolhelp32Snapshot(os::TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, 0u);
  for (const os::DWORD size : {os::DWORD{0}, os::DWORD{295}, os::DWORD{297}, os::DWORD{556}}) {
    SCOPED_TRACE(size);
    os::PROCESSENTRY32 entry{};
    entry.dwSize = size;
    EXPECT_EQ(os::Process32First(snapshot, &entry), os::kFalse);
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(os::Process32Next(snapshot, &entry), os::kFalse);
    // The entry starts zeroed, so a zero identifier shows that the refused calls filled nothing
    // in.
    EXPECT_EQ(entry.th32ProcessID, 0u) << "nothing written";
  }
  EXPECT_EQ(os::Process32First(snapshot, nullptr), os::kFalse);
  os::CloseHandle(snapshot);
}

// The handle is valid even though no process was collected. Entries also confirms that the walk
// ends with ERROR_NO_MORE_FILES and not with another error.
TEST(ToolHelp, WithoutTheProcessFlagListsNothing) {
  const os::HANDLE snapshot = os::CreateToolhelp32Snapshot(os::TH32CS_SNAPTHREAD, 0);
  ASSERT_NE(snapshot, 0u);
  EXPECT_TRUE(Entries(snapshot).empty());
  os::CloseHandle(snapshot);
}

TEST(ToolHelp, KernelThreadsAppearByTheirShortName) {
  const os::HANDLE snapshot = os::CreateToolhelp32Snapshot(os::TH32CS_SNAPALL, 0);
  ASSERT_NE(snapshot, 0u);
  const auto entries = Entries(snapshot);
  os::CloseHandle(snapshot);
  const auto* kthreadd = Find(entries, 2);
  // Inside a container pid 2 may be missing or be an ordinary process, so the name is checked as
  // well as the number.
  if (kthreadd == nullptr || std::string(kthreadd->szExeFile) != "kthreadd") GTEST_SKIP() << "no kernel threads here";
  EXPECT_EQ(kthreadd->th32ParentProcessID, 0u);
}

TEST(ToolHelp, LongFileNameIsTruncatedAndTerminated) {
  // A file name of 250 bytes under a deep directory: the path exceeds
  // MAX_PATH, the file name alone does not.
  const std::string longName(250, 'n');
  const auto dir = std::filesystem::temp_directory_path() / testsupport::UniqueName("procs-long") /
                   std::string(120, 'd');
  std::filesystem::create_directories(dir);
  const auto copy = dir / longName;
  std::filesystem::copy_file(testsupport::HelperPath("process_child"), copy);
  std::optional<ChildProcess> child;
  // The result is kept and asserted only after the cleanup, because a failing ASSERT returns at
  // once and would leave the directory behind.
  const bool ready = testsupport::StartReady(child, copy.string());
  const os::HANDLE snapshot = os::CreateToolhelp32Snapshot(os::TH32CS_SNAPALL, 0);
  // dir is the inner directory, so its parent, the uniquely named one, is removed to take
  // everything along. The snapshot comes first, while the file still has its plain name.
  std::filesystem::remove_all(dir.parent_path());
  ASSERT_TRUE(ready);
  ASSERT_NE(snapshot, 0u);
  const auto entries = Entries(snapshot);
  os::CloseHandle(snapshot);
  const auto* entry = Find(entries, child->Pid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::string(entry->szExeFile), longName);
}

TEST(ToolHelpLibrary, MissingMakesTheSnapshotFail) {
  // Created while the library is present, so the failures of First and Next inside the scope
  // cannot be blamed on an invalid snapshot.
  const os::HANDLE before = os::CreateToolhelp32Snapshot(os::TH32CS_SNAPALL, 0);
  ASSERT_NE(before, 0u);
  {
    os::ScopedLibraryAvailability missing(os::Library::ToolHelp, os::Availability::Missing);
    EXPECT_EQ(os::CreateToolhelp32Snapshot(os::TH32CS_SNAPALL, 0), 0u);
    os::PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    EXPECT_EQ(os::Process32First(before, &entry), os::kFalse);
    EXPECT_EQ(os::Process32Next(before, &entry), os::kFalse);
  }
  os::PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  // The snapshot outlives the scope: the failed calls neither closed nor damaged it, and it can be
  // read again once the library is back.
  EXPECT_EQ(os::Process32First(before, &entry), os::kTrue);
  os::CloseHandle(before);
}

}  // namespace
