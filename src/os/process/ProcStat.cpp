/*
 * Turns text from /proc into process facts without opening a file or keeping state. A stat line is
 * cut at its parentheses, and the part behind them is split into fields whose numbers go through a
 * strict parser, which entry names share. The path helpers return views into the caller's text, so
 * that text must outlive them.
 */
#include "os/process/ProcStat.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace os {
namespace {

// The whitespace-separated fields after the name.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// The end check refuses trailing text: 12x fails although from_chars read 12, and value may
// already be changed by then.
template <class T>
bool ParseNumber(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line) {
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;

  ProcStat stat;
  std::string_view pidText = line.substr(0, open);
  while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
  if (!ParseNumber(pidText, stat.pid)) return std::nullopt;
  stat.name = std::string(line.substr(open + 1, close - open - 1));

  // After the name: 3 state, 4 ppid, 5 pgrp, 6 session, 7 tty, 8 tpgid,
  // 9 flags, ... 20 num_threads (field numbers as proc(5) counts them).
  const auto fields = SplitFields(line.substr(close + 1));
  // Each index is the proc(5) number minus 3, because the split starts at field 3: flags 9 gives
  // 6, num_threads 20 gives 17.
  constexpr std::size_t kState = 0, kParent = 1, kFlags = 6, kThreads = 17;
  // kThreads is the highest index used, so this one check covers the reads below.
  if (fields.size() <= kThreads) return std::nullopt;
  if (fields[kState].size() != 1) return std::nullopt;
  stat.state = fields[kState][0];
  if (!ParseNumber(fields[kParent], stat.parentPid)) return std::nullopt;
  if (!ParseNumber(fields[kFlags], stat.flags)) return std::nullopt;
  if (!ParseNumber(fields[kThreads], stat.threads)) return std::nullopt;
  return stat;
}

bool IsKernelThread(const ProcStat& stat) { return (stat.flags & kKernelThreadFlag) != 0; }

bool IsEnded(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x'; }

std::string_view ExecutablePathFromLink(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  // Strictly longer, so a link that is nothing but the suffix stays whole instead of becoming
  // empty.
  if (link.size() > kDeleted.size() && link.substr(link.size() - kDeleted.size()) == kDeleted) {
    link.remove_suffix(kDeleted.size());
  }
  return link;
}

std::string_view FileNamePart(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<DWORD> ProcessIdFromEntryName(std::string_view name) {
  if (name.empty() || name[0] == '0') return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  DWORD pid = 0;
  // 4294967295 still fits; 4294967296 makes from_chars report out of range.
  if (!ParseNumber(name, pid)) return std::nullopt;  // more than 32 bits
  return pid;
}

DWORD CopyTruncated(std::string_view text, char* buffer, DWORD size) {
  if (size == 0 || buffer == nullptr) return 0;
  // Size 0 has returned above, so size - 1 cannot wrap. With size 4, abcdef is cut to abc and 3 is
  // returned, the same as for a text of exactly abc.
  const std::size_t count = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  return static_cast<DWORD>(count);
}

}  // namespace os
