#pragma once

#include <cstdint>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::app::dispatcher {

namespace asio = boost::asio;

// A stream that first replays the bytes already read from it (while
// sniffing), then reads on from the inner stream. Writes go straight through.
class PeekedStream final : public proxy::ProxyStream {
 public:
  PeekedStream(std::vector<std::uint8_t> buffer, proxy::ProxyStreamPtr inner)
      : buffer_(std::move(buffer)), inner_(std::move(inner)) {}

  asio::awaitable<proxy::IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<proxy::IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<proxy::IoResult> write_some_vectored(
      std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<proxy::ErrorCode> flush() override;
  asio::awaitable<proxy::ErrorCode> shutdown() override;
  void cancel() override { inner_->cancel(); }
  // Once the replay is done: what the inner stream is.
  proxy::ProxyStream* replayed_inner() { return buffer_.empty() ? inner_.get() : nullptr; }

 private:
  std::vector<std::uint8_t> buffer_;
  proxy::ProxyStreamPtr inner_;
  std::size_t position_ = 0;
};

}  // namespace skarn::app::dispatcher
