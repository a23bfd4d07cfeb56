#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "skarn-lib/proxy/quic/packet_socket.h"

namespace skarn::proxy::quic {

// Address validation with Retry packets: a crowded server answers a new
// client's Initial with a Retry carrying a token bound to the client's
// address, and only starts a handshake (with its ~100 KB of state) for an
// Initial that brings the token back. A flood from spoofed addresses never
// sees its Retries, so it cannot fill the handshake slots that real clients
// need. Tokens are sealed with a secret of the process and last a few
// seconds.

struct RetryTokenCheck {
  enum class Kind {
    none,     // the Initial carries no Retry token of ours
    valid,    // issued here for this address, not expired
    invalid,  // forged, expired, or issued for another address
  };
  Kind kind = Kind::none;
  // For a valid token: the destination connection ID of the client's first
  // Initial, which the handshake must confirm to the client.
  std::string original_dcid;
};

// Reads the token of the client Initial `initial` from `from`.
RetryTokenCheck check_retry_token(std::span<const uint8_t> initial, const Udp::endpoint& from);

// The Retry packet answering the client Initial `initial` from `from`;
// empty when `initial` is not a client Initial. It is smaller than the
// Initial that asks for it, so it amplifies nothing.
std::vector<uint8_t> retry_packet_for(std::span<const uint8_t> initial, const Udp::endpoint& from);

}  // namespace skarn::proxy::quic
