/*
 * Supplies the default behaviour of streams and datagrams, and two loops that finish a whole
 * buffer. The defaults suit a stream that buffers nothing and lends no memory: flush succeeds at
 * once, and the lending calls fail with operation_not_supported. read_exact and write_all repeat
 * partial calls until done, an error, or a call that moves nothing.
 */
#include "skarn-lib/proxy/proxy_stream.h"

#include <boost/asio/error.hpp>

#include "skarn-lib/proxy/proxy_datagram.h"

namespace skarn::proxy {

asio::awaitable<IoResult> ProxyStream::write_some_vectored(std::span<const asio::const_buffer> buffers) {
  // With sizes 0, 5 and 7 only the 5 are offered, so the caller must go on from the returned
  // count.
  for (const auto& b : buffers) {
    if (b.size() != 0) co_return co_await write_some(b);
  }
  co_return co_await write_some(asio::const_buffer());
}

asio::awaitable<ErrorCode> ProxyStream::flush() { co_return ErrorCode{}; }

asio::awaitable<LentRuns> ProxyStream::read_lent(std::span<std::span<const std::uint8_t>>) {
  co_return LentRuns{asio::error::operation_not_supported, 0};
}

asio::awaitable<LentBytes<std::uint8_t>> ProxyStream::write_lent() {
  co_return LentBytes<std::uint8_t>{asio::error::operation_not_supported, {}};
}

asio::awaitable<ErrorCode> ProxyDatagram::flush() { co_return ErrorCode{}; }
asio::awaitable<ErrorCode> ProxyDatagram::close() { co_return ErrorCode{}; }

asio::awaitable<IoResult> read_exact(ProxyStream& stream, asio::mutable_buffer buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    IoResult r = co_await stream.read_some(buffer + done);
    // Counted before the error check, as one call may both move bytes and fail. For a buffer of
    // 10, reads of 4 and 4 and then eof return eof with n = 8.
    done += r.n;
    if (r.ec) co_return IoResult{r.ec, done};
    if (r.n == 0) co_return IoResult{asio::error::eof, done};
  }
  co_return IoResult{{}, done};
}

asio::awaitable<IoResult> write_all(ProxyStream& stream, asio::const_buffer buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    IoResult r = co_await stream.write_some(buffer + done);
    done += r.n;
    if (r.ec) co_return IoResult{r.ec, done};
    // Zero bytes without an error ends the loop, which could otherwise spin forever.
    if (r.n == 0) co_return IoResult{asio::error::broken_pipe, done};
  }
  co_return IoResult{{}, done};
}

}  // namespace skarn::proxy
