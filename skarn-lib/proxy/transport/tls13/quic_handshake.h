#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"

// The face the own TLS 1.3 engines show QUIC (RFC 9001): no records,
// handshake messages in and out per packet-protection level, and the
// traffic secrets QUIC derives its packet keys from.
namespace skarn::proxy::transport::tls13 {

enum class QuicLevel : uint8_t { Initial, Early, Handshake, Application };

// What the engine hands QUIC, in the order it must be applied.
struct QuicHandshakeEvent {
  enum class Kind : uint8_t {
    Data,            // handshake bytes to send at `level`
    ReadSecret,      // the peer's traffic secret of `level`
    WriteSecret,     // this side's traffic secret of `level`
    PeerParameters,  // the peer's quic_transport_parameters extension
  };
  Kind kind = Kind::Data;
  QuicLevel level = QuicLevel::Initial;
  uint16_t cipher_suite = 0;
  std::vector<uint8_t> bytes;
};

// A server's resumption ticket with what a later connection needs for its
// PSK and, when the server allows it, 0-RTT.
struct SessionTicket {
  uint16_t cipher_suite = 0;
  std::vector<uint8_t> identity;
  std::vector<uint8_t> psk;
  uint32_t age_add = 0;
  uint32_t lifetime_s = 0;
  uint32_t max_early_data = 0;
  std::chrono::steady_clock::time_point received{};
  std::string alpn;
  // The server's transport parameters of the ticket's connection: 0-RTT
  // data is sent within them.
  std::vector<uint8_t> transport_parameters;
};

class QuicHandshake {
 public:
  virtual ~QuicHandshake() = default;
  // Starts with this side's transport parameters (a client sends its
  // ClientHello now).
  virtual Result<void> quic_start(std::span<const uint8_t> transport_parameters) = 0;
  // Handshake bytes the peer sent at `level`.
  virtual Result<void> quic_receive(QuicLevel level, std::span<const uint8_t> data) = 0;
  virtual std::vector<QuicHandshakeEvent> take_quic_events() = 0;
  virtual bool quic_complete() const = 0;
  // The TLS alert for the last failure (internal_error by default).
  virtual uint8_t quic_alert() const { return 80; }
  // The application protocol chosen, once known.
  virtual std::optional<std::string> quic_alpn() const = 0;
  // A server that will not answer this client at all (JLS): its
  // datagrams go elsewhere, and nothing may be sent back.
  virtual bool quic_refused() const { return false; }
  // Whether the server has taken the whole ClientHello and decided.
  virtual bool quic_hello_decided() const { return true; }
};

}  // namespace skarn::proxy::transport::tls13
