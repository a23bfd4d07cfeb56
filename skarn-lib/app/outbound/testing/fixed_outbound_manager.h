#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "skarn-lib/app/outbound/outbound_manager.h"
#include "skarn-lib/proxy/group/selector.h"
#include "skarn-lib/proxy/provider_helper.h"

// An outbound table for tests of the dispatcher, the controller and DNS:
// DIRECT, REJECT, the handlers a test names, and "GLOBAL" over them.
namespace skarn::app::outbound::testing {

// A provider over a fixed list.
class FixedProvider final : public proxy::ProxyProvider {
 public:
  FixedProvider(std::string name, std::vector<proxy::AnyOutboundHandler> proxies)
      : name_(std::move(name)), proxies_(std::move(proxies)) {}
  std::string name() const override { return name_; }
  asio::awaitable<void> touch() override { co_return; }
  asio::awaitable<std::vector<proxy::AnyOutboundHandler>> proxies() override { co_return proxies_; }

 private:
  std::string name_;
  std::vector<proxy::AnyOutboundHandler> proxies_;
};

// A selector over `members`, on the first one.
std::shared_ptr<proxy::group::Selector> make_selector(std::string name, std::vector<proxy::AnyOutboundHandler> members);

class FixedOutboundManager final : public OutboundManager {
 public:
  explicit FixedOutboundManager(std::vector<proxy::AnyOutboundHandler> extra = {});
  static std::shared_ptr<FixedOutboundManager> create(std::vector<proxy::AnyOutboundHandler> extra = {}) {
    return std::make_shared<FixedOutboundManager>(std::move(extra));
  }

  proxy::AnyOutboundHandler get_outbound(const std::string& name) const override;
  asio::awaitable<proxy::AnyOutboundHandler> get_outbound_locked(std::string name) override;
  std::vector<proxy::AnyOutboundHandler> all_outbounds() const override;
  asio::awaitable<void> shutdown() override;

  // Registers (or replaces) a handler under its name; GLOBAL keeps the
  // members it was created with.
  void add(proxy::AnyOutboundHandler handler);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, proxy::AnyOutboundHandler> handlers_;
};

}  // namespace skarn::app::outbound::testing
