/*
 * Carries a provider process from its arguments to its orderly end. The command line is walked
 * with one cursor, which value() moves forward, so whoever handles an option also consumes its
 * argument. The signal set from block_stop_signals is what the thread in serve_provider_channel
 * later waits on. Serving blocks the caller until the server stops.
 */
#include "kit/channel/provider_program.h"

#include <pthread.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "kit/codecs/diagnostic_log.h"
#include "kit/stores/runtime_policy_stores.h"

namespace kit {

bool ProviderCommandLine::read(int argc, char** argv, const Own& own) {
  argc_ = argc;
  argv_ = argv;
  for (i_ = 1; i_ < argc_; ++i_) {
    const std::string option = argv_[i_];
    // For "--channel /c --port 53" the cursor is at 1 here, value() moves it to 2, and the loop
    // goes on at 3.
    const bool taken = option == "--channel"     ? text(channel)
                       : option == "--app-group" ? text(appGroup)
                                                 : own(option);
    if (!taken) return false;
  }
  return true;
}

bool ProviderCommandLine::text(std::string& out) {
  auto v = value();
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool ProviderCommandLine::text(std::optional<std::string>& out) {
  auto v = value();
  if (!v) return false;
  out = std::move(*v);
  return true;
}

std::optional<std::string> ProviderCommandLine::value() {
  if (i_ + 1 >= argc_) return std::nullopt;
  return std::string(argv_[++i_]);
}

std::optional<unsigned long> ProviderCommandLine::number(unsigned long max) {
  auto v = value();
  // Digits are checked first because stoul also accepts signs and leading spaces, and throws on
  // text without a number. Ten digits, leading zeros included, cannot overflow a 64-bit unsigned
  // long.
  if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 10)
    return std::nullopt;
  const unsigned long n = std::stoul(*v);
  if (n > max) return std::nullopt;
  return n;
}

sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signals;
}

Result<AppGroupRoot> open_provider_group(const std::optional<std::string>& folder, const std::string& logName) {
  auto path = folder ? Result<std::filesystem::path>(std::filesystem::path(*folder)) : AppGroupRoot::standard_path();
  KIT_TRY(auto where, std::move(path));
  KIT_TRY(auto root, AppGroupRoot::open(where));
  auto level = DiagnosticLogLevelStore::applicationGroup(root).load().value_or(DiagnosticLogLevel::standard);
  install_provider_log(std::make_shared<DiagnosticLogCenter>(root, logName, level));
  return root;
}

Result<ChannelListener> listen_provider_channel(const std::optional<std::string>& path, ProviderKind kind) {
  auto where = path ? Result<std::filesystem::path>(std::filesystem::path(*path)) : default_channel_path(kind);
  KIT_TRY(auto socket_path, std::move(where));
  return ChannelListener::listen(socket_path);
}

void serve_provider_channel(ChannelHost& host, ChannelListener listener, Logger log, const sigset_t& signals) {
  auto server = std::make_unique<ChannelServer>(host, std::move(listener), log);
  // A failed connect ends the program: nothing of it is left running for
  // an engine the application has given up on.
  stop_server_after_failure(host, *server);
  std::atomic<bool> done{false};
  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    // The wake-up may be the one sent below after run has returned; then there is nothing left to
    // log or stop.
    if (done) return;
    log.info("stage=process signal=" + std::to_string(sig));
    server->stop();
  });
  server->run();
  done = true;
  // run can return without any signal, which leaves the thread in sigwait and would make the join
  // hang. done is set beforehand so that the thread recognises this signal.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  // Down: the provider stops and its settings go, then the channel.
  host.stop(0);
  server.reset();
}

int provider_start_failed(const std::string& program, const std::string& what) {
  std::cerr << program << ": " << what << "\n";
  return 1;
}

}  // namespace kit
