#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy::anytls {

// Which end of an AnyTLS connection a stream is, and so how it treats the
// frames it reads and what its log lines say.
struct StreamRole {
  enum Side : std::uint8_t {
    // The outbound: frames of other streams are skipped; an alert on its
    // stream is logged and ends the reads.
    kClient,
    // The inbound relaying a TCP session: PSH frames of other streams are
    // logged and skipped; an alert on its stream ends the reads.
    kServer,
    // The inbound carrying UDP over TCP: alerts are ignored and the end of
    // the session sends no FIN.
    kServerUdp,
  };
  Side side = kClient;
  // The handler's name (client) or the peer's address (server), for logs.
  std::string label;
};

// One AnyTLS stream over its TLS connection, once the opening is done: what
// the outbound hands the dispatcher and the inbound hands its session on.
// Reads yield the data of the stream's PSH frames (frame boundaries mean
// nothing); its FIN is the end of stream. Each write sends one PSH frame of
// at most 16 KiB and flushes it; shutdown sends FIN. The two directions
// end independently, so a client that half-closes still gets its answer;
// an error in either ends the connection with the stream.
// `early_data`: stream bytes that arrived with the opening (delivered first).
ProxyStreamPtr make_anytls_stream(ProxyStreamPtr tls, std::uint32_t stream_id, StreamRole role,
                                  std::vector<std::uint8_t> early_data = {});

}  // namespace skarn::proxy::anytls
