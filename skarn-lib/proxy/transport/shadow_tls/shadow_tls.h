#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/transport/options.h"

struct evp_mac_ctx_st;

// The ShadowTLS v3 client: a real TLS 1.3 handshake with the camouflage
// server, relayed by the ShadowTLS server, whose ClientHello carries a tag
// that proves the password; then the raw connection carries the payload in
// application-data records of its own, each tagged with a truncated,
// chained HMAC-SHA1.
namespace skarn::proxy::transport {

// An HMAC-SHA1 whose tag can be taken at any point while input goes on.
class RunningHmac {
 public:
  explicit RunningHmac(std::string_view key);
  ~RunningHmac();
  RunningHmac(RunningHmac&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  RunningHmac(const RunningHmac&) = delete;
  RunningHmac& operator=(const RunningHmac&) = delete;
  RunningHmac copy() const;

  void update(std::span<const uint8_t> data);
  // The first 4 bytes of the digest of everything fed so far.
  std::array<uint8_t, 4> tag() const;

 private:
  RunningHmac() = default;
  evp_mac_ctx_st* ctx_ = nullptr;
};

// Writes the session id into a ClientHello handshake message whose 32-byte
// session id at `offset` is zero: 28 random bytes, then the tag of the
// HMAC over the whole message with those 28 bytes in and the last 4 zero.
void write_shadow_tls_session_id(std::span<uint8_t> message, std::size_t offset, std::string_view password);

// One application record: 17 03 03, length (4 + payload), the client HMAC's
// tag over the payload (which is then fed the tag too), the payload.
std::vector<uint8_t> shadow_tls_record(RunningHmac& client_hmac, std::span<const uint8_t> payload);

// Fails with "server random and hmac not extracted from handshake, fail to
// connect", or in strict mode, after the decoy request, with "V3 strict
// enabled: traffic hijacked or TLS1.3 is not supported, fake request".
asio::awaitable<Result<ProxyStreamPtr>> shadow_tls_proxy_stream(const ShadowTlsOptions& options,
                                                                ProxyStreamPtr stream);

}  // namespace skarn::proxy::transport
