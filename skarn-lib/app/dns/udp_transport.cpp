// Plain DNS over UDP: a fresh datagram socket per request.
#include <boost/asio/this_coro.hpp>

#include <array>

#include "skarn-lib/app/dns/deadline.h"
#include "skarn-lib/app/dns/transport_support.h"
#include "skarn-lib/common/log.h"

namespace skarn::dns {

namespace {

constexpr int kBindAttempts = 3;
// Counts datagrams read, strays included. Two strays followed by the answer still succeed; a third
// stray ends the request with an error although time may be left.
constexpr int kReceiveAttempts = 3;
constexpr std::size_t kReceiveBuffer = 4096;

class UdpTransport final : public DnsTransport {
 public:
  UdpTransport(DnsRuntimeProvider provider, asio::ip::udp::endpoint server)
      : provider_(std::move(provider)), server_(server) {}

  // Encodes before binding, so a query that cannot be encoded costs no socket. A failed bind is
  // repeated at once, and after the third the last bind error is returned.
  asio::awaitable<Result<wire::Message>> exchange(wire::Message query) override {
    auto bytes = wire::encode_message(query);
    if (!bytes.ok()) co_return std::move(bytes).error();
    std::shared_ptr<proxy::ProxyDatagram> datagram;
    SkarnError bind_error = SkarnError::other("no attempt");
    for (int attempt = 0; attempt < kBindAttempts && !datagram; ++attempt) {
      auto bound = co_await provider_.bind_udp(server_);
      if (bound.ok()) {
        datagram = std::move(bound).value();
      } else {
        bind_error = std::move(bound).error();
      }
    }
    if (!datagram) co_return bind_error;

    auto ex = co_await asio::this_coro::executor;
    // Starts after the bind, so the limit covers sending and receiving alone. The callback holds
    // its own reference to the socket, and its cancel is what ends a receive that gets no
    // datagram.
    Deadline deadline(ex, kRequestTimeout, [datagram] { datagram->cancel(); });
    auto result = co_await round_trip(*datagram, *bytes, query);
    // Checked before the result, since a cancelled receive comes back as an ordinary error and the
    // caller is to see a time-out.
    if (deadline.expired()) co_return skarn::io_error(skarn::IoKind::TimedOut, "DNS request timed out");
    co_return result;
  }

  // No socket outlives its request, so there is no shared connection to lose, stop or close.
  bool alive() const override { return true; }
  asio::awaitable<void> stop() override { co_return; }
  void close() override {}

 private:
  asio::awaitable<Result<wire::Message>> round_trip(proxy::ProxyDatagram& datagram, const std::vector<uint8_t>& bytes,
                                                   const wire::Message& query) {
    session::SocksAddr to{session::SocketAddr(server_)};
    auto sent = co_await datagram.send_to(asio::buffer(bytes), to);
    if (!sent.ok()) co_return SkarnError::io(sent.ec);
    std::array<uint8_t, kReceiveBuffer> buffer;
    for (int i = 0; i < kReceiveAttempts; ++i) {
      auto got = co_await receive_datagram(datagram, asio::buffer(buffer));
      if (!got.ok()) co_return std::move(got).error();
      // Compares address and port, so a datagram from another port of the same host is dropped
      // too.
      if (got->from != server_) {
        log::debug("dns", "dropping a DNS datagram from {} (asked {})", got->from.address().to_string(),
                   server_.address().to_string());
        continue;
      }
      auto answer = wire::decode_message(std::span(buffer.data(), got->size));
      if (!answer.ok() || !answers_query(*answer, query)) {
        log::debug("dns", "dropping a DNS datagram that does not answer the query");
        continue;
      }
      co_return std::move(answer).value();
    }
    co_return skarn::io_error(skarn::IoKind::Other, "udp receive attempts exceeded");
  }

  DnsRuntimeProvider provider_;
  asio::ip::udp::endpoint server_;
};

}  // namespace

// Sends nothing, so an unreachable server shows up in the first exchange, not here.
asio::awaitable<Result<DnsTransportPtr>> connect_udp(DnsRuntimeProvider provider, asio::ip::udp::endpoint server) {
  co_return DnsTransportPtr(std::make_shared<UdpTransport>(std::move(provider), server));
}

}  // namespace skarn::dns
