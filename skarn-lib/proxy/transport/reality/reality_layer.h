#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/transport/options.h"
#include "skarn-lib/proxy/transport/tls13/client_engine.h"

// The REALITY client: a TLS 1.3 handshake that looks like one with the
// camouflage site, whose ClientHello session id secretly authenticates the
// client to the REALITY server (X25519 against the server's static key, a
// short id, a time stamp), and whose server proves itself with a
// certificate that carries a keyed digest of its own key. A server that
// does not is verified like any TLS server, against the system's trust
// store.
namespace skarn::proxy::transport {

using RealityAuthKey = std::array<uint8_t, 32>;

// The 16 plaintext bytes of the session id: version 00 00 00, a zero byte,
// the UNIX time (32-bit big-endian), the short id padded with zeros to 8.
std::array<uint8_t, 16> reality_session_id_plaintext(std::span<const uint8_t> short_id, uint32_t unix_time);

// Derives the authentication key (HKDF-SHA256 over the X25519 secret of the
// hello's key share and `public_key`, salt: the first 20 bytes of the
// random, info "REALITY") and writes the sealed session id into the hello:
// AES-256-GCM of the plaintext above, nonce the last 12 bytes of the
// random, the hello with its zero session id as additional data.
Result<RealityAuthKey> seal_reality_session_id(tls13::ClientHelloView& hello,
                                               const std::array<uint8_t, 32>& public_key,
                                               std::span<const uint8_t> short_id, uint32_t unix_time);

// Whether `end_entity` (DER) is a REALITY server's certificate for `key`:
// the last 64 bytes are HMAC-SHA512 of its Ed25519 public key.
bool reality_certificate_matches(std::span<const uint8_t> end_entity, const RealityAuthKey& key);

// A REALITY client session over `stream`. Fails before sending a byte with
// "Reality short_id must be at most 8 bytes"; a failed handshake is an
// error of kind other with the TLS client's text.
asio::awaitable<Result<ProxyStreamPtr>> reality_proxy_stream(const RealityOptions& options, ProxyStreamPtr stream);

// One direction's switch to bypass the REALITY session (set once, by the
// Vision flow; release store, acquire load).
using SpliceSwitch = std::shared_ptr<std::atomic<bool>>;

struct SplicableConnection {
  ProxyStreamPtr stream;  // a SplicableTlsStream
  SpliceSwitch read_switch;
  SpliceSwitch write_switch;
};

// The same session as a stream whose directions can each be switched to
// the raw connection under it.
asio::awaitable<Result<SplicableConnection>> reality_connect_splicable(const RealityOptions& options,
                                                                       ProxyStreamPtr stream);

}  // namespace skarn::proxy::transport
