#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy::shadowsocks {

// The simple-obfs HTTP disguise of a Shadowsocks connection: the first
// write goes out behind a WebSocket upgrade request, the first read drops
// the server's response head (up to and including the first blank line).
// Nothing is encrypted or checked; nothing happens before the first write
// or read.
//
// A response head longer than 64 KiB fails the read (bad_message) rather
// than buffering without bound; a stream that ends inside the head is an
// unexpected end.
class ObfsHttpStream final : public ProxyStream {
 public:
  ObfsHttpStream(ProxyStreamPtr inner, std::string host, std::uint16_t port);

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;

  // The request head for a first payload of `content_length` bytes.
  static std::string request_head(const std::string& host, std::uint16_t port, std::size_t content_length);

 private:
  ProxyStreamPtr inner_;
  std::string host_;
  std::uint16_t port_;
  bool request_pending_ = true;
  bool head_pending_ = true;
  std::vector<std::uint8_t> received_;
  std::size_t received_pos_ = 0;
};

}  // namespace skarn::proxy::shadowsocks
