/*
 * Keeps the library switches and the source override in process-wide atomics, so a scope opened on
 * one thread affects every thread.
 */
#include "os/process/ProcessSeam.h"

#include <atomic>

namespace os {
namespace {

std::atomic<Availability> gProcessStatus{Availability::Present};
std::atomic<Availability> gToolHelp{Availability::Present};
// Null means no override: CurrentProcessSource then falls back to SystemProcessSource.
std::atomic<ProcessSource*> gSource{nullptr};

std::atomic<Availability>& Switch(Library library) {
  return library == Library::ProcessStatus ? gProcessStatus : gToolHelp;
}

}  // namespace

void SetLibraryAvailabilityForTesting(Library library, Availability availability) {
  Switch(library).store(availability);
}

bool LibraryAvailable(Library library) { return Switch(library).load() == Availability::Present; }

// One exchange both saves and replaces, so no store between the two is lost.
ScopedLibraryAvailability::ScopedLibraryAvailability(Library library, Availability availability)
    : library_(library), previous_(Switch(library).exchange(availability)) {}

ScopedLibraryAvailability::~ScopedLibraryAvailability() { Switch(library_).store(previous_); }

ProcessSource& CurrentProcessSource() {
  // Acquire pairs with the release in ScopedProcessSource, so a source built on another thread is
  // seen fully constructed.
  ProcessSource* source = gSource.load(std::memory_order_acquire);
  return source != nullptr ? *source : SystemProcessSource();
}

ScopedProcessSource::ScopedProcessSource(ProcessSource& source)
    : previous_(gSource.exchange(&source, std::memory_order_acq_rel)) {}

ScopedProcessSource::~ScopedProcessSource() { gSource.store(previous_, std::memory_order_release); }

}  // namespace os
