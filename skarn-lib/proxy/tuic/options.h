/*
 * Holds the settings of one TUIC outbound as plain values with defaults, and checks none of them.
 * TuicOptions carries the server, the credentials and the relay settings, and contains the QUIC
 * transport settings as a member.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/encoding/uuid.h"

namespace skarn::tls {
// A forward declaration is enough, since TuicOptions only keeps a shared_ptr to it.
class TlsClientConfig;
}

// Options of the engine's TUIC v5 variant.
namespace skarn::proxy::tuic {

// Native sends each UDP fragment as a QUIC datagram; Quic opens a unidirectional stream for each
// one.
enum class UdpRelayMode { Native, Quic };
enum class CongestionController { Bbr, Cubic, NewReno };

struct QuicTransportOptions {
  uint64_t keep_alive_interval_ms = 3000;
  uint64_t idle_timeout_ms = 10000;
  uint64_t max_concurrent_bidi_streams = 32;
  uint64_t max_concurrent_uni_streams = 32;
  uint64_t send_window = 16777216;
  uint64_t receive_window = 8388608;
  CongestionController congestion = CongestionController::Bbr;
  uint64_t bbr_initial_window = 240000;       // bytes
  double new_reno_loss_reduction_factor = 0.5;
};

struct TuicOptions {
  std::string name;
  std::string server;
  uint16_t port = 0;
  encoding::Uuid uuid;
  std::string password;
  std::optional<std::string> ip;  // handed on unchanged
  std::vector<std::string> alpn;
  UdpRelayMode udp_relay_mode = UdpRelayMode::Native;
  CongestionController congestion_controller = CongestionController::Bbr;
  bool zero_rtt = false;
  bool disable_sni = false;
  std::optional<std::string> sni;
  std::shared_ptr<const tls::TlsClientConfig> tls;
  uint64_t heartbeat_ms = 3000;
  uint64_t request_timeout_ms = 4000;
  uint64_t gc_interval_ms = 3000;
  // How long an association keeps an unfinished fragmented packet before the clean-up may drop it.
  uint64_t gc_lifetime_ms = 15000;
  // In Native mode the sender lowers this further when the QUIC path allows less.
  uint64_t max_udp_relay_packet_size = 1200;
  QuicTransportOptions quic;
};

}  // namespace skarn::proxy::tuic
