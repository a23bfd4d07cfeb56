#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <boost/system/error_code.hpp>

namespace skarn::proxy {

namespace asio = boost::asio;

// Stream and datagram operations report Asio's error codes, so they compare
// directly with asio::error::eof, operation_aborted, broken_pipe ...
using ErrorCode = boost::system::error_code;

// Outcome of one read or write: bytes moved and the error, if any. Both can
// be set (a short transfer that then failed). Cheap to return by value.
struct IoResult {
  ErrorCode ec;
  std::size_t n = 0;

  bool ok() const { return !ec; }
};

// Bytes a stream lends in place: received ones to send on, or room to
// receive into.
template <typename Byte>
struct LentBytes {
  ErrorCode ec;
  std::span<Byte> bytes;
};

// Received bytes a stream lends in place, as `count` runs that follow one
// another in the stream.
struct LentRuns {
  ErrorCode ec;
  std::size_t count = 0;
};

// An owned, asynchronous byte stream: what every inbound, transport, protocol,
// the user-space TCP stack and DIRECT hand around. Coroutine based; errors
// come back as error codes, never as exceptions.
//
// Conventions every implementation keeps:
// - One reader and one writer may be active at the same time (a relay reads
//   one direction while it writes the other); never two reads or two writes.
// - End of stream: read_some returns n == 0 with ec == asio::error::eof.
// - A read of a non-empty buffer never completes with n == 0 and no error.
// - All operations run on the stream's executor (the engine loop); cancel()
//   is called there too.
// - The destructor releases the connection without waiting.
class ProxyStream {
 public:
  virtual ~ProxyStream() = default;

  // Reads at most buffer.size() bytes, at least one unless it fails.
  virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) = 0;
  // Writes at most buffer.size() bytes; returns how many were accepted.
  virtual asio::awaitable<IoResult> write_some(asio::const_buffer buffer) = 0;
  // Writes from a list of buffers. The default writes the first non-empty one
  // (or an empty buffer when all are empty), which is what wrappers that add
  // framing need; streams with real scatter/gather may do better.
  virtual asio::awaitable<IoResult> write_some_vectored(std::span<const asio::const_buffer> buffers);
  // Pushes buffered bytes out. Default: nothing buffered.
  virtual asio::awaitable<ErrorCode> flush();
  // Ends the write direction (TCP FIN, protocol end frame); reads go on.
  virtual asio::awaitable<ErrorCode> shutdown() = 0;
  // Aborts pending operations: they complete with asio::error::operation_aborted.
  // The stream stays usable for the owner to drop it. Idempotent.
  virtual void cancel() = 0;

  // A stream that keeps its bytes in memory of its own (rings) may lend that
  // memory to a relay, which then moves the bytes straight between it and a
  // socket instead of through a buffer of its own: one copy per direction
  // fewer. Streams that lend say so here; the others keep the defaults.
  virtual bool lends_memory() const { return false; }
  // Waits like read_some, then lends the received bytes in place, in up to
  // runs.size() runs (at least one unless it fails; eof and errors as
  // read_some), so a relay can send several in one gathered write.
  // release_read(n) drops the first n bytes, across runs; the rest stay
  // valid until released.
  virtual asio::awaitable<LentRuns> read_lent(std::span<std::span<const std::uint8_t>> runs);
  virtual void release_read(std::size_t) {}
  // Waits like write_some for room, then lends it; commit_write(n) sends the
  // first n bytes written into it.
  virtual asio::awaitable<LentBytes<std::uint8_t>> write_lent();
  virtual void commit_write(std::size_t) {}

  // Bytes written that the peer has not taken yet, still queued at this end
  // (a socket's send queue, the stack's send ring). A relay counts what was
  // delivered as what it wrote less this (more than it wrote: nothing more
  // arrives). Default: none, a write delivers.
  virtual std::size_t unsent() { return 0; }
};

using ProxyStreamPtr = std::unique_ptr<ProxyStream>;

// Reads until `buffer` is full. Fails with eof when the stream ends first;
// `n` tells how much arrived.
asio::awaitable<IoResult> read_exact(ProxyStream& stream, asio::mutable_buffer buffer);
// Writes all of `buffer` (write_some until done).
asio::awaitable<IoResult> write_all(ProxyStream& stream, asio::const_buffer buffer);

}  // namespace skarn::proxy
