#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/proxy/inbound/inbound_datagram.h"
#include "skarn-lib/app/dispatcher/statistics_manager.h"
#include "skarn-lib/app/dispatcher/udp_session_handle.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/app/outbound/outbound_manager.h"
#include "skarn-lib/app/router/router.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/session.h"

// Where every accepted connection of every inbound ends up: the outbound is
// chosen by routing mode or rules, connected, tracked, and relayed.
namespace skarn::app::dispatcher {

namespace asio = boost::asio;

// The routing mode; the numbering is the engine's own.
enum class RunMode : std::uint8_t { Global = 0, Rule = 1, Direct = 2 };
// "global", "rule", "direct".
std::string_view log_name(RunMode mode);

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  static constexpr std::size_t kDefaultTcpBufferSize = 65536;
  static constexpr std::chrono::seconds kUdpSessionTimeout{120};

  static std::shared_ptr<Dispatcher> create(outbound::OutboundManagerPtr outbound_manager,
                                            router::RouterPtr router,
                                            dns::DnsResolverPtr resolver, RunMode mode,
                                            std::shared_ptr<StatisticsManager> statistics,
                                            std::optional<std::size_t> tcp_buffer_size);

  // Takes over an accepted TCP connection: sniff, route, connect, relay.
  // Returns when the connection has ended; the stream is released then.
  // Run it in the task that owns the connection (co_await or co_spawn), on
  // a single-threaded executor or a strand: the relay's two directions and
  // its timers share state without locks.
  asio::awaitable<void> dispatch_stream(session::Session session, proxy::ProxyStreamPtr inbound);

  // Starts a UDP dispatch session over the inbound's datagram side, on
  // `executor` (single-threaded or a strand), with the 120-s idle time-out
  // of outbound datagrams. End it
  // with close() (the inbound decides) or join() (it ends by itself).
  UdpSessionHandle dispatch_datagram(asio::any_io_executor executor, session::Session session,
                                     proxy::inbound::InboundDatagramPtr inbound);

  RunMode mode() const { return mode_.load(std::memory_order_acquire); }
  void set_mode(RunMode mode) { mode_.store(mode, std::memory_order_release); }

  // Shuts the outbound manager down.
  asio::awaitable<void> shutdown();

  // Maps a fake-IP destination (or, without a fake-IP pool, an IP the
  // answer cache knows) back to its domain. Failure: a fake IP without a
  // known domain.
  static asio::awaitable<Result<session::SocksAddr>> resolve_fake_ip_destination(
      dns::DnsResolver& resolver, const session::SocksAddr& destination);
  // A transparent-proxy session to port 53: always DIRECT.
  static bool is_dns_session(const session::Session& session);

  // "Dispatcher".
  std::string debug_string() const { return "Dispatcher"; }

  const outbound::OutboundManagerPtr& outbound_manager() const { return outbound_manager_; }
  const router::RouterPtr& router() const { return router_; }
  const dns::DnsResolverPtr& resolver() const { return resolver_; }
  const std::shared_ptr<StatisticsManager>& statistics() const { return statistics_; }
  std::size_t tcp_buffer_size() const { return tcp_buffer_size_; }

  // The outbound choice shared by TCP and UDP dispatch: the name (by mode,
  // the DNS-session rule or the router), the rule that matched, and the
  // session's interface replaced by a rule-selected one. `session` is
  // updated in place (router side effects, interface).
  struct Route {
    std::string name;
    std::optional<RuleInfo> rule;
  };
  asio::awaitable<Route> choose_route(session::Session& session);
  // The handler for `name`, or with a warning the fail-safe (REJECT for a
  // transparent flow, DIRECT for the rest); none (with a warning) once the
  // outbound manager has shut down, whatever the name.
  asio::awaitable<proxy::AnyOutboundHandler> handler_for(const std::string& name,
                                                         const session::Session& session);

  Dispatcher(outbound::OutboundManagerPtr outbound_manager, router::RouterPtr router,
             dns::DnsResolverPtr resolver, RunMode mode,
             std::shared_ptr<StatisticsManager> statistics, std::size_t tcp_buffer_size);

 private:
  outbound::OutboundManagerPtr outbound_manager_;
  router::RouterPtr router_;
  dns::DnsResolverPtr resolver_;
  std::atomic<RunMode> mode_;
  std::shared_ptr<StatisticsManager> statistics_;
  std::size_t tcp_buffer_size_;
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

// UDP dispatch with a caller-chosen idle time-out `timeout` (> 0); the flow
// engine uses its own, dispatch_datagram passes 120 s.
UdpSessionHandle spawn_udp_session_tasks(asio::any_io_executor executor, DispatcherPtr dispatcher,
                                         session::Session session, proxy::inbound::InboundDatagramPtr inbound,
                                         std::chrono::milliseconds timeout);

}  // namespace skarn::app::dispatcher
