#include "skarn-lib/app/dns/router_rule_dispatch.h"

#include "skarn-lib/app/dns/client_builder.h"

namespace skarn::dns {

asio::awaitable<proxy::AnyOutboundHandler> RouterRuleDispatch::try_select(session::Session& session) {
  if (!router_ || !outbounds_) co_return nullptr;
  auto match = co_await router_->match_route(session);
  if (match.rule && match.rule->interface && interfaces_) {
    if (auto iface = interfaces_->find_interface(*match.rule->interface)) session.iface = to_session_interface(*iface);
  }
  co_return co_await outbounds_->get_outbound_locked(match.target);
}

}  // namespace skarn::dns
