#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/read_ahead_buffer.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"
#include "skarn-lib/proxy/shadowsocks/salt_registry.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy::shadowsocks {

// A user of a 2022 listener, found by the identity header.
struct User2022 {
  std::string name;
  std::vector<std::uint8_t> key;
};
using UserTable = std::map<UserIdentity, User2022>;

// The most padding a 2022 request may carry.
inline constexpr std::size_t kMaxPadding = 900;

struct StreamRole {
  bool server = false;
  // Client, 2022 AES ciphers: the identity keys, one header block each.
  std::vector<std::vector<std::uint8_t>> identity_keys;
  // Server, 2022 AES ciphers: the users; none or empty: the key alone.
  std::shared_ptr<const UserTable> users;
  // Server: the salts clients used; a repeated one ends the connection.
  SaltRegistryPtr replay;
};

// One Shadowsocks TCP connection over `inner`, either side. The write
// direction starts with our salt (AEAD) or IV (stream cipher) and then
// carries `header` (the client's target address; empty on the server side)
// in front of the first payload; the read direction starts with the peer's
// salt or IV. AEAD data moves in chunks of a sealed two-byte length and a
// sealed payload of at most 0x3FFF bytes.
//
// The 2022 ciphers put a sealed fixed header (type, timestamp, length; the
// server's also the request salt) and a sealed variable header (the
// client's: address and padding; then the first payload) in front, with
// identity header blocks after the client's salt; their chunks carry up to
// 0xFFFF bytes.
//
// Read errors: a bad tag or a length above the chunk limit is bad_message, a
// stream that ends inside a salt or a chunk is an unexpected end; a clean
// end between chunks is eof. Header faults end it with their own text
// ("repeated salt", "invalid user identity", "invalid header type",
// "timestamp out of window", "request salt mismatch", "padding too long").
class ShadowsocksStream final : public ProxyStream {
 public:
  ShadowsocksStream(ProxyStreamPtr inner, const CipherSpec& spec, std::vector<std::uint8_t> key,
                    std::vector<std::uint8_t> salt, std::vector<std::uint8_t> header, StreamRole role = {});

  // Server side: reads the client's header up to its target address.
  asio::awaitable<Result<session::SocksAddr>> read_target();

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;

  // The peer's salt, once the first read has taken it (replay checks).
  const std::vector<std::uint8_t>& peer_salt() const { return peer_salt_; }
  // Server side, once read_target() succeeded: the user the identity header
  // named (none for a listener without users) and the key the connection
  // is sealed with (that user's, or the listener's).
  const std::optional<std::string>& user() const { return user_; }
  const std::vector<std::uint8_t>& key() const { return key_; }

 private:
  // Ensures `n` unread bytes in in_; the error of the read that fell short.
  asio::awaitable<ErrorCode> fill(std::size_t n);
  asio::awaitable<ErrorCode> read_salt();
  asio::awaitable<ErrorCode> read_2022_header();
  // Opens the sealed block of `size` plaintext bytes at the front of the
  // input into plain_.
  asio::awaitable<ErrorCode> open_block(std::size_t size);
  void encode(const std::uint8_t* data, std::size_t size);
  // The first write of a 2022 stream; how much of `data` it carried.
  std::size_t start_2022(const std::uint8_t* data, std::size_t size);

  ProxyStreamPtr inner_;
  CipherSpec spec_;
  std::vector<std::uint8_t> key_;
  std::optional<std::string> user_;
  StreamRole role_;
  std::optional<session::SocksAddr> target_;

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
  ReadAheadBuffer in_;
  std::vector<std::uint8_t> plain_;
  std::size_t plain_pos_ = 0;
};

}  // namespace skarn::proxy::shadowsocks
