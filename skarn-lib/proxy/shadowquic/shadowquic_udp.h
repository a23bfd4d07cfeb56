#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/quic/quic_connection.h"
#include "skarn-lib/proxy/shadowquic/shadowquic_codec.h"
#include "skarn-lib/session/socks_addr.h"

// ShadowQUIC's UDP associations on one QUIC connection, for either end:
// each end names the peers of its packets in control headers on the
// association's stream, with context ids of its own, and sends the
// packets as datagrams (0x03) or on a unidirectional stream per context
// (0x04). A client's peers are destinations, a server's are the sources of
// the replies; the framing is the same.
namespace skarn::proxy::shadowquic {

class ShadowQuicUdpRouter;

class ShadowQuicUdpSession : public std::enable_shared_from_this<ShadowQuicUdpSession> {
 public:
  ShadowQuicUdpSession(std::shared_ptr<ShadowQuicUdpRouter> router, ProxyStreamPtr control, bool over_stream);
  ~ShadowQuicUdpSession();

  // One packet for `peer`: its control header first when the peer is new.
  // A packet too big for a datagram is dropped (reported as sent).
  asio::awaitable<IoResult> send(std::span<const uint8_t> payload, const session::SocksAddr& peer);
  // The next packet with the peer its header named; eof once the
  // association ended.
  asio::awaitable<IoResult> receive(asio::mutable_buffer buffer, session::SocksAddr& from);
  // Ends the association: the control stream and the contexts go.
  void close();
  void cancel();
  bool closed() const { return closed_; }

 private:
  friend class ShadowQuicUdpRouter;
  asio::awaitable<void> read_control(std::shared_ptr<ShadowQuicUdpSession> self);
  void deliver(uint16_t peer_id, std::span<const uint8_t> payload);
  bool knows(uint16_t peer_id) const { return peers_.count(peer_id) != 0; }

  std::shared_ptr<ShadowQuicUdpRouter> router_;
  ProxyStreamPtr control_;
  bool over_stream_;
  std::map<std::string, uint16_t> own_ids_;  // by the peer's text
  std::map<uint16_t, quic::QuicStreamPtr> own_streams_;
  std::map<uint16_t, session::SocksAddr> peers_;
  std::deque<std::pair<session::SocksAddr, std::vector<uint8_t>>> inbox_;
  asio::steady_timer signal_;
  bool closed_ = false;
  bool cancelled_ = false;
};

// The per-connection part: the context ids this end assigns, the table of
// the peer's ids, and the readers of datagrams and unidirectional streams.
class ShadowQuicUdpRouter : public std::enable_shared_from_this<ShadowQuicUdpRouter> {
 public:
  explicit ShadowQuicUdpRouter(std::shared_ptr<quic::QuicConnection> connection);

  // An association over `control`, whose command is done.
  std::shared_ptr<ShadowQuicUdpSession> open(ProxyStreamPtr control, bool over_stream);
  quic::QuicConnection& connection() const { return *connection_; }

 private:
  friend class ShadowQuicUdpSession;
  void start();
  asio::awaitable<void> read_datagrams(std::shared_ptr<ShadowQuicUdpRouter> self);
  asio::awaitable<void> accept_streams(std::shared_ptr<ShadowQuicUdpRouter> self);
  asio::awaitable<void> read_stream(std::shared_ptr<ShadowQuicUdpRouter> self, quic::QuicStreamPtr stream);
  // A control header arrived: the id's packets that waited go to `session`.
  void learned(uint16_t peer_id, const std::shared_ptr<ShadowQuicUdpSession>& session);
  void forget(uint16_t peer_id) { by_peer_id_.erase(peer_id); }

  std::shared_ptr<quic::QuicConnection> connection_;
  bool started_ = false;
  ContextIds own_ids_;
  std::map<uint16_t, std::weak_ptr<ShadowQuicUdpSession>> by_peer_id_;
  std::map<uint16_t, std::deque<std::vector<uint8_t>>> pending_;
  std::size_t pending_count_ = 0;
  // Wakes the stream readers that wait for their context's header.
  asio::steady_timer signal_;
};

}  // namespace skarn::proxy::shadowquic
