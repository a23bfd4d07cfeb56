#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy {

// Bytes a framing layer has read from its inner stream ahead of what it has
// parsed: `bytes[start, end)` are unread. The framing code reads and
// consumes them in place (advancing `start`); `fill` reads more.
struct ReadAheadBuffer {
  std::vector<std::uint8_t> bytes;
  std::size_t start = 0;
  std::size_t end = 0;

  std::size_t unread() const { return end - start; }

  // Ensures `n` unread bytes, reading from `from` as often as it takes; the
  // buffer is made `capacity` long on first use (a stream that is never
  // read holds none) and must then be at least `n` long. Moves the unread
  // bytes to the front when `n` would not fit behind them. The error of
  // the read that fell short, as it came (end of stream included).
  asio::awaitable<ErrorCode> fill(ProxyStream& from, std::size_t n, std::size_t capacity);
};

}  // namespace skarn::proxy
