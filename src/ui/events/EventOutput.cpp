// The events' output: Trace Event records to the trace file, one write
// each, and text lines to Qt's logging categories.
#include "ui/events/EventOutput.h"

#include <QLoggingCategory>
#include <QString>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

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
std::atomic<const char*> gCopyName{"copy"};
thread_local bool tThreadNamed = false;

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

const char* ThreadName() { return ThreadId() == ProcessId() ? "window" : "worker"; }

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

void AppendJsonArgs(std::string& out, TraceArgs args) {
  out += ",\"args\":{";
  bool first = true;
  for (const TraceArg& arg : args) {
    if (!first) out += ',';
    first = false;
    AppendJsonText(out, arg.key);
    out += ':';
    if (arg.isText) AppendJsonText(out, arg.text);
    else AppendNumber(out, arg.number);
  }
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

// The start of a record: phase, category, name, pid, tid and time.
std::string RecordHead(char phase, const char* category, std::string_view name, std::int64_t ns) {
  std::string out;
  out.reserve(192);
  out += "{\"ph\":\"";
  out += phase;
  out += "\",\"cat\":\"";
  out += category;
  out += "\",\"name\":";
  AppendJsonText(out, name);
  out += ",\"pid\":";
  AppendNumber(out, ProcessId());
  out += ",\"tid\":";
  AppendNumber(out, ThreadId());
  out += ",\"ts\":";
  AppendMicros(out, ns);
  return out;
}

void Write(std::string record) {
  record += "},\n";
  if (gFile.Append(record)) return;
  // A full disk, say: the timeline goes on with a gap, and the user is told once.
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    std::fprintf(stderr, "qarn-lab4: write to the --trace file failed or was short (%s); events are missing\n",
                 std::strerror(errno));
  }
}

void NameThread() {
  if (tThreadNamed || !gFile.Valid()) return;
  tThreadNamed = true;
  std::string record = RecordHead('M', "__metadata", "thread_name", 0);
  AppendJsonArgs(record, {{"name", std::string_view(ThreadName())}});
  Write(std::move(record));
}

}  // namespace

namespace eventout {

void Emit(Topic topic, Phase phase, const char* name, TraceArgs args, std::int64_t ns) {
  if (gFile.Valid()) {
    NameThread();
    std::string record = RecordHead(static_cast<char>(phase), CategoryKey(topic), name, ns);
    if (phase == Phase::Instant) record += ",\"s\":\"t\"";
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

void EmitFlow(Topic topic, FlowPhase phase, std::uint64_t id, std::int64_t ns) {
  if (!gFile.Valid()) return;
  std::string record = RecordHead(static_cast<char>(phase), CategoryKey(topic), "flow", ns);
  record += ",\"id\":";
  AppendNumber(record, static_cast<std::int64_t>(id));
  // A flow's end binds to the slice that encloses it, not to the next one.
  if (phase == FlowPhase::Finish) record += ",\"bp\":\"e\"";
  Write(std::move(record));
}

void EmitCounter(Topic topic, const char* name, std::int64_t value, std::int64_t ns) {
  if (gFile.Valid()) {
    NameThread();
    std::string record = RecordHead('C', CategoryKey(topic), name, ns);
    AppendJsonArgs(record, {{"value", value}});
    Write(std::move(record));
  }
  if (Logging(topic)) Emit(topic, Phase::Instant, name, {{"value", value}}, ns);
}

void NameProcess(std::string_view label, int sortIndex) {
  if (!gFile.Valid()) return;
  std::string record = RecordHead('M', "__metadata", "process_name", 0);
  AppendJsonArgs(record, {{"name", label}});
  Write(std::move(record));
  record = RecordHead('M', "__metadata", "process_sort_index", 0);
  AppendJsonArgs(record, {{"sort_index", sortIndex}});
  Write(std::move(record));
}

void OpenFile(const char* path) {
  gFile = os::TraceFile::Open(path);
  if (!gFile.Valid()) {
    std::fprintf(stderr, "qarn-lab4: --trace %s cannot be used: %s; running untraced\n", path,
                 gFile.Problem().c_str());
  }
}

bool FileOpen() { return gFile.Valid(); }

bool Logging(Topic topic) { return Category(topic).isDebugEnabled(); }

void SetCopyName(const char* name) { gCopyName.store(name); }

}  // namespace eventout

