// Test seams of the process services: what a real system cannot be made to
// show on demand (a missing library, more than 1024 processes, a readable
// module with an unreadable path). Nothing in the program calls these.
#pragma once

namespace os {

enum class Library { ProcessStatus, ToolHelp };
enum class Availability { Present, Missing };

// While a library is missing, its services return 0 (as when psapi.dll or the
// ToolHelp entry points cannot be loaded).
void SetLibraryAvailabilityForTesting(Library library, Availability availability);

}  // namespace os
