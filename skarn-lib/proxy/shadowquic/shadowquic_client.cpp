#include "skarn-lib/proxy/shadowquic/shadowquic_client.h"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/net/socket_helpers.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy::shadowquic {

namespace {

std::string shadowquic_congestion_text(const std::optional<CongestionControl>& kind) {
  if (!kind) return "None";
  static constexpr const char* kNames[] = {"Bbr", "Cubic", "NewReno", "Brutal", "Bbr3"};
  if (const auto* brutal = std::get_if<BrutalSettings>(&*kind))
    return fmt::format("Some(Brutal {{ bandwidth: {}, min_window: {}, cwnd_gain: {}, min_ack_rate: {}, "
                       "min_sample_count: {}, ack_compensate: {} }})",
                       brutal->bandwidth, brutal->min_window, brutal->cwnd_gain, brutal->min_ack_rate,
                       brutal->min_sample_count, brutal->ack_compensate);
  return fmt::format("Some({})", kNames[kind->index()]);
}

std::string shadowquic_optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

std::string shadowquic_optional_text(const std::optional<std::vector<std::string>>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The JLS handshake hides the client's credentials inside an ordinary TLS
// ClientHello: the client random is derived from the username, the password
// and the hello itself, and the server checks it before answering. That
// derivation is not available here, so a connection cannot authenticate;
// everything before it (settings, socket, address) is real.
constexpr std::string_view kShadowQuicJlsMissing =
    "JLS authentication is not available in this build: the TLS ClientHello random that carries the "
    "username and password is not defined for the engine's QUIC transport";

class EngineShadowQuicClient final : public ShadowQuicClient {
 public:
  EngineShadowQuicClient(asio::ip::udp::socket socket, ShadowQuicClientSettings settings)
      : socket_(std::move(socket)), settings_(std::move(settings)) {}

  asio::awaitable<Result<std::shared_ptr<ShadowQuicConnection>>> connect() override {
    auto parsed = session::SocksAddr::from_str(settings_.addr);
    if (!parsed) co_return std::move(parsed).error();
    co_return io_error(IoKind::Other, std::string(kShadowQuicJlsMissing));
  }

 private:
  asio::ip::udp::socket socket_;
  ShadowQuicClientSettings settings_;
};

}  // namespace

uint8_t convert_option_kind(const CongestionControl& kind) { return uint8_t(kind.index()); }

std::string ShadowQuicClientSettings::debug_string() const {
  return fmt::format(
      "ShadowQuicClientCfg {{ username: {:?}, addr: {:?}, server_name: {:?}, alpn: {}, initial_mtu: {}, "
      "congestion_control: {}, zero_rtt: {}, over_stream: {}, min_mtu: {}, keep_alive_interval: {}, gso: {}, "
      "mtu_discovery: {}, blackhole_detection: {}, cipher_suite_preference: {}, protect_path: {}, "
      "outbound_interface: {}, routing_mark: {} }}",
      username, addr, server_name, alpn, initial_mtu, shadowquic_congestion_text(congestion_control), zero_rtt,
      over_stream, min_mtu, keep_alive_interval, gso, mtu_discovery, blackhole_detection,
      shadowquic_optional_text(cipher_suite_preference), shadowquic_optional_text(protect_path),
      outbound_interface ? fmt::format("Some({:?})", outbound_interface->name) : std::string("None"),
      routing_mark ? fmt::format("Some({})", *routing_mark) : std::string("None"));
}

class EngineShadowQuicClientMaker final : public ShadowQuicClientMaker {
 public:
  // The endpoint's socket is made with the socket options at once, so a
  // socket that cannot be bound fails the session that asked.
  asio::awaitable<Result<std::shared_ptr<ShadowQuicClient>>> make(ShadowQuicClientSettings settings) override {
    std::optional<asio::ip::address> family;
    if (auto parsed = session::SocksAddr::from_str(settings.addr); parsed) family = parsed->try_to_ip();
    auto iface = settings.outbound_interface;
    auto made = co_await net::new_udp_socket(std::nullopt, std::move(iface), family);
    if (!made) co_return std::move(made).error();
    co_return std::make_shared<EngineShadowQuicClient>(std::move(made).value(), std::move(settings));
  }
};

ShadowQuicClientMakerPtr engine_shadowquic_client() { return std::make_shared<EngineShadowQuicClientMaker>(); }

}  // namespace skarn::proxy::shadowquic
