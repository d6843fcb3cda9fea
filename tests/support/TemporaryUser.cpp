/*
 * Creates a system user through useradd, builds the setpriv arguments that run a command as that
 * user, and deletes the user when the object ends. The constructor stops at the first obstacle and
 * records it in problem_, leaving uid_ at 0, which Valid() reads as no user. Reachable tests
 * access by running a command as the user and falls back to a copy under /tmp, which the
 * destructor removes.
 */
#include "support/TemporaryUser.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/ChildProcess.h"
#include "support/OtherUsers.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

constexpr const char* kUserAdd = "/usr/sbin/useradd";
constexpr const char* kUserDel = "/usr/sbin/userdel";
constexpr const char* kSetPriv = "/usr/bin/setpriv";

}  // namespace

// A child that did not start, outlasted 60 seconds or died from a signal gives -1, so no real exit
// status (0 to 255) is mistaken for these.
int RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess child(program, args);
  if (!child.Started()) return -1;
  const auto status = child.Wait(60s);
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

TemporaryUser::TemporaryUser() {
  if (const std::string why = OtherUsersProblem(); !why.empty()) {
    problem_ = "creating a user " + why;
    return;
  }
  for (const char* tool : {kUserAdd, kUserDel, kSetPriv}) {
    if (::access(tool, X_OK) != 0) {
      problem_ = std::string("no ") + tool + " here";
      return;
    }
  }
  // Process id 4321 and a clock count ending in 98765 give "lab4t4321x98765".
  name_ = "lab4t" + std::to_string(::getpid()) + "x" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  // Another useradd holding the lock on /etc/passwd makes ours fail: try again.
  int status = -1;
  for (int attempt = 0; attempt < 20 && status != 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    status = RunToEnd(kUserAdd,
                      {"--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_});
  }
  if (status != 0) {
    problem_ = "useradd " + name_ + " failed with status " + std::to_string(status);
    return;
  }
  // getpwnam returns storage that a later lookup may overwrite, so both ids are copied out at
  // once.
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
  // userdel refuses a user that still has running processes; the pauses give them about two
  // seconds to end.
  for (int attempt = 0; attempt < 20 && status != 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    status = RunToEnd(kUserDel, {name_});
  }
  // What the program made for that user in /tmp.
  std::error_code ignored;
  const std::string prefix = "qarn-lab4-" + std::to_string(uid_);
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    const std::string name = entry.path().filename().string();
    // The dash keeps other users' directories: for uid 998, "qarn-lab4-998-a" matches but
    // "qarn-lab4-9981" does not.
    if (name == prefix || name.rfind(prefix + "-", 0) == 0) std::filesystem::remove_all(entry.path(), ignored);
  }
  if (!copies_.empty()) std::filesystem::remove_all(copies_, ignored);
}

// The list begins with setpriv's options; the caller names setpriv itself as the program, as
// CanRun does.
std::vector<std::string> TemporaryUser::As(const std::vector<std::string>& command, const std::string& home) const {
  std::vector<std::string> args{"--reuid", std::to_string(uid_), "--regid", std::to_string(gid_), "--clear-groups",
                                "--",      "/usr/bin/env",       "-u",      "XDG_RUNTIME_DIR",     "HOME=" + home};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

bool TemporaryUser::CanRun(const std::string& path) const {
  // The check runs as the user because root's own access would say nothing about directories
  // closed to others on the way to the file.
  return RunToEnd(kSetPriv, As({"/usr/bin/test", "-x", path})) == 0;
}

std::optional<std::string> TemporaryUser::Reachable(const std::string& program) {
  if (!Valid()) {
    reachProblem_ = problem_;
    return std::nullopt;
  }
  if (CanRun(program)) return program;
  if (copies_.empty()) {
    char pattern[] = "/tmp/lab4-reach-XXXXXX";
    // mkdtemp creates the directory with mode 0700, which the user could not enter without the
    // chmod.
    if (::mkdtemp(pattern) == nullptr || ::chmod(pattern, 0755) != 0) {
      reachProblem_ = "user " + name_ + " cannot run " + program + ", and no directory for a copy was made in /tmp";
      return std::nullopt;
    }
    copies_ = pattern;
  }
  const std::string copy = copies_ + "/" + std::filesystem::path(program).filename().string();
  std::error_code error;
  // Programs with the same file name share one copy path, so the later one replaces the earlier.
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, error);
  if (!error) {
    std::filesystem::permissions(copy, std::filesystem::perms(0755), error);
  }
  if (error) {
    reachProblem_ = "user " + name_ + " cannot run " + program + ", and copying it to " + copies_ +
                    " failed: " + error.message();
    return std::nullopt;
  }
  if (!CanRun(copy)) {
    reachProblem_ = "user " + name_ + " can run neither " + program + " nor its copy " + copy;
    return std::nullopt;
  }
  return copy;
}

}  // namespace testsupport
