#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "kit/channel/channel_server.h"
#include "transparent-proxy/transparent_proxy_provider.h"

namespace corvane::transparent {

// Plays the system's service around the transparent proxy: each start runs
// a fresh provider (as the system starts a fresh extension), a stop ends it
// and takes its settings away, and the status goes to the channel.
class TransparentProxyHost final : public kit::ChannelStatusBoard {
 public:
  using ProviderFactory = std::function<std::shared_ptr<TransparentProxyProvider>()>;

  TransparentProxyHost(ProviderFactory makeProvider, std::shared_ptr<ProxySettingsApplier> settings);
  ~TransparentProxyHost() override;

  void start(const kit::ChannelStart& start) override;
  void stop(std::uint32_t reason) override;
  void message(kit::Bytes request, MessageCompletion completion) override;
  void sleep();
  void wake();

  // The running provider, none between runs (the flow listeners ask).
  std::shared_ptr<TransparentProxyProvider> provider() const;

 private:
  ProviderFactory make_provider_;
  std::shared_ptr<ProxySettingsApplier> settings_;
  mutable std::mutex provider_lock_;
  std::shared_ptr<TransparentProxyProvider> provider_;
  std::mutex run_lock_;  // one start or stop at a time
};

}  // namespace corvane::transparent
