// The windows of this process: HWND allocation and the records the senders
// and the owning threads look windows up in.
//
// Contract: an HWND is the process id in the upper 22 bits and a per-process
// counter in the lower 10, never 0 and never the value of a window of this
// process that is still registered; pids are unique among live processes, so
// the values are unique among the user's live windows (registration also
// refuses a value a live window elsewhere publishes, for processes of other
// pid namespaces). All functions are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/base/WinTypes.h"
#include "os/window/Window.h"

namespace os::winimpl {

class ThreadService;

struct WindowRecord {
  HWND window = 0;
  std::string className;
  WindowScope scope = WindowScope::Child;
  std::shared_ptr<const WindowProcedure> procedure;
  std::shared_ptr<ThreadService> owner;
  std::string socketPath;  // empty for a child window
};

class WindowTable {
 public:
  static WindowTable& Instance();

  // Reserves a fresh value; 0 with ERROR_NOT_ENOUGH_MEMORY when all are in use.
  HWND Reserve();
  // Gives up a reservation that was never published.
  void Release(HWND window);
  void Publish(std::shared_ptr<const WindowRecord> record);
  // Removes and returns the record; null when unknown.
  std::shared_ptr<const WindowRecord> Remove(HWND window);
  std::shared_ptr<const WindowRecord> Find(HWND window) const;
  // Removes and returns every window the service owns.
  std::vector<std::shared_ptr<const WindowRecord>> RemoveOwnedBy(const ThreadService* owner);

 private:
  WindowTable() = default;
  struct Impl;
  static Impl& State();
};

// Calls the window's procedure on the calling (owning) thread. An exception
// from the procedure gives 0; a termination's unwind passes through.
LRESULT CallProcedure(const WindowRecord& record, UINT message, WPARAM wParam, LPARAM lParam);

// Whether a message carries a pointer in lParam, which cannot cross processes.
bool CarriesPointer(UINT message);
// Whether another process may send the message: not one with a pointer, and
// not the layer's own notices, which only the layer gives.
bool CrossesProcesses(UINT message);

}  // namespace os::winimpl
