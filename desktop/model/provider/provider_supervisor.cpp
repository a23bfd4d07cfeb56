/*
 * Finds the provider programs, starts them detached from the application, and hands out one
 * channel session per kind. A launch tries its sources in turn: a program set in programs_, an
 * installed systemd user unit, then an executable found by locate. Each start goes through
 * spawn_detached, which reports whether the exec took place. The process id kept in launched_ lets
 * launchedProgramEnded tell later whether the program is gone; a start through systemd leaves no
 * id there.
 */
#include "desktop/model/provider/provider_supervisor.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "kit/core/app_log.h"
#include "kit/values/app_constants.h"

namespace app {
namespace {

namespace fs = std::filesystem;

std::string_view program_name(kit::ProviderKind kind) {
  return kind == kit::ProviderKind::packetTunnel ? kit::AppConstants::tunnelProgram
                                                 : kit::AppConstants::transparentProxyProgram;
}

std::optional<fs::path> executable_file(const fs::path& path) {
  // X_OK also succeeds for a directory that can be searched, so the regular-file test is needed
  // too.
  if (!path.empty() && ::access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path)) return path;
  return std::nullopt;
}

// A user unit of the provider, when the package installed one.
std::optional<std::string> installed_unit(kit::ProviderKind kind) {
  auto unit = std::string(program_name(kind)) + ".service";
  std::vector<fs::path> places;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
    places.push_back(fs::path(config) / "systemd/user");
  } else if (const char* home = std::getenv("HOME")) {
    places.push_back(fs::path(home) / ".config/systemd/user");
  }
  places.push_back("/usr/lib/systemd/user");
  places.push_back("/etc/systemd/user");
  for (const auto& dir : places) {
    std::error_code ec;
    if (fs::exists(dir / unit, ec)) return unit;
  }
  return std::nullopt;
}

}  // namespace

// Forks twice: the short-lived child starts a session, forks the program and exits, so the caller
// reaps only that child and the system adopts the program. The pipe carries the program's process
// id and, if the exec fails, an errno. The call blocks until the exec has succeeded or failed.
kit::Result<pid_t> spawn_detached(const ProviderProgram& program) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> words{program.executable.string()};
  words.insert(words.end(), program.arguments.begin(), program.arguments.end());
  // These pointers lead into the strings of words, so words must be complete before this loop and
  // stay unchanged until the exec.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int report[2];
  // Close-on-exec makes the exec itself the success signal: it closes the program's write end, and
  // the final read sees end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return kit::make_error("providerLaunchFailed", "No pipe for the launch.");

  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return kit::make_error("providerLaunchFailed", "The provider could not be started (fork).");
  }
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      // Only a successful fork is reported. Otherwise the child exits without writing, and the
      // parent's read of the id comes back short.
      if (grandchild > 0) (void)!::write(report[1], &grandchild, sizeof grandchild);
      ::_exit(grandchild > 0 ? 0 : 1);
    }
    // An exec closes descriptors marked close-on-exec, so the mark is cleared here, in the new
    // process alone; the application's own descriptors keep it.
    for (int fd : program.inheritedFds) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    // None of the starter's standard streams: a starter reading them (a
    // script's pipe) would wait for the program's end, and a program writing
    // into a terminal or pipe that went away with its starter would fail.
    // The provider's log has a file of its own.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      // If a standard stream was closed, open may return 0, 1 or 2 itself; closing that would undo
      // the redirection.
      if (null > 2) ::close(null);
    }
    ::execv(argv[0], argv.data());
    int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  pid_t pid = -1;
  auto got = ::read(report[0], &pid, sizeof pid);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != sizeof pid || pid <= 0) {
    ::close(report[0]);
    return kit::make_error("providerLaunchFailed", "The provider could not be started (session).");
  }
  // The pipe closes at a successful exec; a failed one writes its errno.
  int execError = 0;
  // Zero bytes mean success: the child has exited, the parent closed its write end, and the exec
  // closed the last one.
  auto failed = ::read(report[0], &execError, sizeof execError);
  ::close(report[0]);
  if (failed == sizeof execError) {
    return kit::make_error("providerLaunchFailed",
                           "The provider " + program.executable.filename().string() + " could not be run.");
  }
  return pid;
}

ProviderSupervisor::ProviderSupervisor(Scheduler& scheduler, fs::path channelDirectory, fs::path appGroup)
    : scheduler_(scheduler), channelDirectory_(std::move(channelDirectory)), appGroup_(std::move(appGroup)) {}

std::optional<fs::path> ProviderSupervisor::locate(kit::ProviderKind kind) {
  const auto name = std::string(program_name(kind));
  if (const char* dir = std::getenv("CORVANE_PROVIDER_DIR"); dir && *dir) {
    if (auto found = executable_file(fs::path(dir) / name)) return found;
  }
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto found = executable_file(self.parent_path() / name)) return found;
    // An installed application: bin/corvane, libexec/corvane/<provider>.
    if (auto found = executable_file(self.parent_path().parent_path() / "libexec" / "corvane" / name)) return found;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    // Empty entries are skipped: "/a::/b" tries /a and then /b. A trailing colon leaves rest
    // empty, which ends the loop.
    while (!rest.empty()) {
      auto colon = rest.find(':');
      auto part = rest.substr(0, colon);
      if (!part.empty()) {
        if (auto found = executable_file(fs::path(std::string(part)) / name)) return found;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

std::optional<ProviderProgram> ProviderSupervisor::programFor(kit::ProviderKind kind) const {
  if (auto it = programs_.find(kind); it != programs_.end()) return it->second;
  auto found = locate(kind);
  if (!found) return std::nullopt;
  return ProviderProgram{*found, {"--channel", channelPath(kind).string(), "--app-group", appGroup_.string()}, {}};
}

kit::Result<void> ProviderSupervisor::launch(kit::ProviderKind kind) {
  static const kit::Logger log = kit::AppLog::logger(kit::LogCategory::appRuntime);
  if (!programs_.count(kind)) {
    if (auto unit = installed_unit(kind)) {
      log.info("stage=providerSupervisor start unit=" + *unit);
      // Any earlier process id is dropped, since systemd owns the new process;
      // launchedProgramEnded then answers false instead of judging an old program.
      launched_.erase(kind);
      auto started = spawn_detached(ProviderProgram{"/usr/bin/systemctl", {"--user", "start", *unit}, {}});
      if (!started.ok()) return std::move(started).error();
      return kit::ok();
    }
  }
  auto program = programFor(kind);
  if (!program) {
    return kit::make_error("providerNotInstalled",
                           "The provider program " + std::string(program_name(kind)) + " is not installed.");
  }
  auto pid = spawn_detached(*program);
  if (!pid.ok()) return std::move(pid).error();
  log.info("stage=providerSupervisor launched program=" + program->executable.filename().string() +
           " pid=" + std::to_string(*pid));
  launched_[kind] = *pid;
  return kit::ok();
}

bool ProviderSupervisor::launchedProgramEnded(kit::ProviderKind kind) const {
  auto it = launched_.find(kind);
  if (it == launched_.end()) return false;
  // Detached, the program is reaped by the system once it ends; until then
  // it reads as a zombie.
  if (::kill(it->second, 0) != 0) return errno == ESRCH;
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(it->second) + "/stat").c_str(), "r");
  if (!stat) return false;
  char state = 0;
  // Suppressed fields are not counted, so a full match returns 1. From "4242 (name) S 1" it skips
  // the id and the name and takes S; Z marks a zombie, X a dead process.
  const bool read = std::fscanf(stat, "%*d (%*[^)]) %c", &state) == 1;
  std::fclose(stat);
  return read && (state == 'Z' || state == 'X');
}

void ProviderSupervisor::retireIdleProviders() {
  for (auto& [kind, session] : connections_) {
    if (session) session->retire();
  }
}

std::shared_ptr<ChannelProviderConnection> ProviderSupervisor::connection(kit::ProviderKind kind) {
  // The first request for a kind creates a null slot, fills it and attaches; later ones get the
  // same session, so attach is not repeated.
  auto& slot = connections_[kind];
  if (!slot) {
    slot = std::make_shared<ChannelProviderConnection>(scheduler_, kind, channelPath(kind), this);
    slot->attach();
  }
  return slot;
}

}  // namespace app
