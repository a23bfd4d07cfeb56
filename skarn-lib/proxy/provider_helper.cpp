/*
 * Joins the handlers of several providers into one list, awaiting one provider after another; the
 * vector is taken by value, so it lives in the coroutine across suspensions.
 */
#include "skarn-lib/proxy/provider_helper.h"

namespace skarn::proxy {

asio::awaitable<std::vector<AnyOutboundHandler>> get_proxies_from_providers(
    std::vector<ProxyProviderPtr> providers, bool touch) {
  std::vector<AnyOutboundHandler> out;
  for (auto& p : providers) {
    if (touch) co_await p->touch();
    auto proxies = co_await p->proxies();
    out.insert(out.end(), std::make_move_iterator(proxies.begin()),
               std::make_move_iterator(proxies.end()));
  }
  co_return out;
}

}  // namespace skarn::proxy
