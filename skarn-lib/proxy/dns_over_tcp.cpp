/*
 * Speaks DNS over TCP on an accepted stream: read a two-byte length and the query, decode it,
 * obtain the encoded reply from answer_dns_request, and write it back framed the same way. Queries
 * are handled strictly in turn, so a slow answer delays the ones behind it. answer_dns_request
 * returns the bare message; the prefix and its size limit are the serving loop's concern.
 */
#include "skarn-lib/proxy/dns_over_tcp.h"

#include <vector>

#include "skarn-lib/common/log.h"

namespace skarn::proxy {

namespace {

constexpr std::string_view kTarget = "skarn::proxy::dns_over_tcp";

}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> answer_dns_request(dns::wire::Message request,
                                                                      const DnsAnswer& answer) {
  auto response = co_await answer(std::move(request));
  if (!response) co_return SkarnError::other("failed to exchange DNS message: " + response.error().display());
  auto wire = dns::wire::encode_message(*response);
  if (!wire) co_return SkarnError::other("failed to serialize DNS response: " + wire.error().display());
  co_return std::move(wire).value();
}

// `answer` is taken by value so it lives in the coroutine frame; `stream` is a reference the
// caller must keep alive.
asio::awaitable<void> serve_dns_over_tcp(ProxyStream& stream, DnsAnswer answer) {
  for (;;) {
    std::uint8_t prefix[2];
    auto got = co_await read_exact(stream, asio::buffer(prefix));
    if (got.ec) {
      // An end between queries is the client closing.
      if (got.ec != asio::error::eof || got.n != 0)
        log::warn(kTarget, "failed to read DNS TCP length: {}", got.ec.message());
      co_return;
    }
    // Big-endian: bytes 0x01 0x2c give 256 + 44 = 300. The buffer below can therefore never exceed
    // 65535 bytes.
    const std::size_t length = std::size_t(prefix[0]) << 8 | prefix[1];
    // An empty query ends the connection without a log line.
    if (length == 0) co_return;
    std::vector<std::uint8_t> query(length, 0);
    auto body = co_await read_exact(stream, asio::buffer(query));
    if (body.ec) {
      log::warn(kTarget, "failed to read DNS TCP request: {}",
                body.ec == asio::error::eof ? std::string("early eof") : body.ec.message());
      co_return;
    }
    auto request = dns::wire::decode_message(query);
    if (!request) {
      log::warn(kTarget, "failed to parse DNS TCP request: {}", request.error().display());
      co_return;
    }
    auto wire = co_await answer_dns_request(std::move(request).value(), answer);
    if (!wire) {
      log::warn(kTarget, "DNS TCP request: {}", wire.error().display());
      co_return;
    }
    // Checked before framing, since a size of 65536 would wrap to a prefix of 0.
    if (wire->size() > 0xffff) {
      log::warn(kTarget, "DNS TCP response exceeds protocol framing limit");
      co_return;
    }
    // One write of prefix and message: a client may read them as one.
    std::vector<std::uint8_t> framed;
    framed.reserve(wire->size() + 2);
    framed.push_back(std::uint8_t(wire->size() >> 8));
    framed.push_back(std::uint8_t(wire->size()));
    framed.insert(framed.end(), wire->begin(), wire->end());
    if (auto w = co_await write_all(stream, asio::buffer(framed)); w.ec) {
      log::warn(kTarget, "failed to write DNS TCP response: {}", w.ec.message());
      co_return;
    }
  }
}

}  // namespace skarn::proxy
