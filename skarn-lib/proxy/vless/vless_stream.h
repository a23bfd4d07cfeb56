#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy::vless {

enum class VlessCommand : std::uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

// TCP: 1; UDP: 3 (XUDP) with the Vision flow, else 2.
VlessCommand command_for(bool udp, const std::optional<std::string>& flow);

// The request header: version 0, the user id, the addons (the flow as
// field 1 of a protocol-buffer message), the command and, except for the
// multiplexed command, the destination (port first).
std::vector<std::uint8_t> encode_vless_request(const std::array<std::uint8_t, 16>& user_id,
                                               const std::optional<std::string>& flow, VlessCommand command,
                                               const session::SocksAddr& destination);

// The client side of one VLESS connection: the request header leaves in
// front of the first bytes written (one transport write); reads first take
// the server's response header (version 0, addons length, addons) off the
// front. Nothing is sent until the caller writes.
class VlessStream final : public ProxyStream {
 public:
  VlessStream(ProxyStreamPtr inner, const std::array<std::uint8_t, 16>& user_id, session::SocksAddr destination,
              std::optional<std::string> flow, VlessCommand command);

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;

 private:
  asio::awaitable<ErrorCode> read_response_header();

  ProxyStreamPtr inner_;
  std::array<std::uint8_t, 16> user_id_;
  session::SocksAddr destination_;
  std::optional<std::string> flow_;
  VlessCommand command_;
  bool request_sent_ = false;
  bool response_consumed_ = false;
};

}  // namespace skarn::proxy::vless
