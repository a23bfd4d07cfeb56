#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/shadowquic/options.h"
#include "skarn-lib/session/outbound_interface.h"

// The seam between the ShadowQUIC outbound and the protocol client under
// it: the client settings the handler fills for every new client, and the
// client and connection the handler drives. The protocol client owns the
// QUIC endpoint with its UDP socket, the JLS handshake, the framing of UDP
// associations, 0-RTT, MTU handling and congestion control.
namespace skarn::proxy::shadowquic {

namespace asio = boost::asio;

// The congestion controller in the client's own numbering: bbr 0, cubic 1,
// new-reno 2, brutal 3, bbr3 4.
uint8_t convert_option_kind(const CongestionControl& kind);

// Everything a new client is made from, in the client's order.
struct ShadowQuicClientSettings {
  std::string username;
  std::string password;
  std::string addr;  // host:port
  std::string server_name;
  std::vector<std::string> alpn;
  uint16_t initial_mtu = 1300;
  std::optional<CongestionControl> congestion_control;
  bool zero_rtt = true;
  bool over_stream = false;
  uint16_t min_mtu = 1290;
  uint32_t keep_alive_interval = 0;  // ms, 0: none
  bool gso = true;
  bool mtu_discovery = true;
  bool blackhole_detection = false;
  std::optional<std::vector<std::string>> cipher_suite_preference;
  std::optional<std::string> protect_path;
  // Socket options, replaced at every client creation.
  std::optional<session::OutboundInterface> outbound_interface;
  std::optional<uint32_t> routing_mark;

  // Every field but the password.
  std::string debug_string() const;
};

// One connection to the server, shared by every session of the handler.
class ShadowQuicConnection {
 public:
  virtual ~ShadowQuicConnection() = default;
  // None while the connection is open.
  virtual std::optional<std::string> close_reason() const = 0;
  // Whether a new stream may go out on it: open and not retired.
  virtual bool accepts_streams() const { return !close_reason(); }
  virtual void close(uint64_t app_error_code, std::string_view reason) = 0;
  virtual asio::awaitable<void> wait_closed() = 0;
  virtual asio::awaitable<Result<ProxyStreamPtr>> open_bi() = 0;
  // Takes the association's stream, whose request is already written, and
  // carries its packets: as QUIC datagrams, or over the stream itself.
  virtual asio::awaitable<Result<ProxyDatagramPtr>> associate(ProxyStreamPtr stream, bool over_stream) = 0;
};

// A client: the endpoint and its socket, making connections to the server.
class ShadowQuicClient {
 public:
  virtual ~ShadowQuicClient() = default;
  // Resolves addr itself, connects to its first address and completes the
  // QUIC and JLS handshakes (0-RTT first when zero-RTT is on).
  virtual asio::awaitable<Result<std::shared_ptr<ShadowQuicConnection>>> connect() = 0;
};

// Makes a client (its endpoint and socket) from the settings.
class ShadowQuicClientMaker {
 public:
  virtual ~ShadowQuicClientMaker() = default;
  virtual asio::awaitable<Result<std::shared_ptr<ShadowQuicClient>>> make(ShadowQuicClientSettings settings) = 0;
};

using ShadowQuicClientMakerPtr = std::shared_ptr<ShadowQuicClientMaker>;

// The engine's own client: QUIC on the own TLS 1.3 engine with JLS keyed
// by the password and the username, binding its UDP sockets with the
// settings' outbound interface. A connection resumes with the server's
// last ticket and sends 0-RTT when zero-RTT is on; a server that does not
// prove the password is left with application error 0.
ShadowQuicClientMakerPtr engine_shadowquic_client();

}  // namespace skarn::proxy::shadowquic
