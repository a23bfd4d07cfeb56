#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy::shadowsocks {

// The simple-obfs TLS disguise of a Shadowsocks connection: the first write
// travels in the session-ticket extension of a fabricated TLS 1.2
// ClientHello, later writes in application-data records (at most 16384
// bytes each); reads skip the fabricated server handshake (105 bytes) and
// every later record's 3 header bytes and unwrap the payloads. Nothing is
// encrypted or checked.
//
// The inner stream ending inside a record is an unexpected end; ending
// cleanly between records is eof.
class ObfsTlsStream final : public ProxyStream {
 public:
  ObfsTlsStream(ProxyStreamPtr inner, std::string host);

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;

  // The ClientHello record around `payload`.
  static std::vector<std::uint8_t> client_hello(const std::string& host, std::span<const std::uint8_t> payload);

 private:
  ProxyStreamPtr inner_;
  std::string host_;
  bool first_write_ = true;
  std::vector<std::uint8_t> record_;
  std::size_t skip_ = 105;
  std::size_t pending_ = 0;
};

}  // namespace skarn::proxy::shadowsocks
