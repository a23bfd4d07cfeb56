#pragma once

#include <memory>

#include "skarn-lib/app/dns/rule_dispatch.h"
#include "skarn-lib/app/outbound/outbound_manager.h"
#include "skarn-lib/app/router/router.h"
#include "skarn-lib/config/dns/interface_lookup.h"

namespace skarn::dns {

// RuleDispatch over the engine's router and outbound manager: the session
// is matched against the rules and the target looked up by name.
class RouterRuleDispatch final : public RuleDispatch {
 public:
  RouterRuleDispatch(app::router::RouterPtr router, app::outbound::OutboundManagerPtr outbounds,
                     std::shared_ptr<const config::InterfaceLookup> interfaces)
      : router_(std::move(router)), outbounds_(std::move(outbounds)), interfaces_(std::move(interfaces)) {}

  asio::awaitable<proxy::AnyOutboundHandler> try_select(session::Session& session) override;

 private:
  app::router::RouterPtr router_;
  app::outbound::OutboundManagerPtr outbounds_;
  std::shared_ptr<const config::InterfaceLookup> interfaces_;
};

}  // namespace skarn::dns
