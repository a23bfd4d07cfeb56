#pragma once

#include <map>
#include <string>

#include "skarn-lib/app/dispatcher/dispatcher.h"
#include "skarn-lib/proxy/inbound/session_sink.h"
#include "skarn-lib/app/outbound/outbound_manager.h"

// The engine's own Dispatcher for listener tests and benchmarks: DIRECT and
// REJECT plus whatever handlers a test names, no rules.
namespace skarn::app::inbound::testing {

namespace asio = boost::asio;

class StaticOutbounds final : public outbound::OutboundManager {
 public:
  explicit StaticOutbounds(std::map<std::string, proxy::AnyOutboundHandler> extra = {});
  proxy::AnyOutboundHandler get_outbound(const std::string& name) const override;
  asio::awaitable<proxy::AnyOutboundHandler> get_outbound_locked(std::string name) override;
  std::vector<proxy::AnyOutboundHandler> all_outbounds() const override {
    std::vector<proxy::AnyOutboundHandler> all;
    for (const auto& [n, h] : handlers_) all.push_back(h);
    return all;
  }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  std::map<std::string, proxy::AnyOutboundHandler> handlers_;
};

// Hands the listeners' sessions to a real Dispatcher.
class EngineDispatcherSink final : public proxy::inbound::SessionSink {
 public:
  explicit EngineDispatcherSink(dispatcher::DispatcherPtr dispatcher) : dispatcher_(std::move(dispatcher)) {}
  asio::awaitable<void> dispatch_stream(session::Session session, proxy::ProxyStreamPtr stream) override;
  asio::awaitable<void> dispatch_datagram(session::Session session, proxy::inbound::InboundDatagramPtr datagram) override;
  const dispatcher::DispatcherPtr& dispatcher() const { return dispatcher_; }

 private:
  dispatcher::DispatcherPtr dispatcher_;
};

// A Dispatcher in `mode` over StaticOutbounds(extra) and the system resolver.
std::shared_ptr<EngineDispatcherSink> engine_dispatcher(dispatcher::RunMode mode,
                                                        std::map<std::string, proxy::AnyOutboundHandler> extra = {});

}  // namespace skarn::app::inbound::testing
