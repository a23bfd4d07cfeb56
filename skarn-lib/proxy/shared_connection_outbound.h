#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/async_mutex.h"
#include "skarn-lib/proxy/chained_stream.h"
#include "skarn-lib/proxy/engine_loop.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/outbound_handler.h"

// The shell of the outbounds whose sessions all share one connection of
// the handler (a QUIC connection: Hysteria2, TUIC, ShadowQUIC). The base
// answers the fixed operations from what the protocol hands it at
// construction, keeps the cached connection (made by the first session
// that needs it, replaced once it has closed or, where the protocol asks,
// once the network has changed), runs every connect on the engine loop,
// where the connection and every session's stream and datagram stay, and
// chains what it returns with the handler's name. A protocol writes how a
// connection is made, when it is still usable, what releasing one takes,
// and how a session's stream or datagram opens on it.
namespace skarn::proxy {

// What the shell answers for the protocol.
struct SharedConnectionIdentity {
  std::string name;
  std::optional<std::string> server;  // what server() answers
  OutboundType proto = OutboundType::Direct;
  ConnectorType connectors = ConnectorType::None;
  // Whether a network change (a new outbound interface generation) retires
  // the cached connection before the next session.
  bool replace_on_network_change = true;
};

// Why a connection leaves the slot.
enum class ConnectionRelease {
  Closed,          // it closed by itself; the next session makes a new one
  NetworkChanged,  // the network changed since the last session
  Stopped,         // the handler's background tasks are stopped
};

template <class Connection>
class SharedConnectionOutbound : public PlainOutboundHandler,
                                 public std::enable_shared_from_this<SharedConnectionOutbound<Connection>> {
 public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  std::string name() const final { return identity_.name; }
  std::optional<std::string> server() const final { return identity_.server; }
  OutboundType proto() const final { return identity_.proto; }
  asio::awaitable<bool> support_udp() override { co_return true; }
  asio::awaitable<ConnectorType> support_connector() final { co_return identity_.connectors; }

  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) final {
    auto connect = connect_here(session, std::move(resolver), &SharedConnectionOutbound::open_stream);
    co_return co_await on_engine_loop(std::move(connect));
  }
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                               dns::DnsResolverPtr resolver) final {
    auto connect = connect_here(session, std::move(resolver), &SharedConnectionOutbound::open_datagram);
    co_return co_await on_engine_loop(std::move(connect));
  }

  // Releases the cached connection (ConnectionRelease::Stopped); the next
  // session makes a new one.
  asio::awaitable<void> stop_background_tasks() override {
    auto guard = co_await slot_mutex_.lock();
    auto old = std::move(connection_);
    co_await release(std::move(old), ConnectionRelease::Stopped);
  }

  // How many connections this handler has made (for tests).
  std::size_t connections_made() const { return connections_made_; }

 protected:
  explicit SharedConnectionOutbound(SharedConnectionIdentity identity)
      : identity_(std::move(identity)), generation_(net::interface_generation()) {}

  // The cached connection while it is usable, else a new one (made under
  // the slot's lock, so concurrent sessions wait for the same one). Runs
  // on the engine loop.
  asio::awaitable<Result<ConnectionPtr>> shared_connection(dns::DnsResolverPtr resolver,
                                                           const session::Session& session) {
    auto guard = co_await slot_mutex_.lock();
    if (identity_.replace_on_network_change) {
      const std::uint64_t now = net::interface_generation();
      if (generation_.exchange(now) != now) {
        auto old = std::move(connection_);
        co_await release(std::move(old), ConnectionRelease::NetworkChanged);
      }
    }
    if (connection_ && usable(*connection_)) co_return connection_;
    if (connection_) {
      auto old = std::move(connection_);
      co_await release(std::move(old), ConnectionRelease::Closed);
    }
    auto made = co_await make_connection(std::move(resolver), session);
    if (!made) co_return std::move(made).error();
    connection_ = std::move(made).value();
    ++connections_made_;
    co_return connection_;
  }

  // A new connection to the server, ready for sessions.
  virtual asio::awaitable<Result<ConnectionPtr>> make_connection(dns::DnsResolverPtr resolver,
                                                                 const session::Session& session) = 0;
  virtual bool usable(const Connection& connection) const = 0;
  // Called under the slot's lock with the connection taken out of it (null
  // when a network change or a stop finds none).
  virtual asio::awaitable<void> release(ConnectionPtr old, ConnectionRelease why) = 0;
  // The session's stream, or datagram, over the shared connection.
  virtual asio::awaitable<Result<ProxyStreamPtr>> open_stream(ConnectionPtr connection,
                                                              const session::Session& session) = 0;
  virtual asio::awaitable<Result<ProxyDatagramPtr>> open_datagram(ConnectionPtr connection,
                                                                  const session::Session& session) = 0;

 private:
  // A connect as it runs on the engine loop, `open` being open_stream or
  // open_datagram; it keeps the handler alive while it runs there.
  template <class Opened>
  auto connect_here(const session::Session& session, dns::DnsResolverPtr resolver,
                    asio::awaitable<Result<Opened>> (SharedConnectionOutbound::*open)(ConnectionPtr,
                                                                                     const session::Session&))
      -> asio::awaitable<Result<decltype(make_chained(std::declval<Opened>(), std::string()))>> {
    auto keep = this->shared_from_this();
    const std::size_t made_before = connections_made_;
    auto connection = co_await shared_connection(resolver, session);
    if (!connection) co_return std::move(connection).error();
    const bool reused = connections_made_ == made_before;
    auto opened = co_await (this->*open)(*connection, session);
    // A cached connection that could not open the session's stream and is
    // no longer usable (it closed meanwhile, or retired at the server's
    // stream limit) is replaced at once: the session goes out on a new one.
    // A new one that fails so is the server's answer (a refused login).
    if (!opened && reused && !usable(**connection)) {
      connection = co_await shared_connection(std::move(resolver), session);
      if (!connection) co_return std::move(connection).error();
      opened = co_await (this->*open)(*connection, session);
    }
    if (!opened) co_return std::move(opened).error();
    co_return make_chained(std::move(opened).value(), identity_.name);
  }

  const SharedConnectionIdentity identity_;
  runtime::AsyncMutex slot_mutex_;
  ConnectionPtr connection_;
  std::atomic<std::uint64_t> generation_;
  std::atomic<std::size_t> connections_made_{0};
};

}  // namespace skarn::proxy
