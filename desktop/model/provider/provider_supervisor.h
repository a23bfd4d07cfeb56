#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model/provider/channel_provider_connection.h"

namespace app {

// How to run one provider program.
struct ProviderProgram {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  // Descriptors the program inherits (a packet socket in tests).
  std::vector<int> inheritedFds;
};

// Starts the provider processes and hands out the one session per kind.
// A provider runs detached in a session of its own (or as its
// `systemctl --user` unit when one is installed), so it outlives an
// application restart; the next application attaches to it through its
// channel socket. A provider that exits reads as disconnected with a last
// disconnect error (ChannelProviderConnection).
class ProviderSupervisor final : public ProviderLauncher {
 public:
  // `channelDirectory` holds the channel sockets; `appGroup` is handed to
  // the providers.
  ProviderSupervisor(Scheduler& scheduler, std::filesystem::path channelDirectory, std::filesystem::path appGroup);

  // The program of a kind: $CORVANE_PROVIDER_DIR/<program>, else the one
  // beside this executable, else the installed one
  // (<prefix>/libexec/corvane/<program> for <prefix>/bin/<this>), else the
  // first on PATH.
  static std::optional<std::filesystem::path> locate(kit::ProviderKind kind);
  // Replaces how a kind's provider is started (tests, the model command).
  void setProgram(kit::ProviderKind kind, ProviderProgram program) { programs_[kind] = std::move(program); }

  std::filesystem::path channelPath(kit::ProviderKind kind) const {
    return channelDirectory_ / std::string(kit::provider_socket_name(kind));
  }
  // The kind's session, attached to its provider when one runs.
  std::shared_ptr<ChannelProviderConnection> connection(kit::ProviderKind kind);

  // The application ends: every provider program it attached to that
  // carries no tunnel ends too (see ProviderConnection::retire).
  void retireIdleProviders();
  kit::Result<void> launch(kit::ProviderKind kind) override;
  bool launchedProgramEnded(kit::ProviderKind kind) const override;

 private:
  std::optional<ProviderProgram> programFor(kit::ProviderKind kind) const;

  Scheduler& scheduler_;
  std::filesystem::path channelDirectory_;
  std::filesystem::path appGroup_;
  std::map<kit::ProviderKind, ProviderProgram> programs_;
  std::map<kit::ProviderKind, std::shared_ptr<ChannelProviderConnection>> connections_;
  // The process the last direct launch of a kind started (none for a unit).
  std::map<kit::ProviderKind, pid_t> launched_;
};

// Runs a program detached: in a new session, its parent gone, so that it
// is reaped by the system and survives this process, its standard streams
// on /dev/null (it keeps none of this process's). Answers the pid.
kit::Result<pid_t> spawn_detached(const ProviderProgram& program);

}  // namespace app
