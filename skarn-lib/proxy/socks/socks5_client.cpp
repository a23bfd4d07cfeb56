#include "skarn-lib/proxy/socks/socks5_client.h"

#include <boost/asio/error.hpp>

#include <array>
#include <vector>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::socks {

namespace ip = boost::asio::ip;

namespace {

SkarnError io_failure(const IoResult& r) {
  if (r.ec == boost::asio::error::eof) return io_error(IoKind::UnexpectedEof, "unexpected end of file");
  return SkarnError::io(r.ec);
}

}  // namespace

std::string_view reply_text(std::uint8_t rep) {
  switch (rep) {
    case 0: return "succeeded";
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

asio::awaitable<Result<session::SocksAddr>> socks5_client_handshake(
    ProxyStream& stream, const session::SocksAddr& destination, std::uint8_t command,
    const std::optional<std::string>& user, const std::optional<std::string>& password) {
  const bool with_auth = user && password;
  const std::array<std::uint8_t, 3> greeting{0x05, 0x01, with_auth ? std::uint8_t{0x02} : std::uint8_t{0x00}};
  auto r = co_await write_all(stream, asio::buffer(greeting));
  if (!r.ok()) co_return io_failure(r);

  std::array<std::uint8_t, 3> head{};
  r = co_await read_exact(stream, asio::buffer(head.data(), 2));
  if (!r.ok()) co_return io_failure(r);
  if (head[0] != 0x05) co_return io_error(IoKind::Other, "unsupported SOCKS version");
  if (head[1] == 0x02) {
    if (!user) co_return io_error(IoKind::Other, "missing username");
    if (!password) co_return io_error(IoKind::Other, "missing password");
    if (user->size() > 255 || password->size() > 255)
      co_return io_error(IoKind::InvalidInput, "SOCKS5 user name or password longer than 255 bytes");
    std::vector<std::uint8_t> auth;
    auth.reserve(3 + user->size() + password->size());
    auth.push_back(0x01);
    auth.push_back(static_cast<std::uint8_t>(user->size()));
    auth.insert(auth.end(), user->begin(), user->end());
    auth.push_back(static_cast<std::uint8_t>(password->size()));
    auth.insert(auth.end(), password->begin(), password->end());
    r = co_await write_all(stream, asio::buffer(auth));
    if (!r.ok()) co_return io_failure(r);
    r = co_await read_exact(stream, asio::buffer(head.data(), 2));
    if (!r.ok()) co_return io_failure(r);
    if (head[1] != 0x00) co_return io_error(IoKind::Other, "SOCKS5 authentication failed");
  } else if (head[1] != 0x00) {
    co_return io_error(IoKind::Other, "unsupported SOCKS5 authentication method");
  }

  std::vector<std::uint8_t> request{0x05, command, 0x00};
  if (command == kCmdUdpAssociate) {
    const auto* sock = destination.ip();
    const bool v4 = sock && sock->ip.is_v4();
    write_socks_addr(session::SocketAddr(v4 ? ip::address(ip::address_v4::any())
                                            : ip::address(ip::address_v6::any()), 0),
                     request);
  } else {
    write_socks_addr(destination, request);
  }
  r = co_await write_all(stream, asio::buffer(request));
  if (!r.ok()) co_return io_failure(r);

  r = co_await read_exact(stream, asio::buffer(head.data(), 3));
  if (!r.ok()) co_return io_failure(r);
  if (head[0] != 0x05) co_return io_error(IoKind::Other, "unsupported SOCKS version");
  if (head[1] != 0x00)
    co_return io_error(IoKind::Other, fmt::format("SOCKS5 request failed with {}", reply_text(head[1])));
  co_return co_await read_socks_addr(stream);
}

}  // namespace skarn::proxy::socks
