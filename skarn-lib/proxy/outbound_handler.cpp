/*
 * Supplies the behaviour a handler gets when it does not override an optional operation: the hooks
 * finish at once, and dialing through a connector fails with an error naming the outbound's kind.
 */
#include "skarn-lib/proxy/outbound_handler.h"

#include <nlohmann/json.hpp>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy {

asio::awaitable<void> OutboundHandler::register_connector(RemoteConnectorPtr) { co_return; }

asio::awaitable<void> OutboundHandler::stop_background_tasks() { co_return; }

asio::awaitable<Result<ChainedStreamPtr>> OutboundHandler::connect_stream_with_connector(
    const session::Session&, dns::DnsResolverPtr, RemoteConnectorPtr) {
  // Logged first and moved into the error afterwards; the reverse order would log a moved-from
  // string.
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
  // An explicit object, because a default-constructed json is null.
  co_return nlohmann::json::object();
}

}  // namespace skarn::proxy
