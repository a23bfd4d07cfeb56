#include "skarn-lib/app/dispatcher/dispatcher.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <array>

#include "skarn-lib/app/dispatcher/copy_bidirectional.h"
#include "skarn-lib/proxy/peeked_stream.h"
#include "skarn-lib/app/dispatcher/tls_sniffer.h"
#include "skarn-lib/proxy/net/interfaces.h"
#include "skarn-lib/common/data_plane_counters.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"
#include "skarn-lib/common/io/io_error.h"

namespace skarn::app::dispatcher {

namespace {

constexpr std::string_view kTarget = "skarn::app::dispatcher";
constexpr std::chrono::milliseconds kSniffReadTimeout{500};
constexpr std::size_t kSniffReadSize = 4096;

bool retryable(const SkarnError& e) {
  const auto code = e.io_code();
  if (!code) return true;
  return code != std::errc::permission_denied && code != std::errc::invalid_argument &&
         code != std::errc::bad_message && code != std::errc::illegal_byte_sequence &&
         code != std::errc::not_supported && code != std::errc::operation_not_supported;
}

bool quiet_relay_error(const proxy::ErrorCode& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::eof || ec == boost::system::errc::connection_reset;
}

// The relay's time-outs by inbound kind. Local proxy protocols and the
// packet paths only end an idle relay once one direction has finished; the
// tunnel and the server protocols also close idle and half-closed relays.
CopyTimeouts timeouts_for(session::Type kind) {
  using std::chrono::seconds;
  const CopyTimeouts after_first_end{.idle_after_first_end = seconds(60)};
  const CopyTimeouts idle_and_half_close{.idle = seconds(60),
                                         .half_close_local_to_remote = seconds(10),
                                         .half_close_remote_to_local = seconds(10)};
  switch (kind) {
    case session::Type::Http:
    case session::Type::HttpConnect:
    case session::Type::Socks5:
    case session::Type::TransparentProxy:
    case session::Type::Tun:
      return after_first_end;
    case session::Type::Tunnel:
    case session::Type::Shadowsocks:
    case session::Type::Anytls:
    case session::Type::Hysteria2:
    case session::Type::Ignore:
      return idle_and_half_close;
  }
  return idle_and_half_close;
}

// The sniffer for connections to `port` arriving for an IP, if any.
const Sniffer* sniffer_for(std::uint16_t port) {
  static const TlsSniffer tls;
  static const std::array<const Sniffer*, 1> sniffers = {&tls};
  for (const Sniffer* sniffer : sniffers)
    if (sniffer->sniffs_port(port)) return sniffer;
  return nullptr;
}

// One read for the sniffer, cut off after 500 ms by cancelling the stream.
asio::awaitable<proxy::IoResult> read_with_deadline(proxy::ProxyStream& stream,
                                                    asio::mutable_buffer buffer) {
  struct Flag {
    bool fired = false;
  };
  auto flag = std::make_shared<Flag>();
  asio::steady_timer timer(co_await asio::this_coro::executor, kSniffReadTimeout);
  timer.async_wait([flag, &stream](const proxy::ErrorCode& ec) {
    if (ec || flag->fired) return;
    flag->fired = true;
    stream.cancel();
  });
  auto r = co_await stream.read_some(buffer);
  if (!flag->fired) {
    flag->fired = true;  // the stream may be gone by the time the handler runs
    timer.cancel();
  }
  co_return r;
}

// Sniffs the host name; the bytes read are handed back in `buffered`.
asio::awaitable<std::optional<std::string>> sniff_host_name(const Sniffer& sniffer, proxy::ProxyStream& stream,
                                                            std::vector<std::uint8_t>& buffered) {
  const std::size_t limit = sniffer.max_bytes();
  while (buffered.size() < limit) {
    auto parsed = sniffer.sniff(buffered);
    if (parsed.kind == SniffResult::Kind::Name) co_return parsed.name;
    if (parsed.kind == SniffResult::Kind::NoName) co_return std::nullopt;
    // Read straight onto the end of `buffered`, then drop what was not filled.
    const std::size_t have = buffered.size();
    const std::size_t want = std::min(kSniffReadSize, limit - have);
    buffered.resize(have + want);
    auto r = co_await read_with_deadline(stream, asio::buffer(buffered.data() + have, want));
    buffered.resize(have + r.n);
    if (r.ec || r.n == 0) co_return std::nullopt;
  }
  co_return std::nullopt;
}

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What a connection is relayed to, and the rule that chose it.
struct Connected {
  proxy::ChainedStreamPtr remote;
  std::optional<RuleInfo> rule;
};

// The built-in outbounds are tried once, every other route up to three
// times. The count follows the route's name, not the handler it led to: a
// rule naming a missing outbound falls back to DIRECT or REJECT and is still
// tried as often as a proxy.
int connect_attempts(const std::string& route_name) {
  return route_name == "DIRECT" || route_name == "REJECT" ? 1 : 3;
}

// A connection that goes nowhere: the client hears the end of the stream.
asio::awaitable<void> close_client(const session::Session& session, proxy::ProxyStream& client) {
  if (auto ec = co_await client.shutdown(); ec) {
    log::warn(kTarget, "error closing local connection {}: {}", session, ec.message());
  }
}

// Everything before the relay: sniffing (the bytes read are put back in
// front of `client`), the fake-IP mapping, the route and the connect with
// its retries. None when the connection ends here (logged).
asio::awaitable<std::optional<Connected>> connect_remote(Dispatcher& dispatcher, session::Session& session,
                                                         proxy::ProxyStreamPtr& client) {
  const auto& resolver = dispatcher.resolver();
  // The host name a client to an IP tells in its first bytes (the server
  // name of a TLS client to port 443).
  bool sniffed = false;
  const auto* ip = session.destination.ip();
  if (const Sniffer* sniffer = ip ? sniffer_for(ip->port) : nullptr) {
    bool sniff = session.kind == session::Type::TransparentProxy || session.kind == session::Type::Tun;
    if (!sniff) sniff = co_await resolver->in_fake_ip_range(ip->ip);
    if (sniff) {
      std::vector<std::uint8_t> buffered;
      auto name = co_await sniff_host_name(*sniffer, *client, buffered);
      if (!buffered.empty()) {
        client = std::make_unique<proxy::PeekedStream>(std::move(buffered), std::move(client));
      }
      if (name) {
        auto dest = session::SocksAddr::try_from_host_port(*name, ip->port);
        if (dest) {
          session.destination = std::move(*dest);
          sniffed = true;
        }
      }
    }
  }
  // A fake IP back to its domain.
  if (!sniffed) {
    auto dest = co_await Dispatcher::resolve_fake_ip_destination(*resolver, session.destination);
    if (!dest) {
      log::warn(kTarget, "failed to resolve destination {}", session);
      co_return std::nullopt;
    }
    session.destination = std::move(*dest);
  }
  // The outbound: by mode and rules.
  auto route = co_await dispatcher.choose_route(session);
  auto handler = co_await dispatcher.handler_for(route.name, session);
  if (!handler) {
    co_await close_client(session, *client);
    co_return std::nullopt;
  }

  // Connect, retrying proxies on transient failures.
  const int attempts = connect_attempts(route.name);
  proxy::ChainedStreamPtr remote;
  for (int n = 1; n <= attempts; ++n) {
    auto connected = co_await handler->connect_stream(session, resolver);
    if (connected) {
      log::debug(kTarget, "remote connection established {}", session);
      remote = std::move(*connected);
      break;
    }
    if (n < attempts && retryable(connected.error())) {
      co_await wait_for(n == 1 ? std::chrono::milliseconds(40) : std::chrono::milliseconds(120));
      continue;
    }
    // Out of descriptors every connection fails the same way: one line per
    // cause per interval (the count of those held back follows at debug).
    static log::RateLimit connect_failures;
    const std::string why = connected.error().display();
    log::limited(connect_failures, why, log::Level::Warn, kTarget, "failed to establish remote connection {}, error: {}",
                 session, why);
    co_await close_client(session, *client);
    co_return std::nullopt;
  }
  co_return Connected{std::move(remote), std::move(route.rule)};
}

}  // namespace

std::string_view log_name(RunMode mode) {
  switch (mode) {
    case RunMode::Global: return "global";
    case RunMode::Rule: return "rule";
    case RunMode::Direct: return "direct";
  }
  return "rule";
}

Dispatcher::Dispatcher(outbound::OutboundManagerPtr outbound_manager, router::RouterPtr router,
                       dns::DnsResolverPtr resolver, RunMode mode,
                       std::shared_ptr<StatisticsManager> statistics, std::size_t tcp_buffer_size)
    : outbound_manager_(std::move(outbound_manager)),
      router_(std::move(router)),
      resolver_(std::move(resolver)),
      mode_(mode),
      statistics_(std::move(statistics)),
      tcp_buffer_size_(tcp_buffer_size == 0 ? kDefaultTcpBufferSize : tcp_buffer_size) {}

std::shared_ptr<Dispatcher> Dispatcher::create(outbound::OutboundManagerPtr outbound_manager,
                                               router::RouterPtr router,
                                               dns::DnsResolverPtr resolver, RunMode mode,
                                               std::shared_ptr<StatisticsManager> statistics,
                                               std::optional<std::size_t> tcp_buffer_size) {
  return std::make_shared<Dispatcher>(std::move(outbound_manager), std::move(router),
                                      std::move(resolver), mode, std::move(statistics),
                                      tcp_buffer_size.value_or(kDefaultTcpBufferSize));
}

bool Dispatcher::is_dns_session(const session::Session& session) {
  return session.kind == session::Type::TransparentProxy && session.destination.port() == 53;
}

asio::awaitable<void> Dispatcher::shutdown() {
  if (outbound_manager_) co_await outbound_manager_->shutdown();
}

asio::awaitable<Result<session::SocksAddr>> Dispatcher::resolve_fake_ip_destination(
    dns::DnsResolver& resolver, const session::SocksAddr& destination) {
  if (const auto* d = destination.domain()) {
    co_return session::SocksAddr::try_from_host_port(d->name, d->port);
  }
  const auto ip = destination.ip()->ip;
  const auto port = destination.port();
  if (resolver.fake_ip_enabled()) {
    const bool mapped = co_await resolver.is_fake_ip(ip);
    if (mapped) {
      log::trace(kTarget, "looking up fake ip: {}", session::ip_to_string(ip));
      auto name = co_await resolver.reverse_lookup(ip);
      if (name) co_return session::SocksAddr::try_from_host_port(*name, port);
      diagnostics::count(diagnostics::Counter::FakeIpReverseLookupFailed);
      log::error(kTarget, "failed to reverse lookup fake ip: {}", session::ip_to_string(ip));
      co_return SkarnError::dns(fmt::format("failed to reverse lookup fake ip: {}", session::ip_to_string(ip)));
    }
    const bool in_pool = co_await resolver.in_fake_ip_range(ip);
    if (in_pool) {
      co_return SkarnError::dns(fmt::format("no mapping for fake ip: {}", session::ip_to_string(ip)));
    }
    co_return destination;
  }
  log::trace(kTarget, "looking up resolve cache ip: {}", session::ip_to_string(ip));
  auto name = co_await resolver.cached_for(ip);
  if (name) co_return session::SocksAddr::try_from_host_port(*name, port);
  co_return destination;
}

asio::awaitable<Dispatcher::Route> Dispatcher::choose_route(session::Session& session) {
  const RunMode mode = this->mode();
  Route route;
  if (is_dns_session(session)) {
    route.name = "DIRECT";
  } else if (mode == RunMode::Global) {
    route.name = "GLOBAL";
  } else if (mode == RunMode::Direct) {
    route.name = "DIRECT";
  } else {
    auto matched = co_await router_->match_route(session);
    route.name = std::move(matched.target);
    if (matched.rule) {
      route.rule = matched.rule->info;
      const auto& wanted = matched.rule->interface;
      if (wanted && !wanted->empty()) {
        if (auto found = net::find_interface(*wanted)) {
          session.iface = std::move(found);
        } else {
          log::warn(kTarget,
                    "rule-selected interface `{}` was not found; using the default interface",
                    *wanted);
        }
      }
    }
  }
  log::debug(kTarget, "dispatching {} to {}[{}]", session, route.name, log_name(mode));
  co_return route;
}

asio::awaitable<proxy::AnyOutboundHandler> Dispatcher::handler_for(const std::string& name,
                                                                   const session::Session& session) {
  // Asked for every UDP datagram: the table's own read lock, no task of its
  // own and no copy of the name.
  if (auto handler = outbound_manager_->get_outbound(name)) co_return handler;
  // REJECT is registered for as long as the manager runs, so only a
  // shut-down manager lacks it (a connection that reached a stopped engine,
  // or the set a reload replaced): nothing goes out, whatever the rule named.
  auto reject = outbound_manager_->get_outbound("REJECT");
  if (!reject) {
    log::warn(kTarget, "refusing {}: the outbounds have shut down", session);
    co_return nullptr;
  }
  // A running manager that lacks the name: a claimed transparent flow is
  // refused, the rest go out DIRECT.
  const bool transparent = session.kind == session::Type::TransparentProxy;
  const std::string fail_safe = transparent ? "REJECT" : "DIRECT";
  log::warn(kTarget, "unknown outbound {}, using fail-safe {}", name, fail_safe);
  if (transparent) co_return reject;
  if (auto direct = outbound_manager_->get_outbound(fail_safe)) co_return direct;
  co_return nullptr;
}

// This frame lasts as long as the connection: what runs before the relay
// does so in a coroutine of its own, and every step is awaited through a
// named local, so neither their state nor temporary copies of the session
// stay here.
asio::awaitable<void> Dispatcher::dispatch_stream(session::Session session,
                                                  proxy::ProxyStreamPtr inbound) {
  auto connecting = connect_remote(*this, session, inbound);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return;

  // From here the connection is counted and can be closed on request; a
  // close aborts what the relay waits for on either side.
  std::shared_ptr<proxy::ProxyStream> local = std::move(inbound);
  auto tracked = std::make_unique<TrackedStream>(std::move(connected->remote));
  auto registering = tracked->register_tracking(session, statistics_, std::move(connected->rule), local);
  co_await std::move(registering);

  // Relay (in the kernel when both ends are plain sockets), then the
  // closing line.
  // A replay in front of the socket (sniffed or read-ahead bytes) does not
  // keep the relay out of the kernel: the splice hands it on first.
  auto* local_socket = plain_socket_of(*local);
  if (!local_socket) local_socket = socket_behind_replay(*local);
  auto* remote_socket = plain_socket_of(tracked->inner());
  asio::awaitable<CopyOutcome> relaying;
  auto* local_pipe = dynamic_cast<proxy::PipeStream*>(local.get());
  if (local_socket && remote_socket) {
    log::trace(kTarget, "splicing {}", session);
    relaying = splice_bidirectional(*local, *local_socket, *tracked, *remote_socket, timeouts_for(session.kind));
  } else if (local_pipe && remote_socket) {
    log::trace(kTarget, "splicing {}", session);
    relaying = splice_bidirectional(*local_pipe, *tracked, *remote_socket, timeouts_for(session.kind));
  } else {
    // The download counts what reached the local side, as the splice does.
    tracked->count_downloads_on_delivery();
    relaying = copy_bidirectional(*local, *tracked, tcp_buffer_size_, timeouts_for(session.kind),
                                  [t = tracked.get()](std::uint64_t n) { t->count_download(n); });
  }
  const CopyOutcome outcome = co_await std::move(relaying);
  using Side = CopyOutcome::Side;
  const bool quiet = quiet_relay_error(outcome.ec) || tracked->closed_on_request();
  const auto level = quiet ? log::Level::Debug : log::Level::Warn;
  switch (outcome.failed) {
    case Side::None:
      log::debug(kTarget, "connection {} closed with {} bytes up, {} bytes down", session,
                 outcome.local_to_remote, outcome.remote_to_local);
      break;
    case Side::LocalToRemote:
      log::log(level, kTarget, "connection {} closed with error {} by local", session, outcome.error);
      break;
    case Side::RemoteToLocal:
      log::log(level, kTarget, "connection {} closed with error {} by remote", session, outcome.error);
      break;
    case Side::BeforeCopy:
      log::warn(kTarget, "connection {} closed with error {}", session, outcome.error);
      break;
  }
}

}  // namespace skarn::app::dispatcher
