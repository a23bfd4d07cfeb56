/*
 * Makes outbound connections through one WireGuard tunnel that they share. The first connection
 * builds it from the options: decode the keys, resolve the server, open the peer socket and start
 * the instance. Later ones reuse it until the network interface changes or the tunnel fails;
 * repeated failures slow the rebuilding down. Streams resolve their destination before they open,
 * while datagram sockets get a lookup function for later use. The current instance and the retry
 * state are used under slot_mutex_.
 */
#include "skarn-lib/proxy/wireguard/wireguard_outbound.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>

#include <random>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/direct/direct_connector.h"
#include "skarn-lib/proxy/engine_loop.h"
#include "skarn-lib/proxy/net/socket_helpers.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/wireguard/udp_peer_socket.h"
#include "skarn-lib/proxy/wireguard/wireguard_dns.h"
#include "skarn-lib/proxy/wireguard/wireguard_instance.h"
#include "skarn-netstack/endpoint.h"

namespace skarn::proxy::wireguard {
namespace {

constexpr const char* kWireguardLog = "skarn::proxy::wireguard";
constexpr uint16_t kWireguardKeepaliveSeconds = 10;
// The wait after a second failure in a row; it doubles with each further one up to the limit
// below.
constexpr std::chrono::milliseconds kWireguardRetryPace{1000};
constexpr std::chrono::milliseconds kWireguardRetryPaceLimit{30000};

// Refuses an address of the wrong family as well as a malformed one, so an IPv6 text in the ip
// option is an error.
Result<IpAddr> device_address(const std::string& text, bool v6) {
  IpAddr ip;
  if (!IpAddr::parse(text, ip) || ip.v6 != v6) {
    return io_error(IoKind::InvalidInput, fmt::format("invalid WireGuard {}: {}", v6 ? "ipv6" : "ip", text));
  }
  return ip;
}

// A destination host as an address: through the tunnel's DNS servers when
// there are any, else with the engine resolver.
asio::awaitable<Result<std::optional<asio::ip::address>>> wg_resolve(WireguardInstance& instance, std::string host,
                                                                     dns::DnsResolverPtr resolver) {
  // The instance comes by reference, so the caller has to hold its shared pointer until this
  // coroutine ends.
  const auto& servers = instance.device().config().dns_servers;
  if (!servers.empty()) {
    boost::system::error_code ec;
    // An address needs no query, so it is answered without using the tunnel.
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::optional<asio::ip::address>(literal);
    // The list is known not to be empty here, otherwise size() - 1 would wrap around. One server
    // is picked at random for each lookup, and no other is tried when it gives no answer.
    std::uniform_int_distribution<size_t> pick(0, servers.size() - 1);
    thread_local std::mt19937 rng(std::random_device{}());
    const NetSocketAddr server = servers[pick(rng)];
    auto device = instance.device_ptr();
    auto found = co_await wireguard_dns_lookup(std::move(device), host, server);
    if (found) log::debug(kWireguardLog, "host {} resolved to {} on wg stack", host, found->to_string());
    co_return found;
  }
  auto found = co_await resolver->resolve(host, false);
  if (found.ok() && *found) log::debug(kWireguardLog, "host {} resolved to {} on local", host, (*found)->to_string());
  co_return found;
}

}  // namespace

WireGuardHandler::WireGuardHandler(WireguardOptions options)
    : ServerOutboundHandler(server_endpoint_of(OutboundType::WireGuard, options), kWireguardLog),
      opts_(std::move(options)) {}

WireGuardHandler::~WireGuardHandler() = default;

AnyOutboundHandler WireGuardHandler::create(WireguardOptions options) {
  return std::make_shared<WireGuardHandler>(std::move(options));
}

asio::awaitable<ConnectorType> WireGuardHandler::support_connector() { co_return ConnectorType::None; }

asio::awaitable<nlohmann::json> WireGuardHandler::as_map() {
  nlohmann::json m = server_view();
  m["public-key"] = opts_.public_key;
  co_return m;
}

// Turns the options into a configuration without any network access; the first invalid value ends
// it with an error. The endpoint stays unset, because the server's name has to be resolved first,
// which build() does.
Result<TunnelConfig> tunnel_config_of(const WireguardOptions& opts, const NoiseTimers& timers) {
  TunnelConfig config;
  SKARN_TRY(auto private_key, decode_wireguard_key(opts.private_key, "private-key"));
  SKARN_TRY(auto public_key, decode_wireguard_key(opts.public_key, "public-key"));
  config.noise.private_key = private_key;
  config.noise.peer_public_key = public_key;
  if (opts.preshared_key) {
    SKARN_TRY(auto psk, decode_wireguard_key(*opts.preshared_key, "pre-shared-key"));
    config.noise.preshared_key = psk;
  }
  config.noise.persistent_keepalive = kWireguardKeepaliveSeconds;
  config.noise.timers = timers;
  config.noise.mtu = opts.mtu.value_or(1420);
  // Without this option the list stays empty, and the instance then accepts packets from any
  // source.
  if (opts.allowed_ips) {
    SKARN_TRY(auto allowed, parse_allowed_ips(*opts.allowed_ips));
    config.allowed_ips = std::move(allowed);
  }
  config.reserved = reserved_bytes_of(opts.reserved_bits);
  SKARN_TRY(auto ipv4, device_address(opts.ip, false));
  config.device.ipv4 = ipv4;
  if (opts.ipv6) {
    SKARN_TRY(auto ipv6, device_address(*opts.ipv6, true));
    config.device.ipv6 = ipv6;
  }
  // The same value as the noise MTU above. The instance also sizes its message buffers from it.
  config.device.mtu = opts.mtu.value_or(1420);
  // Both options are needed. Otherwise the server list stays empty and wg_resolve() turns to the
  // engine resolver.
  if (opts.remote_dns_resolve && opts.dns) {
    for (const auto& text : *opts.dns) {
      IpAddr ip;
      if (!IpAddr::parse(text, ip)) return io_error(IoKind::InvalidInput, "invalid WireGuard dns server: " + text);
      config.device.dns_servers.push_back({ip, 53});
    }
  }
  return config;
}

namespace {

// Socket buffers of a direct peer socket: a burst at full rate fits while
// the loop is busy with the previous one.
constexpr int kPeerSocketBuffer = 4 << 20;

// The socket towards the peer: our own batched UDP socket when it goes out
// directly, else the dialer's datagram.
asio::awaitable<Result<ProxyDatagramPtr>> open_peer_socket(RemoteConnector& connector, dns::DnsResolverPtr resolver,
                                                           const session::SocketAddr& endpoint) {
  // Any other connector, such as one that goes through a further proxy, has to carry the datagrams
  // itself. Its socket may lack the batch operations, and the instance then sends and receives one
  // datagram at a time.
  if (!dynamic_cast<direct::DirectConnector*>(&connector)) {
    co_return co_await connector.connect_datagram(std::move(resolver), std::nullopt, session::SocksAddr(endpoint),
                                                  std::nullopt);
  }
  auto socket = co_await net::new_udp_socket_async(std::nullopt, std::nullopt, endpoint.ip);
  if (!socket.ok()) co_return std::move(socket).error();
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    // Best effort: the system's limit may cap it.
    ::setsockopt(socket->native_handle(), SOL_SOCKET, option, &kPeerSocketBuffer, sizeof(kPeerSocketBuffer));
  }
  co_return ProxyDatagramPtr(std::make_unique<UdpPeerSocket>(std::move(socket).value()));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WireguardInstance>>> WireGuardHandler::build(dns::DnsResolverPtr resolver) {
  auto made = tunnel_config_of(opts_, timers_);
  if (!made.ok()) co_return std::move(made).error();
  TunnelConfig config = std::move(made).value();
  // The server is looked up with the engine resolver, as the tunnel that could carry DNS queries
  // doesn't exist yet.
  auto resolved = co_await resolver->resolve(opts_.server, false);
  if (!resolved.ok()) co_return std::move(resolved).error();
  // A lookup can succeed without finding an address, which is an error of its own here.
  if (!*resolved) co_return io_error(IoKind::Other, "invalid remote server: " + opts_.server);
  config.endpoint = session::SocketAddr(session::canonical_ip(**resolved), opts_.port);

  auto connector = current_connector();
  log::debug(kWireguardLog, "{} is connecting via {}", debug_string(), connector->debug_string());
  auto peer = co_await open_peer_socket(*connector, resolver, config.endpoint);
  if (!peer.ok()) co_return std::move(peer).error();
  // The tunnel's strand is made on the executor that runs this coroutine, and its loops stay there
  // after this call. Both connect methods therefore come here through in_engine_loop().
  auto ex = co_await asio::this_coro::executor;
  co_return WireguardInstance::start(ex, std::move(config), std::move(peer).value());
}

// Returns the running tunnel or builds one. The lock is held through the build as well, so that
// connections arriving together wait and share one tunnel instead of each starting their own.
asio::awaitable<Result<std::shared_ptr<WireguardInstance>>> WireGuardHandler::obtain(dns::DnsResolverPtr resolver) {
  const uint64_t generation = net::interface_generation();
  auto guard = co_await slot_mutex_.lock();
  if (generation != generation_) {
    generation_ = generation;
    // The old tunnel's socket belongs to the previous network state, so it is stopped even if it
    // hasn't failed. The slot is emptied before the wait.
    if (auto old = std::exchange(instance_, nullptr)) co_await old->stop();
  }
  const auto now = std::chrono::steady_clock::now();
  if (instance_) {
    auto failure = instance_->failure();
    if (!failure) co_return instance_;
    log::error(kWireguardLog, "WireGuard {}: the tunnel failed: {}; it is replaced", name(), *failure);
    // A tunnel that had established a session starts the count again at 1 and may be replaced at
    // once. Only tunnels that fail without any session add up.
    failed_in_a_row_ = instance_->sessions_established() > 0 ? 1 : failed_in_a_row_ + 1;
    last_failure_ = *failure;
    auto dead = std::exchange(instance_, nullptr);
    co_await dead->stop();
    // The condition also keeps the subtraction below from going under zero.
    if (failed_in_a_row_ > 1) {
      // The second failure gives 1000 * 1 ms, the third 2000 ms and the sixth 16000 ms. The
      // seventh would give 32000 ms and is held at 30000; the inner minimum bounds the shift.
      const auto pace = std::min<std::chrono::milliseconds>(
          kWireguardRetryPace * (1u << std::min(failed_in_a_row_ - 2, 5u)), kWireguardRetryPaceLimit);
      // Counted from the start of the last build, not from the failure, so a tunnel that ran
      // longer than the pace is replaced right away. If it was built at 0 ms and its failure is
      // found at 200 ms with a pace of 1000, the error below says 800 ms.
      next_build_ = last_build_ + pace;
    }
  }
  if (now < next_build_) {
    co_return io_error(IoKind::Other, fmt::format("WireGuard {}: the tunnel failed: {}; retrying in {} ms", name(),
                                                  last_failure_,
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(next_build_ - now).count()));
  }
  last_build_ = now;
  auto built = co_await build(resolver);
  // A failed build leaves the slot empty and doesn't count as a tunnel failure, so the next
  // connection tries again.
  if (!built.ok()) co_return std::move(built).error();
  instance_ = *built;
  co_return instance_;
}

asio::awaitable<void> WireGuardHandler::stop_background_tasks() {
  // Waits for a build in progress, then stops its result. A later connection builds a new tunnel.
  auto guard = co_await slot_mutex_.lock();
  if (auto old = std::exchange(instance_, nullptr)) co_await old->stop();
}

asio::awaitable<uint64_t> WireGuardHandler::sessions_established() {
  auto guard = co_await slot_mutex_.lock();
  // Counts for the current tunnel only: a replacement starts from zero, and without a tunnel the
  // answer is 0.
  co_return instance_ ? instance_->sessions_established() : 0;
}

asio::awaitable<Result<ChainedStreamPtr>> WireGuardHandler::connect_stream(const session::Session& session,
                                                                           dns::DnsResolverPtr resolver) {
  // An asio awaitable doesn't start until it is awaited, so obtain() runs where in_engine_loop()
  // puts it and not here.
  auto obtain_instance = obtain(resolver);
  auto obtained = co_await in_engine_loop(std::move(obtain_instance));
  if (!obtained.ok()) co_return std::move(obtained).error();
  // This local reference keeps the instance alive during the lookup, even if another call replaces
  // the tunnel meanwhile.
  auto instance = std::move(obtained).value();
  const std::string host = session.destination.host();
  auto address = co_await wg_resolve(*instance, host, resolver);
  if (!address.ok()) co_return std::move(address).error();
  if (!*address) co_return io_error(IoKind::Other, "invalid remote address");
  const NetSocketAddr destination{netstack::from_asio(session::canonical_ip(**address)), session.destination.port()};
  auto stream = instance->device().open_tcp(destination);
  co_return make_chained(std::move(stream), name());
}

asio::awaitable<Result<ChainedDatagramPtr>> WireGuardHandler::connect_datagram(const session::Session&,
                                                                               dns::DnsResolverPtr resolver) {
  auto obtain_instance = obtain(resolver);
  auto obtained = co_await in_engine_loop(std::move(obtain_instance));
  if (!obtained.ok()) co_return std::move(obtained).error();
  auto instance = std::move(obtained).value();
  std::weak_ptr<WireguardInstance> weak = instance;
  // The weak pointer lets the tunnel go away while the lookup function still exists; a lookup
  // after that finds nothing. While one runs, alive holds the instance.
  WireguardDevice::Lookup lookup = [weak, resolver](std::string host) -> asio::awaitable<std::optional<asio::ip::address>> {
    auto alive = weak.lock();
    if (!alive) co_return std::nullopt;
    auto found = co_await wg_resolve(*alive, host, resolver);
    // The lookup's result has no place for an error, so the error is logged here and becomes no
    // address.
    if (!found.ok()) {
      log::warn(kWireguardLog, "failed to resolve domain on wireguard: {}", found.error().display());
      co_return std::nullopt;
    }
    if (!*found) log::warn(kWireguardLog, "failed to resolve domain on wireguard: no address for {}", host);
    co_return *found;
  };
  auto datagram = instance->device().open_udp(std::move(lookup));
  co_return make_chained(std::move(datagram), opts_.name);
}

}  // namespace skarn::proxy::wireguard
