#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy {

// One end of a full-duplex pipe made of two kernel pipes: reads come out of
// one, writes go into the other. The bytes stay in the kernel, so a relay
// can splice(2) a socket straight into the pipe and out of it again, with
// no copy through the process. Shutting the writer down closes its pipe:
// the peer reads what is held, then eof. Dropping the end closes both: the
// peer's writes fail (broken pipe).
class PipeStream final : public ProxyStream {
 public:
  PipeStream(asio::posix::stream_descriptor read_end, asio::posix::stream_descriptor write_end)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;
  // What the peer has not read yet of the bytes written (none once shut
  // down: the pipe is closed then).
  std::size_t unsent() override;

  asio::posix::stream_descriptor& read_end() { return read_end_; }
  // Closed once the stream is shut down.
  asio::posix::stream_descriptor& write_end() { return write_end_; }

 private:
  asio::posix::stream_descriptor read_end_;
  asio::posix::stream_descriptor write_end_;
};

// Writes into a pipe whose reader is gone, and splice(2) into a socket the
// peer has reset, raise SIGPIPE, whose default ends the process; neither
// has a MSG_NOSIGNAL. Where the host left SIGPIPE at its default, it is
// ignored (once): the write fails with EPIPE instead.
void ignore_sigpipe_at_default();

// What one splice_some did: bytes moved, or the failure and whose it was.
struct Spliced {
  ErrorCode ec;  // eof: the source ended
  std::size_t n = 0;
  bool sink_failed = false;
};

namespace splice_detail {
// EAGAIN does not say which side waits: a look at both does (both ready:
// one became ready meanwhile).
struct Readiness {
  bool source_ready;
  bool sink_ready;
};
Readiness look(int from, int to);
// One non-blocking splice: bytes moved, 0 at the source's end, -1 with errno.
long splice_once(int from, int to, std::size_t most);
}  // namespace splice_detail

// Moves up to `most` bytes (at least one unless it fails) from `from` into
// `to`, one of them a pipe, with splice(2): waits while the source has
// nothing or the sink has no room. Each is a TCP socket or a pipe's
// descriptor, non-blocking. `last_short`: the previous call moved less than
// it asked for, so the source is most likely drained; the readiness of both
// is looked at first instead of a splice that would find nothing.
template <typename From, typename To>
asio::awaitable<Spliced> splice_some(From& from, To& to, std::size_t most, bool last_short = false) {
  bool look_first = last_short;
  for (;;) {
    if (!look_first) {
      const long n = splice_detail::splice_once(from.native_handle(), to.native_handle(), most);
      if (n > 0) co_return Spliced{{}, static_cast<std::size_t>(n)};
      if (n == 0) co_return Spliced{asio::error::eof};
      if (errno != EAGAIN) {
        // A broken pipe is the sink's; any other failure the socket's.
        const bool sink = errno == EPIPE || std::is_same_v<To, asio::ip::tcp::socket>;
        co_return Spliced{ErrorCode(errno, boost::system::system_category()), 0, sink};
      }
    }
    look_first = false;
    const auto ready = splice_detail::look(from.native_handle(), to.native_handle());
    ErrorCode ec;
    if (!ready.source_ready) {
      std::tie(ec) = co_await from.async_wait(From::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Spliced{ec};
    } else if (!ready.sink_ready) {
      std::tie(ec) = co_await to.async_wait(To::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Spliced{ec, 0, true};
    }
  }
}

}  // namespace skarn::proxy
