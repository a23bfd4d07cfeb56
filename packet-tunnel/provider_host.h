#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/channel/channel_frame.h"
#include "kit/channel/channel_server.h"
#include "packet-tunnel/packet_tunnel_provider.h"

namespace corvane::tunnel {

// Plays the system's tunnel service around one provider: keeps the tunnel
// status with its connected date and last disconnect error, turns start,
// stop and messages into provider calls, clears the network settings once
// the tunnel is down, and tells observers about every change.
class ProviderHost final : public kit::ChannelStatusBoard {
 public:

  // A device that exists only while the tunnel is up (the TUN device):
  // opened before each start, closed after each stop.
  struct Device {
    std::function<kit::Result<void>()> open;
    std::function<void()> close;
  };

  explicit ProviderHost(ProviderEnvironment environment, Device device = {});
  ~ProviderHost() override;

  void start(const kit::ChannelStart& start) override;
  // The reason's raw value (0 none, 1 user initiated, 2 provider failed).
  void stop(std::uint32_t reason) override;
  void message(kit::Bytes request, MessageCompletion completion) override;
  void sleep();
  void wake();


  const std::shared_ptr<PacketTunnelProvider>& provider() const { return provider_; }

 private:
  void end_tunnel(std::uint32_t reason, std::optional<kit::Error> error);
  void end_tunnel_later(kit::Error error);

  std::shared_ptr<NetworkSettingsApplier> settings_;
  Device device_;
  std::shared_ptr<PacketTunnelProvider> provider_;

  std::uint64_t start_epoch_ = 0;
  // What reaches back into the host from the provider's threads (a start's
  // completion, the reasserting and cancel hooks) runs under this gate's
  // lock and does nothing once the destructor has closed it: a completion
  // may still be telling the status it set when a caller that waited for
  // that status destroys the host.
  struct CallbackGate {
    std::recursive_mutex mutex;
    bool open = true;
  };
  std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
  template <typename Fn>
  auto behind_gate(Fn fn) const;
  // Tunnel ends running on threads of their own; the destructor waits.
  std::shared_ptr<CompletionGroup> pending_ = CompletionGroup::make();
};

}  // namespace corvane::tunnel
