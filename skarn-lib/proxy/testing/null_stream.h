#pragma once

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy::testing {

// A stream that accepts every write and never has data: the far end of a
// connection whose bytes a test does not look at.
class NullStream final : public ProxyStream {
 public:
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{asio::error::eof, 0}; }
  asio::awaitable<IoResult> write_some(asio::const_buffer b) override { co_return IoResult{{}, b.size()}; }
  asio::awaitable<ErrorCode> shutdown() override { co_return ErrorCode{}; }
  void cancel() override {}
};

}  // namespace skarn::proxy::testing
