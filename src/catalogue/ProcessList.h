// The process catalogue: a snapshot of the running processes with their
// executable names, identifiers and open process handles.
//
// The catalogue owns its records and the handles in them. A handle stays
// valid from the Refresh that opened it until the next Refresh, Clear or the
// catalogue's destruction; copies made by GetInfo carry the same handle and
// must not outlive that moment. Reading uses the process-status services and
// falls back to a ToolHelp snapshot when they fail; failures are silent,
// except that an open-file limit too low to keep every listed process open
// is said once on stderr.
//
// Where this differs from the Windows program: every identifier is read,
// however many processes run (the identifier buffer grows until a listing
// leaves room in it), and the name is the file name of the whole path,
// however long (the path buffer grows likewise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/APIHelp.h"
#include "catalogue/Strings.h"
#include "os/base/WinTypes.h"

struct TProcessInfo {
  // The executable's file name without its directory, as shown: characters
  // that could disguise it are escaped (VisibleName.h). May be empty.
  std::string Name;
  os::DWORD PID = 0;
  os::HANDLE Handle = 0;  // 0 when opening the process failed
};

// Copies `bytes / 4` 32-bit values from `buffer` into `list`.
void BufferToList(TsList& list, const void* buffer, std::size_t bytes);

// The text after the last '/' (a Linux path's file-name part).
std::string ExtractFileName(const std::string& path);

class TProcesList {
 public:
  // Create: an empty list, then Refresh.
  TProcesList();
  virtual ~TProcesList();  // Clear: closes every handle
  TProcesList(const TProcesList&) = delete;
  TProcesList& operator=(const TProcesList&) = delete;

  bool Refresh();
  virtual void Clear();
  // Copies the record at `index`; an index out of range leaves `info` as it was.
  void GetInfo(std::size_t index, TProcessInfo& info) const;
  void AssignNames(TStrings* list) const;
  std::size_t Count() const { return records_.size(); }

 private:
  bool ReadWithPsapi();
  bool ReadWithToolHelp();

  std::vector<std::unique_ptr<TProcessInfo>> records_;
  std::size_t idCapacity_ = 0;  // identifiers the last listing needed room for
};
