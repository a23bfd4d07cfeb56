/*
 * Carries the UDP packets of several associations over one QUIC connection, as datagrams or on
 * one-way streams. Each side gives its peers 16-bit ids and announces them on an association's
 * control stream: send writes such announcements and read_control takes in the other side's. The
 * router reads what arrives and passes it to the session that learned the id. Packets that
 * overtake their announcement wait, datagrams in pending_ and streams on the router's signal. A
 * session queues packets in inbox_ until receive takes them.
 */
#include "skarn-lib/proxy/shadowquic/shadowquic_udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::shadowquic {

namespace {

constexpr std::string_view kShadowQuicUdpLog = "skarn_lib::proxy::shadowquic";
// Packets an association holds for a reader that falls behind.
constexpr std::size_t kShadowQuicInbox = 256;

// Returns when the signal is cancelled; as_tuple keeps that from throwing. A cancel wakes only
// those already waiting, so callers check their condition before each wait and again after it.
asio::awaitable<void> sq_wait(asio::steady_timer& signal) {
  co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
}

// With an expiry that never comes, only a cancel ends a wait. Cancelling leaves the expiry as it
// is, so the signal can be used again.
void sq_init_signal(asio::steady_timer& signal) { signal.expires_at(asio::steady_timer::time_point::max()); }

}  // namespace

ShadowQuicUdpSession::ShadowQuicUdpSession(std::shared_ptr<ShadowQuicUdpRouter> router, ProxyStreamPtr control,
                                           bool over_stream)
    : router_(std::move(router)),
      control_(std::move(control)),
      over_stream_(over_stream),
      signal_(router_->connection().executor()) {
  sq_init_signal(signal_);
}

ShadowQuicUdpSession::~ShadowQuicUdpSession() { close(); }

void ShadowQuicUdpSession::close() {
  // The destructor, read_control and others may all close the session; a second pass must not
  // release the ids again.
  if (closed_) return;
  closed_ = true;
  control_->cancel();
  // The session's map holds ids drawn from the router's pool of the same name, which all
  // associations of the connection share.
  for (const auto& [peer, id] : own_ids_) router_->own_ids_.release(id);
  own_ids_.clear();
  own_streams_.clear();
  for (const auto& [id, peer] : peers_) router_->forget(id);
  signal_.cancel();
}

// Unlike close, this keeps ids and streams and only makes receive return operation_aborted, even
// when packets are queued.
void ShadowQuicUdpSession::cancel() {
  cancelled_ = true;
  signal_.cancel();
}

asio::awaitable<void> ShadowQuicUdpSession::read_control(std::shared_ptr<ShadowQuicUdpSession> self) {
  // Either direction of the control stream ending ends the association.
  while (!closed_) {
    auto peer = co_await socks::read_socks_addr(*control_);
    if (!peer) break;
    uint8_t id[2];
    auto read = co_await read_exact(*control_, asio::buffer(id));
    if (!read.ok()) break;
    // High byte first: 01 02 gives 258.
    const uint16_t peer_id = uint16_t(id[0] << 8 | id[1]);
    // Must come before learned(), which delivers waiting packets at once; deliver drops those
    // whose id isn't in peers_ yet.
    peers_.insert_or_assign(peer_id, std::move(peer).value());
    router_->learned(peer_id, self);
  }
  close();
}

void ShadowQuicUdpSession::deliver(uint16_t peer_id, std::span<const uint8_t> payload) {
  auto it = peers_.find(peer_id);
  // When 256 packets are queued the new one is dropped and the older ones stay. No error is
  // reported, as UDP allows loss.
  if (closed_ || it == peers_.end() || inbox_.size() >= kShadowQuicInbox) return;
  inbox_.emplace_back(it->second, std::vector<uint8_t>(payload.begin(), payload.end()));
  signal_.cancel();
}

asio::awaitable<IoResult> ShadowQuicUdpSession::receive(asio::mutable_buffer buffer, session::SocksAddr& from) {
  auto self = shared_from_this();
  for (;;) {
    if (cancelled_) co_return IoResult{asio::error::operation_aborted, 0};
    // Checked before closed_, so packets queued before the close are still handed out ahead of the
    // end of file.
    if (!inbox_.empty()) {
      auto packet = std::move(inbox_.front());
      inbox_.pop_front();
      // A packet larger than the buffer is cut: 1500 bytes into 1000 gives 1000, and the rest is
      // lost.
      const std::size_t n = std::min(buffer.size(), packet.second.size());
      if (n > 0) std::memcpy(buffer.data(), packet.second.data(), n);
      from = std::move(packet.first);
      co_return IoResult{{}, n};
    }
    if (closed_) co_return IoResult{asio::error::eof, 0};
    co_await sq_wait(signal_);
  }
}

asio::awaitable<IoResult> ShadowQuicUdpSession::send(std::span<const uint8_t> payload, const session::SocksAddr& peer) {
  auto self = shared_from_this();
  if (closed_) co_return IoResult{asio::error::broken_pipe, 0};
  // The stream framing has a two-byte length, so 65535 is the largest payload; the check covers
  // datagrams as well.
  if (payload.size() > 0xffff) co_return IoResult{asio::error::message_size, 0};
  const std::string key = peer.to_string();
  auto known = own_ids_.find(key);
  uint16_t id = 0;
  if (known != own_ids_.end()) {
    id = known->second;
  } else {
    auto taken = router_->own_ids_.take();
    if (!taken) co_return IoResult{asio::error::no_buffer_space, 0};
    id = *taken;
    // Each peer is announced once; later packets to the same address find the id here and skip the
    // header.
    own_ids_.emplace(key, id);
    std::vector<uint8_t> header;
    append_control_header(peer, id, header);
    auto wrote = co_await write_all(*control_, asio::buffer(header));
    if (!wrote.ok()) co_return IoResult{wrote.ec, 0};
  }
  if (!over_stream_) {
    // Datagrams need the peer's limit, known once the handshake is done (a
    // 0-RTT connection may not be there yet).
    auto handshake = co_await router_->connection().wait_handshake();
    if (!handshake) co_return IoResult{asio::error::connection_aborted, 0};
    auto sent = co_await router_->connection().send_datagram(datagram_frame(id, payload));
    if (!sent) {
      // Too large a packet counts as sent, so one oversized packet doesn't end the association;
      // other errors do reach the caller.
      if (sent.error().io_code() == std::make_error_code(std::errc::message_size)) {
        log::warn(kShadowQuicUdpLog, "udp packet of {} bytes dropped: larger than a datagram", payload.size());
        co_return IoResult{{}, payload.size()};
      }
      co_return IoResult{asio::error::connection_aborted, 0};
    }
    co_return IoResult{{}, payload.size()};
  }
  std::vector<uint8_t> frame;
  auto stream = own_streams_.find(id);
  if (stream == own_streams_.end()) {
    auto opened = co_await router_->connection().open_uni_stream();
    if (!opened) co_return IoResult{asio::error::connection_aborted, 0};
    stream = own_streams_.emplace(id, std::move(opened).value()).first;
    // The id opens each stream only once. With id 5, a first 3-byte packet starts 00 05 00 03, the
    // next one just 00 03.
    frame = {uint8_t(id >> 8), uint8_t(id)};
  }
  frame.push_back(uint8_t(payload.size() >> 8));
  frame.push_back(uint8_t(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  auto wrote = co_await write_all(*stream->second, asio::buffer(frame));
  if (!wrote.ok()) co_return IoResult{wrote.ec, 0};
  co_return IoResult{{}, payload.size()};
}

ShadowQuicUdpRouter::ShadowQuicUdpRouter(std::shared_ptr<quic::QuicConnection> connection)
    : connection_(std::move(connection)), signal_(connection_->executor()) {
  sq_init_signal(signal_);
}

std::shared_ptr<ShadowQuicUdpSession> ShadowQuicUdpRouter::open(ProxyStreamPtr control, bool over_stream) {
  start();
  auto session = std::make_shared<ShadowQuicUdpSession>(shared_from_this(), std::move(control), over_stream);
  // The coroutine gets its own pointer to the session, so the session lives until its control
  // stream ends, even if the caller lets go earlier.
  asio::co_spawn(connection_->executor(), session->read_control(session), asio::detached);
  return session;
}

void ShadowQuicUdpRouter::start() {
  // Both readers serve the whole connection, so later associations must not start a second pair
  // that would compete for packets.
  if (started_) return;
  started_ = true;
  asio::co_spawn(connection_->executor(), read_datagrams(shared_from_this()), asio::detached);
  asio::co_spawn(connection_->executor(), accept_streams(shared_from_this()), asio::detached);
}

void ShadowQuicUdpRouter::learned(uint16_t peer_id, const std::shared_ptr<ShadowQuicUdpSession>& session) {
  // If an id is announced again, the latest session takes it over.
  by_peer_id_[peer_id] = session;
  if (auto it = pending_.find(peer_id); it != pending_.end()) {
    for (const auto& packet : it->second) session->deliver(peer_id, packet);
    pending_count_ -= it->second.size();
    pending_.erase(it);
  }
  // Wakes every stream reader waiting for an id; each looks up its own and waits again if it isn't
  // there.
  signal_.cancel();
}

asio::awaitable<void> ShadowQuicUdpRouter::read_datagrams(std::shared_ptr<ShadowQuicUdpRouter> self) {
  for (;;) {
    auto datagram = co_await connection_->receive_datagram();
    if (!datagram) break;
    auto frame = parse_datagram_frame(*datagram);
    // A malformed datagram is skipped and reading goes on.
    if (!frame) continue;
    auto it = by_peer_id_.find(frame->first);
    if (it != by_peer_id_.end()) {
      if (auto session = it->second.lock(); session && !session->closed()) {
        session->deliver(frame->first, frame->second);
        continue;
      }
    }
    // Its header may still be on the way on the control stream.
    if (pending_count_ < kShadowQuicPendingPackets) {
      pending_[frame->first].emplace_back(frame->second.begin(), frame->second.end());
      ++pending_count_;
    }
  }
}

asio::awaitable<void> ShadowQuicUdpRouter::accept_streams(std::shared_ptr<ShadowQuicUdpRouter> self) {
  for (;;) {
    auto stream = co_await connection_->accept_uni_stream();
    if (!stream) break;
    asio::co_spawn(connection_->executor(), read_stream(self, std::move(stream).value()), asio::detached);
  }
  // Stream readers still waiting for an announcement wake here and can see that the connection has
  // closed.
  signal_.cancel();
}

asio::awaitable<void> ShadowQuicUdpRouter::read_stream(std::shared_ptr<ShadowQuicUdpRouter> self,
                                                       quic::QuicStreamPtr stream) {
  uint8_t head[2];
  if (!(co_await read_exact(*stream, asio::buffer(head))).ok()) co_return;
  const uint16_t id = uint16_t(head[0] << 8 | head[1]);
  // The packets of a context are read once its header has arrived.
  std::shared_ptr<ShadowQuicUdpSession> session;
  for (;;) {
    if (auto it = by_peer_id_.find(id); it != by_peer_id_.end()) session = it->second.lock();
    if (session && !session->closed()) break;
    if (connection_->is_closed()) co_return;
    // Lets go of a closed session before waiting, so this reader doesn't keep it alive.
    session.reset();
    co_await sq_wait(signal_);
  }
  std::vector<uint8_t> packet;
  while (!session->closed()) {
    uint8_t len[2];
    if (!(co_await read_exact(*stream, asio::buffer(len))).ok()) break;
    // At most 65535 bytes, so a length from the other side can't demand more memory than that per
    // packet.
    packet.resize(std::size_t(len[0] << 8 | len[1]));
    if (!(co_await read_exact(*stream, asio::buffer(packet))).ok()) break;
    session->deliver(id, packet);
  }
}

}  // namespace skarn::proxy::shadowquic
