#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy {

// A wrapper that passes its inner stream's bytes on unchanged lends as that
// stream does, so a relay over the wrapper moves the bytes in place as it
// would over the stream itself. Wrappers derive from this instead of from
// ProxyStream and name the stream they wrap; one that checks something
// first (a revoked grant) overrides the call in question.
class LendingPassThrough : public ProxyStream {
 public:
  bool lends_memory() const override { return lender().lends_memory(); }
  asio::awaitable<LentRuns> read_lent(std::span<std::span<const std::uint8_t>> runs) override {
    return lender().read_lent(runs);
  }
  void release_read(std::size_t n) override { lender().release_read(n); }
  asio::awaitable<LentBytes<std::uint8_t>> write_lent() override { return lender().write_lent(); }
  void commit_write(std::size_t n) override { lender().commit_write(n); }
  std::size_t unsent() override { return lender().unsent(); }

 protected:
  // The wrapped stream.
  virtual ProxyStream& lender() const = 0;
};

}  // namespace skarn::proxy
