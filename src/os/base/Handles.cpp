#include "os/base/Handles.h"

#include <unordered_map>

#include "os/base/Immortal.h"
#include "os/base/LastError.h"
#include "os/base/ThreadLock.h"

namespace os {
namespace {

class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<KernelObject> object) {
    const ThreadLockGuard hold(lock_);
    // Windows hands out multiples of 4; we do too, which also keeps small
    // integers (0, 1, -1 truncated) from ever naming an object by accident.
    for (std::size_t tries = 0; tries < (1u << 30); ++tries) {
      next_ += 4;
      if (next_ == 0) next_ = 4;
      if (objects_.find(next_) == objects_.end()) {
        objects_.emplace(next_, std::move(object));
        return next_;
      }
    }
    return 0;
  }

  std::shared_ptr<KernelObject> Lookup(HANDLE handle) {
    const ThreadLockGuard hold(lock_);
    const auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  // Hands the object out so that its destructor runs outside the lock.
  std::shared_ptr<KernelObject> Remove(HANDLE handle) {
    const ThreadLockGuard hold(lock_);
    const auto it = objects_.find(handle);
    if (it == objects_.end()) return nullptr;
    auto object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

  std::size_t Size() {
    const ThreadLockGuard hold(lock_);
    return objects_.size();
  }

 private:
  ThreadLock lock_;
  HANDLE next_ GUARDED_BY(lock_) = 0x100;
  std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> objects_ GUARDED_BY(lock_);
};

// Never destroyed (see Immortal.h): a handle open at exit stays open.
HandleTable& Table() {
  static Immortal<HandleTable> table;
  return *table;
}

// As on Windows, the low two bits of a handle are not part of it (callers
// may tag a handle with them): every value handed out is a multiple of 4.
constexpr HANDLE kTagBits = 3;

HANDLE Untagged(HANDLE handle) { return handle & ~kTagBits; }

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const HANDLE handle = Table().Insert(std::move(object));
  if (handle == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  handle = Untagged(handle);
  if (handle == 0) return nullptr;
  return Table().Lookup(handle);
}

BOOL CloseHandle(HANDLE handle) {
  handle = Untagged(handle);
  auto object = handle == 0 ? nullptr : Table().Remove(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kFalse;
  }
  object.reset();
  return kTrue;
}

std::size_t OpenHandleCount() { return Table().Size(); }

}  // namespace os
