#pragma once

#include <QSocketNotifier>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "desktop/model/provider/provider_connection.h"
#include "desktop/model/runtime/scheduler.h"
#include "kit/channel/channel_socket.h"

namespace app {

// Starts a provider program when the application needs one that is not
// running (ProviderSupervisor).
class ProviderLauncher {
 public:
  virtual ~ProviderLauncher() = default;
  virtual kit::Result<void> launch(kit::ProviderKind kind) = 0;
  // True once the program the last launch of `kind` started is known to
  // have ended (never for a launch whose process is not known, such as a
  // service manager's unit).
  virtual bool launchedProgramEnded(kit::ProviderKind kind) const { return false; }
};

// The session with a provider process over its channel socket. It attaches
// to a provider that already runs (after an application restart it learns
// the status from the provider's first frame), launches one through the
// launcher when a start finds none, and maps a provider that goes away to
// disconnected with "providerExited" as the last disconnect error.
class ChannelProviderConnection final : public ProviderConnection {
 public:
  // How long a launched provider may take to listen on its channel. A
  // launch that ends before is failed at once, so this bounds only a slow
  // start: a sanitized provider beside a loaded test suite, or a busy
  // machine at login, took longer than 5 s.
  static constexpr Duration kLaunchWait = 30s;
  static constexpr Duration kConnectRetry = 50ms;

  ChannelProviderConnection(Scheduler& scheduler, kit::ProviderKind kind, std::filesystem::path channelPath,
                            ProviderLauncher* launcher);
  ~ChannelProviderConnection() override;

  // Connects when a provider listens; answers whether one does.
  bool attach();
  bool attached() const { return channel_.has_value(); }
  // The provider's process id while attached.
  std::optional<pid_t> providerPid() const;

  ProviderStatus status() const override { return status_; }
  std::optional<kit::Date> connectedDate() const override { return connectedDate_; }
  kit::Result<void> startTunnel(const kit::StartOptions& options,
                                const std::optional<kit::Bytes>& providerConfiguration) override;
  void stopTunnel() override;
  kit::Result<void> sendProviderMessage(const kit::Bytes& message, ReplyHandler handler) override;
  void fetchLastDisconnectError(std::function<void(std::optional<kit::Error>)> done) override;
  // Ends the attached program with SIGTERM (its own orderly stop) once its
  // status, as the program reported it, is stopped.
  void retire() override;

 private:
  void setStatus(ProviderStatus status, std::optional<kit::Date> connectedDate);
  void readable();
  void handle(const kit::ChannelFrame& frame);
  void lost();
  void retryConnect(Duration deadline);
  void failLaunch(kit::Error error);
  void endIfRetired();
  std::uint32_t nextID() { return ++nextID_ == 0 ? ++nextID_ : nextID_; }

  Scheduler& scheduler_;
  kit::ProviderKind kind_;
  std::filesystem::path path_;
  ProviderLauncher* launcher_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::optional<kit::ChannelConnection> channel_;
  std::unique_ptr<QSocketNotifier> notifier_;
  ProviderStatus status_ = ProviderStatus::disconnected;
  // The program has told its status since the attach: before that the
  // default disconnected says nothing about a tunnel it may carry.
  bool statusReported_ = false;
  bool retiring_ = false;
  std::optional<kit::Date> connectedDate_;
  std::uint32_t nextID_ = 0;
  std::map<std::uint32_t, ReplyHandler> replies_;
  std::map<std::uint32_t, std::function<void(std::optional<kit::Error>)>> errorQueries_;
  std::optional<kit::Error> lastDisconnectError_;
  // A start made while the provider is being launched.
  std::optional<kit::ChannelFrame> queuedStart_;
  // The launched provider's greeting still reports the status from before
  // our start; it must not read as the start having failed.
  bool awaitingStartAcknowledgement_ = false;
};

}  // namespace app
