#include "kit/core/settings_crash_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kit {
namespace {

// The guard child: waits for the word of a clean end or for the end of the
// pipe, then for the watched process to be gone, then cleans up. Never
// returns.
[[noreturn]] void run_guard(int pipe_fd, pid_t watched, const SettingsCrashGuard::Cleanup& cleanup) {
  // Keep the terminal's interrupt and hang-up from ending the guard with
  // the provider: the provider stops itself then, the guard must stay.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int watched_fd = static_cast<int>(::syscall(SYS_pidfd_open, watched, 0));
  char word = 0;
  ssize_t n;
  do n = ::read(pipe_fd, &word, 1);
  while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(0);
  // The pipe ends while the process's files are closed, perhaps before
  // its devices and sockets are: wait until the process has ended entirely.
  if (watched_fd >= 0) {
    pollfd p{watched_fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
  } else {
    for (int i = 0; i < 500 && ::getppid() == watched; ++i) ::usleep(10000);
  }
  ::_exit(cleanup());
}

Error guard_error(int error) {
  return make_error("networkSettingsFailed", std::string("cannot start the settings guard: ") + std::strerror(error));
}

}  // namespace

Result<SettingsCrashGuard> SettingsCrashGuard::start(Cleanup cleanup) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return guard_error(errno);
  const pid_t watched = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return guard_error(error);
  }
  if (child == 0) {
    ::close(fds[1]);
    // Nothing but the standard streams and the pipe: the guard must not
    // keep a socket or device of the provider's open.
    if (fds[0] > 3) ::close_range(3, static_cast<unsigned>(fds[0]) - 1, 0);
    ::close_range(static_cast<unsigned>(fds[0]) + 1, ~0u, 0);
    run_guard(fds[0], watched, cleanup);
  }
  ::close(fds[0]);
  return SettingsCrashGuard(fds[1]);
}

SettingsCrashGuard::~SettingsCrashGuard() {
  if (fd_ < 0) return;
  const char clean = 'c';
  [[maybe_unused]] auto written = ::write(fd_, &clean, 1);
  ::close(fd_);
}

}  // namespace kit
