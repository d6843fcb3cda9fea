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

// The windows a worker reaches: the display it counts in (WM_SETTEXT), and
// the window it tells when it ends by itself (WM_WORKERGAVEUP), both of the
// window thread; 0 for none.
struct CounterWorkerLinks {
  os::HWND display = 0;
  os::HWND owner = 0;
};

// Sent by the worker to its owner when it stops by itself, just before it
// ends: its turn mutex cannot be opened, which no later pass would mend.
inline constexpr os::UINT WM_WORKERGAVEUP = 0x8000 + 0x57;  // WM_APP + 'W'

// The links as the thread's parameter, by value: the worker holds no pointer
// into the window thread's objects, whatever outlives what.
void* WorkerParameter(CounterWorkerLinks links);
CounterWorkerLinks WorkerLinks(void* parameter);

// The worker's entry; its parameter is WorkerParameter's.
os::DWORD CounterThreadProc(void* parameter);
// One turn of at most kTicksPerTurn ticks, shown in `display`.
void CountTurn(os::HWND display);
