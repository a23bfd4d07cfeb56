/*
 * Chooses the outbound for a DNS session by matching it against the router's rules and looking up
 * the resulting target, with a null answer until both parts are set.
 */
#include "skarn-lib/app/dns/router_rule_dispatch.h"

#include "skarn-lib/app/dns/client_builder.h"

namespace skarn::dns {

bool RouterRuleDispatch::set_outbound_manager(app::outbound::OutboundManagerPtr outbounds) {
  std::lock_guard lock(mutex_);
  if (outbounds_) return false;
  outbounds_ = std::move(outbounds);
  return true;
}

bool RouterRuleDispatch::set_router(app::router::RouterPtr router) {
  std::lock_guard lock(mutex_);
  if (router_) return false;
  router_ = std::move(router);
  return true;
}

void RouterRuleDispatch::clear() {
  std::lock_guard lock(mutex_);
  router_.reset();
  outbounds_.reset();
}

asio::awaitable<proxy::AnyOutboundHandler> RouterRuleDispatch::try_select(session::Session& session) {
  app::router::RouterPtr router;
  app::outbound::OutboundManagerPtr outbounds;
  {
    // The copies keep both objects alive if clear runs during the awaits below, and the lock is
    // released before the first of them.
    std::lock_guard lock(mutex_);
    router = router_;
    outbounds = outbounds_;
  }
  if (!router || !outbounds) co_return nullptr;
  auto match = co_await router->match_route(session);
  if (match.rule && match.rule->interface && interfaces_) {
    // Changes the caller's session; an interface that is not found leaves it as it was.
    if (auto iface = interfaces_->find_interface(*match.rule->interface)) session.iface = to_session_interface(*iface);
  }
  co_return co_await outbounds->get_outbound_locked(match.target);
}

}  // namespace skarn::dns
