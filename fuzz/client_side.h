#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <vector>

// The client end of a fuzzed connection: sends the input, ends its half and
// reads whatever the server answers until the server closes.
namespace skarn::fuzz {

inline boost::asio::awaitable<void> play_client(boost::asio::ip::tcp::socket socket,
                                                std::vector<std::uint8_t> input) {
  namespace asio = boost::asio;
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::array<std::uint8_t, 4096> reply{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

}  // namespace skarn::fuzz
