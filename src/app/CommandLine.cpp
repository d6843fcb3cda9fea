#include "app/CommandLine.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "app/Version.h"
#include "ui/events/EventTrace.h"

namespace {

constexpr const char* kProgram = "qarn-lab4";

// The options QGuiApplication and QApplication take out of the arguments
// themselves; those of the first list take a value, as the next argument or
// after '='.
constexpr std::string_view kQtValueOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                                "qwindowgeometry", "qwindowicon", "qwindowtitle", "session",
                                                "style", "stylesheet", "display", "geometry", "title", "name",
                                                "fontengine", "qmljsdebugger"};
constexpr std::string_view kQtFlagOptions[] = {"reverse", "widgetcount", "sync", "nograb", "dograb"};

constexpr const char* kHelpText =
    "Usage: %s [--help] [--version] [--trace FILE] [--timeline]\n"
    "\n"
    "A dialog for learning processes and their synchronization: wait for a chosen\n"
    "process to end, and let two copies of the program count in turns on one\n"
    "named mutex. Start it twice to pair two copies; a third copy is refused.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  -v, --version  print the version and exit\n"
    "  --trace FILE   append this copy's events (turns, waits, commands) to FILE\n"
    "                 as a Trace Event JSON timeline for Perfetto; both copies\n"
    "                 may name the same FILE\n"
    "  --timeline     open the Timeline window beside the dialog: who holds\n"
    "                 TrobekMutex, who waits, each hand-over in microseconds and\n"
    "                 the commands between both copies, live; F2 in the dialog\n"
    "                 opens and closes it at any time\n"
    "\n"
    "Qt's own options, such as -platform or -display, are passed on to Qt.\n"
    "Any other argument is an error, '--' too. See qarn-lab4(1).\n";

template <std::size_t N>
bool IsOneOf(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

// What one argument asks for.
enum class Request { Start, Help, Version };

// Prints the message and how to get help; the exit status of a command line
// the program does not understand.
int Refuse(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, message.c_str(), kProgram);
  return 2;
}

}  // namespace

std::optional<int> HandleCommandLine(int argc, char* argv[], StartOptions& options) {
  // Options are taken with one dash or two, as Qt takes its own; the first
  // argument that is not understood ends the program, named as typed.
  Request request = Request::Start;
  std::optional<std::string> traceFile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view typed = argv[i];
    if (typed.size() < 2 || typed[0] != '-' || typed == "--") {
      return Refuse("unexpected argument '" + std::string(typed) + "'");
    }
    // "--name=value" is spelled "--name" and has a value.
    const auto equals = typed.find('=');
    const bool hasValue = equals != std::string_view::npos;
    const std::string_view spelled = typed.substr(0, equals);
    const std::string_view name = spelled.substr(spelled.starts_with("--") ? 2 : 1);
    const std::string option = "'" + std::string(spelled) + "'";

    const bool help = name == "h" || name == "help";
    const bool version = name == "v" || name == "version";
    if (help || version || IsOneOf(name, kQtFlagOptions)) {
      if (hasValue) return Refuse("option " + option + " takes no value");
      // --help wins over --version, wherever each stands.
      if (help) {
        request = Request::Help;
      } else if (version && request != Request::Help) {
        request = Request::Version;
      }
    } else if (name == "timeline") {
      if (hasValue) return Refuse("option " + option + " takes no value");
      options.timeline = TimelineAtStart::Yes;
    } else if (name == "trace") {
      if (hasValue) {
        traceFile = std::string(typed.substr(equals + 1));
      } else if (++i == argc) {
        return Refuse("option " + option + " needs a value");
      } else {
        traceFile = argv[i];
      }
      if (traceFile->empty()) return Refuse("option " + option + " needs a file name");
    } else if (IsOneOf(name, kQtValueOptions)) {
      if (!hasValue && ++i == argc) return Refuse("option " + option + " needs a value");
    } else {
      return Refuse("unknown option '" + std::string(typed) + "'");
    }
  }
  switch (request) {
    case Request::Help:
      std::printf(kHelpText, kProgram);
      return 0;
    case Request::Version:
      std::printf("%s %s\n", kProgram, kProgramVersion);
      return 0;
    case Request::Start:
      break;
  }
  if (traceFile) OpenEventTrace(traceFile->c_str());
  return std::nullopt;
}
