/*
 * Runs one provider at a time for the channel: a start and a stop each block until the provider's
 * completion has come, then publish the outcome as error and status. run_lock_ is held through a
 * whole start or stop, while provider_lock_ covers just the pointer, so messages, sleep, wake and
 * the flow listeners can reach the provider during a slow start.
 */
#include "transparent-proxy/transparent_proxy_host.h"

#include <future>

namespace corvane::transparent {

TransparentProxyHost::TransparentProxyHost(ProviderFactory makeProvider, std::shared_ptr<ProxySettingsApplier> settings)
    : kit::ChannelStatusBoard(kit::AppLog::logger(kit::LogCategory::transparentProxyRuntime)),
      make_provider_(std::move(makeProvider)),
      settings_(std::move(settings)) {}

TransparentProxyHost::~TransparentProxyHost() { stop(0); }

std::shared_ptr<TransparentProxyProvider> TransparentProxyHost::provider() const {
  std::lock_guard lock(provider_lock_);
  return provider_;
}

void TransparentProxyHost::start(const kit::ChannelStart& start) {
  std::lock_guard run(run_lock_);
  // A start counts only from disconnected or invalid; in another state, connected included, it is
  // logged and dropped.
  if (auto s = status().status; s != kit::ProviderStatus::disconnected && s != kit::ProviderStatus::invalid) {
    log_.info("stage=tunnelStatus startIgnored status=" + std::string(kit::provider_status_name(s)));
    return;
  }
  set_status(kit::ProviderStatus::connecting);
  auto provider = make_provider_();
  {
    std::lock_guard lock(provider_lock_);
    provider_ = provider;
  }
  std::promise<std::optional<kit::Error>> started;
  // The lambda uses the local promise by reference, which holds because get() below waits for it;
  // the provider calls it at most once, and a second set_value would throw.
  provider->startProxy(start.options, [&](std::optional<kit::Error> error) { started.set_value(std::move(error)); });
  auto error = started.get_future().get();
  if (!error) {
    report_error(std::nullopt);
    set_status(kit::ProviderStatus::connected);
    return;
  }
  // The system's part of a failed start: no provider, no settings.
  {
    std::lock_guard lock(provider_lock_);
    provider_.reset();
  }
  std::promise<void> stopped;
  provider->stopProxy(2, [&] { stopped.set_value(); });
  stopped.get_future().wait();
  settings_->apply(std::nullopt, [](std::optional<kit::Error>) {});
  report_error(error);
  set_status(kit::ProviderStatus::disconnected);
}

void TransparentProxyHost::stop(std::uint32_t reason) {
  std::lock_guard run(run_lock_);
  std::shared_ptr<TransparentProxyProvider> provider;
  {
    std::lock_guard lock(provider_lock_);
    // Moving the pointer out leaves none behind, so a second stop, such as the destructor's,
    // returns at the check below without touching the status.
    provider = std::move(provider_);
  }
  if (!provider) return;
  set_status(kit::ProviderStatus::disconnecting);
  std::promise<void> stopped;
  provider->stopProxy(reason, [&] { stopped.set_value(); });
  stopped.get_future().wait();
  settings_->apply(std::nullopt, [](std::optional<kit::Error>) {});
  report_error(std::nullopt);
  set_status(kit::ProviderStatus::disconnected);
}

void TransparentProxyHost::message(kit::Bytes request, MessageCompletion completion) {
  auto p = provider();
  if (!p) {
    if (completion) completion(std::nullopt);
    return;
  }
  p->handleAppMessage(std::move(request), std::move(completion));
}

void TransparentProxyHost::sleep() {
  if (auto p = provider()) p->sleep(nullptr);
}

void TransparentProxyHost::wake() {
  if (auto p = provider()) p->wake();
}

}  // namespace corvane::transparent
