#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"

namespace skarn::proxy::shadowsocks {

// One Shadowsocks TCP connection over `inner`, either side. The write
// direction starts with our salt (AEAD) or IV (stream cipher) and then
// carries `header` (the client's target address; empty on the server side)
// in front of the first payload; the read direction starts with the peer's
// salt or IV. AEAD data moves in chunks of a sealed two-byte length and a
// sealed payload of at most 0x3FFF bytes.
//
// Read errors: a bad tag or a length above 0x3FFF is bad_message, a stream
// that ends inside a salt or a chunk is an unexpected end; a clean end
// between chunks is eof.
class ShadowsocksStream final : public ProxyStream {
 public:
  ShadowsocksStream(ProxyStreamPtr inner, const CipherSpec& spec, std::vector<std::uint8_t> key,
                    std::vector<std::uint8_t> salt, std::vector<std::uint8_t> header);

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;

  // The peer's salt, once the first read has taken it (replay checks).
  const std::vector<std::uint8_t>& peer_salt() const { return peer_salt_; }

 private:
  // Ensures `n` unread bytes in in_; the error of the read that fell short.
  asio::awaitable<ErrorCode> fill(std::size_t n);
  asio::awaitable<ErrorCode> read_salt();
  void encode(const std::uint8_t* data, std::size_t size);

  ProxyStreamPtr inner_;
  CipherSpec spec_;
  std::vector<std::uint8_t> key_;

  // Write side.
  std::vector<std::uint8_t> salt_;
  std::vector<std::uint8_t> header_;
  bool started_ = false;
  std::optional<AeadCipher> sealer_;
  std::optional<Rc4> rc4_out_;
  std::vector<std::uint8_t> out_;

  // Read side.
  std::vector<std::uint8_t> peer_salt_;
  std::optional<AeadCipher> opener_;
  std::optional<Rc4> rc4_in_;
  std::vector<std::uint8_t> in_;
  std::size_t in_start_ = 0, in_end_ = 0;
  std::vector<std::uint8_t> plain_;
  std::size_t plain_pos_ = 0;
};

}  // namespace skarn::proxy::shadowsocks
