/*
 * Appends a test's namespace to a mutex name: "Turn" with "t1" gives "Turn.t1".
 */
#include "ui/MutexNames.h"

#include <cstdlib>

std::string MutexName(std::string_view base) {
  std::string name(base);
  const char* space = std::getenv("LAB4_TEST_NAMESPACE");
  if (space != nullptr && *space != '\0') {
    name += '.';
    name += space;
  }
  return name;
}
