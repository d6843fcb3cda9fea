#include "support/TemporaryUser.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/ChildProcess.h"

namespace testsupport {

using namespace std::chrono_literals;

int RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess child(program, args);
  if (!child.Started()) return -1;
  const auto status = child.Wait(60s);
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

TemporaryUser::TemporaryUser() {
  if (::geteuid() != 0) {
    problem_ = "creating a user needs root";
    return;
  }
  name_ = "lab4t" + std::to_string(::getpid()) + "x" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  // Another useradd holding the lock on /etc/passwd makes ours fail: try again.
  int status = -1;
  for (int attempt = 0; attempt < 20 && status != 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    status = RunToEnd("/usr/sbin/useradd",
                      {"--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_});
  }
  if (status != 0) {
    problem_ = "useradd " + name_ + " failed with status " + std::to_string(status);
    return;
  }
  const passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr || entry->pw_uid == 0) {
    problem_ = "getpwnam " + name_ + " found no user";
    return;
  }
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
}

TemporaryUser::~TemporaryUser() {
  if (name_.empty() || !problem_.empty()) return;
  int status = -1;
  for (int attempt = 0; attempt < 20 && status != 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    status = RunToEnd("/usr/sbin/userdel", {name_});
  }
  // What the program made for that user in /tmp.
  std::error_code ignored;
  const std::string prefix = "qarn-lab4-" + std::to_string(uid_);
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name == prefix || name.rfind(prefix + "-", 0) == 0) std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::vector<std::string> TemporaryUser::As(const std::vector<std::string>& command, const std::string& home) const {
  std::vector<std::string> args{"--reuid", std::to_string(uid_), "--regid", std::to_string(gid_), "--clear-groups",
                                "--",      "/usr/bin/env",       "-u",      "XDG_RUNTIME_DIR",     "HOME=" + home};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

}  // namespace testsupport
