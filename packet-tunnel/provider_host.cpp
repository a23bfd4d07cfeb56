/*
 * Turns start, stop and message requests into calls on one provider and keeps the published tunnel
 * status in step with them. A start publishes connecting, and the provider's completion then sets
 * connected or ends the tunnel, unless that start has been superseded. Stops and provider failures
 * go through end_tunnel, which stops the provider, clears the settings and closes the device
 * before it publishes disconnected. Callbacks from the provider pass a shared gate that the
 * destructor closes, and the ends they cause run on threads counted in pending_.
 */
#include "packet-tunnel/provider_host.h"

#include <thread>

namespace corvane::tunnel {

// `fn` run behind the gate: under its lock, and not at all once it is closed.
template <typename Fn>
auto ProviderHost::behind_gate(Fn fn) const {
  // The callable owns a share of the gate, so it can still lock it and find it closed after the
  // host is gone.
  return [gate = gate_, fn = std::move(fn)](auto&&... args) mutable {
    std::lock_guard in(gate->mutex);
    if (gate->open) fn(std::forward<decltype(args)>(args)...);
  };
}

ProviderHost::ProviderHost(ProviderEnvironment environment, Device device)
    : kit::ChannelStatusBoard(kit::AppLog::logger(kit::LogCategory::tunnelRuntime)),
      settings_(environment.settings),
      device_(std::move(device)) {
  // The provider's own hooks reach back here; the host outlives it.
  environment.setReasserting = behind_gate([this](bool on) {
    kit::ProviderStatus current;
    {
      std::lock_guard lock(mutex_);
      current = status_.status;
    }
    // A late hook must not bring back a tunnel that is connecting, ending or down.
    if (current != kit::ProviderStatus::connected && current != kit::ProviderStatus::reasserting) return;
    set_status(on ? kit::ProviderStatus::reasserting : kit::ProviderStatus::connected);
  });
  environment.cancelTunnel = behind_gate([this](kit::Error error) { end_tunnel_later(std::move(error)); });
  provider_ = PacketTunnelProvider::make(std::move(environment));
}

ProviderHost::~ProviderHost() {
  {
    // Waits for a callback in flight; the ends it started are waited for below.
    std::lock_guard in(gate_->mutex);
    gate_->open = false;
  }
  pending_->wait();
  if (status().status != kit::ProviderStatus::disconnected) stop(0);
  pending_->wait();
  provider_.reset();
}

void ProviderHost::end_tunnel_later(kit::Error error) {
  // Entered before the thread exists, so the destructor's wait cannot miss it. The thread holds
  // its own share of the group, because the host may be destroyed as soon as leave() lets the
  // destructor go on.
  pending_->enter();
  std::thread([this, error = std::move(error), pending = pending_] {
    end_tunnel(2, error);
    pending->leave();
  }).detach();
}

void ProviderHost::start(const kit::ChannelStart& start) {
  std::uint64_t epoch;
  {
    std::lock_guard lock(mutex_);
    if (status_.status != kit::ProviderStatus::disconnected && status_.status != kit::ProviderStatus::invalid) {
      log_.info("stage=tunnelStatus startIgnored status=" + std::string(kit::provider_status_name(status_.status)));
      return;
    }
    epoch = ++start_epoch_;
  }
  set_status(kit::ProviderStatus::connecting);
  if (device_.open) {
    if (auto opened = device_.open(); !opened.ok()) {
      log_.error("stage=startTunnel failed error=" + opened.error().code + "(\"" + opened.error().description + "\")");
      report_error(opened.error());
      set_status(kit::ProviderStatus::disconnected);
      return;
    }
  }
  provider_->startTunnel(start.options, start.providerConfiguration, behind_gate([this, epoch](std::optional<kit::Error> error) {
    {
      std::lock_guard lock(mutex_);
      // A completion counts for its own start alone: a start takes epoch 1, a stop raises it to 2,
      // and the late completion finds 1 != 2 and does nothing.
      if (epoch != start_epoch_ || status_.status != kit::ProviderStatus::connecting) return;
    }
    if (!error) {
      set_status(kit::ProviderStatus::connected);
      return;
    }
    // The provider has stopped its core already; the system's part is to
    // take the settings away and report the tunnel down.
    end_tunnel_later(std::move(*error));
  }));
}

void ProviderHost::stop(std::uint32_t reason) { end_tunnel(reason, std::nullopt); }

void ProviderHost::end_tunnel(std::uint32_t reason, std::optional<kit::Error> error) {
  {
    std::lock_guard lock(mutex_);
    if (status_.status == kit::ProviderStatus::disconnected || status_.status == kit::ProviderStatus::disconnecting)
      return;
    ++start_epoch_;
  }
  report_error(error);
  set_status(kit::ProviderStatus::disconnecting);
  provider_->stopTunnel(reason, nullptr);
  // Requested before disconnected is published, so whoever waits for that status finds the
  // clearing already asked for.
  settings_->apply(std::nullopt, [](std::optional<kit::Error>) {});
  if (device_.close) device_.close();
  set_status(kit::ProviderStatus::disconnected);
}

void ProviderHost::message(kit::Bytes request, PacketTunnelProvider::MessageCompletion completion) {
  provider_->handleAppMessage(std::move(request), std::move(completion));
}

void ProviderHost::sleep() { provider_->sleep(nullptr); }
void ProviderHost::wake() { provider_->wake(); }

}  // namespace corvane::tunnel
