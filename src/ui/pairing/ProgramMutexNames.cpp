/*
 * Appends a namespace read afresh from the environment: "turn" with "t1" gives "turn.t1".
 */
#include "ui/pairing/ProgramMutexNames.h"

#include <cstdlib>

std::string ProgramMutexName(std::string_view base) {
  std::string name(base);
  const char* space = std::getenv("LAB4_TEST_NAMESPACE");
  if (space != nullptr && *space != '\0') {
    name += '.';
    name += space;
  }
  return name;
}
