// A local user that a root-only test creates for its own life and removes
// again, with what it needs to run a command as that user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class TemporaryUser {
 public:
  // Needs root; Valid() is false (and Problem() says why) otherwise.
  TemporaryUser();
  ~TemporaryUser();  // removes the user and the /tmp directories of the program it made
  TemporaryUser(const TemporaryUser&) = delete;
  TemporaryUser& operator=(const TemporaryUser&) = delete;

  bool Valid() const { return uid_ != 0; }
  const std::string& Problem() const { return problem_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  const std::string& Name() const { return name_; }

  // The program and arguments that run `command` as this user: setpriv, then
  // env without XDG_RUNTIME_DIR and with HOME set to `home`.
  std::vector<std::string> As(const std::vector<std::string>& command, const std::string& home = "/nonexistent") const;

 private:
  std::string name_;
  std::string problem_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Runs `program` with `args` to its end; its exit status, or -1.
int RunToEnd(const std::string& program, const std::vector<std::string>& args);

}  // namespace testsupport
