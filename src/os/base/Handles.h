// The per-process handle table and the base of every object a handle names.
//
// What may live here: the table and KernelObject only. A handle is a 32-bit
// nonzero multiple of 4 that is never given to a second object while it is
// open; values are reused only after CloseHandle. As on Windows, the low two
// bits of a value passed in are ignored: h | 1, h | 2 and h | 3 name the
// object h names (so 1, 2 and 3 name nothing, as 0 does). All functions are
// thread-safe. A handle keeps its object alive: an object a thread is
// waiting on stays valid even when another thread closes the handle
// meanwhile. The table is never destroyed: exit() and a return from main
// close no handle, so that the process's end does to its objects what
// Windows' does (a mutex held then is abandoned, not released; see
// Immortal.h). Where Linux differs: handles are never inherited (nothing
// here starts child processes) and mean nothing in another process.
#pragma once

#include <cstddef>
#include <memory>

#include "os/base/Deadline.h"
#include "os/base/WinTypes.h"

namespace os {

// Whether a wait of the calling thread keeps handling messages sent to its
// windows (peer commands, display updates, message-box requests).
// OnceThenReturn serves and returns at once, so that the caller can look
// again at a condition the handled messages may have changed.
enum class ServeSent { No, Yes, OnceThenReturn };

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  // Waits until the object is signalled (or acquired) or the deadline passes.
  // Returns WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED with the
  // last error set. A terminated calling thread never returns from here.
  virtual DWORD Wait(const Deadline& deadline, ServeSent serve) = 0;
};

// Returns the new handle, or 0 with ERROR_NOT_ENOUGH_MEMORY when the table is full.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind an open handle; null for 0, a closed or an unknown value.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Closes the handle; for 0, a closed or an unknown value returns kFalse with
// ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle);

// How many handles are open in this process; for tests and diagnostics.
std::size_t OpenHandleCount();

// Closes a handle on every way out of its scope, a thread's termination
// included (the unwind runs it).
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { Close(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  HANDLE Get() const { return handle_; }
  void Close() {
    if (handle_ != 0) CloseHandle(handle_);
    handle_ = 0;
  }

 private:
  HANDLE handle_;
};

}  // namespace os
