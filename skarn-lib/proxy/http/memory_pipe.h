#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <utility>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy::http {

// An in-memory full-duplex byte pipe: what a forwarded HTTP request's
// upstream connection is, one end for the forwarding code, the other for the
// dispatcher's relay. Each direction holds at most `capacity` bytes; a
// writer waits while it is full. Dropping an end ends the peer's reads
// (eof, after the bytes still held) and fails its writes (broken pipe).
// Both ends lend their memory (ProxyStream::read_lent, write_lent): a relay
// reads a socket straight into the pipe and sends from it, with no buffer
// or allocation of its own per piece.
std::pair<ProxyStreamPtr, ProxyStreamPtr> make_memory_pipe(const boost::asio::any_io_executor& executor,
                                                           std::size_t capacity = 1 << 20);

}  // namespace skarn::proxy::http
