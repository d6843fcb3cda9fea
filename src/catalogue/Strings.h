// The string list the catalogue fills: a list of lines that can be emptied
// and appended to. The window adapts its drop-down list to it; tests use a
// plain vector.
#pragma once

#include <string>
#include <vector>

class TStrings {
 public:
  virtual ~TStrings() = default;
  virtual void Clear() = 0;
  virtual void Add(const std::string& line) = 0;
  // Brackets a run of changes, as the class library's string lists do: a
  // list shown on screen may hold them back and apply them at once at
  // EndUpdate (one model change for a thousand lines instead of a thousand).
  virtual void BeginUpdate() {}
  virtual void EndUpdate() {}
};

// A TStrings kept in memory.
class TStringVector final : public TStrings {
 public:
  void Clear() override { lines.clear(); }
  void Add(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};
