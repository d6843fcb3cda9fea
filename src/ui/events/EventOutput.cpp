// The events' output: Trace Event records to the trace file, one write
// each, and text lines to Qt's logging categories.
#include "ui/events/EventOutput.h"

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "catalogue/VisibleName.h"
#include "os/base/TraceFile.h"

// Off unless QT_LOGGING_RULES turns them on: debug messages are below the
// default level given here.
Q_LOGGING_CATEGORY(lcTurns, "qarn.lab4.turns", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCommands, "qarn.lab4.commands", QtInfoMsg)
Q_LOGGING_CATEGORY(lcWait, "qarn.lab4.wait", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAdmission, "qarn.lab4.admission", QtInfoMsg)

namespace {

// Written once before any other thread exists, then only read.
os::TraceFile gFile;
bool gTickDetail = false;
std::atomic<const char*> gCopyName{"copy"};

// A slice begun on this thread, kept until its end writes it whole.
struct OpenSlice {
  const char* name;
  std::int64_t beganNs;
  std::string args;  // the begin's arguments as JSON members, without braces
  bool kept;         // whether the file takes it
};
thread_local std::vector<OpenSlice> tOpen;

// Every worker of a copy on one track: the first worker's tid. A worker
// that starts while an earlier one is still inside a slice on it (a
// terminated worker leaving its wait) gets a track of its own, so that the
// track's slices nest.
std::atomic<os::DWORD> gWorkerTrack{0};
std::atomic<int> gWorkerTrackOpen{0};
std::atomic<bool> gWorkerTrackNamed{false};

using eventout::Detail;

const QLoggingCategory& Category(Topic topic) {
  switch (topic) {
    case Topic::Turns: return lcTurns();
    case Topic::Commands: return lcCommands();
    case Topic::Wait: return lcWait();
    case Topic::Admission: return lcAdmission();
  }
  return lcTurns();
}

const char* CategoryKey(Topic topic) {
  switch (topic) {
    case Topic::Turns: return "turns";
    case Topic::Commands: return "commands";
    case Topic::Wait: return "wait";
    case Topic::Admission: return "admission";
  }
  return "turns";
}

// Asked of the kernel once: a system call costs about a microsecond here,
// half an event's cost. The program never forks.
os::DWORD ProcessId() {
  static const os::DWORD pid = os::CurrentProcessId();
  return pid;
}
os::DWORD ThreadId() {
  thread_local const os::DWORD tid = os::CurrentKernelThreadId();
  return tid;
}

bool OnWindowThread() { return ThreadId() == ProcessId(); }
const char* ThreadName() { return OnWindowThread() ? "window" : "worker"; }

os::DWORD TrackId() {
  thread_local const os::DWORD track = [] {
    if (OnWindowThread()) return ThreadId();
    os::DWORD none = 0;
    if (gWorkerTrack.compare_exchange_strong(none, ThreadId())) return ThreadId();
    return gWorkerTrackOpen.load() == 0 ? gWorkerTrack.load() : ThreadId();
  }();
  return track;
}
bool OnSharedWorkerTrack() { return !OnWindowThread() && TrackId() == gWorkerTrack.load(); }

void AppendNumber(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Microseconds with three decimals: the nanoseconds keep the order of
// events a microsecond apart.
void AppendMicros(std::string& out, std::int64_t ns) {
  AppendNumber(out, ns / 1000);
  const auto fraction = static_cast<int>(ns % 1000);
  out += '.';
  out += static_cast<char>('0' + fraction / 100);
  out += static_cast<char>('0' + fraction / 10 % 10);
  out += static_cast<char>('0' + fraction % 10);
}

void AppendJsonText(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

void AppendJsonMembers(std::string& out, TraceArgs args) {
  bool first = true;
  for (const TraceArg& arg : args) {
    if (!first) out += ',';
    first = false;
    AppendJsonText(out, arg.key);
    out += ':';
    if (arg.isText) AppendJsonText(out, arg.text);
    else AppendNumber(out, arg.number);
  }
}

void AppendJsonArgs(std::string& out, TraceArgs args) {
  out += ",\"args\":{";
  AppendJsonMembers(out, args);
  out += '}';
}

void AppendTextArgs(std::string& out, TraceArgs args) {
  for (const TraceArg& arg : args) {
    out += ' ';
    out += arg.key;
    out += '=';
    if (arg.isText) out.append(arg.text);
    else AppendNumber(out, arg.number);
  }
}

// The start of a record on track `tid` of process `pid`: its separator,
// phase, category, name, pid, tid and time.
std::string RecordHeadOn(char phase, const char* category, std::string_view name, std::uint32_t pid,
                         std::uint32_t tid, std::int64_t ns) {
  std::string out;
  out.reserve(192);
  out += ",\n{\"ph\":\"";
  out += phase;
  out += "\",\"cat\":\"";
  out += category;
  out += "\",\"name\":";
  AppendJsonText(out, name);
  out += ",\"pid\":";
  AppendNumber(out, pid);
  out += ",\"tid\":";
  AppendNumber(out, tid);
  out += ",\"ts\":";
  AppendMicros(out, ns);
  return out;
}

// A record on the calling thread's track.
std::string RecordHead(char phase, const char* category, std::string_view name, std::int64_t ns) {
  return RecordHeadOn(phase, category, name, ProcessId(), TrackId(), ns);
}

// Ends the record and appends it; with End::Wanted, the file's size after
// it (0 when it could not be written).
std::int64_t Write(std::string record, os::TraceFile::End end = os::TraceFile::End::Unwanted) {
  record += '}';
  const os::TraceFile::Appended appended = gFile.Append(record, end);
  if (appended.whole) return appended.end;
  // A full disk, say: the timeline goes on with a gap, and the user is told once.
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    std::fprintf(stderr, "qarn-lab4: a record could not be added to the --trace file (%s); events are missing\n",
                 appended.problem.c_str());
  }
  return 0;
}

void NameThread() {
  thread_local bool named = false;
  if (named || !gFile.Valid()) return;
  named = true;
  if (OnSharedWorkerTrack() && gWorkerTrackNamed.exchange(true)) return;
  std::string record = RecordHead('M', "__metadata", "thread_name", 0);
  AppendJsonArgs(record, {{"name", std::string_view(ThreadName())}});
  Write(std::move(record));
}

bool FileTakes(Detail detail) { return gFile.Valid() && (detail == Detail::Always || gTickDetail); }

void BeginSlice(Topic topic, const char* name, TraceArgs args, std::int64_t ns, Detail detail) {
  OpenSlice slice{name, ns, {}, FileTakes(detail)};
  if (slice.kept) {
    NameThread();
    AppendJsonMembers(slice.args, args);
    if (OnSharedWorkerTrack()) gWorkerTrackOpen.fetch_add(1);
    if (!OnWindowThread() && detail == Detail::Always) {
      std::string mark = RecordHead('I', CategoryKey(topic), std::string(name) + " (begins)", ns);
      mark += ",\"s\":\"t\",\"args\":{";
      mark += slice.args;
      mark += '}';
      Write(std::move(mark));
    }
  }
  tOpen.push_back(std::move(slice));
}

void EndSlice(Topic topic, const char* name, TraceArgs args, std::int64_t ns) {
  // Slices end in the order opposite to their begins; the search only
  // guards against a caller that breaks that.
  auto it = tOpen.rbegin();
  while (it != tOpen.rend() && std::strcmp(it->name, name) != 0) ++it;
  if (it == tOpen.rend()) return;
  OpenSlice slice = std::move(*it);
  tOpen.erase(std::next(it).base());
  if (!slice.kept) return;
  std::string record = RecordHead('X', CategoryKey(topic), name, slice.beganNs);
  record += ",\"dur\":";
  AppendMicros(record, ns - slice.beganNs);
  record += ",\"args\":{";
  record += slice.args;
  if (!slice.args.empty() && args.size() != 0) record += ',';
  AppendJsonMembers(record, args);
  record += '}';
  Write(std::move(record));
  if (OnSharedWorkerTrack()) gWorkerTrackOpen.fetch_sub(1);
}

}  // namespace

namespace eventout {

void Emit(Topic topic, Phase phase, const char* name, TraceArgs args, std::int64_t ns, Detail detail) {
  if (phase == Phase::Begin) {
    BeginSlice(topic, name, args, ns, detail);
  } else if (phase == Phase::End) {
    EndSlice(topic, name, args, ns);
  } else if (FileTakes(detail)) {
    NameThread();
    std::string record = RecordHead('I', CategoryKey(topic), name, ns);
    record += ",\"s\":\"t\"";
    AppendJsonArgs(record, args);
    Write(std::move(record));
  }
  if (eventout::Logging(topic)) {
    std::string line = gCopyName.load();
    line += ' ';
    AppendNumber(line, ProcessId());
    line += ' ';
    line += ThreadName();
    line += ' ';
    AppendMicros(line, ns);
    line += phase == Phase::Begin ? ": begin " : phase == Phase::End ? ": end " : ": ";
    line += name;
    AppendTextArgs(line, args);
    qCDebug(Category(topic)).noquote() << QString::fromStdString(line);
  }
}

void EmitFlow(Topic topic, FlowPhase phase, std::uint64_t id, std::int64_t ns, Detail detail) {
  if (!FileTakes(detail)) return;
  std::string record = RecordHead(static_cast<char>(phase), CategoryKey(topic), "flow", ns);
  record += ",\"id\":";
  AppendNumber(record, static_cast<std::int64_t>(id));
  // A flow's end binds to the slice that encloses it, not to the next one.
  if (phase == FlowPhase::Finish) record += ",\"bp\":\"e\"";
  Write(std::move(record));
}

void EmitCounter(Topic topic, const char* name, std::int64_t value, std::int64_t ns) {
  // A tenth of the values draw the same line at a tenth of the size.
  if (FileTakes(value % 10 == 0 ? Detail::Always : Detail::PerTick)) {
    NameThread();
    std::string record = RecordHead('C', CategoryKey(topic), name, ns);
    AppendJsonArgs(record, {{"value", value}});
    Write(std::move(record));
  }
  if (Logging(topic)) Emit(topic, Phase::Instant, name, {{"value", value}}, ns);
}

void NameProcess(std::string_view label) {
  if (!gFile.Valid()) return;
  std::string record = RecordHead('M', "__metadata", "process_name", 0);
  AppendJsonArgs(record, {{"name", label}});
  // Where the name landed in the file orders the copies as they came, and
  // no two copies' names land at one place.
  const std::int64_t at = Write(std::move(record), os::TraceFile::End::Wanted);
  record = RecordHead('M', "__metadata", "process_sort_index", 0);
  AppendJsonArgs(record, {{"sort_index", std::min<std::int64_t>(at, std::numeric_limits<std::int32_t>::max())}});
  Write(std::move(record));
}

bool TickDetail() { return gTickDetail; }

namespace {

constexpr const char* kMutexCategory = "mutex";
constexpr std::string_view kHandOverFlow = "hand-over";
// How far back the acquirer looks for the release it follows: the records
// written between a release and the next acquisition are a few, and never
// per-tick ones (no worker counts meanwhile).
constexpr std::size_t kHandOverLookBack = 16 * 1024;

std::string MutexRecord(char phase, std::string_view name, std::int64_t ns) {
  return RecordHeadOn(phase, kMutexCategory, name, eventout::kMutexTrackPid, eventout::kMutexTrackPid, ns);
}

// The records a new file starts with: the mutex's track, above the copies.
std::string MutexTrackNames() {
  std::string records;
  const auto add = [&records](std::string record, TraceArgs args) {
    AppendJsonArgs(record, args);
    record += '}';
    records += records.empty() ? record.substr(2) : record;  // the first goes without its separator
  };
  add(RecordHeadOn('M', "__metadata", "process_name", eventout::kMutexTrackPid, eventout::kMutexTrackPid, 0),
      {{"name", "TrobekMutex"}});
  add(RecordHeadOn('M', "__metadata", "process_sort_index", eventout::kMutexTrackPid, eventout::kMutexTrackPid, 0),
      {{"sort_index", -1}});
  add(RecordHeadOn('M', "__metadata", "thread_name", eventout::kMutexTrackPid, eventout::kMutexTrackPid, 0),
      {{"name", "held by"}});
  return records;
}

// The id of the last hand-over flow in `tail` when it is a start (a release
// no acquisition has followed yet); 0 otherwise.
std::uint64_t OpenHandOver(std::string_view tail) {
  const std::string key = std::string("\"cat\":\"") + kMutexCategory + "\",\"name\":\"" + std::string(kHandOverFlow) + '"';
  const auto at = tail.rfind(key);
  constexpr std::string_view kStart = "{\"ph\":\"s\",";
  if (at == std::string_view::npos || at < kStart.size() || tail.substr(at - kStart.size(), kStart.size()) != kStart) {
    return 0;
  }
  const auto idAt = tail.find("\"id\":", at);
  if (idAt == std::string_view::npos) return 0;
  std::uint64_t id = 0;
  const char* from = tail.data() + idAt + 5;
  const auto parsed = std::from_chars(from, tail.data() + tail.size(), id);
  return parsed.ec == std::errc{} ? id : 0;
}

}  // namespace

void EmitMutexHold(std::string_view holder, std::int64_t acquiredNs, std::int64_t releasedNs, TraceArgs args,
                   std::uint64_t handOver) {
  if (!gFile.Valid()) return;
  std::string record = MutexRecord('X', holder, acquiredNs);
  record += ",\"dur\":";
  AppendMicros(record, releasedNs - acquiredNs);
  AppendJsonArgs(record, args);
  Write(std::move(record));
  if (handOver == 0) return;
  // The flow starts at a point of its own, so that viewers draw it from the
  // release itself.
  record = MutexRecord('I', "released by " + std::string(holder), releasedNs);
  record += ",\"s\":\"t\"";
  Write(std::move(record));
  record = MutexRecord('s', kHandOverFlow, releasedNs);
  record += ",\"id\":";
  AppendNumber(record, static_cast<std::int64_t>(handOver));
  Write(std::move(record));
}

void EmitMutexTaken(std::string_view holder, std::int64_t ns, Taken how) {
  if (!gFile.Valid()) return;
  // A point of its own, so that a holder killed in its hold, whose hold is
  // never written, still shows that it took the mutex.
  std::string record = MutexRecord(
      'I', (how == Taken::Abandoned ? "abandoned by its holder, taken by " : "taken by ") + std::string(holder), ns);
  record += ",\"s\":\"t\"";
  Write(std::move(record));
  if (how == Taken::Abandoned) return;
  const std::uint64_t handOver = OpenHandOver(gFile.ReadTail(kHandOverLookBack));
  if (handOver == 0) return;
  record = MutexRecord('f', kHandOverFlow, ns);
  record += ",\"id\":";
  AppendNumber(record, static_cast<std::int64_t>(handOver));
  record += ",\"bp\":\"e\"";
  Write(std::move(record));
}

void OpenFile(const char* path) {
  const char* detail = std::getenv("LAB4_TRACE_DETAIL");
  gTickDetail = detail != nullptr && std::string_view(detail) == "ticks";
  gFile = os::TraceFile::Open(path, MutexTrackNames());
  if (!gFile.Valid()) {
    // Escaped: a name with a newline in it must not forge a line of its own.
    std::fprintf(stderr, "qarn-lab4: --trace %s cannot be used: %s; running untraced\n", VisibleName(path).c_str(),
                 gFile.Problem().c_str());
  }
}

bool FileOpen() { return gFile.Valid(); }

bool Logging(Topic topic) { return Category(topic).isDebugEnabled(); }

void SetCopyName(const char* name) { gCopyName.store(name); }

}  // namespace eventout

