#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QStringList>
#include <cstdio>

#include "app/Version.h"
#include "ui/EventTrace.h"

namespace {

constexpr const char* kProgram = "qarn-lab4";

// The options QGuiApplication and QApplication take out of the arguments
// themselves; those after a name take a value.
const char* const kQtValueOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                       "qwindowgeometry", "qwindowicon", "qwindowtitle", "session",
                                       "style", "stylesheet", "display", "geometry", "title", "name",
                                       "fontengine", "qmljsdebugger"};
const char* const kQtFlagOptions[] = {"reverse", "widgetcount", "sync", "nograb", "dograb"};

void Print(std::FILE* to, const QString& text) { std::fputs(text.toLocal8Bit().constData(), to); }

QString HelpText() {
  return QStringLiteral(
             "Usage: %1 [--help] [--version] [--trace FILE]\n"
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
             "\n"
             "Qt's own options, such as -platform or -display, are passed on to Qt.\n"
             "See qarn-lab4(1).\n")
      .arg(QString::fromLatin1(kProgram));
}

}  // namespace

std::optional<int> HandleCommandLine(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("help"));
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("version"));
  parser.addOption(help);
  parser.addOption(version);
  const QCommandLineOption trace(QStringLiteral("trace"), QStringLiteral("trace"), QStringLiteral("FILE"));
  parser.addOption(trace);
  for (const char* name : kQtValueOptions) {
    parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
  }
  for (const char* name : kQtFlagOptions) parser.addOption(QCommandLineOption(QString::fromLatin1(name)));

  const auto fail = [](const QString& message) {
    Print(stderr, QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n")
                      .arg(QString::fromLatin1(kProgram), message));
    return 2;
  };
  if (!parser.parse(arguments)) return fail(parser.errorText());
  if (!parser.positionalArguments().isEmpty()) {
    return fail(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));
  }
  if (parser.isSet(help)) {
    Print(stdout, HelpText());
    return 0;
  }
  if (parser.isSet(version)) {
    Print(stdout, QStringLiteral("%1 %2\n").arg(QString::fromLatin1(kProgram), QString::fromLatin1(kProgramVersion)));
    return 0;
  }
  if (parser.isSet(trace)) OpenEventTrace(parser.value(trace).toLocal8Bit().constData());
  return std::nullopt;
}
