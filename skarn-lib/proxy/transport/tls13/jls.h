#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/transport/tls13/client_hello.h"

// JLS: a TLS 1.3 handshake whose two hello randoms prove that both ends
// know a shared password and IV. Nothing else on the wire changes, so the
// handshake looks like any other. Each random is AES-256-GCM over 16 fresh
// bytes, keyed by SHA-256(password ‖ hello) with the 32 bytes of
// SHA-256(iv ‖ hello) as the nonce, where "hello" is the hello message
// itself with its random (and a ClientHello's PSK binders) zeroed: the
// random fits that one hello, key share included. The 16 ciphertext bytes
// come first, then the tag.
//
// Choices where the protocol's description and its reference code differ:
// - A random whose last 8 bytes are a TLS 1.3 downgrade marker or the tail
//   of the HelloRetryRequest random is made anew (the description asks
//   for it, the reference skips it; checking costs nothing and a verifier
//   accepts either way).
// - PSK binders are zeroed in the auth data, lengths kept (the description
//   and the reference agree; an older implementation that removes them does
//   not interoperate when resuming).
// - The ServerHello check runs over the bytes received, not a re-encoding,
//   so it accepts any extension order; our server sends key_share,
//   pre_shared_key (when resuming), supported_versions and nothing else,
//   which is what a re-encoding client expects.
// - After a HelloRetryRequest the second ClientHello carries a random of
//   its own, checked again; the client offers an X25519 share first so
//   that no server asks, and our server never does (a hello without one
//   is refused like any other).
// - There is no replay cache: a replayed ClientHello verifies again, but
//   the replayer cannot finish the handshake without the client's key-share
//   secret, and a server answers it only with its own fresh ServerHello.
namespace skarn::proxy::transport::tls13 {

// The two shared secrets, used as their bytes are. A ShadowQUIC user's
// password is the JLS password and the username the JLS IV.
struct JlsSecrets {
  std::string password;
  std::string iv;
};

// The random for `auth_data` from the 16 bytes `seed`.
std::array<uint8_t, 32> jls_fake_random(const JlsSecrets& secrets, std::span<const uint8_t> auth_data,
                                        std::span<const uint8_t, 16> seed);
// A random with a fresh seed, made anew while it ends in a reserved tail.
std::array<uint8_t, 32> jls_new_random(const JlsSecrets& secrets, std::span<const uint8_t> auth_data);
// Whether `random` was made from these secrets for `auth_data`.
bool jls_random_verifies(const JlsSecrets& secrets, std::span<const uint8_t> auth_data,
                         std::span<const uint8_t, 32> random);

// The auth data of a hello handshake message (header included): a copy
// with the random zeroed, and for a ClientHello every PSK binder's bytes
// (`info` from parse_client_hello of the same bytes).
std::vector<uint8_t> jls_client_hello_auth_data(std::span<const uint8_t> message, const ClientHelloInfo& info);
Result<std::vector<uint8_t>> jls_server_hello_auth_data(std::span<const uint8_t> message);

// The server's check of a ClientHello: the index of the first user whose
// secrets verify its random, when the server name also matches. The name
// check compares bytes exactly (case included); with an expected name, a
// hello without a host name fails it.
std::optional<std::size_t> jls_authenticate(std::span<const uint8_t> message, const ClientHelloInfo& info,
                                            std::span<const JlsSecrets> users,
                                            const std::optional<std::string>& expected_server_name);

}  // namespace skarn::proxy::transport::tls13
