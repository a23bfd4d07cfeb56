/*
 * Wraps written payloads in TLS-shaped records and strips such framing from what is read. The two
 * directions keep separate state: first_write_ picks between a ClientHello and a plain record,
 * while skip_ and pending_ track where the reader stands in the incoming records. A write goes out
 * as one whole record, but a read may return part of one and leave the rest to later calls.
 */
#include "skarn-lib/proxy/shadowsocks/obfs_tls_stream.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <array>
#include <ctime>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"

namespace skarn::proxy::shadowsocks {
namespace {

// Caps the payload of one record; the ClientHello adds its own a + n + 217 - a bytes on top.
constexpr std::size_t kMaxRecord = 16384;

// These 56 bytes are counted in the fixed lengths 208, 212 and 217 in client_hello(), so a change
// of size must change those too.
constexpr std::uint8_t kCipherSuites[] = {
    0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b, 0xc0, 0x2f,
    0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67, 0xc0, 0x0a,
    0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d,
    0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff};
// These 66 bytes are part of the fixed 79 in client_hello(), and of the larger totals there.
constexpr std::uint8_t kTrailingExtensions[] = {
    // EC point formats
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,
    // supported groups
    0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,
    // signature algorithms
    0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03,
    0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03,
    // encrypt-then-MAC, extended master secret
    0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};

// Big-endian; bits above the low 16 are dropped, so lengths passed in must stay below 65536.
void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

ErrorCode obfs_tls_unexpected_end() { return ErrorCode(make_error_code(IoKind::UnexpectedEof)); }

}  // namespace

ObfsTlsStream::ObfsTlsStream(ProxyStreamPtr inner, std::string host)
    : inner_(std::move(inner)), host_(std::move(host)) {}

std::vector<std::uint8_t> ObfsTlsStream::client_hello(const std::string& host, std::span<const std::uint8_t> payload) {
  const std::size_t a = payload.size();
  const std::size_t n = host.size();
  std::vector<std::uint8_t> out = {0x16, 0x03, 0x01};
  out.reserve(a + n + 217);
  // Each length counts what follows it: the handshake message is its 4-byte header plus a + n +
  // 208, hence 212 here, and the 5-byte record header makes 217 in total.
  put16(out, a + n + 212);
  out.insert(out.end(), {0x01, 0x00});
  put16(out, a + n + 208);
  out.insert(out.end(), {0x03, 0x03});
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  out.insert(out.end(), {static_cast<std::uint8_t>(now >> 24), static_cast<std::uint8_t>(now >> 16),
                         static_cast<std::uint8_t>(now >> 8), static_cast<std::uint8_t>(now)});
  std::array<std::uint8_t, 28 + 32> random{};
  random_fill(random);
  out.insert(out.end(), random.begin(), random.begin() + 28);
  out.push_back(0x20);
  out.insert(out.end(), random.begin() + 28, random.end());
  put16(out, sizeof(kCipherSuites));
  out.insert(out.end(), std::begin(kCipherSuites), std::end(kCipherSuites));
  out.insert(out.end(), {0x01, 0x00});
  // 79 = 4 (ticket header) + 9 (server name framing) + 66 (trailing extensions).
  put16(out, a + n + 79);
  out.insert(out.end(), {0x00, 0x23});
  put16(out, a);
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), {0x00, 0x00});
  // The nested lengths shrink by what each one encloses: 5 = list length (2) + name type (1) +
  // name length (2), and 3 leaves out the list length.
  put16(out, n + 5);
  put16(out, n + 3);
  out.push_back(0x00);
  put16(out, n);
  out.insert(out.end(), host.begin(), host.end());
  out.insert(out.end(), std::begin(kTrailingExtensions), std::end(kTrailingExtensions));
  return out;
}

asio::awaitable<IoResult> ObfsTlsStream::write_some(asio::const_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  const std::size_t a = std::min(buffer.size(), kMaxRecord);
  const std::span<const std::uint8_t> chunk(static_cast<const std::uint8_t*>(buffer.data()), a);
  if (first_write_) {
    record_ = client_hello(host_, chunk);
  } else {
    record_.assign({0x17, 0x03, 0x03});
    put16(record_, a);
    record_.insert(record_.end(), chunk.begin(), chunk.end());
  }
  auto r = co_await write_all(*inner_, asio::buffer(record_));
  if (r.ec) co_return IoResult{r.ec, 0};
  // Cleared only after the whole record went out, so a failed first write leaves the next one to
  // build a ClientHello again.
  first_write_ = false;
  // Reports payload bytes, not record bytes; the caller sends anything beyond a itself.
  co_return IoResult{{}, a};
}

asio::awaitable<IoResult> ObfsTlsStream::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  // Loops so that a record with an empty payload is passed over instead of being returned as a
  // zero-byte read.
  while (pending_ == 0) {
    // Sized for the largest header, 105 + 2 on the first pass; later ones take 3 + 2.
    std::array<std::uint8_t, 107> head{};
    const std::size_t want = skip_ + 2;
    auto r = co_await read_exact(*inner_, asio::buffer(head.data(), want));
    // An end before any header byte is a clean eof, but after some of them the record was cut
    // short.
    if (r.ec) co_return IoResult{(r.ec == asio::error::eof && r.n > 0) ? obfs_tls_unexpected_end() : r.ec, 0};
    pending_ = (std::size_t(head[want - 2]) << 8) | head[want - 1];
    skip_ = 3;
  }
  // Capped at pending_ so that the next record's header is never handed out as payload.
  auto r = co_await inner_->read_some(asio::buffer(buffer.data(), std::min(buffer.size(), pending_)));
  pending_ -= r.n;
  if (r.ec == asio::error::eof) co_return IoResult{obfs_tls_unexpected_end(), r.n};
  co_return r;
}

asio::awaitable<ErrorCode> ObfsTlsStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<ErrorCode> ObfsTlsStream::shutdown() { co_return co_await inner_->shutdown(); }

void ObfsTlsStream::cancel() { inner_->cancel(); }

}  // namespace skarn::proxy::shadowsocks
