#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "skarn-lib/common/crypto/aead.h"
#include "skarn-lib/proxy/vmess/vmess_crypto.h"
#include "skarn-lib/proxy/vmess/vmess_header.h"

// Test support: the bytes a VMess server sends back for a connection's
// keys, so tests and the fuzz target can script well-formed and hostile
// responses.
namespace skarn::proxy::vmess::testing {

class ResponseWriter {
 public:
  explicit ResponseWriter(const ConnectionKeys& keys) : keys_(keys) {
    if (keys.security != Security::None) sealer_.emplace(keys.security, keys.response_key);
  }

  // The response header carrying `body` (its first byte is normally V).
  void header(const std::vector<std::uint8_t>& body) {
    if (!keys_.aead) {
      std::vector<std::uint8_t> plain = body;
      aes128_cfb(keys_.response_key, keys_.response_iv, plain, true);
      append(plain);
      return;
    }
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(body.size() >> 8),
                                    static_cast<std::uint8_t>(body.size())};
    append(seal("AEAD Resp Header Len Key", "AEAD Resp Header Len IV", length));
    append(seal("AEAD Resp Header Key", "AEAD Resp Header IV", body));
  }
  // The header a well-behaved server sends: V, option 0, command 0, length 0.
  void good_header() { header({keys_.response_auth, 0, 0, 0}); }

  // One body chunk with `data` (sealed unless the security is none).
  void chunk(std::span<const std::uint8_t> data) {
    const std::size_t body = sealer_ ? data.size() + ChunkAead::kTagSize : data.size();
    raw_length(static_cast<std::uint16_t>(body));
    const std::size_t at = wire.size();
    wire.insert(wire.end(), data.begin(), data.end());
    if (sealer_) {
      wire.resize(at + body);
      std::uint8_t nonce[12] = {static_cast<std::uint8_t>(counter_ >> 8), static_cast<std::uint8_t>(counter_)};
      std::copy_n(keys_.response_iv.begin() + 2, 10, nonce + 2);
      ++counter_;
      sealer_->seal(nonce, wire.data() + at, data.size());
    }
  }
  void raw_length(std::uint16_t length) {
    wire.push_back(static_cast<std::uint8_t>(length >> 8));
    wire.push_back(static_cast<std::uint8_t>(length));
  }
  void append(std::span<const std::uint8_t> bytes) { wire.insert(wire.end(), bytes.begin(), bytes.end()); }

  std::vector<std::uint8_t> wire;

 private:
  std::vector<std::uint8_t> seal(std::string_view key_label, std::string_view iv_label,
                                 std::span<const std::uint8_t> plain) {
    const auto key = vmess_kdf(keys_.response_key, key_label);
    const auto iv = vmess_kdf(keys_.response_iv, iv_label);
    auto cipher = crypto::aes_gcm_cipher(std::span<const std::uint8_t>(key.data(), 16));
    return *cipher->seal(std::span<const std::uint8_t>(iv.data(), 12), plain, {});
  }

  ConnectionKeys keys_;
  std::optional<ChunkAead> sealer_;
  std::uint16_t counter_ = 0;
};

}  // namespace skarn::proxy::vmess::testing
