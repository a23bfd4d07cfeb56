/*
 * Starts programs through posix_spawnp and collects their exit. One spawn helper serves both uses:
 * a ChildProcess keeps the pid of a background child and ends it in stop(), which destruction and
 * move assignment go through, while run_program reads a child's output to the end and then waits
 * for it. A pid of -1 stands for no child throughout, so a failed start needs no separate flag.
 */
#include "skarn-lib/common/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace skarn::testing {
namespace {

constexpr std::chrono::milliseconds kGraceAfterTerm{1000};

// `out_fd` becomes the child's standard output; -1 discards it.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 does not inherit close-on-exec, so it survives into the program while
  // the caller's O_CLOEXEC pipe ends close.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Whether `pid` exited (and was reaped) within `limit`. Waits on a process
// descriptor where the kernel has them, else checks every few milliseconds.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd exited{pidfd, POLLIN, 0};
    (void)::poll(&exited, 1, static_cast<int>(limit.count()));
    ::close(pidfd);
    // The result of poll is not needed: this non-blocking wait both decides the answer and reaps
    // the child.
    return ::waitpid(pid, nullptr, WNOHANG) == pid;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : pid_(spawn(argv, -1)) {}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The current child has to be stopped before its pid is overwritten, or nothing could reap it
    // any more.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void ChildProcess::stop() {
  // kill() treats 0 and -1 as groups of processes, so neither may reach it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reaped_within(pid_, kGraceAfterTerm)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    // Once reaped, the number may be given to another process, so it must be forgotten before
    // stop() could signal it.
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<std::string> find_program(const std::string& name) {
  std::vector<std::string> dirs = {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin", "/sbin"};
  if (const char* path = std::getenv("PATH")) {
    const std::string list = path;
    // Empty entries are skipped: "/a::/b" yields "/a" and "/b", and start ends at 7, past the size
    // of 6.
    for (std::size_t start = 0; start <= list.size();) {
      const auto end = std::min(list.find(':', start), list.size());
      if (end > start) dirs.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

RunResult run_program(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  // The parent drops its write end right after this, otherwise the read loop would never see end
  // of file. Reading before waiting keeps a child with much output from blocking on a full pipe.
  const pid_t pid = spawn(argv, fds[1]);
  ::close(fds[1]);
  RunResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

}  // namespace skarn::testing
