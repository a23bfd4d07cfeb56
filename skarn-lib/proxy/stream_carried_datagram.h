#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy {

// Hands a received packet to recv_from's caller: copied into `out`, cut to
// its size as a datagram socket cuts, and the result recv_from returns.
inline IoResult deliver_packet(std::span<const std::uint8_t> payload, asio::mutable_buffer out) {
  const std::size_t copied = std::min(out.size(), payload.size());
  if (copied > 0) std::memcpy(out.data(), payload.data(), copied);
  return IoResult{{}, copied};
}

// A UDP session whose packets ride on one stream to the server (Trojan,
// VMess, AnyTLS): flushing flushes the stream, closing shuts its write
// side, cancelling cancels it. The protocol writes the packets' framing.
class StreamCarriedDatagram : public ProxyDatagram {
 public:
  asio::awaitable<ErrorCode> flush() override { co_return co_await stream_->flush(); }
  asio::awaitable<ErrorCode> close() override { co_return co_await stream_->shutdown(); }
  void cancel() override { stream_->cancel(); }

 protected:
  explicit StreamCarriedDatagram(ProxyStreamPtr stream) : stream_(std::move(stream)) {}

  ProxyStreamPtr stream_;
};

}  // namespace skarn::proxy
