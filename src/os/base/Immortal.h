// State of the layer that lives as long as the process and is never
// destroyed.
//
// exit() (and a return from main) runs static destructors on the calling
// thread while the process's other threads still run: a worker blocked in a
// wait, sleeping, or sending keeps using the handle table, the window table
// and the registries. None of that state may be torn down under it, and a
// handle still open at exit must stay open, so that ending the process ends
// its threads as Windows does: a named mutex held then is left abandoned,
// not released by a destructor. Immortal<T> builds its T in place on first
// use and has a trivial destructor, so nothing is registered with atexit.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace os {

template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &**this; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace os
