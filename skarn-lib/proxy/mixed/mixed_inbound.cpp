#include "skarn-lib/proxy/mixed/mixed_inbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/proxy/inbound/accept_loop.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"
#include "skarn-lib/proxy/http/http_inbound.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socks/socks5_inbound.h"

namespace skarn::proxy::mixed {

namespace ip = boost::asio::ip;
constexpr const char* kLog = "skarn::proxy::mixed";

namespace {

asio::awaitable<void> first_byte_step(ip::tcp::socket socket, session::SocketAddr peer,
                                      proxy::inbound::CurrentRecordPtr listener) {
  const auto record = listener->get();
  std::uint8_t byte = 0;
  proxy::inbound::HandshakeDeadline deadline(socket, record->handshake_timeout);
  auto [ec, n] = co_await socket.async_receive(asio::buffer(&byte, 1), ip::tcp::socket::message_peek,
                                               asio::as_tuple(asio::use_awaitable));
  deadline.disarm();
  if (ec || n == 0) {
    // A port probe, a client that gave up or a scan: anyone can do it at any
    // rate, so one line per listener and cause per interval.
    static log::RateLimit peek_failures;
    const bool empty = ec == asio::error::eof || !ec;
    const std::string cause = empty ? fmt::format("{}", record->addr) : fmt::format("{}: {}", record->addr, ec.message());
    log::limited(peek_failures, cause, log::Level::Warn, kLog, "failed to peek socket on mixed listener {}", cause);
    co_return;
  }
  // Each step is awaited through a named local, so no temporary copy of its
  // arguments (the session above all) stays in this frame for the relay.
  if (byte == 0x05) {
    // The relayed TCP session keeps kind Http here; an association still
    // builds its UDP session as Socks5.
    auto socks5 = socks::handle_socks5_stream(
        std::make_unique<SocketStream>(std::move(socket)),
        proxy::inbound::session_skeleton(session::Type::Http, peer, record->fw_mark), record->dispatcher,
        record->authenticator, record->handshake_timeout, record->udp, record->addr);
    co_await std::move(socks5);
    co_return;
  }
  auto serving = http::serve_http_proxy_connection(std::move(socket), peer, std::move(listener));
  co_await std::move(serving);
}

}  // namespace

MixedInbound::MixedInbound(proxy::inbound::InboundRecord record)
    : AcceptingInbound(std::move(record),
                       {.log_target = kLog, .name = "MixedPort", .keep_accepting_on_error = true}) {}

asio::awaitable<void> MixedInbound::serve(ip::tcp::socket socket, session::SocketAddr peer,
                                          proxy::inbound::CurrentRecordPtr listener) const {
  return first_byte_step(std::move(socket), peer, std::move(listener));
}

}  // namespace skarn::proxy::mixed
