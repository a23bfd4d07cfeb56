/*
 * Opens one VMess connection per session and, for UDP, wraps it so that packets travel as chunks.
 * open() turns the stored account into a request, dials, and passes the connection with the
 * request to open_vmess_stream, whose result carries the body. datagram_over() puts a
 * VmessDatagram on such a stream. A chunk holds no address, so the destination named in the
 * request applies to the whole session.
 */
#include "skarn-lib/proxy/vmess/vmess_outbound.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <vector>

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/protocol_error.h"
#include "skarn-lib/proxy/vmess/vmess_stream.h"
#include "skarn-lib/proxy/stream_carried_datagram.h"

namespace skarn::proxy::vmess {

constexpr const char* kVmessLog = "skarn::proxy::vmess";

namespace {

// The datagrams of one UDP session: one VMess connection to the session's
// destination, each packet one chunk each way.
class VmessDatagram final : public StreamCarriedDatagram {
 public:
  VmessDatagram(ProxyStreamPtr stream, session::SocksAddr destination)
      : StreamCarriedDatagram(std::move(stream)), destination_(std::move(destination)) {
    // Allocated once and reused for each packet. It is larger than the biggest chunk the stream
    // accepts (17,408 bytes), so a packet is not split over two reads.
    in_.resize(kReceiveBuffer);
  }

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer out, session::SocksAddr& from) override {
    // One read of the stream is at most one chunk: one packet.
    auto r = co_await stream_->read_some(asio::buffer(in_));
    if (!r.ok()) co_return IoResult{r.ec, 0};
    from = destination_;
    co_return deliver_packet({in_.data(), r.n}, out);
  }

  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override {
    // Sending this packet anyway would deliver it to the session's destination, as the chunk
    // cannot name another one.
    if (to != destination_) {
      log::error(kVmessLog, "udp packet dst_addr not match, pkt.dst_addr: {}, remote_addr: {}", to.to_string(),
                 destination_.to_string());
      co_return IoResult{protocol_error("udp packet dst_addr not match"), 0};
    }
    log::debug(kVmessLog, "send udp packet to remote vmess server, len: {}, remote_addr: {}, dst_addr: {}",
               payload.size(), destination_.to_string(), to.to_string());
    auto w = co_await stream_->write_some(payload);
    if (!w.ok()) co_return IoResult{w.ec, 0};
    // The remainder is not sent as a second chunk, because the receiver would take it for a
    // separate packet. With a sealing cipher, 20000 bytes end here with 16368 written.
    if (w.n < payload.size()) {
      co_return IoResult{protocol_error("failed to write entire datagram, written: ", static_cast<std::uint32_t>(w.n)),
                         0};
    }
    if (auto ec = co_await stream_->flush()) co_return IoResult{ec, 0};
    co_return IoResult{{}, payload.size()};
  }

 private:
  static constexpr std::size_t kReceiveBuffer = 65535;

  session::SocksAddr destination_;
  std::vector<std::uint8_t> in_;
};

}  // namespace

// The base is initialized before opts_, so the endpoint is read from the options while the UUID
// and cipher text are still in place.
VmessHandler::VmessHandler(HandlerOptions options)
    : PerSessionOutboundHandler(server_endpoint_of(OutboundType::Vmess, options), kVmessLog),
      opts_{std::move(options.uuid), options.alter_id, std::move(options.security)} {}

AnyOutboundHandler VmessHandler::create(HandlerOptions options) {
  return std::make_shared<VmessHandler>(std::move(options));
}

asio::awaitable<nlohmann::json> VmessHandler::as_map() {
  nlohmann::json m = server_view();
  m["alter-id"] = opts_.alter_id;
  // This is the configured text, not the parsed cipher, so an invalid name is shown as it was
  // given.
  m["cipher"] = opts_.security;
  co_return m;
}

asio::awaitable<Result<transport::ServerStream>> VmessHandler::open(SessionOpening opening) {
  const std::uint8_t command = opening.network == session::Network::Udp ? kCommandUdp : kCommandTcp;
  // The request is built before dialing: a bad UUID or cipher costs no
  // connection.
  auto security = parse_security(opts_.security);
  if (!security.ok()) co_return std::move(security).error();
  // Drawn anew for each connection, so no two share a body key and IV by design.
  const auto choices = draw_request_choices(opts_.alter_id);
  auto request = build_request(opts_.uuid, opts_.alter_id, *security, opening.session.destination, command, choices);
  if (!request.ok()) co_return std::move(request).error();
  auto dialed = co_await dial(opening);
  if (!dialed.ok()) co_return std::move(dialed).error();
  auto body = co_await open_vmess_stream(std::move(dialed->stream), std::move(request).value());
  if (!body.ok()) co_return std::move(body).error();
  co_return transport::ServerStream{std::move(body).value(), std::move(dialed->chain)};
}

ProxyDatagramPtr VmessHandler::datagram_over(ProxyStreamPtr stream, const session::Session& session) {
  // The destination is copied, so the datagram does not depend on the session object afterwards.
  return std::make_unique<VmessDatagram>(std::move(stream), session.destination);
}

}  // namespace skarn::proxy::vmess
