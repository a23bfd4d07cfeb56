/*
 * Turns a session into a ready VLESS connection. open() builds a stack of streams from the socket
 * upwards: the dialed connection, TLS or REALITY, the configured transports, the VLESS stream and,
 * with the Vision flow, the Vision stream on top. For UDP sessions datagram_over() then puts
 * packet framing on such a stream. Both methods derive their choice from the same normalized flow,
 * which keeps the command in the request and the packet format in step.
 */
#include "skarn-lib/proxy/vless/vless_outbound.h"

#include "skarn-lib/common/encoding/uuid.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/transport/reality/reality_layer.h"
#include "skarn-lib/proxy/transport/transport.h"
#include "skarn-lib/proxy/vless/vision_stream.h"
#include "skarn-lib/proxy/vless/vless_datagram.h"
#include "skarn-lib/proxy/vless/vless_stream.h"

namespace skarn::proxy::vless {

constexpr const char* kVlessLog = "skarn::proxy::vless";
constexpr const char* kVisionFlow = "xtls-rprx-vision";

VlessHandler::VlessHandler(HandlerOptions options)
    : PerSessionOutboundHandler(server_endpoint_of(OutboundType::Vless, options), kVlessLog), opts_(std::move(options)) {}

AnyOutboundHandler VlessHandler::create(HandlerOptions options) {
  return std::make_shared<VlessHandler>(std::move(options));
}

asio::awaitable<Result<transport::ServerStream>> VlessHandler::open(SessionOpening opening) {
  const auto& session = opening.session;
  const bool udp = opening.network == session::Network::Udp;
  const auto flow = normalize_vless_flow(opts_.flow);
  // Null when there is no TLS at all or another kind of it; both cases go through dial() below.
  const auto* reality = opts_.tls ? std::get_if<transport::RealityOptions>(&*opts_.tls) : nullptr;
  transport::ServerStream dialed;
  // Filled only on the REALITY path. Otherwise they stay empty, and the Vision stream runs without
  // switches.
  transport::SpliceSwitch read_switch, write_switch;
  if (reality) {
    // REALITY always in its splicable form; only the Vision flow ever sets
    // the switches.
    log::debug(kVlessLog, "{} is connecting via {}", debug_string(), opening.connector->debug_string());
    // A copy to move from, so that the handler's endpoint keeps its server name for later
    // sessions.
    auto server = endpoint().server;
    auto iface = session.iface;
    auto raw = co_await transport::dial_server(std::move(opening.connector), std::move(opening.resolver),
                                               std::move(server), endpoint().port, std::move(iface), std::nullopt,
                                               std::nullopt);
    if (!raw.ok()) co_return std::move(raw).error();
    auto spliced = co_await transport::reality_connect_splicable(*reality, std::move(raw->stream));
    if (!spliced.ok()) co_return std::move(spliced).error();
    // These belong to the REALITY layer at the bottom, but the Vision stream at the top is to set
    // them, so they bypass the transports in between.
    read_switch = std::move(spliced->read_switch);
    write_switch = std::move(spliced->write_switch);
    auto layered = co_await transport::apply_slots(std::move(spliced->stream), opts_.transport);
    if (!layered.ok()) co_return std::move(layered).error();
    dialed = transport::ServerStream{std::move(layered).value(), std::move(raw->chain)};
  } else {
    auto plain = co_await dial(opening);
    if (!plain.ok()) co_return std::move(plain).error();
    dialed = std::move(plain).value();
  }
  // Parsed after dialing, so a malformed UUID shows up only once the connection has been made.
  auto uuid = encoding::Uuid::parse(opts_.uuid);
  if (!uuid.ok()) co_return io_error(IoKind::InvalidInput, "invalid UUID format");
  log::debug(kVlessLog, "VLESS stream created for destination: {}", session.destination.to_string());
  ProxyStreamPtr stream = std::make_unique<VlessStream>(std::move(dialed.stream), uuid->bytes(), session.destination,
                                                        flow, command_for(udp, flow));
  if (flow == std::optional<std::string>(kVisionFlow)) {
    // Vision goes outside the VLESS stream: its first frame is then the data that leaves together
    // with the VLESS request, and the response header is stripped before Vision sees any bytes.
    stream = std::make_unique<VisionStream>(std::move(stream), uuid->bytes(), std::move(read_switch),
                                            std::move(write_switch));
  }
  co_return transport::ServerStream{std::move(stream), std::move(dialed.chain)};
}

ProxyDatagramPtr VlessHandler::datagram_over(ProxyStreamPtr stream, const session::Session& session) {
  // Must agree with command_for(), which picks Mux for UDP under this same flow; the server would
  // otherwise expect a different packet format.
  const bool xudp = normalize_vless_flow(opts_.flow) == std::optional<std::string>(kVisionFlow);
  return std::make_unique<VlessDatagram>(std::move(stream), session.destination, xudp);
}

}  // namespace skarn::proxy::vless
