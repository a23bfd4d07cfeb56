/*
 * Converts between a SocksAddr and its byte form. write_socks_addr appends to a vector,
 * read_socks_addr pulls an address field by field from a stream, and parse_socks_addr takes one
 * from the front of a complete packet. The two decoders share the address builders and the UTF-8
 * check but report short input differently: as an unexpected end of stream or as "invalid buf".
 * wire_size and the length parse_socks_addr returns must both stay in step with what
 * write_socks_addr emits.
 */
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

#include <boost/asio/error.hpp>

#include <array>
#include <string>

#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy::socks {

namespace ip = boost::asio::ip;
using session::SocketAddr;
using session::SocksAddr;

namespace {

// The lead byte gives the sequence length and the top bits, and each continuation byte adds six
// more. An empty name passes.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // Must come before the loop below, which reads up to s[i + len - 1].
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The bit patterns alone would admit overlong forms, surrogates and values past U+10FFFF. For
    // example C0 AF decodes to 0x2F in two bytes, which is below 0x80 and is refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

SkarnError eof_error() { return io_error(IoKind::UnexpectedEof, "unexpected end of file"); }

// Gives an end of stream the same error wherever it occurs, and keeps the original code for other
// failures.
SkarnError stream_error(const IoResult& r) {
  if (r.ec == boost::asio::error::eof) return eof_error();
  return SkarnError::io(r.ec);
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

SocksAddr domain_addr(std::span<const std::uint8_t> name, std::uint16_t port) {
  // At most 255 bytes by construction (one length byte), so this cannot fail.
  return *SocksAddr::domain(std::string(name.begin(), name.end()), port);
}

SocksAddr v4_addr(const std::uint8_t* p, std::uint16_t port) {
  ip::address_v4::bytes_type b;
  std::copy(p, p + 4, b.begin());
  return SocketAddr(ip::address_v4(b), port);
}

SocksAddr v6_addr(const std::uint8_t* p, std::uint16_t port) {
  ip::address_v6::bytes_type b;
  std::copy(p, p + 16, b.begin());
  return SocketAddr(ip::address_v6(b), port);
}

}  // namespace

SkarnError invalid_address_type_error() { return io_error(IoKind::Other, "invalid address type"); }
SkarnError invalid_domain_error() { return io_error(IoKind::Other, "invalid domain"); }

std::size_t wire_size(const SocksAddr& addr) {
  // The 4 covers type, length byte and port, so "a" takes 5 bytes.
  if (const auto* d = addr.domain()) return d->name.size() + 4;
  return addr.ip()->ip.is_v6() ? 19 : 7;
}

void write_socks_addr(const SocksAddr& addr, std::vector<std::uint8_t>& out) {
  if (const auto* d = addr.domain()) {
    out.push_back(kAtypDomain);
    // The cast relies on names of at most 255 bytes.
    out.push_back(static_cast<std::uint8_t>(d->name.size()));
    out.insert(out.end(), d->name.begin(), d->name.end());
  } else if (addr.ip()->ip.is_v6()) {
    out.push_back(kAtypIpv6);
    const auto b = addr.ip()->ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kAtypIpv4);
    const auto b = addr.ip()->ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  const std::uint16_t port = addr.port();
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

asio::awaitable<Result<SocksAddr>> read_socks_addr(ProxyStream& stream) {
  // Reused for each field up to the port of a domain; a name needs at most 255 bytes of it.
  std::array<std::uint8_t, 258> buf{};
  // Reading ahead would swallow bytes that belong to whatever follows the address on the stream.
  auto r = co_await read_exact(stream, asio::buffer(buf.data(), 1));
  if (!r.ok()) co_return stream_error(r);
  switch (buf[0]) {
    case kAtypIpv4: {
      // Address and port come in one read: 4 + 2 bytes, with the port at offset 4.
      r = co_await read_exact(stream, asio::buffer(buf.data(), 6));
      if (!r.ok()) co_return stream_error(r);
      co_return v4_addr(buf.data(), be16(buf.data() + 4));
    }
    case kAtypIpv6: {
      r = co_await read_exact(stream, asio::buffer(buf.data(), 18));
      if (!r.ok()) co_return stream_error(r);
      co_return v6_addr(buf.data(), be16(buf.data() + 16));
    }
    case kAtypDomain: {
      r = co_await read_exact(stream, asio::buffer(buf.data(), 1));
      if (!r.ok()) co_return stream_error(r);
      // Saved first, because the name is read over the length byte.
      const std::size_t n = buf[0];
      r = co_await read_exact(stream, asio::buffer(buf.data(), n));
      if (!r.ok()) {
        if (r.ec == boost::asio::error::eof) co_return io_error(IoKind::UnexpectedEof, "invalid domain length");
        co_return SkarnError::io(r.ec);
      }
      // Checked before the port is awaited, so a bad name fails without needing two more bytes.
      if (!valid_utf8({buf.data(), n})) co_return invalid_domain_error();
      std::array<std::uint8_t, 2> port{};
      r = co_await read_exact(stream, asio::buffer(port));
      if (!r.ok()) co_return stream_error(r);
      co_return domain_addr({buf.data(), n}, be16(port.data()));
    }
    default:
      co_return invalid_address_type_error();
  }
}

Result<std::pair<SocksAddr, std::size_t>> parse_socks_addr(std::span<const std::uint8_t> b) {
  auto invalid_buf = [] { return io_error(IoKind::Other, "invalid buf"); };
  // Two bytes are the least that lets the domain case read its length from p[0].
  if (b.size() < 2) return invalid_buf();
  const std::uint8_t* p = b.data() + 1;
  const std::size_t rest = b.size() - 1;
  switch (b[0]) {
    case kAtypIpv4:
      if (rest < 6) return invalid_buf();
      return std::pair{v4_addr(p, be16(p + 4)), std::size_t{7}};
    case kAtypIpv6:
      if (rest < 18) return invalid_buf();
      return std::pair{v6_addr(p, be16(p + 16)), std::size_t{19}};
    case kAtypDomain: {
      const std::size_t n = p[0];
      // Length byte, name and port must all be present. A name length of 9 needs 12 bytes here,
      // and a truncated name is reported as such before its UTF-8 is checked.
      if (rest < 1 + n + 2) return invalid_buf();
      std::span<const std::uint8_t> name(p + 1, n);
      if (!valid_utf8(name)) return invalid_domain_error();
      return std::pair{domain_addr(name, be16(p + 1 + n)), n + 4};
    }
    default:
      return invalid_address_type_error();
  }
}

}  // namespace skarn::proxy::socks
