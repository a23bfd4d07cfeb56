// DNS over HTTP/3: POST /dns-query with "application/dns-message" bodies,
// each request a stream of one QUIC connection. The connection's packets
// travel as datagrams of the client's outbound, so the interface, mark and
// proxy of the nameserver apply as for its other transports.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <deque>

#include "skarn-lib/app/dns/transport_support.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/quic/h3_connection.h"
#include "skarn-lib/proxy/quic/quic_connection.h"

namespace skarn::dns {

namespace {

using proxy::ErrorCode;
using proxy::IoResult;

constexpr std::string_view kDoh3Path = "/dns-query";
constexpr std::string_view kDoh3MediaType = "application/dns-message";
// Passed to fetch() as the limit on a response body; 65535 is the largest length that DNS's
// two-byte length field can express.
constexpr std::size_t kDoh3MaxBody = 65535;
// Datagrams waiting for the outbound before QUIC is told to wait.
constexpr std::size_t kDoh3SendQueue = 64;

// The outbound's datagram session as the packet socket under QUIC: sends
// are queued and written by one task, since an outbound's send may wait.
class OutboundPacketSocket final : public proxy::quic::PacketSocket,
                                   public std::enable_shared_from_this<OutboundPacketSocket> {
 public:
  OutboundPacketSocket(proxy::ProxyDatagramPtr datagram, asio::any_io_executor ex, asio::ip::udp::endpoint local)
      : datagram_(std::move(datagram)), ex_(ex), local_(local), space_(ex), work_(ex) {
    // Both timers serve as signals, not clocks: they are set never to expire, and cancel() wakes
    // whoever waits on them. A cancel() with nobody waiting is lost, so a waiter tests its
    // condition before it waits and again afterwards.
    space_.expires_at(asio::steady_timer::time_point::max());
    work_.expires_at(asio::steady_timer::time_point::max());
  }

  // Separate from the constructor because shared_from_this() needs an owning shared_ptr first. The
  // loop holds a reference of its own, so the socket lives until close() lets the loop end.
  void start() { asio::co_spawn(ex_, write_loop(shared_from_this()), asio::detached); }

  // Success means queued, not sent. The bytes are copied, so the caller may reuse its buffer at
  // once. With 64 datagrams waiting, the next one gets would_block, and wait_writable() tells when
  // to try again.
  ErrorCode try_send(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& to) override {
    if (closed_) return asio::error::operation_aborted;
    if (queue_.size() >= kDoh3SendQueue) return asio::error::would_block;
    queue_.push_back({std::vector<uint8_t>(datagram.begin(), datagram.end()), to});
    // Wakes write_loop() if it sleeps on an empty queue. If it is in the middle of a send, it
    // finds the new entry on its next round.
    work_.cancel();
    return {};
  }

  // Tests the queue again after each wake-up, because one freed slot wakes every waiter and
  // another may have filled it. close() ends the wait with operation_aborted.
  asio::awaitable<ErrorCode> wait_writable() override {
    while (!closed_ && queue_.size() >= kDoh3SendQueue)
      co_await space_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return closed_ ? ErrorCode(asio::error::operation_aborted) : ErrorCode();
  }

  asio::awaitable<IoResult> receive(asio::mutable_buffer buffer, asio::ip::udp::endpoint& from) override {
    for (;;) {
      session::SocksAddr sender;
      auto r = co_await datagram_->recv_from(buffer, sender);
      if (!r.ok()) co_return r;
      // A packet from a name (a proxy's odd answer) cannot be QUIC's peer.
      if (const session::SocketAddr* ip = sender.ip()) {
        // `from` is written only here, so after an error it still holds what the caller put in.
        from = ip->udp();
        co_return r;
      }
    }
  }

  asio::ip::udp::endpoint local_endpoint() const override { return local_; }

  void close() override {
    if (closed_) return;
    // Set before the cancels, so that the tasks they wake see it and stop. It also turns a second
    // call into a no-op, as when write_loop() has already closed the socket.
    closed_ = true;
    datagram_->cancel();
    work_.cancel();
    space_.cancel();
  }

 private:
  struct Outgoing {
    std::vector<uint8_t> bytes;
    asio::ip::udp::endpoint to;
  };

  // Static with the shared_ptr as a parameter, so the coroutine's own frame keeps the socket alive
  // across each wait.
  static asio::awaitable<void> write_loop(std::shared_ptr<OutboundPacketSocket> self) {
    while (!self->closed_) {
      if (self->queue_.empty()) {
        self->work_.expires_at(asio::steady_timer::time_point::max());
        // Woken by try_send() or close(). The tuple form delivers the cancel as a value instead of
        // an exception, and the loop then tests closed_ and the queue afresh.
        co_await self->work_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Taken out before the send, so its slot is free while the outbound is still busy: up to 64
      // datagrams queue behind the one in flight. `next` owns the bytes until send_to() is done.
      Outgoing next = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->space_.cancel();
      session::SocksAddr to{session::SocketAddr(next.to)};
      auto sent = co_await self->datagram_->send_to(asio::buffer(next.bytes), to);
      // A lost datagram is QUIC's to recover; a closed session ends the socket.
      if (sent.ec == asio::error::operation_aborted || sent.ec == asio::error::eof) self->close();
    }
  }

  proxy::ProxyDatagramPtr datagram_;
  asio::any_io_executor ex_;
  asio::ip::udp::endpoint local_;
  std::deque<Outgoing> queue_;
  asio::steady_timer space_;
  asio::steady_timer work_;
  bool closed_ = false;
};

class Doh3Transport final : public DnsTransport, public std::enable_shared_from_this<Doh3Transport> {
 public:
  Doh3Transport(std::shared_ptr<proxy::quic::QuicConnection> quic, std::shared_ptr<proxy::quic::H3Connection> h3,
                std::string authority)
      : quic_(std::move(quic)), h3_(std::move(h3)), authority_(std::move(authority)) {}
  // A running ask() holds a reference to the transport, so this is reached only when no request is
  // in progress.
  ~Doh3Transport() override { quic_->close(0, ""); }

  asio::awaitable<Result<wire::Message>> exchange(wire::Message query) override {
    // Uses the shared closed error, so a caller can recognise a connection that takes no more
    // requests with is_connection_closed().
    if (!quic_->accepts_streams()) co_return connection_closed_error();
    auto bytes = wire::encode_message(query);
    if (!bytes.ok()) co_return std::move(bytes).error();
    auto ex = co_await asio::this_coro::executor;
    // The request runs on its own so that a time-out leaves it behind
    // without touching the other requests of the connection.
    auto pending = std::make_shared<PendingRequest>(ex);
    // Both sides share `pending`, so an answer that comes after the wait has ended still finds a
    // live object to complete.
    asio::co_spawn(ex, ask(shared_from_this(), pending, std::move(query), std::move(bytes).value()), asio::detached);
    co_return co_await pending->wait();
  }

  bool alive() const override { return quic_->accepts_streams(); }

  asio::awaitable<void> stop() override {
    quic_->close(0, "");
    co_await quic_->wait_closed();
  }
  void close() override { quic_->close(0, ""); }

 private:
  // Each way out completes `pending`, because exchange() waits for nothing else.
  static asio::awaitable<void> ask(std::shared_ptr<Doh3Transport> self, std::shared_ptr<PendingRequest> pending,
                                   wire::Message query, std::vector<uint8_t> body) {
    // HTTP/3 wants the pseudo-headers, those with a colon, before the others. The content length
    // is taken here because the body is moved away in the fetch below.
    std::vector<proxy::quic::H3Header> headers{
        {":method", "POST"},
        {":scheme", "https"},
        {":authority", self->authority_},
        {":path", std::string(kDoh3Path)},
        {"content-type", std::string(kDoh3MediaType)},
        {"accept", std::string(kDoh3MediaType)},
        {"content-length", std::to_string(body.size())},
    };
    auto response = co_await self->h3_->fetch(headers, std::move(body), kDoh3MaxBody);
    if (!response.ok()) {
      // If the whole connection is gone, the caller gets the closed error; a failure of this
      // stream alone keeps its own error.
      pending->complete(self->quic_->is_closed() ? connection_closed_error() : std::move(response).error());
      co_return;
    }
    // Stays 0 when the status is missing or not a number, so such a response fails the test for
    // 200 as well.
    int status = 0;
    const std::string status_text = response->get(":status").value_or("");
    std::from_chars(status_text.data(), status_text.data() + status_text.size(), status);
    if (status != 200) {
      pending->complete(SkarnError::dns(fmt::format("DoH3 server answered HTTP status {}", status_text)));
      co_return;
    }
    auto answer = wire::decode_message(response->body);
    if (!answer.ok()) {
      pending->complete(std::move(answer).error());
    } else if (!answers_query(*answer, query)) {
      pending->complete(SkarnError::dns("DoH3 answer does not match the query"));
    } else {
      pending->complete(std::move(answer).value());
    }
  }

  std::shared_ptr<proxy::quic::QuicConnection> quic_;
  std::shared_ptr<proxy::quic::H3Connection> h3_;
  std::string authority_;
};

}  // namespace

asio::awaitable<Result<DnsTransportPtr>> connect_https3(DnsRuntimeProvider provider, asio::ip::udp::endpoint server,
                                                        std::string server_name,
                                                        std::shared_ptr<const tls::TlsClientConfig> config) {
  // Must come first, as config->verifier() is dereferenced further down.
  if (!config) co_return SkarnError::other("no TLS configuration for DNS");
  // Keeps the brackets of an IPv6 literal, which are stripped only afterwards for the certificate:
  // "dns.example" on port 8443 gives "dns.example:8443", on port 443 just "dns.example".
  std::string authority = server.port() == 443 ? server_name : server_name + ":" + std::to_string(server.port());
  // The certificate is checked against the literal for an IPv6 host.
  if (server_name.size() > 2 && server_name.front() == '[' && server_name.back() == ']')
    server_name = server_name.substr(1, server_name.size() - 2);
  auto bound = co_await provider.bind_udp(server);
  if (!bound.ok()) co_return std::move(bound).error();
  auto ex = co_await asio::this_coro::executor;
  // The outbound owns the real socket, so QUIC is told only the unspecified address of the
  // server's family with port 0.
  const asio::ip::udp::endpoint local(server.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
  auto socket = std::make_shared<OutboundPacketSocket>(std::move(bound).value(), ex, local);
  // Must run before quic_connect(): the handshake's packets go through the queue, and without the
  // loop none would leave.
  socket->start();

  proxy::quic::QuicClientConfig quic_config;
  quic_config.server_name = std::move(server_name);
  quic_config.alpn = {"h3"};
  // Shares the configuration's lifetime.
  quic_config.verifier = std::shared_ptr<const tls::DefaultTlsVerifier>(config, &config->verifier());
  // The handshake gets the same 5 seconds as a request.
  quic_config.transport.handshake_timeout = kRequestTimeout;
  quic_config.transport.datagrams = false;
  auto connected = co_await proxy::quic::quic_connect(socket, server, quic_config);
  if (!connected.ok()) {
    // The write loop keeps the socket alive and would otherwise sleep on its empty queue for good,
    // holding the outbound's datagram session.
    socket->close();
    co_return std::move(connected).error();
  }
  auto quic = std::move(connected).value();
  auto h3 = co_await proxy::quic::H3Connection::start(quic);
  if (!h3.ok()) {
    quic->close(0, "http3 failed");
    co_return std::move(h3).error();
  }
  co_return std::make_shared<Doh3Transport>(std::move(quic), std::move(h3).value(), std::move(authority));
}

}  // namespace skarn::dns
