#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/transport/tls13/jls.h"
#include "skarn-lib/proxy/transport/tls13/quic_handshake.h"

// A TLS 1.3 server for QUIC on libcrypto, without I/O, for the peers the
// QUIC-based protocols are tested against: X25519 key shares only (no
// HelloRetryRequest), the three TLS 1.3 suites in the client's order,
// ECDSA P-256 or Ed25519 certificates, resumption with tickets it issued
// itself, 0-RTT, and JLS. A ClientHello that fails the JLS check is not
// answered at all: jls_refused() tells the caller to forward it.
namespace skarn::proxy::transport::tls13 {

// A certificate (DER) and its private key, loaded once.
struct ServerIdentity;
Result<std::shared_ptr<const ServerIdentity>> load_server_identity(const std::string& cert_pem,
                                                                   const std::string& key_pem);

// The tickets a server issued, in memory: they resume only with the same
// process.
class TicketStore {
 public:
  struct Entry {
    uint16_t cipher_suite = 0;
    std::vector<uint8_t> psk;
    std::string alpn;
    uint32_t max_early_data = 0;
  };
  void put(std::vector<uint8_t> identity, Entry entry);
  std::optional<Entry> find(std::span<const uint8_t> identity) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::vector<uint8_t>, Entry> entries_;
};

struct QuicServerTlsConfig {
  std::shared_ptr<const ServerIdentity> identity{};
  // The first of the client's protocols found here is chosen; no overlap
  // fails the handshake.
  std::vector<std::string> alpn{};
  // JLS users, tried in order; none: no JLS check.
  std::vector<JlsSecrets> jls_users{};
  // With JLS, the server name the ClientHello must carry (exact bytes).
  std::optional<std::string> jls_server_name{};
  // Where tickets go; none: no tickets are issued.
  std::shared_ptr<TicketStore> tickets{};
  bool early_data = false;
};

class QuicServerEngine final : public QuicHandshake {
 public:
  explicit QuicServerEngine(QuicServerTlsConfig config);
  ~QuicServerEngine() override;

  Result<void> quic_start(std::span<const uint8_t> transport_parameters) override;
  Result<void> quic_receive(QuicLevel level, std::span<const uint8_t> data) override;
  std::vector<QuicHandshakeEvent> take_quic_events() override;
  bool quic_complete() const override;
  uint8_t quic_alert() const override;
  std::optional<std::string> quic_alpn() const override { return alpn(); }
  bool quic_refused() const override { return jls_refused(); }
  bool quic_hello_decided() const override;

  // Set once a whole ClientHello failed the JLS check.
  bool jls_refused() const;
  // The JLS user that authenticated (its index in the configuration).
  std::optional<std::size_t> jls_user() const;
  const std::optional<std::string>& alpn() const;
  bool resumed() const;
  bool early_data_accepted() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace skarn::proxy::transport::tls13
