// The catalogue against real child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "catalogue/ProcessList.h"
#include "catalogue/VisibleName.h"
#include "os/base/Handles.h"
#include "os/base/Wait.h"
#include "support/ChildProcess.h"
#include "support/ReadyChild.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// Copies each record by index through GetInfo. A copied Handle is the list's own handle, not a
// duplicate, so use it only until the list is refreshed, cleared or destroyed.
std::vector<TProcessInfo> Records(const TProcesList& list) {
  std::vector<TProcessInfo> records(list.Count());
  for (std::size_t i = 0; i < records.size(); ++i) list.GetInfo(i, records[i]);
  return records;
}

// Scans from the front and gives the position of the first record with this pid, or nullopt when
// there is none. The position also fits the list the records came from, as long as that list is
// not refreshed in between.
std::optional<std::size_t> IndexOf(const std::vector<TProcessInfo>& records, pid_t pid) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].PID == static_cast<os::DWORD>(pid)) return i;
  }
  return std::nullopt;
}

TEST(Catalogue, TwoCopiesOfOneProgramGiveTwoRecordsInEnumerationOrder) {
  std::optional<ChildProcess> a, b;
  ASSERT_TRUE(testsupport::StartReady(a));
  ASSERT_TRUE(testsupport::StartReady(b));
  // The constructor takes the listing itself, so both children must be started before this line.
  TProcesList list;
  const auto records = Records(list);
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(std::is_sorted(records.begin(), records.end(), [](const auto& x, const auto& y) { return x.PID < y.PID; }));
  const auto ia = IndexOf(records, a->Pid());
  const auto ib = IndexOf(records, b->Pid());
  ASSERT_TRUE(ia && ib);
  EXPECT_EQ(records[*ia].Name, "process_child");
  EXPECT_EQ(records[*ib].Name, "process_child");
  // Compares the two orderings instead of expecting a before b: pids wrap around, so the later
  // child can get the lower one. With a at 32000 and b at 400, both sides are false and the check
  // holds.
  EXPECT_EQ(*ia < *ib, a->Pid() < b->Pid());
  for (const auto& r : records) EXPECT_NE(r.Handle, 0u) << "the psapi path keeps only opened processes";
}

TEST(Catalogue, RecordHandleWaitsForItsProcess) {
  std::optional<ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child));
  TProcesList list;
  const auto index = IndexOf(Records(list), child->Pid());
  ASSERT_TRUE(index);
  TProcessInfo info;
  list.GetInfo(*index, info);
  // A timeout of 0 only polls. The child is still reading its stdin, so the handle is not
  // signalled yet.
  EXPECT_EQ(os::WaitForSingleObject(info.Handle, 0), os::WAIT_TIMEOUT);
  // The child sleeps 100 ms before it ends, which normally leaves time for the next wait to block
  // first, so the wait is woken by the end of the process.
  ASSERT_TRUE(child->Write("exit-after 100\n"));
  EXPECT_EQ(os::WaitForSingleObject(info.Handle, 10000), os::WAIT_OBJECT_0);
  // An out-of-range index leaves the copy alone.
  TProcessInfo untouched{"keep", 7, 9};
  // Valid indices run from 0 to Count() - 1, so Count() is the first one out of range.
  list.GetInfo(list.Count(), untouched);
  EXPECT_EQ(untouched.Name, "keep");
}

TEST(Catalogue, EndedProcessIsGoneAfterRefreshAndKeptUntilThen) {
  std::optional<ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child));
  const pid_t pid = child->Pid();
  TProcesList list;
  ASSERT_TRUE(IndexOf(Records(list), pid));
  child->Kill();
  // The process must really have ended before the Refresh below, or it could rightly be listed
  // again.
  ASSERT_TRUE(child->Wait(10s));
  EXPECT_TRUE(IndexOf(Records(list), pid)) << "a record stays until the next Refresh";
  EXPECT_TRUE(list.Refresh());
  EXPECT_FALSE(IndexOf(Records(list), pid));
}

TEST(Catalogue, RefreshClearAndDestructionCloseEveryHandle) {
  std::optional<ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child));
  // The process services keep /proc open from their first read on.
  TProcesList{}.Clear();
  // Both baselines are taken after the child's start and the warm-up listing, so that descriptors
  // opened by those are not counted as leaks.
  const int fds = testsupport::OpenDescriptorCount();
  const std::size_t handles = os::OpenHandleCount();
  {
    TProcesList list;
    ASSERT_GT(list.Count(), 0u);
    EXPECT_EQ(os::OpenHandleCount(), handles + list.Count());
    // Each record holds one handle and each handle one descriptor: from a baseline of 10, a list
    // of 50 records gives 60.
    EXPECT_EQ(testsupport::OpenDescriptorCount(), fds + static_cast<int>(list.Count()));
    // Several rounds let a leak add up. Count() is read anew each time because other processes may
    // start or end between listings.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(list.Refresh());
      EXPECT_EQ(os::OpenHandleCount(), handles + list.Count()) << "Refresh closed the old handles";
      EXPECT_EQ(testsupport::OpenDescriptorCount(), fds + static_cast<int>(list.Count()));
    }
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(os::OpenHandleCount(), handles);
    EXPECT_EQ(testsupport::OpenDescriptorCount(), fds);
    // Fills the list again so that the destructor has handles to close; after Clear alone, the
    // checks below the block would prove nothing about destruction.
    ASSERT_TRUE(list.Refresh());
    ASSERT_GT(list.Count(), 0u);
  }
  EXPECT_EQ(os::OpenHandleCount(), handles) << "destruction closed them";
  EXPECT_EQ(testsupport::OpenDescriptorCount(), fds);
}

TEST(Catalogue, AssignNamesReplacesLinesAndIgnoresNil) {
  std::optional<ChildProcess> a, b;
  ASSERT_TRUE(testsupport::StartReady(a));
  ASSERT_TRUE(testsupport::StartReady(b));
  TProcesList list;
  list.AssignNames(nullptr);  // nothing to fill: nothing happens
  TStringVector lines;
  lines.Add("stale line");
  lines.Add("process_child");
  list.AssignNames(&lines);
  const auto records = Records(list);
  // Equal sizes show that the two lines added beforehand were replaced, not appended to.
  ASSERT_EQ(lines.lines.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(lines.lines[i], records[i].Name) << i;
  EXPECT_EQ(std::count(lines.lines.begin(), lines.lines.end(), "stale line"), 0);
  // At least 2, not exactly 2, since other copies of the helper may be running on the machine.
  EXPECT_GE(std::count(lines.lines.begin(), lines.lines.end(), "process_child"), 2) << "duplicates kept";
}

// Starts a copy of the child helper named `fileName` in `dir`, made here;
// the caller removes the directory once the child runs.
bool StartCopyNamed(std::optional<ChildProcess>& child, const std::filesystem::path& dir, const std::string& fileName) {
  std::filesystem::create_directories(dir);
  const auto copy = dir / fileName;
  // copy_file without options fails if the target exists, so callers pass a directory with a
  // unique name.
  std::filesystem::copy_file(testsupport::HelperPath("process_child"), copy);
  return testsupport::StartReady(child, copy.string());
}

TEST(Catalogue, PathLongerThanAWindowsPathKeepsItsWholeFileName) {
  // Directory and file name each stay under the usual 255-byte limit for one name, yet together
  // exceed 260. With a 40-byte root the name starts after 142 bytes, so a cut at 259 would leave
  // only 117 of its 200 letters.
  const std::string longName(200, 'n');
  const auto root = std::filesystem::temp_directory_path() / testsupport::UniqueName("procs-cat-long");
  std::optional<ChildProcess> longChild, plain;
  const bool ready = StartCopyNamed(longChild, root / std::string(100, 'd'), longName) && testsupport::StartReady(plain);
  // Removed before the assertion so that a failed start leaves nothing behind. A running program
  // survives the removal of its file; Linux then marks its executable link " (deleted)", and the
  // expected name must show no such mark.
  std::filesystem::remove_all(root);
  ASSERT_TRUE(ready);
  TProcesList list;
  const auto records = Records(list);
  const auto il = IndexOf(records, longChild->Pid());
  const auto ip = IndexOf(records, plain->Pid());
  ASSERT_TRUE(il && ip);
  EXPECT_EQ(records[*il].Name, longName) << "the file name of the whole path, not of its first 259 bytes";
  EXPECT_EQ(records[*ip].Name, "process_child");
}

TEST(Catalogue, NameWithADirectionOverrideAndANewlineIsListedVisibly) {
  // Read raw, this shows as "invoiceexe.jpg" on two lines.
  const std::string disguised = "invoice\u202Egpj\n.exe";
  const auto root = std::filesystem::temp_directory_path() / testsupport::UniqueName("procs-cat-rlo");
  std::optional<ChildProcess> child;
  const bool ready = StartCopyNamed(child, root, disguised);
  std::filesystem::remove_all(root);
  ASSERT_TRUE(ready);
  TProcesList list;
  TStringVector lines;
  list.AssignNames(&lines);
  const auto index = IndexOf(Records(list), child->Pid());
  ASSERT_TRUE(index);
  // AssignNames and Records read the same listing, so one index serves both. The override and the
  // newline come out as printable ASCII.
  EXPECT_EQ(lines.lines[*index], "invoice\\u202Egpj\\n.exe");
}

TEST(CatalogueHelpers, VisibleNameEscapesWhatCouldDisguiseAName) {
  // Both members are std::string because one raw name contains a NUL byte, at which a C string
  // would end.
  struct Case {
    std::string raw;
    std::string shown;
  };
  const Case cases[] = {
      {"sleep", "sleep"},
      {"", ""},
      {"\u0437\u0430\u043C\u0435\u0442\u043A\u0438", "\u0437\u0430\u043C\u0435\u0442\u043A\u0438"},  // Cyrillic stays
      {"a b(c)", "a b(c)"},
      {"tab\there", "tab\\there"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"bell\a\x1B\x7F", "bell\\x07\\x1B\\x7F"},
      {"back\\slash", "back\\\\slash"},
      {"rlo\u202Eltr\u202Dpdf\u202C", "rlo\\u202Eltr\\u202Dpdf\\u202C"},
      {"isolates\u2066\u2067\u2068\u2069", "isolates\\u2066\\u2067\\u2068\\u2069"},
      {"marks\u200E\u200F\u061C", "marks\\u200E\\u200F\\u061C"},
      {"zero\u200Bwidth\uFEFF", "zero\\u200Bwidth\\uFEFF"},
      {"line\u2028para\u2029", "line\\u2028para\\u2029"},
      {"c1\u0085", "c1\\u0085"},
      {"bad\xFF\xC3", "bad\\xFF\\xC3"},            // not UTF-8, and a sequence cut short
      {"overlong\xC0\xAF", "overlong\\xC0\\xAF"},   // an overlong '/'
      {"surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80"},
      {"emoji\U0001F600", "emoji\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(VisibleName(c.raw), c.shown) << c.raw;
}

TEST(CatalogueHelpers, BufferToListAndExtractFileName) {
  const std::uint32_t values[] = {5, 7, 0xFFFFFFFFu};
  TsList list{1, 2, 3, 4, 5, 6};
  // The last argument counts bytes, not values: 11 / 4 = 2, and the three bytes left over are
  // dropped. The six old entries are replaced.
  BufferToList(list, values, 11);  // 11 bytes: two whole values
  EXPECT_EQ(list, (TsList{5, 7}));
  BufferToList(list, values, 0);
  EXPECT_TRUE(list.empty());
  struct Case {
    const char* path;
    const char* name;
  };
  // The name is what follows the last '/': nothing after a trailing slash, the whole text when
  // there is no slash. Backslashes do not separate, so the Windows path comes back whole.
  for (const Case c : {Case{"/usr/bin/sleep", "sleep"}, Case{"sleep", "sleep"}, Case{"/dir/", ""},
                       Case{"", ""}, Case{"C:\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe"}}) {
    EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
  }
}

}  // namespace
