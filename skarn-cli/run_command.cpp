#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "skarn-cli/commands.h"
#include "skarn-cli/ctl_server.h"
#include "skarn-ffi/include/skarn.h"
#include "skarn-lib/app/engine/engine_control.h"
#include "skarn-lib/config/load_config.h"

namespace skarn::cli {

namespace {

// The run has registered its control queue: its start read the profile
// text into a copy of its own long before (the C interface's first step),
// so the caller's text is no longer needed.
bool engine_registered() {
  auto guard = app::engine::lock_engine_control();
  return !guard.poisoned && guard.control.reload != nullptr;
}

// Runs the engine through its C interface on a thread of its own; this
// thread waits for signals: SIGINT and SIGTERM stop the engine, SIGHUP
// reloads the profile file.
int run_engine(const std::string& profile_path, const std::string& runtime_dir) {
  auto text = config::read_profile_file(profile_path);
  if (!text.ok()) {
    std::cerr << text.error().display() << "\n";
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(runtime_dir, ec);
  if (ec) {
    std::cerr << "cannot create runtime directory " << runtime_dir << ": " << ec.message() << "\n";
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&signals, s);
  // Blocked here, so every thread started below inherits the mask and only
  // sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string result;
  std::atomic<bool> finished{false};
  const char* profile_text = text->c_str();
  std::thread engine([&result, &finished, profile_text, &runtime_dir] {
    char* answer = skarn_start_host_v1(profile_text, runtime_dir.c_str());
    result = answer ? answer : "Error: engine startup failed";
    skarn_free_string(answer);
    finished = true;
    ::kill(::getpid(), SIGUSR2);  // wake the signal loop
  });

  // Requests of `skarn ctl`; they reach the engine once it registered its
  // control queue and answer "no engine" before that.
  CtlServer ctl(runtime_dir);
  // A large profile's text is megabytes that the run would otherwise hold
  // until it ends (SIGHUP reads the file anew): until the engine is up the
  // wait wakes now and then to let it go.
  bool holding_text = true;
  while (!finished) {
    int received = 0;
    if (holding_text) {
      if (engine_registered()) {
        std::string().swap(*text);
        holding_text = false;
        continue;
      }
      const timespec poll{0, 20 * 1000 * 1000};
      received = sigtimedwait(&signals, nullptr, &poll);
      if (received < 0) continue;
    } else if (sigwait(&signals, &received) != 0) {
      continue;
    }
    if (received == SIGINT || received == SIGTERM) {
      skarn_shutdown();
    } else if (received == SIGHUP) {
      auto again = config::read_profile_file(profile_path);
      if (!again.ok()) {
        std::cerr << "failed to reload config: " << again.error().display() << "\n";
      } else if (skarn_host_reload_v1(again->c_str()) == 5) {
        std::cerr << "a reload is already pending\n";
      }
    }
  }
  engine.join();
  if (!result.empty()) {
    std::cerr << result << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

CommandRunner add_run_command(CLI::App& app) {
  auto* cmd = app.add_subcommand("run", "run the engine on a profile until SIGINT or SIGTERM (SIGHUP reloads it)");
  auto profile = std::make_shared<std::string>();
  auto dir = std::make_shared<std::string>(".");
  cmd->add_option("-f,--file", *profile, "the profile (YAML)")->required();
  cmd->add_option("-d,--directory", *dir, "the runtime directory (cache.db, databases, providers)");
  return [profile, dir] { return run_engine(*profile, *dir); };
}

}  // namespace skarn::cli
