// Telling the user of a condition once, on standard error, however often
// the layer meets it (a refused deep send, a failing accept, a fallback of
// the private directory).
#pragma once

#include <mutex>
#include <string>

namespace os {

class Notice {
 public:
  // Writes "qarn-lab4: <text>" and a line break to standard error, unless
  // this notice's last text was the same. Any thread.
  void Say(const std::string& text);

 private:
  std::mutex mutex_;
  bool said_ = false;
  std::string last_;
};

}  // namespace os
