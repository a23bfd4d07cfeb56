#pragma once

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"

// Test helper: a stream that reads from fixed bytes and records writes.
namespace skarn::proxy::socks::testing {

class MemoryStream final : public ProxyStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> input) : input_(std::move(input)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    if (pos_ >= input_.size()) co_return IoResult{asio::error::eof, 0};
    const std::size_t n = std::min(b.size(), input_.size() - pos_);
    std::memcpy(b.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer b) override {
    auto* p = static_cast<const std::uint8_t*>(b.data());
    written.insert(written.end(), p, p + b.size());
    co_return IoResult{{}, b.size()};
  }
  asio::awaitable<ErrorCode> shutdown() override { co_return ErrorCode{}; }
  void cancel() override {}

  std::size_t consumed() const { return pos_; }
  std::vector<std::uint8_t> written;

 private:
  std::vector<std::uint8_t> input_;
  std::size_t pos_ = 0;
};

}  // namespace skarn::proxy::socks::testing
