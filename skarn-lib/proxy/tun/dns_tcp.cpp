#include "skarn-lib/proxy/tun/dns_tcp.h"

#include "skarn-lib/common/log.h"

namespace skarn::proxy::tun {

namespace {

constexpr std::string_view kDnsTcpLog = "skarn::proxy::tun";

// Fills `buffer`; the count read before the stream ended, or the error.
boost::asio::awaitable<Result<std::size_t>> read_full(netstack::TcpStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = co_await stream.read(buffer.subspan(got));
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

}  // namespace

boost::asio::awaitable<void> handle_dns_tcp(netstack::TcpStream stream, TunHooks hooks) {
  for (;;) {
    std::uint8_t prefix[2];
    auto got = co_await read_full(stream, prefix);
    if (!got) {
      log::warn(kDnsTcpLog, "failed to read DNS TCP length: {}", got.error().display());
      co_return;
    }
    if (*got < 2) co_return;  // the client closed between queries
    std::size_t length = std::size_t(prefix[0]) << 8 | prefix[1];
    if (length == 0) co_return;
    std::vector<std::uint8_t> query(length, 0);
    auto body = co_await read_full(stream, query);
    if (!body || *body < length) {
      log::warn(kDnsTcpLog, "failed to read DNS TCP request: {}", body ? std::string("early eof") : body.error().display());
      co_return;
    }
    auto request = dns::wire::decode_message(query);
    if (!request) {
      log::warn(kDnsTcpLog, "failed to parse DNS TCP request: {}", request.error().display());
      co_return;
    }
    auto response = co_await hooks.answer_dns(std::move(request).value());
    if (!response) {
      log::warn(kDnsTcpLog, "failed to exchange DNS TCP message: {}", response.error().display());
      co_return;
    }
    auto wire = dns::wire::encode_message(*response);
    if (!wire) {
      log::warn(kDnsTcpLog, "failed to serialize DNS TCP response: {}", wire.error().display());
      co_return;
    }
    if (wire->size() > 0xffff) {
      log::warn(kDnsTcpLog, "DNS TCP response exceeds protocol framing limit");
      co_return;
    }
    const std::uint8_t length_bytes[2] = {std::uint8_t(wire->size() >> 8), std::uint8_t(wire->size())};
    if (auto w = co_await stream.write_all(length_bytes); !w) {
      log::warn(kDnsTcpLog, "failed to write DNS TCP length: {}", w.error().display());
      co_return;
    }
    if (auto w = co_await stream.write_all(*wire); !w) {
      log::warn(kDnsTcpLog, "failed to write DNS TCP response: {}", w.error().display());
      co_return;
    }
  }
}

}  // namespace skarn::proxy::tun
