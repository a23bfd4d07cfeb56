/*
 * Feeds a dispatcher from real loopback sockets. Each accepted TCP connection becomes its own
 * stream session, while one UDP socket backs a single datagram session; all carry the same fixed
 * destination. start() binds both sockets, opens the datagram session and spawns accept_loop(),
 * and stop() ends these. Streams already dispatched run detached, and neither stop() nor
 * stop_and_wait() waits for them.
 */
#include "skarn-lib/app/dispatcher/testing/test_inbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::app::dispatcher::testing {

namespace ip = asio::ip;

namespace {

// The inbound's UDP socket as the dispatch sees it.
class SocketInboundDatagram final : public proxy::inbound::InboundDatagram {
 public:
  // 65535 bytes is more than any UDP payload over IPv4, so no datagram is cut short. The buffer is
  // reused by each recv(), so only one may be pending at a time.
  SocketInboundDatagram(std::shared_ptr<ip::udp::socket> socket, session::SocksAddr destination)
      : socket_(std::move(socket)), destination_(std::move(destination)), buf_(65535) {}

  asio::awaitable<std::optional<session::UdpPacket>> recv() override {
    ip::udp::endpoint from;
    auto [ec, n] = co_await socket_->async_receive_from(asio::buffer(buf_), from,
                                                        asio::as_tuple(asio::use_awaitable));
    // Any socket error ends the packet flow with an empty result, including the cancellation made
    // by stop().
    if (ec) co_return std::nullopt;
    // The bytes are copied out, because the next recv() overwrites buf_. The sender becomes the
    // packet's source, and the destination is the fixed one.
    co_return session::UdpPacket{std::vector<std::uint8_t>(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)),
                                 session::SocksAddr(from), destination_};
  }

  // Here dst_addr is the client to answer. It must be an IP address: a domain is refused, as
  // nothing is resolved here. The packet is taken by value, so its data lives in the coroutine
  // until the send completes.
  asio::awaitable<proxy::ErrorCode> send(session::UdpPacket packet) override {
    const auto* to = packet.dst_addr.ip();
    if (!to) co_return asio::error::invalid_argument;
    auto [ec, n] = co_await socket_->async_send_to(asio::buffer(packet.data), to->udp(),
                                                   asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  std::shared_ptr<ip::udp::socket> socket_;
  session::SocksAddr destination_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

TestInbound::TestInbound(asio::any_io_executor executor, DispatcherPtr dispatcher,
                         session::Type kind, session::SocksAddr destination)
    : executor_(std::move(executor)),
      dispatcher_(std::move(dispatcher)),
      kind_(kind),
      destination_(std::move(destination)) {}

Result<std::shared_ptr<TestInbound>> TestInbound::start(asio::any_io_executor executor,
                                                        DispatcherPtr dispatcher, session::Type kind,
                                                        session::SocksAddr destination) {
  // A shared_ptr has to own the object before accept_loop() runs, since that calls
  // shared_from_this(). executor and destination are copied, not moved, because they are used
  // again below.
  auto self = std::make_shared<TestInbound>(executor, std::move(dispatcher), kind, destination);
  boost::system::error_code ec;
  const ip::address loopback = ip::make_address("127.0.0.1");
  self->acceptor_.emplace(executor);
  self->acceptor_->open(ip::tcp::v4(), ec);
  // Port 0 lets the system pick a free port, read back below. Each step runs only if the one
  // before succeeded, so a single check after listen covers all three.
  if (!ec) self->acceptor_->bind(ip::tcp::endpoint(loopback, 0), ec);
  if (!ec) self->acceptor_->listen(1024, ec);
  if (ec) return SkarnError::io(ec);
  self->tcp_port_ = self->acceptor_->local_endpoint().port();

  // Shared with the datagram adapter below, so the socket lives as long as either side needs it.
  self->udp_ = std::make_shared<ip::udp::socket>(executor);
  self->udp_->open(ip::udp::v4(), ec);
  if (!ec) self->udp_->bind(ip::udp::endpoint(loopback, 0), ec);
  if (ec) return SkarnError::io(ec);
  self->udp_port_ = self->udp_->local_endpoint().port();

  session::Session udp_session;
  udp_session.network = session::Network::Udp;
  udp_session.kind = kind;
  udp_session.source = session::SocketAddr(loopback, self->udp_port_);
  udp_session.destination = destination;
  self->udp_session_ = self->dispatcher_->dispatch_datagram(
      executor, udp_session, std::make_shared<SocketInboundDatagram>(self->udp_, destination));

  // Spawned last, so the error returns above leave no accept loop behind.
  asio::co_spawn(executor, self->accept_loop(), asio::detached);
  return self;
}

asio::awaitable<void> TestInbound::accept_loop() {
  // Holds the object alive while the loop is suspended. Dropping every outside pointer therefore
  // does not end the loop; stop() does, by closing the acceptor.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    session::Session s;
    s.network = session::Network::Tcp;
    s.kind = kind_;
    // Passing ec keeps this from throwing when the peer has already gone; the connection is still
    // dispatched, with an empty source address.
    s.source = session::SocketAddr(socket.remote_endpoint(ec));
    s.destination = destination_;
    // Each stream gets its own coroutine, so a long connection does not hold up the next accept.
    asio::co_spawn(executor_,
                   dispatcher_->dispatch_stream(std::move(s),
                                                std::make_unique<proxy::SocketStream>(std::move(socket))),
                   asio::detached);
  }
}

void TestInbound::stop() {
  boost::system::error_code ec;
  // Closing completes the pending accept with an error, on which accept_loop() returns.
  if (acceptor_) acceptor_->close(ec);
  if (udp_session_) udp_session_->token().cancel();
  // The UDP socket is cancelled, not closed: a pending recv() returns empty, while the descriptor
  // stays open until its last owner goes.
  if (udp_) udp_->cancel(ec);
}

asio::awaitable<void> TestInbound::stop_and_wait() {
  stop();
  // The join must follow stop(), which cancels the session's token and so asks it to end.
  if (udp_session_) co_await udp_session_->join();
}

}  // namespace skarn::app::dispatcher::testing
