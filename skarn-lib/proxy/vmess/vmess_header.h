#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/vmess/vmess_crypto.h"
#include "skarn-lib/session/socks_addr.h"

// The request that opens a VMess connection: the header body with its
// checksum, protected as the AEAD header (alter id 0) or the legacy one,
// and the per-connection material the body stream keeps.
namespace skarn::proxy::vmess {

inline constexpr std::uint8_t kCommandTcp = 1;
inline constexpr std::uint8_t kCommandUdp = 2;

// "aes-128-gcm", "chacha20-poly1305", "auto" (ChaCha20-Poly1305) and
// "none", in any letter case; an empty text is "auto". Anything else fails
// with "invalid security".
Result<Security> parse_security(std::string_view text);

// What the body stream of one connection needs.
struct ConnectionKeys {
  Bytes16 request_key{};
  Bytes16 request_iv{};
  Bytes16 response_key{};
  Bytes16 response_iv{};
  std::uint8_t response_auth = 0;  // V
  Security security = Security::Aes128Gcm;
  bool aead = true;
};

struct Request {
  std::vector<std::uint8_t> bytes;  // everything to write before the body
  ConnectionKeys keys;
};

// The random choices of one request; tests fix them, connections draw them.
struct RequestChoices {
  std::array<std::uint8_t, 33> material{};  // body IV, body key, V
  std::uint8_t padding_length = 0;          // 0 to 15
  std::array<std::uint8_t, 15> padding{};
  std::array<std::uint8_t, 4> auth_random{};
  std::array<std::uint8_t, 8> connection_nonce{};
  std::size_t id_index = 0;  // into the id list (legacy)
  std::uint64_t timestamp = 0;
};
RequestChoices draw_request_choices(std::uint16_t alter_id);

// Parses the UUID ("invalid uuid format, should be
// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx") and builds the request.
Result<Request> build_request(std::string_view uuid, std::uint16_t alter_id, Security security,
                              const session::SocksAddr& destination, std::uint8_t command,
                              const RequestChoices& choices);

// The plaintext header body, checksum included.
std::vector<std::uint8_t> header_body(const ConnectionKeys& keys, const session::SocksAddr& destination,
                                      std::uint8_t command, const RequestChoices& choices);

}  // namespace skarn::proxy::vmess
