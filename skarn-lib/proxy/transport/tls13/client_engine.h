#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/transport/tls13/groups.h"
#include "skarn-lib/proxy/transport/tls13/jls.h"
#include "skarn-lib/proxy/transport/tls13/quic_handshake.h"

namespace skarn::tls {
class DefaultTlsVerifier;
}

// A client-only TLS 1.3 engine on libcrypto, without I/O: bytes from the
// server go in, records for the server and decrypted application data come
// out. It exists beside the OpenSSL TLS layer because some transports need
// what a TLS library does not offer: choosing the legacy session id after
// the ClientHello is encoded, the key-share secret, and reads that stop at
// record boundaries.
//
// Suites: TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384,
// TLS_CHACHA20_POLY1305_SHA256. Groups: X25519 (first key share) and P-256
// (after a HelloRetryRequest). Server signatures: RSA-PSS, ECDSA, Ed25519,
// Ed448. No client certificate (a certificate request is answered with an
// empty certificate). TLS 1.2 (ECDHE with AES-GCM) only when the
// configuration allows it.
//
// Under QUIC (quic set) the engine also resumes with a server's ticket
// (PSK with ECDHE) and sends 0-RTT, and it can carry JLS.
namespace skarn::proxy::transport::tls13 {

inline constexpr std::size_t kMaxPlaintext = 16384;

// What a session-id hook sees: the encoded ClientHello handshake message
// (4-byte header included) whose 32-byte legacy session id at
// `session_id_offset` is all zero, and the secrets it was built from. The
// hook writes the session id it wants into `message` in place.
struct ClientHelloView {
  std::span<uint8_t> message;
  std::size_t session_id_offset = 0;
  std::span<const uint8_t, 32> random;
  std::span<const uint8_t, 32> x25519_private;
};
using SessionIdHook = std::function<Result<void>(ClientHelloView&)>;

// Called with the server's end-entity certificate (DER) before the ordinary
// verification: true accepts it outright, false leaves it to the verifier.
using CertificateHook = std::function<bool(std::span<const uint8_t> end_entity)>;

struct ClientConfig {
  // Sent as SNI unless it is an IP literal; the certificate is checked
  // against it either way.
  std::string server_name{};
  std::vector<std::string> alpn{};
  // Roots, pins, skip-verification. Required.
  std::shared_ptr<const tls::DefaultTlsVerifier> verifier{};
  // Offered in this order.
  std::vector<uint16_t> cipher_suites{0x1301, 0x1302, 0x1303};
  // Groups offered in supported_groups; the first one gets the key share.
  std::vector<uint16_t> groups{kGroupX25519, kGroupSecp256r1};
  // Both optional.
  SessionIdHook session_id_hook{};
  CertificateHook certificate_hook{};
  // Also offer TLS 1.2 with ECDHE and AES-GCM, for a caller that must get
  // through to a camouflage server without TLS 1.3. Its downgrade marker
  // is not checked then.
  bool allow_tls12 = false;
  // QUIC: handshake messages go through the QuicHandshake face instead of
  // records, the ClientHello carries the transport parameters given to
  // quic_start, and the legacy session id is empty.
  bool quic = false;
  // JLS: the ClientHello random proves these secrets, and a server whose
  // ServerHello random proves them back is trusted without checking its
  // certificate. One that does not is checked as any other.
  std::optional<JlsSecrets> jls{};
  // QUIC only: resume with this ticket, and send 0-RTT under it when
  // early_data is set and the ticket allows it.
  std::optional<SessionTicket> ticket{};
  bool early_data = false;
};

class ClientEngine final : public QuicHandshake {
 public:
  explicit ClientEngine(ClientConfig config);
  ~ClientEngine() override;
  ClientEngine(const ClientEngine&) = delete;
  ClientEngine& operator=(const ClientEngine&) = delete;

  // Builds the ClientHello and queues it in output(). Fails for a bad
  // configuration (no X25519 among the groups when a session-id hook is
  // set, an unknown suite ...).
  Result<void> start();

  // Room for up to `max` bytes from the server; commit() then takes the
  // `n` bytes written there and processes every complete record.
  std::span<uint8_t> prepare(std::size_t max);
  Result<void> commit(std::size_t n);
  // Bytes still missing from the record being received (the 5-byte header
  // counts as one record part): a reader that must never read past a
  // record asks for at most this many.
  std::size_t record_remaining() const;

  bool handshake_done() const;
  // Set once the server sent close_notify: the read side is at its end.
  bool peer_closed() const { return peer_closed_; }

  // Records for the server, in order; the caller writes them and clears
  // what it wrote with consume_output().
  std::span<const uint8_t> output() const;
  void consume_output(std::size_t n);

  // Decrypted application data not yet taken.
  std::size_t plaintext_size() const;
  // Taking the last of it opens the records received behind it, which may
  // fail.
  Result<std::size_t> take_plaintext(std::span<uint8_t> into);

  // Seals `data` (after the handshake) as application-data records into
  // output(), at most kMaxPlaintext bytes per record.
  Result<void> seal(std::span<const uint8_t> data);
  // Queues close_notify.
  void close();

  // The application protocol the server selected, if any.
  const std::optional<std::string>& alpn() const;
  uint16_t cipher_suite() const;
  // Whether the server answered with a HelloRetryRequest.
  bool retried() const;

  // QUIC (see QuicHandshake).
  Result<void> quic_start(std::span<const uint8_t> transport_parameters) override;
  Result<void> quic_receive(QuicLevel level, std::span<const uint8_t> data) override;
  std::vector<QuicHandshakeEvent> take_quic_events() override;
  bool quic_complete() const override { return handshake_done(); }
  std::optional<std::string> quic_alpn() const override { return alpn(); }
  // With JLS: whether the ServerHello random proved the secrets (none
  // before the ServerHello).
  std::optional<bool> jls_verified() const;
  // Whether 0-RTT was offered, and whether the server took it.
  bool early_data_offered() const;
  bool early_data_accepted() const;
  // The newest ticket the server sent (QUIC), taken once.
  std::optional<SessionTicket> take_ticket();

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool peer_closed_ = false;
};

}  // namespace skarn::proxy::transport::tls13
