#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <utility>

#include "skarn-lib/proxy/pipe_stream.h"

namespace skarn::proxy::http {

// An in-memory full-duplex byte pipe: what a forwarded HTTP request's
// upstream connection is, one end for the forwarding code, the other for the
// dispatcher's relay. Each direction holds at most `capacity` bytes; a
// writer waits while it is full. Dropping an end ends the peer's reads
// (eof, after the bytes still held) and fails its writes (broken pipe).
// Each direction is a kernel pipe (the ends are PipeStreams): a relay
// splices a socket straight into it and out of it, with no copy of the
// bytes through the process. Both ends null when the process is out of
// descriptors.
std::pair<std::unique_ptr<PipeStream>, std::unique_ptr<PipeStream>> make_memory_pipe(
    const boost::asio::any_io_executor& executor, std::size_t capacity = 1 << 20);

}  // namespace skarn::proxy::http
