// A local user that a root-only test creates for its own life and removes
// again, with what it needs to run a command as that user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class TemporaryUser {
 public:
  // Needs root and useradd; Valid() is false (and Problem() says why) otherwise.
  TemporaryUser();
  // Removes the user, the /tmp directories of the program it made and the
  // copies Reachable made.
  ~TemporaryUser();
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

  // A path from which this user can run `program`: the program itself when
  // the user can reach it, else a copy in a directory of this object's own
  // (a build tree under a 0700 home is out of another user's reach). The
  // program must not need files beside it. nullopt when neither can be run,
  // with ReachProblem() saying why.
  std::optional<std::string> Reachable(const std::string& program);
  const std::string& ReachProblem() const { return reachProblem_; }

 private:
  bool CanRun(const std::string& path) const;

  std::string name_;
  std::string problem_;
  std::string copies_;  // the directory of Reachable's copies, once made
  std::string reachProblem_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Runs `program` with `args` to its end; its exit status, or -1.
int RunToEnd(const std::string& program, const std::vector<std::string>& args);

}  // namespace testsupport
