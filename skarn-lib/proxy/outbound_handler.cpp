#include "skarn-lib/proxy/outbound_handler.h"

#include <nlohmann/json.hpp>

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/io_error.h"

namespace skarn::proxy {

asio::awaitable<void> OutboundHandler::register_connector(RemoteConnectorPtr) { co_return; }

asio::awaitable<void> OutboundHandler::stop_background_tasks() { co_return; }

asio::awaitable<Result<ChainedStreamPtr>> OutboundHandler::connect_stream_with_connector(
    const session::Session&, dns::DnsResolverPtr, RemoteConnectorPtr) {
  std::string text = fmt::format("tcp relay not supported for {}", display_name(proto()));
  log::error("skarn::proxy", "{}", text);
  co_return io_error(IoKind::Other, std::move(text));
}

asio::awaitable<Result<ChainedDatagramPtr>> OutboundHandler::connect_datagram_with_connector(
    const session::Session&, dns::DnsResolverPtr, RemoteConnectorPtr) {
  co_return io_error(IoKind::Other,
                     fmt::format("udp relay not supported for {}", display_name(proto())));
}

asio::awaitable<nlohmann::json> PlainOutboundHandler::as_map() {
  co_return nlohmann::json::object();
}

std::vector<std::string> chain_of(const ProxyStream& stream) {
  if (auto* t = dynamic_cast<const ChainedStream*>(&stream)) return t->chain()->names();
  return {};
}

std::vector<std::string> chain_of(const ProxyDatagram& datagram) {
  if (auto* t = dynamic_cast<const ChainedDatagram*>(&datagram)) return t->chain()->names();
  return {};
}

ChainedStreamPtr make_chained(ProxyStreamPtr stream, const std::string& outbound_name,
                              std::vector<std::string> inherited_chain) {
  auto chained = std::make_unique<ChainedStream>(std::move(stream), std::move(inherited_chain));
  chained->append_to_chain(outbound_name);
  return chained;
}

ChainedDatagramPtr make_chained(ProxyDatagramPtr datagram, const std::string& outbound_name,
                                std::vector<std::string> inherited_chain) {
  auto chained = std::make_unique<ChainedDatagram>(std::move(datagram), std::move(inherited_chain));
  chained->append_to_chain(outbound_name);
  return chained;
}

}  // namespace skarn::proxy
