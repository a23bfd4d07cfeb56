/*
 * Implements an outbound that refuses: both connects finish without suspending, leave their
 * session and resolver unread, and return the same I/O error.
 */
#include "skarn-lib/proxy/reject/reject_handler.h"

#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy::reject {

AnyOutboundHandler RejectHandler::create(std::string name) {
  return std::make_shared<RejectHandler>(std::move(name));
}

std::string RejectHandler::debug_string() const {
  // This prints the configured name, which name() does not return: a handler created as "ads"
  // still answers "REJECT" there.
  return fmt::format("Reject {{ name: \"{}\" }}", name_);
}

asio::awaitable<bool> RejectHandler::support_udp() { co_return false; }

asio::awaitable<Result<ChainedStreamPtr>> RejectHandler::connect_stream(const session::Session&,
                                                                        dns::DnsResolverPtr) {
  co_return io_error(IoKind::Other, "REJECT");
}

asio::awaitable<Result<ChainedDatagramPtr>> RejectHandler::connect_datagram(const session::Session&,
                                                                            dns::DnsResolverPtr) {
  co_return io_error(IoKind::Other, "REJECT");
}

// The connects fail before anything is dialed, so a connector makes no difference.
asio::awaitable<ConnectorType> RejectHandler::support_connector() { co_return ConnectorType::All; }

}  // namespace skarn::proxy::reject
