// The /proc text parsers, on canned text.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "os/process/ProcStat.h"

namespace {

// A stat line as Linux writes it, with the given name, state and flags.
std::string StatLine(const std::string& pid, const std::string& name, char state, const std::string& flags) {
  // The fixed values matter to the tests: 4242 is the parent, the flags follow five more fields
  // after the state, and the 7 is the thread count. The pid and flags are strings so that
  // malformed numbers can be put in as well.
  return pid + " (" + name + ") " + state + " 4242 1 1 0 -1 " + flags +
         " 158 0 0 0 1 2 0 0 20 0 7 0 12345 1000000 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0\n";
}

// One line of text and what the parser should make of it. When parses is false the fields after it
// are placeholders and are not compared.
struct StatCase {
  const char* what;
  std::string line;
  bool parses;
  const char* name;
  char state;
  bool kernelThread;
  bool ended;
};

TEST(ProcStatParse, TableOfLines) {
  // The name has to end at the last closing parenthesis: in "79 (a) (b) S 1 (c) S 4242", stopping
  // at the first would give the name "a" and shift every later field. The kernel thread flag is
  // bit 0x200000 (2097152): 2129984 contains it, while 2097151 has all the lower bits set but not
  // that one.
  const StatCase cases[] = {
      {"plain", StatLine("77", "bash", 'S', "4194560"), true, "bash", 'S', false, false},
      {"spaces in the name", StatLine("78", "Web Content", 'R', "4194560"), true, "Web Content", 'R', false, false},
      {"parentheses in the name", StatLine("79", "a) (b) S 1 (c", 'S', "0"), true, "a) (b) S 1 (c", 'S', false, false},
      {"empty name", StatLine("80", "", 'S', "0"), true, "", 'S', false, false},
      {"kernel thread", StatLine("2", "kthreadd", 'S', "2129984"), true, "kthreadd", 'S', true, false},
      {"kernel worker", StatLine("45", "kworker/0:1-events", 'I', "69238880"), true, "kworker/0:1-events", 'I', true,
       false},
      {"flag just below PF_KTHREAD", StatLine("81", "x", 'S', "2097151"), true, "x", 'S', false, false},
      {"zombie", StatLine("82", "defunct", 'Z', "4227084"), true, "defunct", 'Z', false, true},
      {"dead", StatLine("83", "gone", 'X', "0"), true, "gone", 'X', false, true},
      {"no closing parenthesis", "84 (name S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1", false, "", '?', false, false},
      {"cut short after the name", "85 (name) S 1 1", false, "", '?', false, false},
      {"non-numeric pid", StatLine("x86", "name", 'S', "0"), false, "", '?', false, false},
      {"non-numeric flags", StatLine("87", "name", 'S', "0x40"), false, "", '?', false, false},
      {"two-letter state", "88 (name) SS 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", false, "", '?', false, false},
      {"empty", "", false, "", '?', false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto stat = os::ParseProcStat(c.line);
    ASSERT_EQ(stat.has_value(), c.parses);
    // A rejected line leaves the optional empty, so there is nothing to dereference below.
    if (!stat) continue;
    EXPECT_EQ(stat->name, c.name);
    EXPECT_EQ(stat->state, c.state);
    EXPECT_EQ(os::IsKernelThread(*stat), c.kernelThread);
    EXPECT_EQ(os::IsEnded(*stat), c.ended);
  }
}

// The name contains a space and parentheses on purpose: the numeric fields come out right only if
// they are counted from the end of the name.
TEST(ProcStatParse, ReadsParentAndThreadCount) {
  const auto stat = os::ParseProcStat(StatLine("4321", "worker (x)", 'S', "64"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pid, 4321u);
  EXPECT_EQ(stat->parentPid, 4242u);
  EXPECT_EQ(stat->threads, 7);
  EXPECT_EQ(stat->flags, 64u);
}

TEST(ProcLinkText, ExecutablePathAndFileName) {
  struct Case {
    const char* link;
    const char* path;
    const char* file;
  };
  // The suffix is removed once at most, and only when a path remains in front of it. A trailing
  // slash leaves an empty file name, and text without a slash is a file name as a whole.
  const Case cases[] = {
      {"/usr/bin/sleep", "/usr/bin/sleep", "sleep"},
      {"/tmp/x/prog (deleted)", "/tmp/x/prog", "prog"},
      {"/tmp/with space/my prog (deleted)", "/tmp/with space/my prog", "my prog"},
      {"/tmp/prog (deleted) (deleted)", "/tmp/prog (deleted)", "prog (deleted)"},  // only Linux's own suffix goes
      {" (deleted)", " (deleted)", " (deleted)"},  // nothing but the suffix: not a path Linux writes; kept
      {"/opt/app/", "/opt/app/", ""},
      {"noslash", "noslash", "noslash"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto path = os::ExecutablePathFromLink(c.link);
    EXPECT_EQ(path, c.path);
    // Takes the stripped path, not the raw link, or the file name would still carry " (deleted)".
    EXPECT_EQ(os::FileNamePart(path), c.file);
  }
}

// /proc mixes process directories with other entries, so only canonical decimal numbers from 1 up
// to the largest DWORD count as identifiers.
TEST(ProcEntryName, OnlyProcessIdentifiers) {
  struct Case {
    const char* name;
    std::optional<os::DWORD> pid;
  };
  // 4294967295 is the largest value that fits; 4294967296 must be rejected rather than wrap to 0.
  // Leading zeros, signs and trailing letters are refused too, which leaves a single spelling for
  // each identifier.
  const Case cases[] = {
      {"1", 1u},          {"4194304", 4194304u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"0", std::nullopt}, {"012", std::nullopt}, {"self", std::nullopt},        {"thread-self", std::nullopt},
      {"12a", std::nullopt}, {"", std::nullopt},  {"-1", std::nullopt},           {"+5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os::ProcessIdFromEntryName(c.name), c.pid);
  }
}

// The size includes the terminator and the result does not: six characters into 6 bytes copy five,
// and a size of 1 yields just an empty string.
TEST(CopyTruncated, AlwaysTerminatedNeverOverrun) {
  struct Case {
    const char* text;
    os::DWORD size;
    const char* expected;
    os::DWORD copied;
  };
  const Case cases[] = {
      {"abcdef", 10, "abcdef", 6}, {"abcdef", 7, "abcdef", 6}, {"abcdef", 6, "abcde", 5},
      {"abcdef", 2, "a", 1},       {"abcdef", 1, "", 0},       {"", 5, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " into " + std::to_string(c.size));
    std::array<char, 16> buffer;
    buffer.fill('#');
    EXPECT_EQ(os::CopyTruncated(c.text, buffer.data(), c.size), c.copied);
    EXPECT_STREQ(buffer.data(), c.expected);
    // Starts at the given size, so bytes between the terminator and the size are not checked. With
    // "abcdef" into 10, positions 10 to 15 must keep their fill.
    for (std::size_t i = c.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "wrote past the size at " << i;
  }
  std::array<char, 2> untouched{'#', '#'};
  // Size 0 leaves no room even for a terminator, so the buffer stays as it was and is not a valid
  // string afterwards.
  EXPECT_EQ(os::CopyTruncated("abc", untouched.data(), 0), 0u);
  EXPECT_EQ(untouched[0], '#');
}

}  // namespace
