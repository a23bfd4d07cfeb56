/*
 * Runs the server side of a TLS 1.3 handshake for QUIC. quic_start stores the transport
 * parameters, quic_receive cuts incoming bytes into messages, and the ClientHello handler answers
 * with the whole server flight at once. Output is queued as events in the order they must be
 * applied, until take_quic_events collects them. Everything is derived from one growing
 * transcript, so the points where messages are appended and hashes taken must not be reordered.
 * With JLS users configured, a hello that fails authentication marks the engine refused and queues
 * nothing.
 */
#include "skarn-lib/proxy/transport/tls13/quic_server_engine.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/transport/tls13/client_hello.h"
#include "skarn-lib/proxy/transport/tls13/key_schedule.h"
#include "skarn-lib/proxy/transport/tls13/wire.h"

namespace skarn::proxy::transport::tls13 {

// What the server proves itself with: one DER certificate, its private key and the signature
// scheme that goes with the key type. Engines hold it as const through a shared pointer.
struct ServerIdentity {
  std::vector<uint8_t> certificate_der;
  Pkey key;
  uint16_t scheme = 0;
};

namespace {

constexpr uint8_t kAlertHandshakeFailure = 40;
constexpr uint8_t kAlertDecodeError = 50;
constexpr uint8_t kAlertDecryptError = 51;
constexpr uint8_t kAlertProtocolVersion = 70;
constexpr uint8_t kAlertInternalError = 80;
constexpr uint8_t kAlertUnexpectedMessage = 10;
constexpr uint8_t kAlertMissingExtension = 109;
constexpr uint8_t kAlertNoApplicationProtocol = 120;

// Membership is what counts here; the order has no effect, because the client's own order picks
// the suite.
constexpr uint16_t kSuites[] = {0x1301, 0x1302, 0x1303};
constexpr uint32_t kTicketLifetime = 7 * 24 * 3600;

SkarnError server_error(std::string text) { return io_error(IoKind::Other, std::move(text)); }

std::optional<Secret> sign(const ServerIdentity& id, std::span<const uint8_t> content) {
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally and OpenSSL wants a null digest for it; ECDSA is told to use
  // SHA-256.
  const EVP_MD* md = id.scheme == 0x0403 ? EVP_sha256() : nullptr;
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, id.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, content.data(), content.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The first call gave an upper bound. An ECDSA signature is DER with variable length, so the
  // buffer is trimmed to what was really written.
  Secret sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, content.data(), content.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  sig.resize(len);
  return sig;
}

void put_message(Writer& w, uint8_t type, std::span<const uint8_t> body) {
  w.u8(type);
  w.u24(uint32_t(body.size()));
  w.bytes(body);
}

// Moves forward from WaitClientHello through WaitFinished to Connected. Failed can be entered
// along the way and is final: quic_receive turns down all later data.
enum class Phase { WaitClientHello, WaitFinished, Connected, Failed };

}  // namespace

Result<std::shared_ptr<const ServerIdentity>> load_server_identity(const std::string& cert_pem,
                                                                   const std::string& key_pem) {
  auto id = std::make_shared<ServerIdentity>();
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size()));
  // Reads one certificate, the first in the PEM text, and that is the one the Certificate message
  // carries.
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), int(key_pem.size()));
  id->key.reset(key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(key_bio);
  if (cert) {
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
    // after the copy.
    const int n = i2d_X509(cert, &der);
    if (n > 0) id->certificate_der.assign(der, der + n);
    OPENSSL_free(der);
    X509_free(cert);
  }
  ERR_clear_error();
  if (id->certificate_der.empty() || !id->key) return server_error("cannot read the server certificate or key");
  // The scheme is fixed here from the key type, so that signing and the CertificateVerify message
  // cannot disagree later.
  switch (EVP_PKEY_get_base_id(id->key.get())) {
    case EVP_PKEY_EC: id->scheme = 0x0403; break;
    case EVP_PKEY_ED25519: id->scheme = 0x0807; break;
    default: return server_error("the server key must be ECDSA P-256 or Ed25519");
  }
  return std::shared_ptr<const ServerIdentity>(std::move(id));
}

// An identity already present has its entry replaced. The lock lets engines on different threads
// share one store.
void TicketStore::put(std::vector<uint8_t> identity, Entry entry) {
  std::lock_guard lock(mutex_);
  entries_[std::move(identity)] = std::move(entry);
}

std::optional<TicketStore::Entry> TicketStore::find(std::span<const uint8_t> identity) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::vector<uint8_t>(identity.begin(), identity.end()));
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy, so the caller can go on using it after the lock is released, whatever happens
  // to the stored entry.
  return it->second;
}

// The state of one connection. `suite` has to be set before the hash helpers are called, since
// they take the hash function from it.
struct QuicServerEngine::State {
  QuicServerTlsConfig config;
  Phase phase = Phase::WaitClientHello;
  std::vector<uint8_t> parameters;
  std::vector<uint8_t> pending;  // handshake bytes not yet a whole message
  std::vector<QuicHandshakeEvent> events;
  uint8_t alert = kAlertInternalError;
  // Set where JLS is in use and the first message is not a hello that verifies; a JLS user whose
  // hello fails for another reason gets a normal alert.
  bool refused = false;
  std::optional<std::size_t> jls_user;
  std::optional<std::string> alpn;
  bool resumed = false;
  bool early_accepted = false;

  std::optional<SuiteInfo> suite;
  // The handshake messages so far, headers included. hash() digests it afresh at each call, so its
  // result depends on exactly what has been appended by then.
  std::vector<uint8_t> transcript;
  // Kept beyond the ClientHello: client_hs to check the client's Finished, master to derive the
  // resumption secret after it.
  Secret client_hs, master;

  Secret hash() const { return digest(suite->md, transcript); }
  std::size_t hash_len() const { return std::size_t(EVP_MD_get_size(suite->md)); }
  Secret derive(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> h) const {
    return hkdf_expand_label(suite->md, secret, label, h, hash_len());
  }
  // Covers the transcript as it stands, so it must be called before the Finished message it
  // belongs to is appended.
  Secret finished_mac(std::span<const uint8_t> base) const {
    return hmac(suite->md, derive(base, "finished", {}), hash());
  }
  void emit(QuicHandshakeEvent::Kind kind, QuicLevel level, std::span<const uint8_t> bytes, uint16_t id = 0) {
    events.push_back({kind, level, id, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  // Records the alert and ends the session in one step, so an error return and the phase cannot
  // drift apart.
  SkarnError fail(uint8_t code, std::string text) {
    alert = code;
    phase = Phase::Failed;
    return server_error(std::move(text));
  }

  Result<void> on_client_hello(std::span<const uint8_t> message);
  std::optional<TicketStore::Entry> accept_psk(std::span<const uint8_t> message, const ClientHelloInfo& info,
                                               bool& binder_bad);
  Result<void> on_client_finished(std::span<const uint8_t> message);
  void issue_ticket(const Secret& resumption_master);
};

Result<void> QuicServerEngine::State::on_client_hello(std::span<const uint8_t> message) {
  auto parsed = parse_client_hello(message);
  const bool jls = !config.jls_users.empty();
  // Under JLS anything that is not a verified hello goes to the
  // camouflage site unanswered, broken hellos included.
  if (!parsed.ok()) {
    refused = jls;
    return fail(kAlertDecodeError, parsed.error().display());
  }
  const auto& info = *parsed;
  if (jls) {
    // Authentication comes before the checks below so that an unverified client learns nothing
    // from which of them it would have failed.
    jls_user = jls_authenticate(message, info, config.jls_users, config.jls_server_name);
    if (!jls_user) {
      refused = true;
      return fail(kAlertHandshakeFailure, "JLS authentication failed");
    }
  }
  if (std::find(info.supported_versions.begin(), info.supported_versions.end(), 0x0304) ==
      info.supported_versions.end())
    return fail(kAlertProtocolVersion, "the client does not offer TLS 1.3");
  if (!info.quic_transport_parameters) return fail(kAlertMissingExtension, "no QUIC transport parameters");
  // The client's list is walked in its order and the first supported suite wins: 0x1303 before
  // 0x1301 selects 0x1303. ALPN below is chosen the same way.
  for (uint16_t id : info.cipher_suites)
    if (std::find(std::begin(kSuites), std::end(kSuites), id) != std::end(kSuites)) {
      suite = suite_info(id);
      break;
    }
  if (!suite) return fail(kAlertHandshakeFailure, "no common cipher suite");
  // X25519 is the one group accepted here. There is no HelloRetryRequest, so a hello without such
  // a share ends the handshake.
  auto share = std::find_if(info.key_shares.begin(), info.key_shares.end(),
                            [](const ClientHelloInfo::KeyShare& s) { return s.group == kGroupX25519; });
  if (share == info.key_shares.end()) return fail(kAlertHandshakeFailure, "no X25519 key share");
  for (const auto& p : info.alpn)
    if (std::find(config.alpn.begin(), config.alpn.end(), p) != config.alpn.end()) {
      alpn = p;
      break;
    }
  if (!alpn) return fail(kAlertNoApplicationProtocol, "no common application protocol");

  bool binder_bad = false;
  // Needs the suite chosen above, as a ticket is usable only with the same hash. No ticket and a
  // bad binder are different results: the first falls back to a full handshake, the second aborts
  // it.
  const auto ticket = accept_psk(message, info, binder_bad);
  if (binder_bad) return fail(kAlertDecryptError, "the PSK binder does not verify");
  resumed = ticket.has_value();
  emit(QuicHandshakeEvent::Kind::PeerParameters, QuicLevel::Initial, *info.quic_transport_parameters);
  transcript.assign(message.begin(), message.end());

  const Secret zeros(hash_len(), 0);
  // Without a PSK the early secret is made from zeros of hash length, so the rest of the schedule
  // is the same for both kinds of handshake.
  const Secret early = hkdf_extract(suite->md, {}, resumed ? std::span<const uint8_t>(ticket->psk) : zeros);
  // Early data asks for more than resumption does. A ticket from 0x1301 may resume under 0x1303
  // since both use SHA-256, but its early data is turned down because the suite differs.
  if (resumed && config.early_data && info.early_data && ticket->max_early_data > 0 &&
      ticket->cipher_suite == suite->id && ticket->alpn == *alpn) {
    early_accepted = true;
    // At this point the transcript is the ClientHello alone, which is what this secret has to
    // cover.
    emit(QuicHandshakeEvent::Kind::ReadSecret, QuicLevel::Early, derive(early, "c e traffic", hash()), suite->id);
  }

  Pkey key = generate_key(kGroupX25519);
  auto shared = key ? agree(key.get(), kGroupX25519, share->key) : std::nullopt;
  if (!shared) return fail(kAlertHandshakeFailure, "invalid key share from the client");

  // key_share, pre_shared_key, supported_versions and nothing else: what a
  // client that re-encodes the ServerHello for its JLS check expects.
  Writer sh;
  sh.u8(2);
  const std::size_t len = sh.begin(3);
  sh.u16(0x0303);
  std::array<uint8_t, 32> random{};
  // Under JLS the random stays zero for now, because that is the form its auth data must have.
  if (!jls) RAND_bytes(random.data(), int(random.size()));
  sh.bytes(random);
  const std::size_t id_at = sh.begin(1);
  sh.bytes(info.session_id);
  sh.end(id_at, 1);
  sh.u16(suite->id);
  sh.u8(0);
  const std::size_t exts = sh.begin(2);
  sh.u16(kExtensionKeyShare);
  const std::size_t ks = sh.begin(2);
  sh.u16(kGroupX25519);
  const std::size_t pub = sh.begin(2);
  sh.bytes(public_bytes(key.get()));
  sh.end(pub, 2);
  sh.end(ks, 2);
  if (resumed) {
    sh.u16(kExtensionPreSharedKey);
    sh.u16(2);
    // Selects identity 0, the only one accept_psk looks at.
    sh.u16(0);
  }
  sh.u16(kExtensionSupportedVersions);
  sh.u16(2);
  sh.u16(0x0304);
  sh.end(exts, 2);
  sh.end(len, 3);
  if (jls) {
    // Runs after the last length field is closed, since the random vouches for every other byte of
    // the message. It also has to be in place before the transcript takes the ServerHello, or both
    // sides would hash different bytes.
    random = jls_new_random(config.jls_users[*jls_user], sh.out);
    std::copy(random.begin(), random.end(), sh.out.begin() + kHelloRandomOffset);
  }
  transcript.insert(transcript.end(), sh.out.begin(), sh.out.end());
  emit(QuicHandshakeEvent::Kind::Data, QuicLevel::Initial, sh.out);

  Secret empty_hash = digest(suite->md, {});
  const Secret handshake_secret = hkdf_extract(suite->md, derive(early, "derived", empty_hash), *shared);
  // The shared secret has gone into the handshake secret and is not needed again.
  OPENSSL_cleanse(shared->data(), shared->size());
  // Both handshake secrets cover ClientHello and ServerHello, so they are derived before the
  // encrypted messages join the transcript.
  client_hs = derive(handshake_secret, "c hs traffic", hash());
  const Secret server_hs = derive(handshake_secret, "s hs traffic", hash());
  master = hkdf_extract(suite->md, derive(handshake_secret, "derived", empty_hash), zeros);
  emit(QuicHandshakeEvent::Kind::WriteSecret, QuicLevel::Handshake, server_hs, suite->id);
  emit(QuicHandshakeEvent::Kind::ReadSecret, QuicLevel::Handshake, client_hs, suite->id);

  // Collects the server's encrypted messages, which are sent as a single event but enter the
  // transcript in steps.
  Writer flight;
  {
    Writer ee;
    const std::size_t e = ee.begin(2);
    ee.u16(kExtensionAlpn);
    // ALPN nests three lengths. For "h3" the name length is 2, the list length 3 and the extension
    // length 5.
    const std::size_t a = ee.begin(2);
    const std::size_t l = ee.begin(2);
    ee.u8(uint8_t(alpn->size()));
    ee.bytes(*alpn);
    ee.end(l, 2);
    ee.end(a, 2);
    ee.u16(kExtensionQuicTransportParameters);
    const std::size_t t = ee.begin(2);
    ee.bytes(parameters);
    ee.end(t, 2);
    if (early_accepted) {
      ee.u16(kExtensionEarlyData);
      ee.u16(0);
    }
    ee.end(e, 2);
    put_message(flight, 8, ee.out);
  }
  // When resuming, the PSK already authenticates the server, so Certificate and CertificateVerify
  // are left out.
  if (!resumed) {
    Writer cert;
    cert.u8(0);
    const std::size_t list = cert.begin(3);
    cert.u24(uint32_t(config.identity->certificate_der.size()));
    cert.bytes(config.identity->certificate_der);
    cert.u16(0);
    cert.end(list, 3);
    put_message(flight, 11, cert.out);
    // The signature covers everything up to and including Certificate, so these messages go in
    // first. verify_at marks where CertificateVerify begins, so that the append below does not add
    // the earlier ones twice.
    transcript.insert(transcript.end(), flight.out.begin(), flight.out.end());
    const std::size_t verify_at = flight.out.size();
    auto signature = sign(*config.identity, certificate_verify_content(hash()));
    if (!signature) return fail(kAlertInternalError, "cannot sign the handshake");
    Writer cv;
    cv.u16(config.identity->scheme);
    const std::size_t sig = cv.begin(2);
    cv.bytes(*signature);
    cv.end(sig, 2);
    put_message(flight, 15, cv.out);
    transcript.insert(transcript.end(), flight.out.begin() + std::ptrdiff_t(verify_at), flight.out.end());
  } else {
    transcript.insert(transcript.end(), flight.out.begin(), flight.out.end());
  }
  const std::size_t fin_at = flight.out.size();
  // The MAC covers the transcript up to here. The Finished message is appended afterwards from
  // fin_at on.
  put_message(flight, 20, finished_mac(server_hs));
  transcript.insert(transcript.end(), flight.out.begin() + std::ptrdiff_t(fin_at), flight.out.end());
  emit(QuicHandshakeEvent::Kind::Data, QuicLevel::Handshake, flight.out);

  // The application secrets reach up to the server's Finished and do not include the client's, so
  // they can be handed over now, before the client has replied.
  const Secret th = hash();
  emit(QuicHandshakeEvent::Kind::WriteSecret, QuicLevel::Application, derive(master, "s ap traffic", th), suite->id);
  emit(QuicHandshakeEvent::Kind::ReadSecret, QuicLevel::Application, derive(master, "c ap traffic", th), suite->id);
  phase = Phase::WaitFinished;
  return ok();
}

// Decides whether the first offered ticket can be resumed. An unknown ticket, or one with another
// hash, returns nothing with binder_bad left false.
std::optional<TicketStore::Entry> QuicServerEngine::State::accept_psk(std::span<const uint8_t> message,
                                                                      const ClientHelloInfo& info, bool& binder_bad) {
  // Mode 1 is a PSK combined with a key exchange. It is required because the ServerHello built
  // here includes a key share.
  if (!config.tickets || info.psk_identities.empty() ||
      std::find(info.psk_modes.begin(), info.psk_modes.end(), 1) == info.psk_modes.end())
    return std::nullopt;
  auto entry = config.tickets->find(info.psk_identities.front().identity);
  if (!entry) return std::nullopt;
  const auto ticket_suite = suite_info(entry->cipher_suite);
  if (!ticket_suite || EVP_MD_get_type(ticket_suite->md) != EVP_MD_get_type(suite->md)) return std::nullopt;
  const Secret early = hkdf_extract(suite->md, {}, entry->psk);
  const Secret binder_key = derive(early, "res binder", digest(suite->md, {}));
  // The binder covers the hello up to the binders list, as it cannot cover itself. The parser has
  // matched the number of binders to the identities, so a first binder exists whenever a first
  // identity does.
  const Secret expected =
      hmac(suite->md, derive(binder_key, "finished", {}), digest(suite->md, message.first(info.binders_offset)));
  const auto& binder = info.psk_binders.front();
  // The length is compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; its running time does not depend on where they differ.
  if (binder.size() != expected.size() || CRYPTO_memcmp(binder.data(), expected.data(), expected.size()) != 0) {
    binder_bad = true;
    return std::nullopt;
  }
  return entry;
}

Result<void> QuicServerEngine::State::on_client_finished(std::span<const uint8_t> message) {
  // The server asks for no client certificate, so the client's next handshake message has to be
  // Finished.
  if (message[0] != 20) return fail(kAlertUnexpectedMessage, fmt::format("unexpected TLS handshake message {}", message[0]));
  const Secret expected = finished_mac(client_hs);
  const auto body = message.subspan(4);
  if (body.size() != expected.size() || CRYPTO_memcmp(body.data(), expected.data(), expected.size()) != 0)
    return fail(kAlertDecryptError, "the client's Finished does not verify");
  // The resumption secret covers the client's Finished too, so the message is appended after its
  // check and before the hash.
  transcript.insert(transcript.end(), message.begin(), message.end());
  const Secret resumption_master = derive(master, "res master", hash());
  phase = Phase::Connected;
  // No later step hashes the transcript: the ticket is derived from the resumption secret and a
  // nonce.
  transcript.clear();
  if (config.tickets) issue_ticket(resumption_master);
  return ok();
}

void QuicServerEngine::State::issue_ticket(const Secret& resumption_master) {
  // A constant nonce is enough, since one ticket is issued per connection and the resumption
  // secret differs between connections.
  uint8_t nonce[1] = {0};
  // The identity is a random lookup key into the ticket store. The PSK stays on the server and is
  // not part of the ticket sent.
  std::vector<uint8_t> identity(32);
  uint32_t age_add = 0;
  RAND_bytes(identity.data(), int(identity.size()));
  RAND_bytes(reinterpret_cast<uint8_t*>(&age_add), sizeof(age_add));
  TicketStore::Entry entry{suite->id, derive(resumption_master, "resumption", nonce), *alpn,
                           config.early_data ? 0xffffffffu : 0u};
  Writer t;
  t.u32(kTicketLifetime);
  t.u32(age_add);
  t.u8(1);
  t.u8(nonce[0]);
  const std::size_t id = t.begin(2);
  t.bytes(identity);
  t.end(id, 2);
  const std::size_t exts = t.begin(2);
  if (config.early_data) {
    // QUIC allows only this value.
    t.u16(kExtensionEarlyData);
    t.u16(4);
    t.u32(0xffffffffu);
  }
  t.end(exts, 2);
  Writer message;
  put_message(message, 4, t.out);
  // Stored before the message is queued, so the client cannot present a ticket the store has yet
  // to learn of. The identity is moved away here, after it was written into the message.
  config.tickets->put(std::move(identity), std::move(entry));
  emit(QuicHandshakeEvent::Kind::Data, QuicLevel::Application, message.out);
}

QuicServerEngine::QuicServerEngine(QuicServerTlsConfig config) : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
}
QuicServerEngine::~QuicServerEngine() = default;

// Has to succeed before data is passed to quic_receive: the answer to a ClientHello uses the
// identity checked here and the parameters stored here. Nothing is queued yet, as the client
// speaks first.
Result<void> QuicServerEngine::quic_start(std::span<const uint8_t> transport_parameters) {
  if (!state_->config.identity) return server_error("no server certificate");
  state_->parameters.assign(transport_parameters.begin(), transport_parameters.end());
  return ok();
}

Result<void> QuicServerEngine::quic_receive(QuicLevel level, std::span<const uint8_t> data) {
  auto& s = *state_;
  if (s.phase == Phase::Failed) return server_error("the TLS session has failed");
  // Each phase takes data at a single level, and the level is settled once for the whole call.
  const QuicLevel expected = s.phase == Phase::WaitClientHello ? QuicLevel::Initial
                             : s.phase == Phase::WaitFinished  ? QuicLevel::Handshake
                                                               : QuicLevel::Application;
  if (level != expected) return s.fail(kAlertUnexpectedMessage, "TLS handshake data at the wrong QUIC encryption level");
  s.pending.insert(s.pending.end(), data.begin(), data.end());
  // A message is a type byte, a 24-bit length and the body. 01 00 00 89 announces 137 bytes of
  // body, so it is handled once 141 bytes are there; a partial one waits in `pending` for the next
  // call.
  while (s.pending.size() >= 4) {
    const std::size_t len = std::size_t(s.pending[1]) << 16 | std::size_t(s.pending[2]) << 8 | s.pending[3];
    // Checked as soon as the header is in, so a large announced length fails at once instead of
    // letting `pending` grow towards it.
    if (len > 65536) return s.fail(kAlertDecodeError, "TLS handshake message too long");
    if (s.pending.size() < 4 + len) break;
    // A copy of its own, because the parsed hello holds spans into the message while `pending` is
    // being erased.
    const std::vector<uint8_t> message(s.pending.begin(), s.pending.begin() + std::ptrdiff_t(4 + len));
    s.pending.erase(s.pending.begin(), s.pending.begin() + std::ptrdiff_t(4 + len));
    Result<void> handled = ok();
    switch (s.phase) {
      case Phase::WaitClientHello:
        if (message[0] != 1) {
          s.refused = !s.config.jls_users.empty();
          handled = s.fail(kAlertUnexpectedMessage, "expected a ClientHello");
        } else {
          handled = s.on_client_hello(message);
        }
        break;
      case Phase::WaitFinished: handled = s.on_client_finished(message); break;
      case Phase::Connected: handled = s.fail(kAlertUnexpectedMessage, "TLS handshake data after the handshake"); break;
      case Phase::Failed: break;
    }
    if (!handled.ok()) return handled;
    // The ClientHello moves the phase on while `level` is still Initial, so bytes left behind it
    // belong to no later step. At the Handshake level the loop goes round again, and a whole
    // message after Finished is refused as Connected.
    if (s.phase != Phase::WaitClientHello && s.phase != Phase::Failed && !s.pending.empty() &&
        level != QuicLevel::Handshake)
      return s.fail(kAlertUnexpectedMessage, "TLS handshake data after the ClientHello");
  }
  return ok();
}

// Hands over the queue and leaves it empty, so an event is delivered once.
std::vector<QuicHandshakeEvent> QuicServerEngine::take_quic_events() { return std::exchange(state_->events, {}); }
bool QuicServerEngine::quic_complete() const { return state_->phase == Phase::Connected; }
uint8_t QuicServerEngine::quic_alert() const { return state_->alert; }
// Also true after a failure: a hello that was turned down has been decided on too.
bool QuicServerEngine::quic_hello_decided() const { return state_->phase != Phase::WaitClientHello; }
bool QuicServerEngine::jls_refused() const { return state_->refused; }
std::optional<std::size_t> QuicServerEngine::jls_user() const { return state_->jls_user; }
const std::optional<std::string>& QuicServerEngine::alpn() const { return state_->alpn; }
bool QuicServerEngine::resumed() const { return state_->resumed; }
bool QuicServerEngine::early_data_accepted() const { return state_->early_accepted; }

}  // namespace skarn::proxy::transport::tls13
