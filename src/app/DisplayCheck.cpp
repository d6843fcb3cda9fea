/*
 * Lets the start go on when the environment or the command line names a window system, and gives
 * exit status 1 otherwise; it does not try whether that display answers.
 */
#include "app/DisplayCheck.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// -platform NAME or -display NAME, with one dash or two, or with '='.
bool PlatformChosenOnCommandLine(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    std::string_view typed = argv[i];
    if (!typed.starts_with('-')) continue;
    typed.remove_prefix(typed.starts_with("--") ? 2 : 1);
    // "--platform=xcb" is compared as "platform"; without '=' find gives npos and substr keeps the
    // whole word.
    typed = typed.substr(0, typed.find('='));
    if (typed == "platform" || typed == "display") return true;
  }
  return false;
}

}  // namespace

std::optional<int> RefuseWithoutDisplay(int argc, char* argv[]) {
  if (Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("WAYLAND_SOCKET") || Set("QT_QPA_PLATFORM")) {
    return std::nullopt;
  }
  if (PlatformChosenOnCommandLine(argc, argv)) return std::nullopt;
  std::fputs("qarn-lab4: no display: set DISPLAY or WAYLAND_DISPLAY\n", stderr);
  return 1;
}
