/*
 * Dials a Shadowsocks server and wraps what the connector returns, so callers see plain streams
 * and datagrams while the encoded form travels beneath. The handler derives cipher and keys once
 * at construction, and both connect methods check that stored result before dialing. A stream is
 * layered from the inside out: dialed connection, optional plugin transport, then the Shadowsocks
 * stream carrying the destination header. A datagram association sends every packet to one server
 * address and encodes or decodes each packet by itself. Streams and associations of the classic
 * ciphers draw their salts from the handler's one registry.
 */
#include "skarn-lib/proxy/shadowsocks/shadowsocks_outbound.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/protocol_error.h"
#include "skarn-lib/proxy/shadowsocks/obfs_http_stream.h"
#include "skarn-lib/proxy/shadowsocks/obfs_tls_stream.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_stream.h"
#include "skarn-lib/proxy/shadowsocks/udp_packet.h"
#include "skarn-lib/proxy/shadowsocks/udp_packet_2022.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"
#include "skarn-lib/proxy/transport/transport.h"

namespace skarn::proxy::shadowsocks {

constexpr const char* kLog = "skarn::proxy::shadowsocks";

namespace {

// Shadowsocks packets to and from the server's UDP port through the
// connector's datagram socket.
class ShadowsocksDatagram final : public ProxyDatagram {
 public:
  ShadowsocksDatagram(ProxyDatagramPtr inner, const CipherSpec& spec, KeyMaterial keys, SaltRegistryPtr salts,
                      session::SocksAddr server)
      : inner_(std::move(inner)), spec_(spec), keys_(std::move(keys)), salts_(std::move(salts)),
        server_(std::move(server)), in_(64 * 1024) {
    // The random id marks this association in every 2022 request and is handed to the response
    // decoder. Classic ciphers never read it.
    random_fill({reinterpret_cast<std::uint8_t*>(&session_id_), sizeof session_id_});
  }

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override {
    // Once a packet has failed to decode, later calls report end of file without touching the
    // socket. Sending does not look at this flag.
    if (ended_) co_return IoResult{asio::error::eof, 0};
    session::SocksAddr sender;
    auto r = co_await inner_->recv_from(asio::buffer(in_), sender);
    // A socket error is passed on without setting ended_, so a later call reads from the socket
    // again.
    if (r.ec) co_return IoResult{r.ec, 0};
    auto packet = decode(in_.data(), r.n);
    if (!packet.ok()) {
      // Whatever cannot be read as our server's answer ends the association.
      log::debug(kLog, "recv udp packet from remote ss server: {}", packet.error().display());
      ended_ = true;
      co_return IoResult{asio::error::eof, 0};
    }
    log::debug(kLog, "recv udp packet from remote ss server: {} bytes from {}", packet->payload.size(), packet->addr);
    // The caller's address is written only after a successful decode, and after the log line above
    // has used the value moved here.
    from = std::move(packet->addr);
    // A payload larger than the caller's buffer is cut and the rest is lost: 1500 bytes into a
    // 1000-byte buffer returns 1000, and the next call reads a new packet.
    const std::size_t n = std::min(buffer.size(), packet->payload.size());
    std::memcpy(buffer.data(), packet->payload.data(), n);
    co_return IoResult{{}, n};
  }

  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override {
    // The packet is built in a member that must stay unchanged until the inner send completes, so
    // sends on one association must not overlap.
    out_.clear();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(payload.data()), payload.size());
    if (spec_.edition2022()) {
      // Refusing at the maximum keeps the counter from wrapping to 0 and repeating ids within the
      // session. The last id that can be sent is UINT64_MAX - 1.
      if (packet_id_ == UINT64_MAX) {
        log::error(kLog, "packet_id overflow, closing socket");
        co_return IoResult{protocol_error("packet_id overflow"), 0};
      }
      encode_udp_request_2022(spec_, keys_, session_id_, packet_id_, to, bytes, out_);
    } else {
      const auto salt = salts_->fresh(spec_.salt_size);
      encode_udp_packet(spec_, keys_.key, salt, to, bytes, out_);
    }
    auto r = co_await inner_->send_to(asio::buffer(out_), server_);
    // The id advances after any send without an error, even a short one, so the next packet gets a
    // new number: 0, then 1, then 2.
    if (spec_.edition2022() && !r.ec) ++packet_id_;
    if (r.ec) co_return IoResult{r.ec, 0};
    log::debug(kLog, "send udp packet to remote ss server, len: {}, remote_addr: {}, dst_addr: {}", r.n, server_, to);
    if (r.n < out_.size()) {
      log::debug(kLog, "failed to write entire datagram, written: {}", r.n);
      co_return IoResult{asio::error::message_size, 0};
    }
    // Success reports the caller's payload size, not the larger encoded size: a 100-byte payload
    // returns 100.
    co_return IoResult{{}, payload.size()};
  }

  asio::awaitable<ErrorCode> close() override { co_return co_await inner_->close(); }
  void cancel() override { inner_->cancel(); }

 private:
  // Picks the packet format by cipher edition. Responses are opened with the main key alone,
  // whereas 2022 requests are encoded with the whole key material.
  Result<UdpPacket> decode(const std::uint8_t* data, std::size_t size) {
    if (!spec_.edition2022()) return decode_udp_packet(spec_, keys_.key, {data, size});
    SKARN_TRY(auto response, decode_udp_response_2022(spec_, keys_.key, session_id_, {data, size}));
    return std::move(response.packet);
  }

  ProxyDatagramPtr inner_;
  CipherSpec spec_;
  KeyMaterial keys_;
  std::uint64_t session_id_ = 0;
  std::uint64_t packet_id_ = 0;
  SaltRegistryPtr salts_;
  session::SocksAddr server_;
  // 64 KiB exceeds the largest UDP payload over IPv4 (65507 bytes), so such a packet is never cut
  // on receipt.
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  bool ended_ = false;
};

}  // namespace

// A bad cipher or password does not throw here: the error is kept in keys_ and returned by each
// connect. keys_ reads spec_, which reads opts_, so the members must be declared in that order.
// The endpoint is taken from the options before cipher and plugin are moved out.
ShadowsocksHandler::ShadowsocksHandler(HandlerOptions options)
    : ServerOutboundHandler(server_endpoint_of(OutboundType::Shadowsocks, options), kLog),
      opts_{std::move(options.cipher),
            options.plugin ? std::make_shared<const transport::Transport>(std::move(*options.plugin)) : nullptr},
      spec_(cipher_spec(opts_.cipher)),
      keys_(spec_.ok() ? key_material(*spec_, options.password) : Result<KeyMaterial>(spec_.error())) {}

AnyOutboundHandler ShadowsocksHandler::create(HandlerOptions options) {
  return std::make_shared<ShadowsocksHandler>(std::move(options));
}

// The plugin appears only as a flag, and the password is left out.
asio::awaitable<nlohmann::json> ShadowsocksHandler::as_map() {
  nlohmann::json m = {{"server", endpoint().server}, {"port", endpoint().port}, {"cipher", opts_.cipher}};
  if (opts_.plugin) m["plugin"] = true;
  co_return m;
}

asio::awaitable<Result<ChainedStreamPtr>> ShadowsocksHandler::connect_stream_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  if (!keys_.ok()) co_return keys_.error();
  log::debug(kLog, "{} is connecting via {}", debug_string(), connector->debug_string());
  auto server = endpoint().server;
  auto iface = session.iface;
  auto dialed =
      co_await connector->connect_stream(std::move(resolver), std::move(server), endpoint().port, std::move(iface));
  if (!dialed.ok()) co_return std::move(dialed).error();
  ProxyStreamPtr inner = std::move(dialed).value();
  // The chain has to be read before a wrapper takes ownership of the inner stream.
  auto inherited = chain_of(*inner);
  // The plugin goes beneath the Shadowsocks stream, so it carries bytes that are already
  // encrypted.
  if (opts_.plugin) {
    if (const auto* http = std::get_if<transport::SimpleObfsHttpOptions>(&*opts_.plugin)) {
      inner = std::make_unique<ObfsHttpStream>(std::move(inner), http->host, http->port);
    } else if (const auto* tls = std::get_if<transport::SimpleObfsTlsOptions>(&*opts_.plugin)) {
      inner = std::make_unique<ObfsTlsStream>(std::move(inner), tls->host);
    } else {
      // v2ray-plugin (TLS, then WebSocket) and the other stream transports.
      auto wrapped = co_await transport::proxy_stream(*opts_.plugin, std::move(inner));
      if (!wrapped.ok()) co_return std::move(wrapped).error();
      inner = std::move(wrapped).value();
    }
  }
  std::vector<std::uint8_t> header;
  socks::write_socks_addr(session.destination, header);
  // Salts of the 2022 ciphers need no registry: the server refuses repeats
  // and the timestamp bounds how long it must remember them.
  std::vector<std::uint8_t> salt(spec_->salt_size);
  if (spec_->edition2022()) {
    random_fill(salt);
  } else {
    salt = salts_->fresh(spec_->salt_size);
  }
  StreamRole role;
  role.identity_keys = keys_->identity_keys;
  auto stream = std::make_unique<ShadowsocksStream>(std::move(inner), *spec_, keys_->key, std::move(salt),
                                                    std::move(header), std::move(role));
  co_return make_chained(std::move(stream), endpoint().name, std::move(inherited));
}

asio::awaitable<Result<ChainedDatagramPtr>> ShadowsocksHandler::connect_datagram_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  if (!keys_.ok()) co_return keys_.error();
  auto server_addr = session::SocksAddr::try_from_host_port(endpoint().server, endpoint().port);
  if (!server_addr.ok()) co_return std::move(server_addr).error();
  log::debug(kLog, "{} is connecting via {}", debug_string(), connector->debug_string());
  auto iface = session.iface;
  // The connector gets a copy because the resolver may be needed again below for the server's
  // name.
  auto dial_resolver = resolver;
  auto dialed = co_await connector->connect_datagram(std::move(dial_resolver), std::nullopt, *server_addr,
                                                     std::move(iface));
  if (!dialed.ok()) co_return std::move(dialed).error();
  // Every packet goes to the server's address, resolved once now.
  session::SocksAddr target = *server_addr;
  // A server given as an IP address skips the lookup and needs no resolver. For a name, a null
  // resolver, a failed lookup and an empty answer each end the connect with an error.
  if (!server_addr->try_to_ip()) {
    if (!resolver) co_return io_error(IoKind::Other, "failed to resolve " + endpoint().server);
    auto host = endpoint().server;
    auto answer = co_await resolver->resolve(std::move(host), false);
    if (!answer.ok()) {
      co_return io_error(IoKind::Other, "failed to resolve " + endpoint().server + ": " + answer.error().display());
    }
    if (!answer->has_value()) co_return io_error(IoKind::Other, "failed to resolve " + endpoint().server);
    target = session::SocketAddr(**answer, endpoint().port);
  }
  ProxyDatagramPtr inner = std::move(dialed).value();
  auto inherited = chain_of(*inner);
  co_return make_chained(std::make_unique<ShadowsocksDatagram>(std::move(inner), *spec_, *keys_, salts_, std::move(target)),
                         endpoint().name, std::move(inherited));
}

}  // namespace skarn::proxy::shadowsocks
