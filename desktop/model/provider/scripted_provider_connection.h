#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "desktop/model/provider/provider_connection.h"
#include "desktop/model/runtime/scheduler.h"

namespace app {

// An in-process provider whose behaviour a test scripts: how a start and a
// stop move the status on the scheduler's clock, and which replies the
// messages get and when. Replies and status changes arrive on the main
// thread through the scheduler, as a real provider's do.
class ScriptedProviderConnection final : public ProviderConnection {
 public:
  explicit ScriptedProviderConnection(Scheduler& scheduler) : scheduler_(scheduler) {}

  // --- script ---
  // After a start: connecting at once, connected after this delay; none
  // means it stays connecting.
  std::optional<Duration> connectAfter = 1s;
  // A start fails at once with this error.
  std::optional<kit::Error> refuseStart;
  // After a stop: disconnecting at once, disconnected after this delay.
  Duration stopAfter = 200ms;
  // The next send fails at once with this error.
  std::optional<kit::Error> refuseNextSend;
  // Answers messages at once (posted); without it they wait in `pending`.
  std::function<std::optional<kit::Bytes>(const kit::Bytes& message)> responder;
  // Why the provider last stopped.
  std::optional<kit::Error> lastDisconnectError;

  // Moves the status and announces it.
  void set_status(ProviderStatus status);

  struct Pending {
    kit::Bytes message;
    ReplyHandler handler;
  };
  std::deque<Pending> pending;
  // Answers the oldest waiting message (none: without bytes); the handler
  // runs on the next turn of the main thread.
  void reply_oldest(std::optional<kit::Bytes> reply);

  int starts = 0;
  int stops = 0;
  int sent = 0;
  int retirements = 0;
  kit::StartOptions lastStartOptions;
  std::optional<kit::Bytes> lastProviderConfiguration;

  // --- ProviderConnection ---
  ProviderStatus status() const override { return status_; }
  std::optional<kit::Date> connectedDate() const override { return connectedDate_; }
  kit::Result<void> startTunnel(const kit::StartOptions& options,
                                const std::optional<kit::Bytes>& providerConfiguration) override;
  void stopTunnel() override;
  kit::Result<void> sendProviderMessage(const kit::Bytes& message, ReplyHandler handler) override;
  void fetchLastDisconnectError(std::function<void(std::optional<kit::Error>)> done) override;
  // Counts the calls; a scripted provider has no program to end.
  void retire() override { ++retirements; }

 private:
  Scheduler& scheduler_;
  ProviderStatus status_ = ProviderStatus::disconnected;
  std::optional<kit::Date> connectedDate_;
  std::optional<Scheduler::TimerId> transition_;
};

}  // namespace app
