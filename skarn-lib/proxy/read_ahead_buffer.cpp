/*
 * Tops up a buffer from a stream, looping over short reads until enough bytes are unread or a read
 * fails.
 */
#include "skarn-lib/proxy/read_ahead_buffer.h"

#include <cstring>

namespace skarn::proxy {

asio::awaitable<ErrorCode> ReadAheadBuffer::fill(ProxyStream& from, std::size_t n, std::size_t capacity) {
  if (bytes.empty()) bytes.resize(capacity);
  if (end - start >= n) co_return ErrorCode{};
  if (start + n > bytes.size()) {
    // The two ranges may overlap, which memcpy does not allow.
    std::memmove(bytes.data(), bytes.data() + start, end - start);
    end -= start;
    start = 0;
  }
  while (end - start < n) {
    auto r = co_await from.read_some(asio::buffer(bytes.data() + end, bytes.size() - end));
    end += r.n;
    // An error that comes together with enough bytes is not returned.
    if (r.ec && end - start < n) co_return r.ec;
  }
  co_return ErrorCode{};
}

}  // namespace skarn::proxy
