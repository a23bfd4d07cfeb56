#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "skarn-lib/common/runtime/async_mutex.h"
#include "skarn-lib/proxy/group/group_clock.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/shared_connection_outbound.h"
#include "skarn-lib/proxy/quic/quic_connection.h"
#include "skarn-lib/proxy/tuic/options.h"
#include "skarn-lib/proxy/tuic/tuic_relay.h"

namespace skarn::proxy::tuic {

struct TuicAssociation;

// The association table of one connection: id -> association. Every access
// holds the mutex; nothing suspends while it is held.
struct TuicAssociationTable {
  runtime::AsyncMutex mutex;
  std::map<uint16_t, std::shared_ptr<TuicAssociation>> associations;
};

// One authenticated QUIC connection to the server, shared by the handler's
// slot, every stream and association, and its four background tasks
// (datagram receiver, unidirectional-stream receiver, reassembly clean-up,
// heartbeat). The connection owns its own UDP socket.
struct TuicConnection {
  std::shared_ptr<quic::QuicConnection> quic;
  std::shared_ptr<TuicAssociationTable> table = std::make_shared<TuicAssociationTable>();
  std::chrono::milliseconds request_timeout{4000};
  std::chrono::milliseconds gc_interval{3000};
  group::GroupClockPtr clock;
};

// The engine's TUIC v5 outbound ("vesk_tuic"): at most one authenticated
// QUIC connection, made by the first session that needs it and replaced
// lazily once it has closed or the network has changed; one bidirectional
// stream per TCP session, one association per UDP session (packets as QUIC
// datagrams or unidirectional streams, by the relay mode).
class VeskTuicV5 final : public SharedConnectionOutbound<TuicConnection> {
 public:
  // `clock` paces the heartbeat and the reassembly clean-up and dates
  // fragments (tests hand in a manual one).
  explicit VeskTuicV5(TuicOptions options, group::GroupClockPtr clock = group::system_group_clock());
  static AnyOutboundHandler create(TuicOptions options);

  std::string debug_string() const override;
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  // Connects, authenticates and starts the connection's background tasks.
  asio::awaitable<Result<std::shared_ptr<TuicConnection>>> make_connection(dns::DnsResolverPtr resolver,
                                                                           const session::Session& session) override;
  bool usable(const TuicConnection& connection) const override { return connection.quic->accepts_streams(); }
  // Every release closes the connection ("engine shutdown").
  asio::awaitable<void> release(std::shared_ptr<TuicConnection> old, ConnectionRelease why) override;
  // A bidirectional stream that opens with the connect command.
  asio::awaitable<Result<ProxyStreamPtr>> open_stream(std::shared_ptr<TuicConnection> connection,
                                                      const session::Session& session) override;
  // A new association and the task sending its packets (tuic_datagram.cpp).
  asio::awaitable<Result<ProxyDatagramPtr>> open_datagram(std::shared_ptr<TuicConnection> connection,
                                                          const session::Session& session) override;

  TuicOptions opts_;
  group::GroupClockPtr clock_;
  std::atomic<uint32_t> next_association_{0};
};

// Closes a connection as the handler does on reset and replacement: code
// 0, "engine shutdown", and waits until it has closed.
asio::awaitable<void> tuic_close_connection(std::shared_ptr<TuicConnection> connection);

// Opens a stream of the connection within its request timeout; expiry is a
// timed-out error with `timeout_text`.
asio::awaitable<Result<quic::QuicStreamPtr>> tuic_open_uni(const TuicConnection& connection,
                                                           const char* timeout_text);
asio::awaitable<Result<quic::QuicStreamPtr>> tuic_open_bidi(const TuicConnection& connection,
                                                            const char* timeout_text);
// Writes one whole command on a stream of our own and finishes it.
asio::awaitable<Result<void>> tuic_write_and_finish(quic::QuicStream& stream, std::span<const uint8_t> command);
// Waits `period` on the connection's clock; false once the connection has
// closed (the wait ends early then).
asio::awaitable<bool> tuic_tick(const TuicConnection& connection, std::chrono::milliseconds period);

// The UDP side (tuic_datagram.cpp).
asio::awaitable<void> tuic_receive_datagrams(std::shared_ptr<TuicConnection> connection);
asio::awaitable<void> tuic_receive_uni_streams(std::shared_ptr<TuicConnection> connection);
asio::awaitable<void> tuic_clean_up(std::shared_ptr<TuicConnection> connection);

}  // namespace skarn::proxy::tuic
