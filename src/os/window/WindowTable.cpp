/*
 * Keeps the process's map from HWND to window record behind one lock, and runs window procedures.
 * A value enters the map as a null placeholder through Reserve, gains its record in Publish, and
 * goes through Release while still null or through Remove or RemoveOwnedBy afterwards. Lookups
 * hand out shared records, so a caller can go on using one after the lock is dropped and the entry
 * is gone. CallProcedure works on such a record and takes no table lock.
 */
#include "os/window/WindowTable.h"

#include <unistd.h>

#include <cxxabi.h>

#include <map>

#include "os/base/Immortal.h"
#include "os/base/LastError.h"
#include "os/base/ThreadLock.h"

namespace os::winimpl {

struct WindowTable::Impl {
  ThreadLock lock;
  // A reservation maps to null until it is published.
  std::map<HWND, std::shared_ptr<const WindowRecord>> windows GUARDED_BY(lock);
  std::uint32_t counter GUARDED_BY(lock) = 0;
};

WindowTable& WindowTable::Instance() {
  static WindowTable table;  // no state, nothing to destroy
  return table;
}

// Never destroyed (see Immortal.h): workers send to windows while exit()
// runs.
WindowTable::Impl& WindowTable::State() {
  static Immortal<Impl> impl;
  return *impl;
}

// Tries each of the 1024 counter values at most once, starting where the last call stopped, and
// skips those reserved or published. With pid 5 and counter 3 the result is 5 * 1024 + 3 = 5123.
HWND WindowTable::Reserve() {
  constexpr std::uint32_t kCounterBits = 10;
  constexpr std::uint32_t kCounterMask = (1u << kCounterBits) - 1;
  const std::uint32_t pidPart = (static_cast<std::uint32_t>(::getpid()) & 0x3FFFFFu) << kCounterBits;
  Impl& s = State();
  const ThreadLockGuard hold(s.lock);
  for (std::uint32_t tries = 0; tries <= kCounterMask; ++tries) {
    const HWND candidate = pidPart | (s.counter++ & kCounterMask);
    if (candidate == 0 || s.windows.count(candidate) != 0) continue;
    s.windows.emplace(candidate, nullptr);
    return candidate;
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

void WindowTable::Release(HWND window) {
  Impl& s = State();
  const ThreadLockGuard hold(s.lock);
  const auto it = s.windows.find(window);
  // Only a null entry goes, so a published window survives a mistaken Release.
  if (it != s.windows.end() && it->second == nullptr) s.windows.erase(it);
}

void WindowTable::Publish(std::shared_ptr<const WindowRecord> record) {
  Impl& s = State();
  const ThreadLockGuard hold(s.lock);
  s.windows[record->window] = std::move(record);
}

std::shared_ptr<const WindowRecord> WindowTable::Remove(HWND window) {
  Impl& s = State();
  const ThreadLockGuard hold(s.lock);
  const auto it = s.windows.find(window);
  // A reservation counts as unknown here and stays in the map.
  if (it == s.windows.end() || it->second == nullptr) return nullptr;
  auto record = std::move(it->second);
  s.windows.erase(it);
  return record;
}

std::shared_ptr<const WindowRecord> WindowTable::Find(HWND window) const {
  Impl& s = State();
  const ThreadLockGuard hold(s.lock);
  const auto it = s.windows.find(window);
  return it == s.windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const WindowRecord>> WindowTable::RemoveOwnedBy(const ThreadService* owner) {
  Impl& s = State();
  const ThreadLockGuard hold(s.lock);
  std::vector<std::shared_ptr<const WindowRecord>> removed;
  for (auto it = s.windows.begin(); it != s.windows.end();) {
    // The null test skips reservations, which have no owner to compare.
    if (it->second != nullptr && it->second->owner.get() == owner) {
      removed.push_back(std::move(it->second));
      it = s.windows.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

LRESULT CallProcedure(const WindowRecord& record, UINT message, WPARAM wParam, LPARAM lParam) {
  // This reference keeps the callable alive even if the procedure destroys its own window.
  const std::shared_ptr<const WindowProcedure> procedure = record.procedure;
  try {
    return (*procedure)(record.window, message, wParam, lParam);
  } catch (abi::__forced_unwind&) {
    throw;  // TerminateThread's unwind must reach the thread's end
  } catch (...) {
    // An exception must not unwind through the layer into the event loop.
    return 0;
  }
}

bool CarriesPointer(UINT message) { return message == WM_SETTEXT; }

bool CrossesProcesses(UINT message) { return !CarriesPointer(message) && message != WM_PEERGONE; }

}  // namespace os::winimpl
