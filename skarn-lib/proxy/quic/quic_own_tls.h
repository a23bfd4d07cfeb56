#pragma once

#include <ngtcp2/ngtcp2.h>

#include "skarn-lib/proxy/transport/tls13/quic_handshake.h"

// ngtcp2 with the project's own TLS 1.3 engines instead of a TLS library:
// packet protection on libcrypto (AES-GCM and ChaCha20-Poly1305, AES-ECB
// and ChaCha20 header protection) and the engines' handshake events turned
// into CRYPTO data, installed keys and transport parameters. Internal to
// the QUIC connection.
namespace skarn::proxy::quic::own_tls {

// The packet-protection callbacks (encrypt, decrypt, header protection,
// key update, context deletion, path challenges, version negotiation).
void set_crypto_callbacks(ngtcp2_callbacks& cb);

// Derives and installs the Initial keys for the client's first
// destination connection ID (also after a Retry).
int install_initial_keys(ngtcp2_conn* conn, const ngtcp2_cid& dcid, bool server);

ngtcp2_crypto_level to_ngtcp2(transport::tls13::QuicLevel level);
transport::tls13::QuicLevel from_ngtcp2(ngtcp2_crypto_level level);

// Applies what the engine produced, in order; completes the QUIC handshake
// once the engine has. Returns 0 or an ngtcp2 error.
int apply_events(ngtcp2_conn* conn, transport::tls13::QuicHandshake& handshake);

}  // namespace skarn::proxy::quic::own_tls
