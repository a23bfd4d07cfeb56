#include "skarn-lib/proxy/quic/quic_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ngtcp2/ngtcp2.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/quic/quic_retry.h"

namespace skarn::proxy::quic {

namespace {
constexpr std::size_t kQuicServerCidLength = 16;
// Connections past their handshake waiting for accept(); more are refused.
constexpr std::size_t kQuicServerBacklog = 128;
constexpr std::string_view kQuicServerLog = "skarn::proxy::quic";

std::string endpoint_text(const Udp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}
}  // namespace

QuicServer::QuicServer(asio::any_io_executor executor, std::vector<PacketSocketPtr> sockets,
                       QuicServerConfig config)
    : executor_(std::move(executor)), sockets_(std::move(sockets)), config_(std::move(config)),
      local_(sockets_.front()->local_endpoint()), signal_(executor_) {
  signal_.expires_at(asio::steady_timer::time_point::max());
}

QuicServer::~QuicServer() {
  for (auto& socket : sockets_) socket->close();
}

std::shared_ptr<QuicServer> QuicServer::start(asio::any_io_executor executor,
                                              PacketSocketPtr socket, QuicServerConfig config) {
  std::vector<PacketSocketPtr> sockets{std::move(socket)};
  return start(std::move(executor), std::move(sockets), std::move(config));
}

std::shared_ptr<QuicServer> QuicServer::start(asio::any_io_executor executor,
                                              std::vector<PacketSocketPtr> sockets, QuicServerConfig config) {
  std::shared_ptr<QuicServer> server(new QuicServer(std::move(executor), std::move(sockets), std::move(config)));
  for (auto& socket : server->sockets_) {
    ++server->receivers_;
    asio::co_spawn(server->executor_, server->receive_loop(server, socket), asio::detached);
  }
  return server;
}

void QuicServer::close() {
  if (closed_) return;
  closed_ = true;
  // The closes go out now, while the sockets are still there: a close only
  // queued would never leave, and the clients would wait out their idle
  // time instead of connecting anew.
  for (auto& [cid, weak] : by_cid_)
    if (auto c = weak.lock()) c->close_at_once(0, "server closed");
  by_cid_.clear();
  ready_.clear();
  for (auto& socket : sockets_) socket->close();
  signal_.cancel();
}

asio::awaitable<void> QuicServer::wait_closed() {
  auto keep = shared_from_this();
  while (!closed_) co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicServer::accept() {
  auto keep = shared_from_this();
  for (;;) {
    while (!ready_.empty()) {
      auto c = std::move(ready_.front());
      ready_.pop_front();
      if (!c->is_closed()) co_return c;
    }
    if (closed_)
      co_return SkarnError::io(std::make_error_code(std::errc::operation_canceled), "endpoint closed");
    co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void QuicServer::dispatch(std::span<const uint8_t> packet, const Udp::endpoint& from,
                          const PacketSocketPtr& socket) {
  if (config_.intercept && config_.intercept(packet, from, socket)) return;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kQuicServerCidLength) != 0)
    return;
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid_.find(dcid); it != by_cid_.end()) {
    if (auto c = it->second.lock()) {
      c->feed(packet, from);
      return;
    }
    by_cid_.erase(it);
  }
  if (packet.empty()) return;
  if ((packet[0] & 0x80) == 0) {
    // A short-header packet for a connection ID nobody here knows: most
    // likely a client of the endpoint this one replaced.
    reset_unknown(packet, std::span<const uint8_t>(vc.dcid, vc.dcidlen), from, socket);
    return;
  }
  if (ready_.size() >= kQuicServerBacklog) return;
  const auto token = check_retry_token(packet, from);
  // A token that does not open: forged, stale, or sent from elsewhere.
  if (token.kind == RetryTokenCheck::Kind::invalid) return;
  const bool validated = token.kind == RetryTokenCheck::Kind::valid;
  const auto source = from.address();
  auto& from_source = handshaking_by_source_[source];
  auto forget_idle_source = [&] {
    if (from_source == 0) handshaking_by_source_.erase(source);
  };
  if (handshaking_ >= config_.max_handshakes || from_source >= config_.max_handshakes_per_source) {
    forget_idle_source();
    if (refused_initials_++ == 0) {
      log::warn(kQuicServerLog, "QUIC server on {}: too many handshakes in progress ({}), refusing new ones",
                endpoint_text(local_), handshaking_);
    }
    return;
  }
  // Past half of either cap, a client proves its address before it gets a
  // handshake: spoofed floods then hold at most half the slots, and real
  // clients come back with their token for the rest.
  if (!validated &&
      (handshaking_ >= config_.max_handshakes / 2 || from_source >= config_.max_handshakes_per_source / 2)) {
    forget_idle_source();
    auto retry = retry_packet_for(packet, from);
    if (retry.empty()) return;
    if (retries_sent_++ == 0) {
      log::info(kQuicServerLog, "QUIC server on {}: {} handshakes in progress, asking new clients to validate their address",
                endpoint_text(local_), handshaking_);
    }
    (void)socket->try_send(retry, from);
    return;
  }
  std::weak_ptr<QuicServer> weak = weak_from_this();
  // Every connection ID the connection issues routes here until retired.
  auto hook = [weak](const std::string& cid, bool added, QuicConnection& connection) {
    auto server = weak.lock();
    if (!server || server->closed_) return;
    if (added)
      server->by_cid_[cid] = connection.weak_from_this();
    else
      server->by_cid_.erase(cid);
  };
  auto created = QuicConnection::create_server(executor_, socket, from, packet, config_, hook,
                                               token.original_dcid);
  if (!created) {  // not an Initial, or a client we cannot serve
    forget_idle_source();
    return;
  }
  auto connection = std::move(created).value();
  ++handshaking_;
  ++from_source;
  connection->start();
  connection->feed(packet, from);
  asio::co_spawn(executor_, await_handshake(shared_from_this(), connection, source), asio::detached);
}

bool QuicServer::routes(std::span<const uint8_t> datagram) const {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kQuicServerCidLength) != 0) return false;
  auto it = by_cid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  return it != by_cid_.end() && !it->second.expired();
}

void QuicServer::reset_unknown(std::span<const uint8_t> packet, std::span<const uint8_t> dcid,
                               const Udp::endpoint& from, const PacketSocketPtr& socket) {
  // Never as big as what triggers it, so two endpoints cannot keep
  // resetting each other, and only so many a second: anyone can send such
  // packets.
  constexpr std::size_t kResetsPerSecond = 64;
  const auto now = std::chrono::steady_clock::now();
  if (now - reset_window_ >= std::chrono::seconds(1)) {
    reset_window_ = now;
    resets_in_window_ = 0;
  }
  if (dcid.size() != kQuicServerCidLength || resets_in_window_ >= kResetsPerSecond) return;
  auto reset = quic_stateless_reset(dcid, std::min<std::size_t>(packet.size() - 1, 64));
  if (reset.empty()) return;
  ++resets_in_window_;
  (void)socket->try_send(reset, from);
}

asio::awaitable<void> QuicServer::await_handshake(std::shared_ptr<QuicServer> keep,
                                                  std::shared_ptr<QuicConnection> connection,
                                                  asio::ip::address source) {
  auto done = co_await connection->wait_handshake();
  --handshaking_;
  if (auto it = handshaking_by_source_.find(source); it != handshaking_by_source_.end() && --it->second == 0) {
    handshaking_by_source_.erase(it);
  }
  if (handshaking_ == 0 && refused_initials_ > 0) {
    log::info(kQuicServerLog, "QUIC server on {}: {} Initials refused while handshakes were at their limit",
              endpoint_text(local_), refused_initials_);
    refused_initials_ = 0;
  }
  if (handshaking_ == 0) retries_sent_ = 0;
  if (!done || closed_) co_return;
  ready_.push_back(std::move(connection));
  signal_.cancel();
}

asio::awaitable<void> QuicServer::receive_loop(std::shared_ptr<QuicServer> keep, PacketSocketPtr socket) {
  ReceiveBatch batch;
  std::size_t burst = 0;
  while (!closed_) {
    auto ec = co_await socket->receive_batch(batch);
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::message_size) continue;
      break;
    }
    // The batch may hold datagrams of several clients: each goes its way.
    for (std::size_t i = 0; i < batch.size() && !closed_; ++i) dispatch(batch.datagram(i), batch.sender(i), socket);
    burst += batch.size();
    if (burst >= 64) {
      burst = 0;
      co_await asio::post(executor_, asio::use_awaitable);
    }
  }
  // The endpoint stops with its last socket: wake accept().
  if (--receivers_ == 0) {
    closed_ = true;
    signal_.cancel();
  }
}

}  // namespace skarn::proxy::quic
