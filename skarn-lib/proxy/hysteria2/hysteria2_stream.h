#pragma once

#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/quic/quic_connection.h"

namespace skarn::proxy::hysteria2 {

// A relayed TCP connection over one QUIC stream, past its request or
// response: the bytes already read behind that header come first.
class HystStream final : public ProxyStream {
 public:
  HystStream(quic::QuicStreamPtr stream, std::vector<uint8_t> leftover)
      : stream_(std::move(stream)), leftover_(std::move(leftover)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override { stream_->cancel(); }

 private:
  quic::QuicStreamPtr stream_;
  std::vector<uint8_t> leftover_;
  std::size_t pos_ = 0;
};

}  // namespace skarn::proxy::hysteria2
