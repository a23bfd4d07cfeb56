#pragma once

#include <memory>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/transport/reality/reality_layer.h"
#include "skarn-lib/proxy/transport/tls13/tls13_stream.h"

namespace skarn::proxy::transport {

// A TLS client stream whose two directions can each be switched, once and
// for good, to the raw connection under the session. The session must read
// record by record (Tls13Stream's record-bounded mode), so that no raw
// byte that follows the last record is taken into it. The read side
// switches on its first read after its switch is set, and first hands out
// every byte the session had already decrypted; the write side switches on
// its first write, flush or shutdown after its switch is set (whoever sets
// it has written and flushed its last byte through the session).
class SplicableTlsStream final : public ProxyStream {
 public:
  SplicableTlsStream(std::unique_ptr<tls13::Tls13Stream> tls, SpliceSwitch read_switch, SpliceSwitch write_switch)
      : tls_(std::move(tls)), read_switch_(std::move(read_switch)), write_switch_(std::move(write_switch)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override { tls_->cancel(); }

  bool read_spliced() const { return read_spliced_; }
  bool write_spliced() const { return write_spliced_; }

 private:
  void check_write_switch();

  std::unique_ptr<tls13::Tls13Stream> tls_;
  SpliceSwitch read_switch_, write_switch_;
  std::vector<uint8_t> pending_;
  std::size_t pending_begin_ = 0;
  bool read_spliced_ = false;
  bool write_spliced_ = false;
};

}  // namespace skarn::proxy::transport
