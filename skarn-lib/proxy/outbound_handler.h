#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/chained_stream.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/proxy/outbound_type.h"
#include "skarn-lib/proxy/remote_connector.h"
#include "skarn-lib/session/session.h"

// The one interface through which the engine reaches every way out: DIRECT,
// REJECT, every protocol outbound, every proxy group and the shared handler.
// The outbound manager holds handlers as shared pointers and looks them up
// by name; the dispatcher, the HTTP client, connectors, groups and DNS
// clients call them only through this interface. A new protocol lives in its
// own folder under proxy/, implements PlainOutboundHandler, and is built by
// its converter; nothing else changes.
namespace skarn::proxy {

class OutboundHandler;
class PlainOutboundHandler;
class GroupOutboundHandler;
using AnyOutboundHandler = std::shared_ptr<OutboundHandler>;

// All operations may run concurrently from many tasks; handlers keep their
// mutable state behind their own locks. Connect operations read the session
// and never change the caller's copy; the session must outlive the awaited
// call (it does when the call is co_awaited directly). Failures are Io
// SkarnErrors with a kind (io_error.h); nothing throws.
class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;

  // The dialer proxy named by the options' "connect-via", if any.
  virtual std::optional<std::string> dialer_proxy_name() const { return std::nullopt; }
  // Hands the handler the connector to dial its server through. Default:
  // the connector is released unused.
  virtual asio::awaitable<void> register_connector(RemoteConnectorPtr connector);
  // Debug text, e.g. Reject { name: "block" }.
  virtual std::string debug_string() const = 0;
  // The name rules and groups refer to it by.
  virtual std::string name() const = 0;
  // A text of the outbound's options naming its server; default none.
  virtual std::optional<std::string> server() const { return std::nullopt; }
  // The outbound's kind (protocol, group kind, DIRECT or REJECT).
  virtual OutboundType proto() const = 0;
  // Whether connect_datagram can succeed at all.
  virtual asio::awaitable<bool> support_udp() = 0;
  // Connects a stream for the session. Implementations wrap their stream
  // in a ChainedStream and append their name() before returning it.
  virtual asio::awaitable<Result<ChainedStreamPtr>> connect_stream(
      const session::Session& session, dns::DnsResolverPtr resolver) = 0;
  // Likewise for a datagram socket.
  virtual asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(
      const session::Session& session, dns::DnsResolverPtr resolver) = 0;
  // What the handler accepts as a hop of a relay chain.
  virtual asio::awaitable<ConnectorType> support_connector() = 0;
  // Stops the handler's own background tasks; default nothing.
  virtual asio::awaitable<void> stop_background_tasks();
  // Connects a stream by dialing the handler's server through
  // `connector` (the handler is a hop of a chain). The caller (a
  // ProxyConnector) appends the handler's name. Default: logs
  // "tcp relay not supported for {}" at error level and fails with it.
  virtual asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector);
  // Default: fails with "udp relay not supported for {}" (nothing logged).
  virtual asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector);
  // The group view of the six group kinds; none for everything else.
  // Valid as long as the handler is.
  virtual GroupOutboundHandler* as_group() { return nullptr; }
  // The plain view of every non-group outbound; none for groups and for
  // the shared handler.
  virtual PlainOutboundHandler* as_plain() { return nullptr; }
};

// Every non-group outbound.
class PlainOutboundHandler : public OutboundHandler {
 public:
  PlainOutboundHandler* as_plain() override { return this; }
  // Fields the controller shows for the outbound; default an empty object.
  virtual asio::awaitable<nlohmann::json> as_map();
};

// What a group reports about its members.
struct GroupSnapshot {
  std::vector<std::string> members;     // in group order
  std::optional<std::string> selected;  // the member in use, if any
};

// Every proxy group (Selector, URLTest, Fallback, LoadBalance, Relay, Smart).
class GroupOutboundHandler : public OutboundHandler {
 public:
  GroupOutboundHandler* as_group() override { return this; }

  virtual asio::awaitable<std::vector<AnyOutboundHandler>> get_proxies() = 0;
  virtual asio::awaitable<std::vector<std::string>> members() = 0;
  // The member currently in use; null when there is none.
  virtual asio::awaitable<AnyOutboundHandler> current() = 0;
  virtual asio::awaitable<GroupSnapshot> snapshot() = 0;
  // Fails (with a text the caller shows) when the member is unknown or the
  // group cannot be selected by hand.
  virtual asio::awaitable<Result<void>> select(std::string name) = 0;
};

}  // namespace skarn::proxy
