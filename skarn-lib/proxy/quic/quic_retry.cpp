/*
 * Makes and checks the tokens that let a server confirm a client's address without keeping state
 * for it. One call answers an Initial with a Retry packet; the other reads the token from the
 * repeated Initial and recovers the first connection ID from it. Both rely on the same
 * process-wide secret and the same clock.
 */
#include "skarn-lib/proxy/quic/quic_retry.h"

#include <array>
#include <chrono>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace skarn::proxy::quic {

namespace {
// A repeated Initial follows its Retry within a round trip; a token older
// than this is refused, so a captured one is of little use.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
constexpr std::size_t kRetryCidLength = 16;

// Filled on the first call and the same from then on; tokens issued before a restart no longer
// verify.
const std::array<uint8_t, 32>& retry_secret() {
  static const std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s{};
    gnutls_rnd(GNUTLS_RND_KEY, s.data(), s.size());
    return s;
  }();
  return secret;
}

ngtcp2_tstamp now() {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

// On success `hd.token` points into `packet`, so the packet's bytes must outlive the use of `hd`.
bool client_initial(std::span<const uint8_t> packet, ngtcp2_pkt_hd& hd) {
  return ngtcp2_accept(&hd, packet.data(), packet.size()) == 0 && hd.type == NGTCP2_PKT_INITIAL;
}
}  // namespace

RetryTokenCheck check_retry_token(std::span<const uint8_t> initial, const Udp::endpoint& from) {
  RetryTokenCheck check;
  ngtcp2_pkt_hd hd;
  // The length test must precede the read of the first byte. A token of another type yields
  // `none`, not `invalid`, so dispatch() still treats that client as a new one.
  if (!client_initial(initial, hd) || hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY)
    return check;
  const auto& secret = retry_secret();
  ngtcp2_cid odcid;
  // The repeated Initial is addressed to the Retry's source ID, so `hd.dcid` here must equal the
  // `scid` the token was generated with.
  int rv = ngtcp2_crypto_verify_retry_token(
      &odcid, hd.token.base, hd.token.len, secret.data(), secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), ngtcp2_socklen(from.size()), &hd.dcid,
      kRetryTokenLifetime, now());
  if (rv != 0) {
    check.kind = RetryTokenCheck::Kind::invalid;
    return check;
  }
  check.kind = RetryTokenCheck::Kind::valid;
  check.original_dcid.assign(reinterpret_cast<const char*>(odcid.data), odcid.datalen);
  return check;
}

std::vector<uint8_t> retry_packet_for(std::span<const uint8_t> initial, const Udp::endpoint& from) {
  ngtcp2_pkt_hd hd;
  if (!client_initial(initial, hd)) return {};
  ngtcp2_cid scid;
  scid.datalen = kRetryCidLength;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  const auto& secret = retry_secret();
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  auto token_len = ngtcp2_crypto_generate_retry_token(
      token.data(), secret.data(), secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), ngtcp2_socklen(from.size()), &scid, &hd.dcid, now());
  if (token_len < 0) return {};
  std::vector<uint8_t> packet(256);
  // The client's own ID becomes the destination; its original destination ID only enters the
  // integrity tag.
  auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                     token.data(), std::size_t(token_len));
  if (n < 0) return {};
  packet.resize(std::size_t(n));
  return packet;
}

}  // namespace skarn::proxy::quic
