/*
 * Moves the engine onto a new network path under a deadline and a shutdown token. reset() races
 * steps() against both, and steps() settles the outbound interface first, then closes the tracked
 * connections, then resets the resolver's clients. The order matters because whatever reconnects
 * after the close should find the new interface already stored. That interface lives behind the
 * net functions, outside this class, so it stays in place when a reset is cut short.
 */
#include "skarn-lib/app/reset/network_reset.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/common/data_plane_counters.h"
#include "skarn-lib/common/log.h"

namespace skarn::app::reset {

using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = "skarn::app::reset";
}

void refresh_default_outbound_interface(const net::SelectionPlatform& platform) {
  const auto current = net::stored_default_outbound_interface();
  auto chosen = net::select_outbound_interface(current, platform);
  // Storing an empty choice here would throw away the interface in use. When none was stored
  // either, the empty value goes through the path below and is counted as none known.
  if (!chosen && current) {
    diagnostics::count(diagnostics::Counter::InterfaceRefreshKeptPrevious);
    log::trace(kTarget, "outbound interface refresh resolved nothing; keeping {}", net::display(current));
    return;
  }
  diagnostics::count(chosen ? diagnostics::Counter::InterfaceRefreshFound
                            : diagnostics::Counter::InterfaceRefreshNoneKnown);
  const bool changed = net::store_default_outbound_interface(chosen);
  log::trace(kTarget, "refreshed default outbound interface: {} (changed: {})", net::display(chosen),
             changed);
}

asio::awaitable<Result<void>> NetworkReset::steps(std::optional<std::uint32_t> interface_index) {
  // Both failures return before anything is stored or closed, so an unknown index leaves the
  // connections as they were.
  if (interface_index) {
    auto records = platform_.records();
    if (!records) co_return std::move(records).error();
    auto found = net::find_interface_by_index(*records, *interface_index);
    if (!found) co_return SkarnError::other("physical uplink unavailable");
    net::store_default_outbound_interface(std::move(found));
  } else {
    refresh_default_outbound_interface(platform_);
  }
  if (statistics_) statistics_->close_all();
  // The only wait in these steps, so this is where the deadline or a shutdown cuts them short,
  // with interface and connections already dealt with. A null resolver or statistics manager just
  // skips its step.
  if (resolver_) co_await resolver_->reset_clients();
  // The packet engine's reset always runs both clean-up steps.
  diagnostics::count(diagnostics::Counter::NetworkResets);
  diagnostics::count(diagnostics::Counter::NetworkResetsWithCleanup);
  co_return Result<void>();
}

asio::awaitable<Result<void>> NetworkReset::reset(std::optional<std::uint32_t> interface_index,
                                                  runtime::CancellationToken shutdown) {
  // Without this check a token cancelled beforehand could still let steps() start and close
  // connections.
  if (shutdown.is_cancelled()) co_return SkarnError::other("engine stopped during reset");
  asio::steady_timer deadline(co_await asio::this_coro::executor, deadline_);
  // The first to finish wins and the others are cancelled; the index names the winner: 0 the
  // steps, 1 the shutdown, 2 the timer. An error from steps() is a returned value, so it also
  // arrives as index 0. as_tuple makes the timer's wait yield its error code instead of throwing.
  auto outcome = co_await (steps(interface_index) || shutdown.cancelled() ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  switch (outcome.index()) {
    case 0: co_return std::move(std::get<0>(outcome));
    case 1: co_return SkarnError::other("engine stopped during reset");
    default: co_return SkarnError::other("network reset deadline exceeded");
  }
}

}  // namespace skarn::app::reset
