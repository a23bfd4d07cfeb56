#pragma once

#include <memory>
#include <mutex>

#include "skarn-lib/app/dns/rule_dispatch.h"
#include "skarn-lib/app/outbound/outbound_manager.h"
#include "skarn-lib/app/router/router.h"
#include "skarn-lib/config/dns/interface_lookup.h"

namespace skarn::dns {

// RuleDispatch over the engine's router and outbound manager: the session
// is matched against the rules and the target looked up by name. The
// resolver is built before either exists, so the start-up sets each once
// when it is built; until both are there, queries use their own outbound.
class RouterRuleDispatch final : public RuleDispatch {
 public:
  explicit RouterRuleDispatch(std::shared_ptr<const config::InterfaceLookup> interfaces)
      : interfaces_(std::move(interfaces)) {}
  RouterRuleDispatch(app::router::RouterPtr router, app::outbound::OutboundManagerPtr outbounds,
                     std::shared_ptr<const config::InterfaceLookup> interfaces)
      : router_(std::move(router)), outbounds_(std::move(outbounds)), interfaces_(std::move(interfaces)) {}

  // False when one was set already; the first one stays.
  bool set_outbound_manager(app::outbound::OutboundManagerPtr outbounds);
  bool set_router(app::router::RouterPtr router);
  // Drops both (the engine's stop): the router holds the resolver that
  // holds this.
  void clear();

  asio::awaitable<proxy::AnyOutboundHandler> try_select(session::Session& session) override;

 private:
  std::mutex mutex_;
  app::router::RouterPtr router_;
  app::outbound::OutboundManagerPtr outbounds_;
  std::shared_ptr<const config::InterfaceLookup> interfaces_;
};

}  // namespace skarn::dns
