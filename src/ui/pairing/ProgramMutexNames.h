// The names of the program's named mutexes, with a hook for tests.
//
// Contract: ProgramMutexName(base) is `base` unless the environment variable
// LAB4_TEST_NAMESPACE is set and not empty; then it is `base` followed by
// "." and that value. Named mutexes live in the user's private directory
// (under XDG_RUNTIME_DIR, else /tmp), so copies that share it share them;
// tests that run copies side by side in one private directory give each
// test its own namespace and never share the admission or turn mutex.
// Nothing but tests sets the variable.
#pragma once

#include <string>
#include <string_view>

std::string ProgramMutexName(std::string_view base);
