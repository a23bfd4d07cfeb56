#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <memory>
#include <system_error>

#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy {

// An owned, asynchronous datagram socket of an outbound (or of an inbound
// session): packets with a SocksAddr peer. Same rules as ProxyStream: one
// receiver and one sender at a time, errors as codes, operations and cancel()
// on the engine loop.
//
// - recv_from fills `buffer` with one packet's payload (truncated when the
//   buffer is too small; n is the copied length) and sets `from`.
// - The end of the packet stream is ec == asio::error::eof.
// - send_to sends one packet's payload to `to`; n is the payload length.
class ProxyDatagram {
 public:
  virtual ~ProxyDatagram() = default;

  virtual asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer,
                                              session::SocksAddr& from) = 0;
  virtual asio::awaitable<IoResult> send_to(asio::const_buffer payload,
                                            const session::SocksAddr& to) = 0;
  // Default: nothing buffered.
  virtual asio::awaitable<ErrorCode> flush();
  // Ends the session with the peer (protocol close frames); default nothing.
  virtual asio::awaitable<ErrorCode> close();
  // Aborts pending operations with asio::error::operation_aborted. Idempotent.
  virtual void cancel() = 0;
};

using ProxyDatagramPtr = std::unique_ptr<ProxyDatagram>;

}  // namespace skarn::proxy
