// The counter worker: takes turns on the shared mutex with the other copy's
// worker and counts in this copy's display while it holds it.
#pragma once

#include <atomic>
#include <cstdint>

#include "os/base/WinTypes.h"

inline constexpr const char* kTurnMutexName = "TrobekMutex";
inline constexpr os::DWORD kTurnWaitMilliseconds = 8000;
inline constexpr int kTicksPerTurn = 401;
inline constexpr os::DWORD kTickMilliseconds = 10;

// Shared by the window thread and the worker.
extern std::atomic<bool> StopCounting;
extern std::atomic<std::int32_t> Counter;

// The worker's entry; its parameter is not used.
os::DWORD CounterThreadProc(void* parameter);
// One turn of at most kTicksPerTurn ticks.
void CountTurn();
