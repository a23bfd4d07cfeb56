#include "skarn-lib/proxy/vless/vless_outbound.h"

#include "skarn-lib/common/encoding/uuid.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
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

asio::awaitable<Result<transport::ServerStream>> VlessHandler::open(const session::Session& session,
                                                                   dns::DnsResolverPtr resolver,
                                                                   RemoteConnectorPtr connector,
                                                                   session::Network network) {
  const bool udp = network == session::Network::Udp;
  const auto flow = normalize_vless_flow(opts_.flow);
  // Vision framing and the REALITY client are not built yet: refuse such
  // proxies plainly rather than speak a flow the server would misread.
  if (flow == std::optional<std::string>(kVisionFlow)) {
    co_return io_error(IoKind::Other, "VLESS flow xtls-rprx-vision is not supported yet");
  }
  auto dialed = co_await dial(session, std::move(resolver), std::move(connector));
  if (!dialed.ok()) co_return std::move(dialed).error();
  auto uuid = encoding::Uuid::parse(opts_.uuid);
  if (!uuid.ok()) co_return io_error(IoKind::InvalidInput, "invalid UUID format");
  log::debug(kVlessLog, "VLESS stream created for destination: {}", session.destination.to_string());
  ProxyStreamPtr stream = std::make_unique<VlessStream>(std::move(dialed->stream), uuid->bytes(), session.destination,
                                                        flow, command_for(udp, flow));
  co_return transport::ServerStream{std::move(stream), std::move(dialed->chain)};
}

ProxyDatagramPtr VlessHandler::datagram_over(ProxyStreamPtr stream, const session::Session& session) {
  const bool xudp = normalize_vless_flow(opts_.flow) == std::optional<std::string>(kVisionFlow);
  return std::make_unique<VlessDatagram>(std::move(stream), session.destination, xudp);
}

}  // namespace skarn::proxy::vless
