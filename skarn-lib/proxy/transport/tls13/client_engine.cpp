/*
 * Runs the client side of a TLS 1.3 handshake and its record protection in memory, with an
 * optional fallback to TLS 1.2 and a mode that serves QUIC. Over a stream, start() queues the
 * hello, then the caller fills prepare(), reports the bytes with commit(), sends output(), and
 * once connected uses take_plaintext() and seal(). Received bytes pass through process(),
 * on_record(), on_handshake_bytes() and on_message(), where the current Phase decides which
 * message may come next. Under QUIC, quic_receive() enters at the handshake bytes and results
 * leave as events. State holds the shared keys, buffers and transcript, whose append order decides
 * what later hashes cover.
 */
#include "skarn-lib/proxy/transport/tls13/client_engine.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/transport/tls13/key_schedule.h"
#include "skarn-lib/proxy/transport/tls13/wire.h"

namespace skarn::proxy::transport::tls13 {
namespace {

// Record content types. In a protected TLS 1.3 record the outer type is 23 whatever it carries,
// and the real type is the last non-zero byte of the plaintext.
constexpr uint8_t kRecordChangeCipherSpec = 20;
constexpr uint8_t kRecordAlert = 21;
constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kRecordApplicationData = 23;

constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kKeyUpdate = 24;
// A type that exists in the transcript but not on the wire: on_server_hello() puts it in front of
// the first hello's hash after a HelloRetryRequest.
constexpr uint8_t kMessageHash = 254;

constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtAlpn = 16;
constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kExtCookie = 44;
constexpr uint16_t kExtPskModes = 45;
constexpr uint16_t kExtKeyShare = 51;
constexpr uint16_t kExtPreSharedKey = 41;
constexpr uint16_t kExtEarlyData = 42;
constexpr uint16_t kExtQuicTransportParameters = 57;

// Longest record body accepted: a full plaintext plus 256 bytes for inner type, padding and tag.
// process() tests the length from the header, before the body has arrived, so the header cannot
// make the engine buffer more than this for one record.
constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;

// SHA-256 of "HelloRetryRequest": the random of a ServerHello that is one.
constexpr uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                      0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                      0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Offered in this order, the preferred ones first. Every code here needs a case in
// verify_signature(), or a server could pick a scheme that then fails. The last three are RSA
// PKCS#1 v1.5, which verify_signature() accepts only when its caller passes pkcs1_allowed.
constexpr uint16_t kSignatureSchemes[] = {0x0403, 0x0804, 0x0807, 0x0503, 0x0805, 0x0806, 0x0603, 0x0808,
                                          0x0809, 0x080a, 0x080b, 0x0401, 0x0501, 0x0601};

SkarnError engine_error(std::string text) { return io_error(IoKind::Other, std::move(text)); }
SkarnError malformed(const char* what) { return engine_error(fmt::format("malformed {}", what)); }

// The number itself is not kept in the error text, so a description missing from this table is
// reported just as "unknown".
const char* alert_name(uint8_t description) {
  switch (description) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 22: return "record_overflow";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 44: return "certificate_revoked";
    case 45: return "certificate_expired";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    case 86: return "inappropriate_fallback";
    case 109: return "missing_extension";
    case 110: return "unsupported_extension";
    case 112: return "unrecognized_name";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    default: return "unknown";
  }
}

// One direction's record protection.
class RecordCipher {
 public:
  // Takes a traffic secret rather than a key: rekey() derives key and IV from it and restarts the
  // record count. Installing over an active cipher is normal, as that is how a direction moves
  // from its handshake secret to its application secret.
  void install(const SuiteInfo& suite, std::span<const uint8_t> secret, bool encrypt) {
    suite_ = suite;
    secret_.assign(secret.begin(), secret.end());
    encrypt_ = encrypt;
    rekey();
  }
  // No context means this direction still travels in plaintext. on_record() relies on that to tell
  // the records before the ServerHello's keys from those after it.
  bool active() const { return ctx_ != nullptr; }
  // The next generation of this direction's secret (KeyUpdate).
  void update() {
    // The new secret replaces the one it is derived from, so there is no way back. Both ends must
    // take this step at the same record, or the next one fails authentication.
    secret_ = hkdf_expand_label(suite_.md, secret_, "traffic upd", {}, secret_.size());
    rekey();
  }

  // In place: `record` is the 5-byte header, then `body` plaintext bytes
  // followed by room for 16 tag bytes.
  bool seal(uint8_t* record, std::size_t plaintext_len) {
    // The nonce is drawn first and counts as used even when sealing fails afterwards, so one is
    // not used twice under the same key.
    uint8_t nonce[12];
    next_nonce(nonce);
    int n = 0;
    uint8_t* body = record + 5;
    // The key was set by rekey(), so only the nonce changes here. The call with a null output
    // feeds the 5-byte header in as additional data, which means its length field must already
    // count the inner type and the tag.
    if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), nullptr, &n, record, 5) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), body, &n, body, int(plaintext_len)) != 1 ||
        EVP_EncryptFinal_ex(ctx_.get(), body + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, 16, body + plaintext_len) != 1)
      return false;
    return true;
  }

  // In place; returns the plaintext length (inner type included) or none.
  std::optional<std::size_t> open(const uint8_t* header, uint8_t* body, std::size_t len) {
    // A body shorter than the 16-byte tag would make the subtraction below wrap around. It is
    // refused before a sequence number is spent.
    if (len < 16) return std::nullopt;
    uint8_t nonce[12];
    next_nonce(nonce);
    int n = 0;
    const std::size_t plain = len - 16;
    // The plaintext is written over the ciphertext before the last call has checked the tag. The
    // body therefore means nothing unless this method returns a length.
    if (EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, 16, body + plain) != 1 ||
        EVP_DecryptUpdate(ctx_.get(), nullptr, &n, header, 5) != 1 ||
        EVP_DecryptUpdate(ctx_.get(), body, &n, body, int(plain)) != 1 ||
        EVP_DecryptFinal_ex(ctx_.get(), body + n, &n) != 1) {
      // OpenSSL's error queue belongs to the thread, so entries left here would surface in some
      // later, unrelated call.
      ERR_clear_error();
      return std::nullopt;
    }
    return plain;
  }

 private:
  void rekey() {
    // Key and IV are two expansions of the same secret under different labels. Only the key length
    // depends on the suite; the IV is 12 bytes for each of them.
    const Secret key = hkdf_expand_label(suite_.md, secret_, "key", {}, suite_.key_len);
    const Secret iv = hkdf_expand_label(suite_.md, secret_, "iv", {}, 12);
    std::copy(iv.begin(), iv.end(), iv_.begin());
    // Counting from zero again is allowed only because the key has just changed. Resetting it
    // under the same key would repeat nonces, which breaks an AEAD.
    seq_ = 0;
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (encrypt_) {
      EVP_EncryptInit_ex(ctx_.get(), suite_.cipher, nullptr, key.data(), iv_.data());
    } else {
      EVP_DecryptInit_ex(ctx_.get(), suite_.cipher, nullptr, key.data(), iv_.data());
    }
  }
  void next_nonce(uint8_t* nonce) {
    // The nonce is the IV with the sequence number, big-endian, XORed into its last 8 bytes. For
    // record 258 (0x0102) byte 11 is XORed with 2 and byte 10 with 1, and the rest stays as in the
    // IV. The number is not sent, so both sides have to count the same records.
    std::copy(iv_.begin(), iv_.end(), nonce);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(seq_ >> (8 * i));
    ++seq_;
  }

  SuiteInfo suite_{};
  Secret secret_;
  std::array<uint8_t, 12> iv_{};
  uint64_t seq_ = 0;
  bool encrypt_ = false;
  CipherCtx ctx_;
};

// TLS 1.2 (only where a caller allows it): ECDHE with AES-GCM.
struct Tls12Suite {
  uint16_t id;
  const EVP_MD* md;  // the PRF's and Finished's hash
  const EVP_CIPHER* cipher;
  std::size_t key_len;
};

// Added to the hello only with allow_tls12. Each id needs an entry in tls12_suite(), because
// on_tls12_server_hello() checks the server's choice against this list and stores the lookup's
// result without testing it.
constexpr uint16_t kTls12Suites[] = {0xc02b, 0xc02f, 0xc02c, 0xc030};

std::optional<Tls12Suite> tls12_suite(uint16_t id) {
  switch (id) {
    // The ids sharing a result differ in the server's key type (ECDSA or RSA), which does not
    // affect hash, cipher or key length. The signature on the key exchange is checked by its own
    // scheme.
    case 0xc02b:
    case 0xc02f: return Tls12Suite{id, EVP_sha256(), EVP_aes_128_gcm(), 16};
    case 0xc02c:
    case 0xc030: return Tls12Suite{id, EVP_sha384(), EVP_aes_256_gcm(), 32};
    default: return std::nullopt;
  }
}

// The TLS 1.2 PRF: P_hash(secret, label + seed) cut to `length`.
Secret tls12_prf(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                 std::span<const uint8_t> seed, std::size_t length) {
  // Label and seed act as one string in each HMAC below, so they are joined once.
  Secret labelled(label.begin(), label.end());
  labelled.insert(labelled.end(), seed.begin(), seed.end());
  Secret a = hmac(md, secret, labelled);
  Secret out;
  // Each round hashes the running value `a` together with the labelled seed, then moves `a` on by
  // one HMAC. For a 48-byte master secret, SHA-256 runs two rounds and cuts 64 bytes to 48, while
  // SHA-384 needs exactly one.
  while (out.size() < length) {
    Secret input = a;
    input.insert(input.end(), labelled.begin(), labelled.end());
    const Secret block = hmac(md, secret, input);
    out.insert(out.end(), block.begin(), block.end());
    a = hmac(md, secret, a);
  }
  out.resize(length);
  return out;
}

// One direction of TLS 1.2 AES-GCM: a 4-byte salt, an explicit 8-byte
// nonce in each record, the sequence number in the additional data.
class Tls12RecordCipher {
 public:
  // Takes the finished key and salt, unlike the TLS 1.3 cipher, which derives them. It leaves the
  // sequence number alone: the engine installs each direction once, so counting starts at zero
  // with the first protected record, the Finished.
  void install(const Tls12Suite& suite, std::span<const uint8_t> key, std::span<const uint8_t> salt, bool encrypt) {
    std::copy_n(salt.begin(), 4, salt_.begin());
    ctx_.reset(EVP_CIPHER_CTX_new());
    encrypt_ = encrypt;
    if (encrypt) {
      EVP_EncryptInit_ex(ctx_.get(), suite.cipher, nullptr, key.data(), nullptr);
    } else {
      EVP_DecryptInit_ex(ctx_.get(), suite.cipher, nullptr, key.data(), nullptr);
    }
  }
  bool active() const { return ctx_ != nullptr; }

  // Appends one protected record of `type` to `out`.
  bool seal(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> data) {
    // Explicit nonce, data and tag. The 16-byte Finished message gives 8 + 16 + 16 = 40 here and
    // 45 bytes with the header.
    const std::size_t len = 8 + data.size() + 16;
    const std::size_t at = out.size();
    out.resize(at + 5 + len);
    // Taken after the resize, which may have moved the buffer.
    uint8_t* rec = out.data() + at;
    rec[0] = type;
    rec[1] = 3;
    rec[2] = 3;
    rec[3] = uint8_t(len >> 8);
    rec[4] = uint8_t(len);
    // The nonce is the 4 salt bytes followed by the sequence number, and those last 8 bytes also
    // travel in the record. It has to be built before additional_data() runs, because that call
    // advances the number.
    uint8_t nonce[12];
    std::copy(salt_.begin(), salt_.end(), nonce);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(seq_ >> (8 * (7 - i)));
    std::memcpy(rec + 5, nonce + 4, 8);
    uint8_t aad[13];
    additional_data(aad, type, data.size());
    int n = 0;
    uint8_t* body = rec + 13;
    if (!data.empty()) std::memcpy(body, data.data(), data.size());
    // GCM keeps the length, so the ciphertext covers the data exactly and the tag starts right
    // behind it, in the last 16 bytes reserved above.
    return EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(ctx_.get(), nullptr, &n, aad, 13) == 1 &&
           EVP_EncryptUpdate(ctx_.get(), body, &n, body, int(data.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx_.get(), body + n, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, 16, body + data.size()) == 1;
  }

  // In place; the plaintext starts 8 bytes into `body`.
  std::optional<std::size_t> open(uint8_t type, uint8_t* body, std::size_t len) {
    // A body needs at least the 8-byte explicit nonce and the 16-byte tag. Anything shorter would
    // make the plaintext length below wrap around.
    if (len < 8 + 16) return std::nullopt;
    uint8_t nonce[12];
    std::copy(salt_.begin(), salt_.end(), nonce);
    // The nonce comes from the record, but the additional data uses our own count. A record that
    // is repeated, dropped or reordered therefore fails the tag check even though its nonce is
    // readable.
    std::memcpy(nonce + 4, body, 8);
    const std::size_t plain = len - 8 - 16;
    uint8_t aad[13];
    // The additional data holds the plaintext length, not the one in the header: for a 40-byte
    // body that is 40 - 8 - 16 = 16.
    additional_data(aad, type, plain);
    int n = 0;
    uint8_t* data = body + 8;
    if (EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, 16, data + plain) != 1 ||
        EVP_DecryptUpdate(ctx_.get(), nullptr, &n, aad, 13) != 1 ||
        EVP_DecryptUpdate(ctx_.get(), data, &n, data, int(plain)) != 1 ||
        EVP_DecryptFinal_ex(ctx_.get(), data + n, &n) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    return plain;
  }

 private:
  // Writes sequence number, type, version and length, and then advances the sequence number. It
  // must run exactly once per record in either direction, or the two ends stop agreeing.
  void additional_data(uint8_t* aad, uint8_t type, std::size_t len) {
    for (int i = 0; i < 8; ++i) aad[i] = uint8_t(seq_ >> (8 * (7 - i)));
    ++seq_;
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = uint8_t(len >> 8);
    aad[12] = uint8_t(len);
  }

  std::array<uint8_t, 4> salt_{};
  uint64_t seq_ = 0;
  bool encrypt_ = false;
  CipherCtx ctx_;
};


// Server name indication carries DNS names only, so client_hello() uses this to leave the
// extension out for an address. The 16-byte buffer fits both families, and its contents are not
// used.
bool ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Checks a TLS 1.3 CertificateVerify signature of `scheme` over `content`.
bool verify_signature(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> content,
                      std::span<const uint8_t> signature, bool pkcs1_allowed = false) {
  // The scheme fixes three things at once: the hash, the RSA padding and the kind of key it may be
  // used with. The two EdDSA schemes leave `md` null because they hash internally.
  const EVP_MD* md = nullptr;
  bool pss = false;
  int want = 0;
  switch (scheme) {
    case 0x0401: md = EVP_sha256(); want = EVP_PKEY_RSA; break;
    case 0x0501: md = EVP_sha384(); want = EVP_PKEY_RSA; break;
    case 0x0601: md = EVP_sha512(); want = EVP_PKEY_RSA; break;
    case 0x0403: md = EVP_sha256(); want = EVP_PKEY_EC; break;
    case 0x0503: md = EVP_sha384(); want = EVP_PKEY_EC; break;
    case 0x0603: md = EVP_sha512(); want = EVP_PKEY_EC; break;
    case 0x0804: md = EVP_sha256(); pss = true; want = EVP_PKEY_RSA; break;
    case 0x0805: md = EVP_sha384(); pss = true; want = EVP_PKEY_RSA; break;
    case 0x0806: md = EVP_sha512(); pss = true; want = EVP_PKEY_RSA; break;
    case 0x0809: md = EVP_sha256(); pss = true; want = EVP_PKEY_RSA_PSS; break;
    case 0x080a: md = EVP_sha384(); pss = true; want = EVP_PKEY_RSA_PSS; break;
    case 0x080b: md = EVP_sha512(); pss = true; want = EVP_PKEY_RSA_PSS; break;
    case 0x0807: want = EVP_PKEY_ED25519; break;
    case 0x0808: want = EVP_PKEY_ED448; break;
    default: return false;
  }
  // The certificate's key must be of the kind the scheme names. A key restricted to PSS, for
  // example, passes with 0x0809 but not with 0x0804, which is for ordinary RSA keys.
  if (EVP_PKEY_get_base_id(key) != want) return false;
  // PKCS#1 v1.5 signs only TLS 1.2 key exchanges.
  if (want == EVP_PKEY_RSA && !pss && !pkcs1_allowed) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool good = EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1;
  if (good && pss) {
    // TLS leaves no choice in the PSS parameters: the salt is as long as the hash, and MGF1 uses
    // the same hash. Accepting OpenSSL's defaults here could admit other salt lengths.
    good = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  }
  if (good && want == EVP_PKEY_RSA && !pss) good = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  // The one-shot form is required for EdDSA, which cannot be fed in pieces. Failure may be 0 or
  // negative, so only 1 counts as a valid signature.
  good = good && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(), content.size()) == 1;
  ERR_clear_error();
  return good;
}

// Names what the engine is waiting for. TLS 1.3 runs down the first group, and a resumed handshake
// goes straight from WaitEncryptedExtensions to WaitFinished. With TLS 1.2 the WaitServerHello
// phase leads into the Wait12 group instead. Both end in Connected.
enum class Phase {
  Idle,
  WaitServerHello,
  WaitEncryptedExtensions,
  WaitCertificate,  // or CertificateRequest
  WaitCertificateVerify,
  WaitFinished,
  Wait12Certificate,
  Wait12KeyExchange,
  Wait12HelloDone,
  Wait12ChangeCipherSpec,
  Wait12Finished,
  Connected,
  Failed,
};

}  // namespace

// All of the engine's state, for stream and QUIC use alike. Whether suite12 is set selects the TLS
// 1.2 record layer in on_record() and seal_record(). Handlers run one message at a time and leave
// the phase that the next message has to match.
struct ClientEngine::State {
  ClientConfig config;
  Phase phase = Phase::Idle;
  bool retried = false;

  // Filled by start() and repeated in a second hello after a HelloRetryRequest. With JLS,
  // finish_hello() replaces it for each hello with a value computed over that hello. TLS 1.2 key
  // derivation and signature checks read it later.
  std::array<uint8_t, 32> random{};
  // The server must echo it. When a hook is set it stays zero until the hook has written the final
  // value into the hello, from where client_hello() copies it back.
  std::array<uint8_t, 32> session_id{};
  // The group of the one key share on offer. `key` always belongs to this group, so the two are
  // changed together when a server asks for another.
  uint16_t key_group = 0;
  Pkey key;
  std::vector<uint8_t> cookie;

  std::optional<SuiteInfo> suite;
  // Handshake messages so far; hashed from it whenever a hash is needed.
  std::vector<uint8_t> transcript;
  // Secrets of the TLS 1.3 key schedule. client_hs and server_hs protect handshake records and
  // also key the two Finished MACs, so they are needed beyond the installation of the ciphers.
  Secret handshake_secret;
  Secret client_hs, server_hs, master;
  std::optional<std::string> alpn;
  bool certificate_requested = false;
  std::vector<uint8_t> certificate_request_context;
  // The leaf certificate's public key, set by on_certificate() and used by the signature check
  // that follows, whichever TLS version was chosen.
  Pkey server_key;

  RecordCipher reader, writer;
  // The TLS 1.2 session, when the server chose it.
  std::optional<Tls12Suite> suite12;
  std::array<uint8_t, 32> server_random{};
  Secret master12;
  Tls12RecordCipher reader12, writer12;
  // Derived together with the writer's key but installed only at the server's change_cipher_spec,
  // because what the server sends before it is still plaintext.
  Secret pending_read_key, pending_read_salt;
  // Lives from the server's key exchange until its hello-done message, where the master secret is
  // derived from it and it is wiped.
  Secret premaster;
  // Set while reading and answered by the next seal(). Several requests before that are answered
  // with a single update.
  bool key_update_requested = false;
  // Set by close_notify. It stops process(), so records behind the close are not opened.
  bool peer_closed = false;

  // QUIC: this side's transport parameters, what goes to QUIC, and the
  // resumption state.
  std::vector<uint8_t> quic_parameters;
  // Kept in the order they arose, which matters to the consumer: secrets and handshake data are
  // queued in the sequence in which they become usable.
  std::vector<QuicHandshakeEvent> events;
  // Empty until a ServerHello has been checked under a JLS configuration. False is not an error:
  // the handshake then goes on with the ordinary certificate checks.
  std::optional<bool> jls_verified;
  bool psk_offered = false;
  bool psk_accepted = false;
  bool early_offered = false;
  bool early_accepted = false;
  Secret client_early;
  // Derived only under QUIC, since a stream connection ignores the server's tickets.
  Secret resumption_master;
  std::optional<SessionTicket> new_ticket;
  // The server's transport parameters, remembered so that a ticket can carry them: a client
  // sending 0-RTT data works from the values of the earlier connection.
  std::vector<uint8_t> server_parameters;

  void emit(QuicHandshakeEvent::Kind kind, QuicLevel level, std::span<const uint8_t> bytes, uint16_t suite_id = 0) {
    events.push_back({kind, level, suite_id, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  // A handshake message in a plaintext record, or at a QUIC level.
  void put_handshake(std::span<const uint8_t> message) {
    if (config.quic)
      emit(QuicHandshakeEvent::Kind::Data, QuicLevel::Initial, message);
    else
      put_record(kRecordHandshake, message);
  }
  Result<void> finish_hello(std::vector<uint8_t>& hello, std::size_t binders_at);
  Result<void> finish_quic(const Secret& client_ap, const Secret& server_ap);
  std::vector<std::vector<uint8_t>> client_flight();
  Result<void> on_ticket(std::span<const uint8_t> body);

  // Bytes received: [in_begin, in_end) not yet processed. Application data
  // is decrypted in place and handed out from [plain_begin, plain_end);
  // records behind it wait until it has been taken.
  std::unique_ptr<uint8_t[]> in;
  // Received bytes satisfy in_begin <= in_end <= in_cap. Waiting plaintext lies inside a record
  // that in_begin has already passed, and equal plain offsets mean that nothing is waiting.
  std::size_t in_cap = 0, in_begin = 0, in_end = 0;
  std::size_t plain_begin = 0, plain_end = 0;
  std::vector<uint8_t> handshake;  // handshake bytes not yet a whole message
  std::vector<uint8_t> out;
  // Bytes before this offset have been consumed already. They stay in `out` until the rest is gone
  // too, which avoids moving data after each partial send.
  std::size_t out_begin = 0;

  Result<void> process();

  // Hashes a prefix of the transcript. A Finished or CertificateVerify covers what came before
  // itself, so its check passes the length from before the message was appended. `suite` must be
  // set, as it names the hash.
  Secret hash(std::size_t upto) const {
    Secret out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_Digest(transcript.data(), upto, out.data(), &len, suite->md, nullptr);
    out.resize(len);
    return out;
  }
  Secret hash() const { return hash(transcript.size()); }
  Secret derive(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> hash) const {
    return hkdf_expand_label(suite->md, secret, label, hash, std::size_t(EVP_MD_get_size(suite->md)));
  }
  // The MAC key is an expansion of the sender's handshake secret, so the two directions give
  // different MACs over the same transcript.
  Secret finished_mac(std::span<const uint8_t> base, std::span<const uint8_t> hash) const {
    const Secret key = derive(base, "finished", {});
    return hmac(suite->md, key, hash);
  }

  void put_record(uint8_t type, std::span<const uint8_t> body) {
    out.push_back(type);
    out.push_back(3);
    // Only the very first hello goes out with record version 3.1, as TLS allows for old servers.
    // start() therefore leaves Idle after queueing it, while the second hello after a retry is
    // queued with the phase already moved on and carries 3.3.
    out.push_back(type == kRecordHandshake && phase == Phase::Idle ? 1 : 3);
    out.push_back(uint8_t(body.size() >> 8));
    out.push_back(uint8_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }
  // One protected record of `inner` content type.
  bool put_sealed(uint8_t inner, std::span<const uint8_t> data) {
    const std::size_t at = out.size();
    // Data, one inner type byte and the tag. A 5-byte KeyUpdate message gives 5 + 1 + 16 = 22, and
    // 27 bytes with the header.
    const std::size_t len = data.size() + 1 + 16;
    out.resize(at + 5 + len);
    // The record is laid out in its final place and sealed there. The pointer is taken after the
    // resize because growing may move the buffer.
    uint8_t* rec = out.data() + at;
    rec[0] = kRecordApplicationData;
    rec[1] = 3;
    rec[2] = 3;
    rec[3] = uint8_t(len >> 8);
    rec[4] = uint8_t(len);
    if (!data.empty()) std::memcpy(rec + 5, data.data(), data.size());
    rec[5 + data.size()] = inner;
    return writer.seal(rec, data.size() + 1);
  }

  Result<std::vector<uint8_t>> client_hello();
  Result<void> on_record(uint8_t type, std::span<uint8_t> body, const uint8_t* header);
  Result<void> on_handshake_bytes(std::span<const uint8_t> bytes);
  Result<void> on_message(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> on_server_hello(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> on_encrypted_extensions(std::span<const uint8_t> body);
  Result<void> on_certificate(std::span<const uint8_t> body);
  Result<void> on_certificate_verify(std::span<const uint8_t> body, std::size_t transcript_before);
  Result<void> on_finished(std::span<const uint8_t> body, std::size_t transcript_before);
  Result<void> on_post_handshake(uint8_t type, std::span<const uint8_t> body);
  Result<void> on_tls12_server_hello(uint16_t suite_id, std::span<const uint8_t> random);
  Result<void> on_tls12_message(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> on_tls12_key_exchange(std::span<const uint8_t> body);
  bool seal_record(uint8_t type, std::span<const uint8_t> data) {
    if (suite12) return writer12.seal(out, type, data);
    return put_sealed(type, data);
  }
};

ClientEngine::ClientEngine(ClientConfig config) : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
}
ClientEngine::~ClientEngine() = default;

// Builds the hello with zeros where a value depends on the whole message, then has finish_hello()
// and the session-id hook fill those in. It runs once from start() and again after a
// HelloRetryRequest, with the new group and cookie. Adding the result to the transcript is left to
// the caller, since finish_hello() still needs the transcript as it was before this hello.
Result<std::vector<uint8_t>> ClientEngine::State::client_hello() {
  const auto& cfg = config;
  Writer w;
  w.u8(kClientHello);
  const std::size_t msg_len = w.begin(3);
  // The legacy version field stays at TLS 1.2 even for TLS 1.3. The real offer is in
  // supported_versions.
  w.u16(0x0303);
  // A JLS random is computed over the finished hello with this part zero.
  if (cfg.jls)
    w.out.insert(w.out.end(), 32, 0);
  else
    w.bytes(random);
  // Skips the length byte written next. The offset is type 1 + length 3 + version 2 + random 32 +
  // length byte 1 = 39.
  const std::size_t session_id_offset = w.out.size() + 1;
  // QUIC has no use for the middlebox compatibility mode, so the session id is empty there, and
  // on_server_hello() expects an empty echo to match.
  if (cfg.quic) {
    w.u8(0);
  } else {
    w.u8(32);
    w.bytes(session_id);
  }
  const std::size_t suites = w.begin(2);
  for (uint16_t s : cfg.cipher_suites) w.u16(s);
  // Listed after the TLS 1.3 suites, so those keep their precedence.
  if (cfg.allow_tls12)
    for (uint16_t s : kTls12Suites) w.u16(s);
  w.end(suites, 2);
  w.u8(1);
  w.u8(0);
  const std::size_t exts = w.begin(2);
  if (!cfg.server_name.empty() && !ip_literal(cfg.server_name)) {
    w.u16(kExtServerName);
    const std::size_t ext = w.begin(2);
    const std::size_t list = w.begin(2);
    w.u8(0);
    const std::size_t name = w.begin(2);
    w.bytes(cfg.server_name);
    w.end(name, 2);
    w.end(list, 2);
    w.end(ext, 2);
  }
  w.u16(kExtSupportedGroups);
  {
    const std::size_t ext = w.begin(2);
    const std::size_t list = w.begin(2);
    for (uint16_t g : cfg.groups) w.u16(g);
    w.end(list, 2);
    w.end(ext, 2);
  }
  w.u16(kExtSignatureAlgorithms);
  {
    const std::size_t ext = w.begin(2);
    const std::size_t list = w.begin(2);
    for (uint16_t s : kSignatureSchemes) w.u16(s);
    w.end(list, 2);
    w.end(ext, 2);
  }
  if (!cfg.alpn.empty()) {
    w.u16(kExtAlpn);
    const std::size_t ext = w.begin(2);
    const std::size_t list = w.begin(2);
    for (const auto& p : cfg.alpn) {
      // A protocol name is written with a one-byte length and may not be empty, so an entry
      // outside 1 to 255 bytes is left out.
      if (p.empty() || p.size() > 255) continue;
      w.u8(uint8_t(p.size()));
      w.bytes(p);
    }
    w.end(list, 2);
    w.end(ext, 2);
  }
  w.u16(kExtSupportedVersions);
  // The extension is one length byte plus two bytes per version: 1 + 4 = 5 with TLS 1.2 on offer,
  // 1 + 2 = 3 without. Newest first, as the list is in order of preference.
  w.u16(cfg.allow_tls12 ? 5 : 3);
  w.u8(cfg.allow_tls12 ? 4 : 2);
  w.u16(0x0304);
  if (cfg.allow_tls12) {
    w.u16(0x0303);
    w.u16(11);  // ec_point_formats: uncompressed
    w.u16(2);
    w.u8(1);
    w.u8(0);
  }
  w.u16(kExtPskModes);
  w.u16(2);
  // One mode, value 1: a PSK combined with a fresh key exchange. This is why on_server_hello()
  // insists on a key share even when the server resumes. It is sent without a ticket too, because
  // servers look at it before they issue one.
  w.u8(1);
  w.u8(1);
  // Set only by a HelloRetryRequest and returned byte for byte, since the server may keep its
  // state for this handshake in it.
  if (!cookie.empty()) {
    w.u16(kExtCookie);
    const std::size_t ext = w.begin(2);
    const std::size_t value = w.begin(2);
    w.bytes(cookie);
    w.end(value, 2);
    w.end(ext, 2);
  }
  w.u16(kExtKeyShare);
  {
    const std::size_t ext = w.begin(2);
    const std::size_t list = w.begin(2);
    // A single share, for key_group. A TLS 1.3 server that prefers another offered group has to
    // ask for it with a HelloRetryRequest, which costs a round trip.
    w.u16(key_group);
    const std::size_t share = w.begin(2);
    w.bytes(public_bytes(key.get()));
    w.end(share, 2);
    w.end(list, 2);
    w.end(ext, 2);
  }
  if (cfg.quic) {
    w.u16(kExtQuicTransportParameters);
    const std::size_t ext = w.begin(2);
    w.bytes(quic_parameters);
    w.end(ext, 2);
  }
  std::size_t binders_at = 0;
  const auto* ticket_suite = cfg.ticket ? &*cfg.ticket : nullptr;
  // A ticket whose cipher suite is not known gives nothing here, and the hello then goes out
  // without a PSK rather than failing.
  const auto psk_suite = ticket_suite ? suite_info(ticket_suite->cipher_suite) : std::nullopt;
  if (cfg.quic && psk_suite) {
    // 0-RTT only in the first hello: none follows a HelloRetryRequest.
    early_offered = !retried && cfg.early_data && cfg.ticket->max_early_data > 0;
    // On a retry early_offered falls back to false, so an early_data answer after that is refused
    // by on_encrypted_extensions().
    if (early_offered) {
      w.u16(kExtEarlyData);
      w.u16(0);
    }
    // pre_shared_key comes last: its binders are the hello's tail, filled
    // in once the rest (the JLS random included) is final.
    psk_offered = true;
    const auto& t = *cfg.ticket;
    const auto age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t.received);
    w.u16(kExtPreSharedKey);
    const std::size_t ext = w.begin(2);
    const std::size_t ids = w.begin(2);
    const std::size_t id = w.begin(2);
    w.bytes(t.identity);
    w.end(id, 2);
    // The ticket's age in milliseconds plus the server's random offset, modulo 2^32, so that the
    // age is not readable on the wire. An age of 5000 with an offset of 4294967000 is sent as
    // 4704.
    w.u32(uint32_t(uint64_t(age_ms.count()) + t.age_add));
    w.end(ids, 2);
    // The binder's hash covers the hello up to this point: everything but the binder list and its
    // length field.
    binders_at = w.out.size();
    const std::size_t hash_len = std::size_t(EVP_MD_get_size(psk_suite->md));
    // One binder as long as the hash, zero for now. With SHA-256 the list length is 33, the entry
    // length 32, and 35 bytes follow binders_at. Writing it at full size makes the enclosing
    // lengths final before anything is hashed.
    w.u16(uint16_t(1 + hash_len));
    w.u8(uint8_t(hash_len));
    w.out.insert(w.out.end(), hash_len, 0);
    w.end(ext, 2);
  }
  w.end(exts, 2);
  w.end(msg_len, 3);
  // Called once all lengths are patched, because both the JLS random and the binder are computed
  // over them.
  SKARN_TRY_VOID(finish_hello(w.out, binders_at));

  // The session id is chosen once, over the first ClientHello; a second
  // one after a HelloRetryRequest repeats it.
  if (cfg.session_id_hook && !retried) {
    // The hook changes the hello after finish_hello(), which would spoil a PSK binder. That cannot
    // clash, as a PSK is offered only under QUIC and start() refuses a hook there.
    std::array<uint8_t, 32> priv{};
    std::size_t priv_len = priv.size();
    if (key_group != kGroupX25519 || EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &priv_len) != 1) {
      ERR_clear_error();
      return engine_error("the session id needs an X25519 key share");
    }
    // The view refers to the hello's own bytes, so what the hook writes at the session id offset
    // lands in the message that is sent. The spans are valid only during the call.
    ClientHelloView view{w.out, session_id_offset, std::span<const uint8_t, 32>(random),
                         std::span<const uint8_t, 32>(priv)};
    auto hooked = cfg.session_id_hook(view);
    // The raw private key is wiped before the result is looked at, so the failure path does not
    // leave the copy behind either.
    OPENSSL_cleanse(priv.data(), priv.size());
    if (!hooked.ok()) return std::move(hooked).error();
    // Read back for the echo check in on_server_hello() and for a second hello, which repeats the
    // same id.
    std::copy_n(w.out.begin() + std::ptrdiff_t(session_id_offset), 32, session_id.begin());
  }
  return std::move(w.out);
}

// The parts of a hello computed over the rest of it: the JLS random (over
// the hello with zero binders), then the PSK binder, then the 0-RTT secret.
Result<void> ClientEngine::State::finish_hello(std::vector<uint8_t>& hello, std::size_t binders_at) {
  // Runs while the random and binder are still zero in the message, since the other side has to
  // blank the same bytes to recompute it. The binder comes after, because it covers the random.
  if (config.jls) {
    random = jls_new_random(*config.jls, hello);
    std::copy(random.begin(), random.end(), hello.begin() + kHelloRandomOffset);
  }
  if (!psk_offered) return ok();
  const auto& t = *config.ticket;
  // The hash is the ticket's, as the server has not picked a suite yet. on_server_hello() later
  // requires the chosen suite to use the same one.
  const EVP_MD* md = suite_info(t.cipher_suite)->md;
  const std::size_t hash_len = std::size_t(EVP_MD_get_size(md));
  const Secret early = hkdf_extract(md, {}, t.psk);
  const Secret binder_key = hkdf_expand_label(md, early, "res binder", digest(md, {}), hash_len);
  const Secret finished_key = hkdf_expand_label(md, binder_key, "finished", {}, hash_len);
  // Empty for the first hello. After a HelloRetryRequest it holds the hash of the first hello and
  // the retry message, which the second hello's binder has to cover as well.
  std::vector<uint8_t> partial = transcript;
  partial.insert(partial.end(), hello.begin(), hello.begin() + std::ptrdiff_t(binders_at));
  const Secret binder = hmac(md, finished_key, digest(md, partial));
  // With one identity offered and pre_shared_key last, the binder is exactly the final hash_len
  // bytes of the hello.
  std::copy(binder.begin(), binder.end(), hello.end() - std::ptrdiff_t(hash_len));
  if (early_offered) {
    // The 0-RTT secret covers the complete hello, so it is derived only after the binder has been
    // copied in.
    std::vector<uint8_t> whole = transcript;
    whole.insert(whole.end(), hello.begin(), hello.end());
    client_early = hkdf_expand_label(md, early, "c e traffic", digest(md, whole), hash_len);
  }
  return ok();
}

// Checks the configuration, creates the key share and queues the first hello, to be fetched from
// output() or, under QUIC, from the events. Input is accepted only after this, when the phase has
// become WaitServerHello.
Result<void> ClientEngine::start() {
  auto& s = *state_;
  if (!s.config.verifier) return engine_error("no certificate verifier");
  if (s.config.groups.empty() || s.config.cipher_suites.empty()) return engine_error("no group or cipher suite");
  // Under QUIC the session id is empty, and with JLS the random is taken.
  if (s.config.session_id_hook && (s.config.quic || s.config.jls))
    return engine_error("a session-id hook cannot be combined with QUIC or JLS");
  for (uint16_t id : s.config.cipher_suites)
    if (!suite_info(id)) return engine_error(fmt::format("unsupported cipher suite 0x{:04x}", id));
  // The first configured group gets the key share; the others are only listed as supported. Their
  // order therefore decides which servers need an extra round trip.
  s.key_group = s.config.groups.front();
  s.key = generate_key(s.key_group);
  if (!s.key) return engine_error(fmt::format("unsupported group 0x{:04x}", s.key_group));
  RAND_bytes(s.random.data(), 32);
  // With a hook the id stays zero, so that the hook sees a hello whose session id is still blank.
  if (!s.config.session_id_hook) RAND_bytes(s.session_id.data(), 32);
  auto hello = s.client_hello();
  if (!hello.ok()) return std::move(hello).error();
  s.transcript = *hello;
  s.put_handshake(*hello);
  // No suite has been negotiated for 0-RTT data, so the ticket's suite goes along with the secret.
  if (s.early_offered)
    s.emit(QuicHandshakeEvent::Kind::WriteSecret, QuicLevel::Early, s.client_early, s.config.ticket->cipher_suite);
  s.phase = Phase::WaitServerHello;
  return ok();
}

// Returns room for `max` bytes behind those received so far, to be followed by commit() with the
// number written. The buffer may be moved or replaced here, so a span from an earlier call must
// not be used after it.
std::span<uint8_t> ClientEngine::prepare(std::size_t max) {
  auto& s = *state_;
  if (s.in_end + max > s.in_cap) {
    // Everything before `keep` is finished with. Plaintext not yet taken sits in front of
    // in_begin, so while there is any, it sets the limit.
    const std::size_t keep = s.plain_begin < s.plain_end ? std::min(s.plain_begin, s.in_begin) : s.in_begin;
    const std::size_t live = s.in_end - keep;
    if (live + max > s.in_cap) {
      // Doubles at least, so that repeated growth stays cheap. With a capacity of 4096, 1000 live
      // bytes and 5000 wanted, it needs 6000 and takes 8192.
      const std::size_t cap = std::max(s.in_cap * 2, live + max);
      std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
      if (live > 0) std::memcpy(grown.get(), s.in.get() + keep, live);
      s.in = std::move(grown);
      s.in_cap = cap;
    } else if (live > 0) {
      // The old and new places may overlap, which memcpy does not allow.
      std::memmove(s.in.get(), s.in.get() + keep, live);
    }
    // The offsets are relative to the buffer, so each one that refers to live data moves down by
    // the same amount.
    s.in_begin -= keep;
    s.in_end -= keep;
    if (s.plain_begin < s.plain_end) {
      s.plain_begin -= keep;
      s.plain_end -= keep;
    } else {
      s.plain_begin = s.plain_end = 0;
    }
  }
  return {s.in.get() + s.in_end, max};
}

// Tells how many bytes complete the next record, starting with its header. With 2 bytes held it is
// 3. With 45 bytes held and a header announcing 100, it is 105 - 45 = 60. Zero means a whole
// record is there.
std::size_t ClientEngine::record_remaining() const {
  const auto& s = *state_;
  const std::size_t have = s.in_end - s.in_begin;
  if (have < 5) return 5 - have;
  const std::size_t len = std::size_t(s.in[s.in_begin + 3]) << 8 | s.in[s.in_begin + 4];
  return 5 + len > have ? 5 + len - have : 0;
}

// Opens what the new bytes completed. The result may be handshake output, waiting plaintext, a
// closed peer or an error, so output() is worth checking after each call.
Result<void> ClientEngine::commit(std::size_t n) {
  auto& s = *state_;
  s.in_end = std::min(s.in_end + n, s.in_cap);
  auto processed = s.process();
  // Copied before the result is returned, so the flag is also up to date when processing failed.
  if (s.peer_closed) peer_closed_ = true;
  return processed;
}

Result<void> ClientEngine::State::process() {
  if (phase == Phase::Failed) return engine_error("the TLS session has failed");
  // Stops as soon as one record yields plaintext, because there is a single plaintext range and
  // the next record would replace it. take_plaintext() resumes the loop. An empty application-data
  // record leaves the offsets equal, so the loop simply goes on.
  while (!peer_closed && plain_begin == plain_end) {
    const std::size_t have = in_end - in_begin;
    if (have < 5) break;
    uint8_t* header = in.get() + in_begin;
    const std::size_t len = std::size_t(header[3]) << 8 | header[4];
    if (len > kMaxCiphertext) {
      phase = Phase::Failed;
      return engine_error("TLS record overflow");
    }
    if (have < 5 + len) break;
    // Steps over the record before handling it, so the plaintext range that on_record() sets lies
    // in front of in_begin, as prepare() expects.
    in_begin += 5 + len;
    auto handled = on_record(header[0], {header + 5, len}, header);
    if (!handled.ok()) {
      phase = Phase::Failed;
      return handled;
    }
  }
  return ok();
}

// Sorts a record by the protection in force: change_cipher_spec first, as it is handled without
// decryption, then TLS 1.2 records, then plaintext ones before any key exists, and TLS 1.3 records
// last. Handshake content goes on to on_handshake_bytes(), and application data is only marked in
// place.
Result<void> ClientEngine::State::on_record(uint8_t type, std::span<uint8_t> body, const uint8_t* header) {
  if (type == kRecordChangeCipherSpec) {
    if (body.size() != 1 || body[0] != 1) return engine_error("unexpected change_cipher_spec");
    if (suite12) {
      if (phase != Phase::Wait12ChangeCipherSpec) return engine_error("unexpected change_cipher_spec");
      // In TLS 1.2 this record is the switch itself: the server's next record is its Finished,
      // protected with the key derived earlier.
      reader12.install(*suite12, pending_read_key, pending_read_salt, false);
      phase = Phase::Wait12Finished;
      return ok();
    }
    // Middlebox compatibility: one such record during the handshake, ignored.
    if (phase == Phase::Connected) return engine_error("unexpected change_cipher_spec");
    return ok();
  }
  if (suite12 && reader12.active()) {
    auto plain_len = reader12.open(type, body.data(), body.size());
    if (!plain_len) return engine_error("TLS record authentication failed");
    // The first 8 bytes are the explicit nonce, which open() leaves in place in front of the
    // plaintext.
    auto content = body.subspan(8, *plain_len);
    if (type == kRecordApplicationData) {
      if (phase != Phase::Connected) return engine_error("application data before the handshake finished");
      // Kept as offsets into `in` rather than copied. prepare() adjusts them when it moves the
      // buffer.
      plain_begin = std::size_t(content.data() - in.get());
      plain_end = plain_begin + content.size();
      return ok();
    }
    if (type == kRecordAlert) {
      if (content.size() < 2) return malformed("alert");
      // Description 0 is close_notify, an orderly end. Other descriptions end the session whatever
      // level the alert claims, so the level byte is not looked at.
      if (content[1] == 0) {
        peer_closed = true;
        return ok();
      }
      return engine_error(fmt::format("TLS alert from the server: {}", alert_name(content[1])));
    }
    if (type == kRecordHandshake) return on_handshake_bytes(content);
    return engine_error(fmt::format("unexpected TLS record of type {}", type));
  }
  // Until the ServerHello has been handled there is no read key, and only alerts and handshake
  // messages are acceptable.
  if (!reader.active()) {
    if (type == kRecordAlert) {
      if (body.size() < 2) return malformed("alert");
      return engine_error(fmt::format("TLS alert from the server: {}", alert_name(body[1])));
    }
    if (type != kRecordHandshake) return engine_error(fmt::format("unexpected TLS record of type {}", type));
    return on_handshake_bytes(body);
  }
  // Once TLS 1.3 keys are in place, the outer type of anything but change_cipher_spec must be
  // application data; its real type is inside.
  if (type != kRecordApplicationData) return engine_error(fmt::format("unexpected plaintext TLS record of type {}", type));
  auto plain_len = reader.open(header, body.data(), body.size());
  if (!plain_len) return engine_error("TLS record authentication failed");
  // Padding is zeros behind the type byte. For the bytes 'h', 'i', 23, 0, 0 the count drops from 5
  // to 3, byte 2 gives type 23, and the content is the first two bytes. All zeros means there is
  // no type, which is an error.
  std::size_t n = *plain_len;
  while (n > 0 && body[n - 1] == 0) --n;
  if (n == 0) return engine_error("TLS record without a content type");
  const uint8_t inner = body[n - 1];
  auto content = body.first(n - 1);
  if (inner == kRecordApplicationData) {
    if (phase != Phase::Connected) return engine_error("application data before the handshake finished");
    plain_begin = std::size_t(content.data() - in.get());
    plain_end = plain_begin + content.size();
    return ok();
  }
  if (inner == kRecordAlert) {
    if (content.size() < 2) return malformed("alert");
    if (content[1] == 0) {
      peer_closed = true;
      return ok();
    }
    return engine_error(fmt::format("TLS alert from the server: {}", alert_name(content[1])));
  }
  if (inner == kRecordHandshake) return on_handshake_bytes(content);
  return engine_error(fmt::format("unexpected TLS content type {}", inner));
}

// Handshake messages do not line up with records: one may span several, and one record may hold
// many. Bytes gather in `handshake`, whole messages are handed to on_message() in order, and an
// incomplete tail waits for more.
Result<void> ClientEngine::State::on_handshake_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return malformed("handshake record");
  handshake.insert(handshake.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (handshake.size() - at >= 4) {
    const uint32_t len = uint32_t(handshake[at + 1]) << 16 | uint32_t(handshake[at + 2]) << 8 | handshake[at + 3];
    // Limits how much a single announced length can make the engine collect.
    if (len > 65536) return engine_error("TLS handshake message too long");
    if (handshake.size() - at < 4 + len) break;
    const std::vector<uint8_t> whole(handshake.begin() + std::ptrdiff_t(at),
                                     handshake.begin() + std::ptrdiff_t(at + 4 + len));
    at += 4 + len;
    const bool was_handshake = phase != Phase::Connected;
    auto handled = on_message(whole[0], std::span<const uint8_t>(whole).subspan(4), whole);
    if (!handled.ok()) return handled;
    // Keys change at message boundaries; a record must not straddle one.
    if (was_handshake && phase == Phase::Connected && at != handshake.size())
      return engine_error("TLS handshake data after the server's Finished");
  }
  // Removed once after the loop, not after each message, so a record with many messages does not
  // shift the rest again and again.
  handshake.erase(handshake.begin(), handshake.begin() + std::ptrdiff_t(at));
  return ok();
}

Result<void> ClientEngine::State::on_message(uint8_t type, std::span<const uint8_t> body,
                                             std::span<const uint8_t> whole) {
  // The transcript's length without this message. The checks of CertificateVerify and Finished
  // need the hash up to here, although the message has been appended by then.
  const std::size_t before = transcript.size();
  // Appends the message only when its type is the wanted one, and before its handler runs, so that
  // a handler deriving secrets already finds it in the transcript.
  auto expect = [&](uint8_t want) -> Result<void> {
    if (type != want) return engine_error(fmt::format("unexpected TLS handshake message {}", type));
    transcript.insert(transcript.end(), whole.begin(), whole.end());
    return ok();
  };
  switch (phase) {
    case Phase::WaitServerHello:
      // Not appended here: a HelloRetryRequest has to rewrite the transcript first, so
      // on_server_hello() does it on each of its paths.
      if (type != kServerHello) return engine_error(fmt::format("unexpected TLS handshake message {}", type));
      return on_server_hello(body, whole);
    case Phase::WaitEncryptedExtensions: {
      SKARN_TRY_VOID(expect(kEncryptedExtensions));
      return on_encrypted_extensions(body);
    }
    case Phase::WaitCertificate: {
      // The phase stays as it is, because the server's own Certificate still has to follow. The
      // context is kept to be repeated in our answer.
      if (type == kCertificateRequest) {
        transcript.insert(transcript.end(), whole.begin(), whole.end());
        Reader r(body);
        std::span<const uint8_t> context;
        if (!r.vec8(context)) return malformed("CertificateRequest");
        certificate_requested = true;
        certificate_request_context.assign(context.begin(), context.end());
        return ok();
      }
      SKARN_TRY_VOID(expect(kCertificate));
      return on_certificate(body);
    }
    case Phase::WaitCertificateVerify: {
      SKARN_TRY_VOID(expect(kCertificateVerify));
      return on_certificate_verify(body, before);
    }
    case Phase::WaitFinished: {
      SKARN_TRY_VOID(expect(kFinished));
      return on_finished(body, before);
    }
    case Phase::Wait12Certificate:
    case Phase::Wait12KeyExchange:
    case Phase::Wait12HelloDone:
    case Phase::Wait12Finished:
      return on_tls12_message(type, body, whole);
    case Phase::Connected:
      return on_post_handshake(type, body);
    // A TLS 1.2 handshake message before the server's change_cipher_spec ends in the error below.
    // The hello offers no session ticket extension, so no ticket is due at this point.
    case Phase::Wait12ChangeCipherSpec:
    case Phase::Idle:
    case Phase::Failed:
      break;
  }
  return engine_error("unexpected TLS handshake message");
}

// Has three outcomes: a switch to TLS 1.2, a second hello in answer to a HelloRetryRequest, or the
// TLS 1.3 handshake keys. A retry request is itself a ServerHello, told apart by its fixed random.
// Checks on the server's choices come before any key is derived.
Result<void> ClientEngine::State::on_server_hello(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  Reader r(body);
  uint16_t legacy_version = 0, suite_id = 0;
  uint8_t compression = 0;
  std::span<const uint8_t> server_random, echoed_id, extensions;
  if (!r.u16(legacy_version) || !r.bytes(32, server_random) || !r.vec8(echoed_id) || !r.u16(suite_id) ||
      !r.u8(compression))
    return malformed("ServerHello");
  // The extension block may be missing altogether, as TLS 1.2 allows. A TLS 1.3 answer without it
  // fails at the version test.
  if (!r.empty() && (!r.vec16(extensions) || !r.empty())) return malformed("ServerHello");
  const bool retry = std::equal(server_random.begin(), server_random.end(), std::begin(kRetryRandom));

  std::optional<uint16_t> version;
  std::optional<uint16_t> share_group;
  std::span<const uint8_t> share;
  std::span<const uint8_t> new_cookie;
  std::optional<uint16_t> selected_psk;
  Reader ext(extensions);
  while (!ext.empty()) {
    uint16_t ext_type = 0;
    std::span<const uint8_t> data;
    if (!ext.u16(ext_type) || !ext.vec16(data)) return malformed("ServerHello extensions");
    Reader d(data);
    if (ext_type == kExtSupportedVersions) {
      uint16_t v = 0;
      if (!d.u16(v)) return malformed("supported_versions");
      version = v;
    } else if (ext_type == kExtKeyShare) {
      uint16_t g = 0;
      if (!d.u16(g)) return malformed("key_share");
      share_group = g;
      // A retry request names just the group it wants, while a real ServerHello adds the server's
      // public key.
      if (!retry && !d.vec16(share)) return malformed("key_share");
    } else if (ext_type == kExtCookie) {
      if (!retry || !d.vec16(new_cookie)) return malformed("cookie");
    } else if (ext_type == kExtPreSharedKey) {
      uint16_t index = 0;
      if (retry || !d.u16(index) || !d.empty()) return malformed("pre_shared_key");
      selected_psk = index;
    }
  }
  // Without supported_versions the legacy field is the real version. This path is taken only when
  // the caller allowed TLS 1.2.
  if (!version && config.allow_tls12 && legacy_version == 0x0303 && compression == 0 && !retry) {
    transcript.insert(transcript.end(), whole.begin(), whole.end());
    return on_tls12_server_hello(suite_id, server_random);
  }
  // An empty optional differs from any value, so a missing extension is refused here as well.
  if (version != 0x0304) return engine_error("the server does not speak TLS 1.3");
  if (legacy_version != 0x0303 || compression != 0) return malformed("ServerHello");
  const std::span<const uint8_t> sent_id = std::span<const uint8_t>(session_id).first(config.quic ? 0 : 32);
  if (!std::equal(echoed_id.begin(), echoed_id.end(), sent_id.begin(), sent_id.end()))
    return engine_error("the server did not echo the session id");
  if (std::find(config.cipher_suites.begin(), config.cipher_suites.end(), suite_id) == config.cipher_suites.end())
    return engine_error(fmt::format("the server chose cipher suite 0x{:04x}, which was not offered", suite_id));
  // `suite` is already set when this hello follows a retry. The transcript was restarted with that
  // suite's hash, so a different one would not fit.
  if (suite && suite->id != suite_id) return engine_error("the server changed its cipher suite after the retry");
  suite = suite_info(suite_id);

  if (retry) {
    // One retry at most, otherwise a server could keep the client sending hellos.
    if (retried) return engine_error("a second HelloRetryRequest");
    retried = true;
    // A requested group is useful only if we listed it and did not already send a share for it.
    // Without such a group the retry must at least bring a cookie, or the second hello would
    // repeat the first.
    const bool group_ok = share_group && *share_group != key_group &&
                          std::find(config.groups.begin(), config.groups.end(), *share_group) != config.groups.end();
    if (!group_ok && new_cookie.empty()) return engine_error("HelloRetryRequest asks for nothing new");
    if (share_group && !group_ok && *share_group != key_group)
      return engine_error(fmt::format("HelloRetryRequest for group 0x{:04x}, which was not offered", *share_group));
    // The transcript restarts with the hash of the first ClientHello.
    const Secret first = hash();
    // The first hello is replaced by a synthetic message holding its hash: with SHA-256 that is
    // 254, 0, 0, 32 and then 32 bytes. This lets a server continue without having stored the
    // hello.
    transcript = {kMessageHash, 0, 0, uint8_t(first.size())};
    transcript.insert(transcript.end(), first.begin(), first.end());
    transcript.insert(transcript.end(), whole.begin(), whole.end());
    if (share_group && *share_group != key_group) {
      key_group = *share_group;
      key = generate_key(key_group);
    }
    cookie.assign(new_cookie.begin(), new_cookie.end());
    phase = Phase::Idle;
    auto hello = client_hello();
    if (!hello.ok()) return std::move(hello).error();
    transcript.insert(transcript.end(), hello->begin(), hello->end());
    phase = Phase::WaitServerHello;
    put_handshake(*hello);
    return ok();
  }

  // Also refuses a missing share, so a resumed session still gets a fresh key exchange.
  if (share_group != key_group) return engine_error("the server's key share is not for the offered group");
  if (config.jls) {
    auto auth = jls_server_hello_auth_data(whole);
    jls_verified = auth.ok() && jls_random_verifies(*config.jls, *auth, std::span<const uint8_t, 32>(server_random.data(), 32));
  }
  if (selected_psk) {
    // One identity was offered, so its index can only be 0.
    if (!psk_offered || *selected_psk != 0) return engine_error("the server selected a PSK that was not offered");
    // A PSK belongs to a hash, not to a suite. A ticket from 0x1301 may resume with 0x1303, as
    // both use SHA-256, but not with 0x1302, which uses SHA-384.
    if (EVP_MD_get_type(suite_info(config.ticket->cipher_suite)->md) != EVP_MD_get_type(suite->md))
      return engine_error("the server resumed with a cipher suite of another hash");
    psk_accepted = true;
  }
  auto shared = agree(key.get(), key_group, share);
  if (!shared) return engine_error("invalid key share from the server");
  // The private key is done after one agreement and is released at once.
  key.reset();
  transcript.insert(transcript.end(), whole.begin(), whole.end());

  const std::size_t hash_len = std::size_t(EVP_MD_get_size(suite->md));
  const Secret zeros(hash_len, 0);
  // The key schedule starts from the PSK, or from a hash-sized run of zeros when there is none.
  // The shared secret is mixed in next, and zeros once more give the master secret. Each step uses
  // the "derived" expansion of the one before.
  const Secret early = hkdf_extract(suite->md, {}, psk_accepted ? std::span<const uint8_t>(config.ticket->psk) : zeros);
  Secret empty_hash(EVP_MAX_MD_SIZE);
  unsigned empty_len = 0;
  EVP_Digest(nullptr, 0, empty_hash.data(), &empty_len, suite->md, nullptr);
  empty_hash.resize(empty_len);
  handshake_secret = hkdf_extract(suite->md, derive(early, "derived", empty_hash), *shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  // Covers the hellos up to and including this one, so it has to be taken after the append above
  // and before the next message.
  const Secret th = hash();
  client_hs = derive(handshake_secret, "c hs traffic", th);
  server_hs = derive(handshake_secret, "s hs traffic", th);
  master = hkdf_extract(suite->md, derive(handshake_secret, "derived", empty_hash), zeros);
  if (config.quic) {
    emit(QuicHandshakeEvent::Kind::ReadSecret, QuicLevel::Handshake, server_hs, suite->id);
    emit(QuicHandshakeEvent::Kind::WriteSecret, QuicLevel::Handshake, client_hs, suite->id);
  } else {
    // Only the reading side changes now. The writer gets its keys in on_finished(), where the
    // client next has something to send.
    reader.install(*suite, server_hs, false);
  }
  phase = Phase::WaitEncryptedExtensions;
  return ok();
}

// Takes the server's answers on QUIC parameters, 0-RTT and ALPN, and passes over extension types
// it does not handle.
Result<void> ClientEngine::State::on_encrypted_extensions(std::span<const uint8_t> body) {
  Reader r(body);
  std::span<const uint8_t> extensions;
  if (!r.vec16(extensions) || !r.empty()) return malformed("EncryptedExtensions");
  Reader ext(extensions);
  bool peer_parameters = false;
  while (!ext.empty()) {
    uint16_t type = 0;
    std::span<const uint8_t> data;
    if (!ext.u16(type) || !ext.vec16(data)) return malformed("EncryptedExtensions");
    if (type == kExtQuicTransportParameters && config.quic) {
      emit(QuicHandshakeEvent::Kind::PeerParameters, QuicLevel::Handshake, data);
      server_parameters.assign(data.begin(), data.end());
      peer_parameters = true;
      continue;
    }
    if (type == kExtEarlyData) {
      // An acceptance carries no data and is valid only when the hello offered 0-RTT.
      if (!early_offered || !data.empty()) return malformed("early_data");
      early_accepted = true;
      continue;
    }
    if (type != kExtAlpn) continue;
    Reader d(data);
    std::span<const uint8_t> list, name;
    if (!d.vec16(list) || !d.empty()) return malformed("ALPN extension");
    Reader l(list);
    // The server picks one protocol, so a list with more than one name, or an empty name, is
    // malformed.
    if (!l.vec8(name) || !l.empty() || name.empty()) return malformed("ALPN extension");
    std::string chosen(name.begin(), name.end());
    if (std::find(config.alpn.begin(), config.alpn.end(), chosen) == config.alpn.end())
      return engine_error("the server selected an application protocol that was not offered");
    alpn = std::move(chosen);
  }
  // QUIC cannot run without the peer's parameters, so their absence ends the handshake here.
  if (config.quic && !peer_parameters) return engine_error("the server sent no QUIC transport parameters");
  // A resumed handshake has no certificate: Finished follows.
  phase = psk_accepted ? Phase::WaitFinished : Phase::WaitCertificate;
  return ok();
}

// Serves both versions: on_tls12_message() rewraps its list in this format and sets the next phase
// itself afterwards. The leaf comes first in the list, and the others are passed on as
// intermediates.
Result<void> ClientEngine::State::on_certificate(std::span<const uint8_t> body) {
  Reader r(body);
  std::span<const uint8_t> context, list;
  if (!r.vec8(context) || !r.vec24(list) || !r.empty()) return malformed("Certificate");
  std::vector<std::vector<uint8_t>> chain;
  Reader l(list);
  while (!l.empty()) {
    std::span<const uint8_t> der, extensions;
    // The per-certificate extensions have to be read to reach the next entry, but their content is
    // not used.
    if (!l.vec24(der) || !l.vec16(extensions) || der.empty()) return malformed("Certificate");
    chain.emplace_back(der.begin(), der.end());
  }
  if (chain.empty()) return engine_error("invalid peer certificate: the server sent no certificate");
  // The decoder advances the pointer it is given, so it gets a copy and the chain itself stays
  // untouched.
  const unsigned char* p = chain.front().data();
  std::unique_ptr<X509, X509Free> leaf(d2i_X509(nullptr, &p, long(chain.front().size())));
  if (!leaf) {
    ERR_clear_error();
    return engine_error("invalid peer certificate: bad DER encoding");
  }
  // Stored for the signature check of the next message, which proves that the server holds the
  // matching private key.
  server_key.reset(X509_get_pubkey(leaf.get()));
  if (!server_key) {
    ERR_clear_error();
    return engine_error("invalid peer certificate: no usable public key");
  }
  // A server that proved the JLS secrets is trusted as it is.
  const bool accepted = jls_verified.value_or(false) ||
                        (config.certificate_hook && config.certificate_hook(chain.front()));
  // Reached with false when neither JLS nor the hook accepted the leaf; then the verifier decides,
  // with the chain and the server name. The hook is not called when the JLS check succeeded.
  if (!accepted) {
    const std::vector<std::vector<uint8_t>> intermediates(chain.begin() + 1, chain.end());
    auto verified = config.verifier->verify_der(chain.front(), intermediates, config.server_name);
    if (!verified.ok()) return engine_error(verified.error().display());
  }
  phase = Phase::WaitCertificateVerify;
  return ok();
}

Result<void> ClientEngine::State::on_certificate_verify(std::span<const uint8_t> body, std::size_t transcript_before) {
  Reader r(body);
  uint16_t scheme = 0;
  std::span<const uint8_t> signature;
  if (!r.u16(scheme) || !r.vec16(signature) || !r.empty()) return malformed("CertificateVerify");
  // A certificate the hook accepted still needs a valid signature here; only a verified JLS random
  // skips this check. The signed content is built from the transcript up to the Certificate
  // message, hence the earlier length.
  if (!jls_verified.value_or(false)) {
    const Secret content = certificate_verify_content(hash(transcript_before));
    if (!verify_signature(server_key.get(), scheme, content, signature))
      return engine_error(fmt::format("the server's CertificateVerify signature (scheme 0x{:04x}) is invalid", scheme));
  }
  phase = Phase::WaitFinished;
  return ok();
}

Result<void> ClientEngine::State::on_finished(std::span<const uint8_t> body, std::size_t transcript_before) {
  // Proves that the server derived the same secrets and saw the same messages. The hash stops
  // short of this message, which cannot cover itself.
  const Secret expected = finished_mac(server_hs, hash(transcript_before));
  // Lengths are compared first, because the comparison reads a fixed number of bytes. It takes the
  // same time wherever the values differ.
  if (body.size() != expected.size() || CRYPTO_memcmp(body.data(), expected.data(), expected.size()) != 0)
    return engine_error("the server's Finished does not verify");
  // Application secrets cover the handshake up to the server's Finished. This must run before
  // client_flight(), which appends our own messages.
  const Secret th = hash();
  const Secret client_ap = derive(master, "c ap traffic", th);
  const Secret server_ap = derive(master, "s ap traffic", th);
  if (config.quic) return finish_quic(client_ap, server_ap);
  // The server's records after its Finished use the application key, while our answer below still
  // goes out under the handshake key.
  reader.install(*suite, server_ap, false);

  // A change_cipher_spec first, as clients that offer a session id do.
  const uint8_t ccs[] = {1};
  put_record(kRecordChangeCipherSpec, ccs);
  // The writer is installed twice: the handshake secret covers the client's flight, and the
  // application secret takes over right behind it. Swapping the order would leave the server
  // unable to open the flight.
  writer.install(*suite, client_hs, true);
  for (const auto& message : client_flight())
    if (!put_sealed(kRecordHandshake, message)) return engine_error("TLS record sealing failed");
  writer.install(*suite, client_ap, true);
  OPENSSL_cleanse(handshake_secret.data(), handshake_secret.size());
  phase = Phase::Connected;
  transcript.clear();
  transcript.shrink_to_fit();
  return ok();
}

// The client's second flight, each message added to the transcript: an
// empty Certificate when the server asked for one, then Finished.
std::vector<std::vector<uint8_t>> ClientEngine::State::client_flight() {
  std::vector<std::vector<uint8_t>> flight;
  // No certificate is available to send, so a request is answered with an empty list that repeats
  // the request's context. Leaving the message out would break the handshake, as the server waits
  // for it.
  if (certificate_requested) {
    Writer cert;
    cert.u8(kCertificate);
    const std::size_t len = cert.begin(3);
    const std::size_t ctx = cert.begin(1);
    cert.bytes(certificate_request_context);
    cert.end(ctx, 1);
    cert.u24(0);
    cert.end(len, 3);
    transcript.insert(transcript.end(), cert.out.begin(), cert.out.end());
    flight.push_back(std::move(cert.out));
  }
  Writer fin;
  fin.u8(kFinished);
  // The hash includes the empty Certificate if one was added, so this has to come after it. With
  // SHA-256 the message is 4 + 32 = 36 bytes.
  const Secret mac = finished_mac(client_hs, hash());
  fin.u24(uint32_t(mac.size()));
  fin.bytes(mac);
  transcript.insert(transcript.end(), fin.out.begin(), fin.out.end());
  flight.push_back(std::move(fin.out));
  return flight;
}

// Under QUIC the client's flight goes out at the handshake level with no
// change_cipher_spec, and the resumption secret is kept for tickets.
Result<void> ClientEngine::State::finish_quic(const Secret& client_ap, const Secret& server_ap) {
  emit(QuicHandshakeEvent::Kind::ReadSecret, QuicLevel::Application, server_ap, suite->id);
  for (const auto& message : client_flight()) emit(QuicHandshakeEvent::Kind::Data, QuicLevel::Handshake, message);
  emit(QuicHandshakeEvent::Kind::WriteSecret, QuicLevel::Application, client_ap, suite->id);
  // This secret covers the client's Finished too, so it is derived after client_flight() has
  // appended it and before the transcript is dropped.
  resumption_master = derive(master, "res master", hash());
  OPENSSL_cleanse(handshake_secret.data(), handshake_secret.size());
  phase = Phase::Connected;
  transcript.clear();
  transcript.shrink_to_fit();
  return ok();
}

// A NewSessionTicket under QUIC: its PSK from the resumption secret.
Result<void> ClientEngine::State::on_ticket(std::span<const uint8_t> body) {
  Reader r(body);
  SessionTicket t;
  std::span<const uint8_t> nonce, identity, extensions;
  if (!r.u32(t.lifetime_s) || !r.u32(t.age_add) || !r.vec8(nonce) || !r.vec16(identity) || identity.empty() ||
      !r.vec16(extensions) || !r.empty())
    return malformed("NewSessionTicket");
  Reader ext(extensions);
  while (!ext.empty()) {
    uint16_t type = 0;
    std::span<const uint8_t> data;
    if (!ext.u16(type) || !ext.vec16(data)) return malformed("NewSessionTicket");
    if (type == kExtEarlyData) {
      Reader d(data);
      if (!d.u32(t.max_early_data) || !d.empty()) return malformed("NewSessionTicket");
    }
  }
  // A lifetime of zero tells the client to discard the ticket at once, so it is valid but not
  // kept.
  if (t.lifetime_s == 0) return ok();
  t.cipher_suite = suite->id;
  t.identity.assign(identity.begin(), identity.end());
  // The nonce differs between tickets, so several tickets of one connection give different PSKs
  // from the same secret.
  t.psk = hkdf_expand_label(suite->md, resumption_master, "resumption", nonce,
                            std::size_t(EVP_MD_get_size(suite->md)));
  // The starting point for the age that client_hello() reports when the ticket is offered. A
  // steady clock keeps changes of the system time out of it.
  t.received = std::chrono::steady_clock::now();
  t.alpn = alpn.value_or(std::string());
  t.transport_parameters = server_parameters;
  // A newer ticket replaces one that take_ticket() has not fetched yet.
  new_ticket = std::move(t);
  return ok();
}

Result<void> ClientEngine::State::on_post_handshake(uint8_t type, std::span<const uint8_t> body) {
  // Tickets are kept only under QUIC. On a stream they are valid messages that are simply dropped.
  if (type == kNewSessionTicket) return config.quic ? on_ticket(body) : ok();
  // QUIC updates its keys itself.
  if (config.quic) return engine_error(fmt::format("unexpected TLS handshake message {} after the handshake", type));
  if (suite12) {
    if (type == 0) return ok();  // HelloRequest: no renegotiation
    return engine_error(fmt::format("unexpected TLS handshake message {} after the handshake", type));
  }
  if (type == kKeyUpdate) {
    if (body.size() != 1 || body[0] > 1) return malformed("KeyUpdate");
    // The server's next record is already under its new key, so the reader moves on at once. Our
    // own direction is updated separately, by the next seal(), and only if the server asked for
    // it.
    reader.update();
    if (body[0] == 1) key_update_requested = true;
    return ok();
  }
  return engine_error(fmt::format("unexpected TLS handshake message {} after the handshake", type));
}

Result<void> ClientEngine::State::on_tls12_server_hello(uint16_t suite_id, std::span<const uint8_t> random) {
  // The list checked is the TLS 1.2 one, because the configured suites are those of TLS 1.3 and
  // cannot be used with this version.
  if (std::find(std::begin(kTls12Suites), std::end(kTls12Suites), suite_id) == std::end(kTls12Suites))
    return engine_error(fmt::format("the server chose cipher suite 0x{:04x}, which was not offered", suite_id));
  suite12 = tls12_suite(suite_id);
  std::copy_n(random.begin(), 32, server_random.begin());
  phase = Phase::Wait12Certificate;
  return ok();
}

// Runs the TLS 1.2 handshake from Certificate to Finished. The phase fixes the order of the
// messages, and the client's whole answer is sent when the server's hello-done message arrives.
Result<void> ClientEngine::State::on_tls12_message(uint8_t type, std::span<const uint8_t> body,
                                                   std::span<const uint8_t> whole) {
  // hash() reads the TLS 1.3 suite, so this version needs its own, with the hash of the TLS 1.2
  // suite.
  auto hash12 = [&](std::size_t upto) {
    Secret out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_Digest(transcript.data(), upto, out.data(), &len, suite12->md, nullptr);
    out.resize(len);
    return out;
  };
  const std::size_t before = transcript.size();
  // The optional request comes between the key exchange and the hello-done message, so it is taken
  // without a change of phase.
  if (phase == Phase::Wait12HelloDone && type == kCertificateRequest) {
    transcript.insert(transcript.end(), whole.begin(), whole.end());
    certificate_requested = true;
    return ok();
  }
  constexpr uint8_t kExpected[] = {kCertificate, 12, 14, kFinished};
  const uint8_t want = phase == Phase::Wait12Certificate   ? kExpected[0]
                       : phase == Phase::Wait12KeyExchange ? kExpected[1]
                       : phase == Phase::Wait12HelloDone   ? kExpected[2]
                                                           : kExpected[3];
  if (type != want) return engine_error(fmt::format("unexpected TLS handshake message {}", type));
  transcript.insert(transcript.end(), whole.begin(), whole.end());

  if (phase == Phase::Wait12Certificate) {
    // The TLS 1.3 form carries a context and per-entry extensions: rebuild
    // the body in that shape and check it the same way.
    Reader r(body);
    std::span<const uint8_t> list;
    if (!r.vec24(list) || !r.empty()) return malformed("Certificate");
    Writer as13;
    as13.u8(0);
    const std::size_t len = as13.begin(3);
    Reader l(list);
    while (!l.empty()) {
      std::span<const uint8_t> der;
      if (!l.vec24(der)) return malformed("Certificate");
      as13.u24(uint32_t(der.size()));
      as13.bytes(der);
      as13.u16(0);
    }
    as13.end(len, 3);
    SKARN_TRY_VOID(on_certificate(as13.out));
    // on_certificate() has just set the phase that follows in TLS 1.3, so it must be overwritten
    // here.
    phase = Phase::Wait12KeyExchange;
    return ok();
  }
  if (phase == Phase::Wait12KeyExchange) {
    SKARN_TRY_VOID(on_tls12_key_exchange(body));
    phase = Phase::Wait12HelloDone;
    return ok();
  }
  if (phase == Phase::Wait12HelloDone) {
    if (!body.empty()) return malformed("ServerHelloDone");
    if (certificate_requested) {
      // A Certificate message whose 3-byte body is a list length of zero.
      const uint8_t empty[] = {kCertificate, 0, 0, 3, 0, 0, 0};
      transcript.insert(transcript.end(), std::begin(empty), std::end(empty));
      put_record(kRecordHandshake, empty);
    }
    Writer kx;
    kx.u8(16);  // ClientKeyExchange
    const std::size_t len = kx.begin(3);
    const std::size_t point = kx.begin(1);
    // Belongs to the group the server chose, because on_tls12_key_exchange() replaced the key if
    // the hello's share was for another one.
    kx.bytes(public_bytes(key.get()));
    kx.end(point, 1);
    kx.end(len, 3);
    transcript.insert(transcript.end(), kx.out.begin(), kx.out.end());
    put_record(kRecordHandshake, kx.out);

    // The master secret takes the client's random first, and the key expansion below takes the
    // server's first. TLS 1.2 defines the two this way round, and mixing them up gives keys that
    // the server does not share.
    Secret randoms(random.begin(), random.end());
    randoms.insert(randoms.end(), server_random.begin(), server_random.end());
    master12 = tls12_prf(suite12->md, premaster, "master secret", randoms, 48);
    OPENSSL_cleanse(premaster.data(), premaster.size());
    Secret swapped(server_random.begin(), server_random.end());
    swapped.insert(swapped.end(), random.begin(), random.end());
    const std::size_t k = suite12->key_len;
    // The block holds client key, server key, client salt and server salt. With k = 16 it is 40
    // bytes: 0-15, 16-31, 32-35 and 36-39. No MAC keys are needed, as GCM authenticates by itself.
    const Secret block = tls12_prf(suite12->md, master12, "key expansion", swapped, 2 * k + 8);
    const std::span<const uint8_t> b(block);
    writer12.install(*suite12, b.first(k), b.subspan(2 * k, 4), true);
    pending_read_key.assign(b.begin() + std::ptrdiff_t(k), b.begin() + std::ptrdiff_t(2 * k));
    pending_read_salt.assign(b.begin() + std::ptrdiff_t(2 * k + 4), b.begin() + std::ptrdiff_t(2 * k + 8));

    const uint8_t ccs[] = {1};
    put_record(kRecordChangeCipherSpec, ccs);
    // Covers the handshake messages up to our key exchange. The change_cipher_spec before it is a
    // record type of its own, not a handshake message, so it is not in the transcript.
    const Secret verify = tls12_prf(suite12->md, master12, "client finished", hash12(transcript.size()), 12);
    Writer fin;
    fin.u8(kFinished);
    fin.u24(12);
    fin.bytes(verify);
    transcript.insert(transcript.end(), fin.out.begin(), fin.out.end());
    if (!writer12.seal(out, kRecordHandshake, fin.out)) return engine_error("TLS record sealing failed");
    phase = Phase::Wait12ChangeCipherSpec;
    return ok();
  }
  // The server's Finished covers ours as well, which was appended when it was sent. Only the
  // server's own message is left out of the hash.
  const Secret expected = tls12_prf(suite12->md, master12, "server finished", hash12(before), 12);
  if (body.size() != 12 || CRYPTO_memcmp(body.data(), expected.data(), 12) != 0)
    return engine_error("the server's Finished does not verify");
  phase = Phase::Connected;
  transcript.clear();
  transcript.shrink_to_fit();
  return ok();
}

Result<void> ClientEngine::State::on_tls12_key_exchange(std::span<const uint8_t> body) {
  Reader r(body);
  uint8_t curve_type = 0;
  uint16_t group = 0, scheme = 0;
  std::span<const uint8_t> point, signature;
  if (!r.u8(curve_type) || !r.u16(group) || !r.vec8(point)) return malformed("ServerKeyExchange");
  // The signed part is the body up to here: curve type, group, point length and point. For X25519
  // that is 1 + 2 + 1 + 32 = 36 bytes.
  const std::size_t params_len = body.size() - r.left();
  if (!r.u16(scheme) || !r.vec16(signature) || !r.empty()) return malformed("ServerKeyExchange");
  // Type 3 is a named curve, the one form for which the group can be looked up in the list we
  // offered.
  if (curve_type != 3 || std::find(config.groups.begin(), config.groups.end(), group) == config.groups.end())
    return engine_error(fmt::format("the server chose group 0x{:04x}, which was not offered", group));
  // Both randoms go in front of the parameters, which ties the signature to this handshake: one
  // made for another connection does not verify.
  Secret signed_part(random.begin(), random.end());
  signed_part.insert(signed_part.end(), server_random.begin(), server_random.end());
  signed_part.insert(signed_part.end(), body.begin(), body.begin() + std::ptrdiff_t(params_len));
  // The last argument admits PKCS#1 v1.5 signatures, which many TLS 1.2 servers with RSA keys
  // still use.
  if (!verify_signature(server_key.get(), scheme, signed_part, signature, true))
    return engine_error(fmt::format("the server's key exchange signature (scheme 0x{:04x}) is invalid", scheme));
  // TLS 1.2 lets the server take any group from the list without a retry. Our public key has not
  // been used yet in this version, so a new pair can still replace it.
  if (group != key_group) {
    key_group = group;
    key = generate_key(group);
  }
  auto shared = agree(key.get(), key_group, point);
  if (!shared) return engine_error("invalid key share from the server");
  premaster = std::move(*shared);
  return ok();
}

bool ClientEngine::handshake_done() const { return state_->phase == Phase::Connected; }

// The bytes to send, valid until the engine is next changed: queueing more output may move the
// buffer.
std::span<const uint8_t> ClientEngine::output() const {
  return std::span<const uint8_t>(state_->out).subspan(state_->out_begin);
}

// Call it with the number of bytes actually sent. After a partial send the rest stays available in
// output().
void ClientEngine::consume_output(std::size_t n) {
  auto& s = *state_;
  s.out_begin = std::min(s.out.size(), s.out_begin + n);
  if (s.out_begin == s.out.size()) {
    s.out.clear();
    s.out_begin = 0;
  }
}

std::size_t ClientEngine::plaintext_size() const { return state_->plain_end - state_->plain_begin; }

// Copies as much as fits and keeps the remainder for the next call. Once the range is used up it
// continues with records already received, so plaintext_size() may be above zero again afterwards
// without another commit().
Result<std::size_t> ClientEngine::take_plaintext(std::span<uint8_t> into) {
  auto& s = *state_;
  const std::size_t n = std::min(into.size(), s.plain_end - s.plain_begin);
  if (n > 0) std::memcpy(into.data(), s.in.get() + s.plain_begin, n);
  s.plain_begin += n;
  if (s.plain_begin < s.plain_end) return n;
  // Records that arrived behind this one are opened now.
  auto processed = s.process();
  if (s.peer_closed) peer_closed_ = true;
  if (!processed.ok()) return std::move(processed).error();
  return n;
}

// Queues data as protected records; sending them is up to the caller. Data longer than one record
// holds is split.
Result<void> ClientEngine::seal(std::span<const uint8_t> data) {
  auto& s = *state_;
  if (s.phase != Phase::Connected) return engine_error("the TLS handshake has not finished");
  if (s.key_update_requested) {
    // Answer the server's request before more data, then move on.
    const uint8_t update[] = {kKeyUpdate, 0, 0, 1, 0};
    // This message goes out under the old key, and the writer changes right after it, as the
    // server expects. Its last byte, 0, asks for no update in return, otherwise the two sides
    // would keep answering each other.
    if (!s.put_sealed(kRecordHandshake, update)) return engine_error("TLS record sealing failed");
    s.writer.update();
    s.key_update_requested = false;
  }
  // A TLS 1.3 record adds 22 bytes: header 5, inner type 1, tag 16. This only saves reallocations,
  // as sealing enlarges the buffer itself.
  s.out.reserve(s.out.size() + data.size() + (data.size() / kMaxPlaintext + 1) * 22);
  // The body runs at least once, so empty data produces one empty record.
  do {
    const std::size_t n = std::min(data.size(), kMaxPlaintext);
    if (!s.seal_record(kRecordApplicationData, data.first(n))) return engine_error("TLS record sealing failed");
    data = data.subspan(n);
  } while (!data.empty());
  return ok();
}

// Queues a close_notify alert behind the data already sealed, and the caller still has to send it.
// Reading is not affected, as the phase does not change. Before the handshake is done it does
// nothing.
void ClientEngine::close() {
  auto& s = *state_;
  if (s.phase != Phase::Connected) return;
  const uint8_t alert[] = {1, 0};
  s.seal_record(kRecordAlert, alert);
}

const std::optional<std::string>& ClientEngine::alpn() const { return state_->alpn; }
// Reads the TLS 1.3 suite only, so it is 0 before a ServerHello, and a TLS 1.2 suite is not
// reported here.
uint16_t ClientEngine::cipher_suite() const { return state_->suite ? state_->suite->id : 0; }
bool ClientEngine::retried() const { return state_->retried; }

Result<void> ClientEngine::quic_start(std::span<const uint8_t> transport_parameters) {
  if (!state_->config.quic) return engine_error("the TLS engine is not set up for QUIC");
  // Stored before start(), because the first hello already carries them.
  state_->quic_parameters.assign(transport_parameters.begin(), transport_parameters.end());
  return start();
}

// The QUIC counterpart of commit(): the data is bare handshake bytes, already decrypted by QUIC
// and without record headers. Answers and secrets are then collected with take_quic_events().
Result<void> ClientEngine::quic_receive(QuicLevel level, std::span<const uint8_t> data) {
  auto& s = *state_;
  if (s.phase == Phase::Failed) return engine_error("the TLS session has failed");
  // The level follows from the phase: the ServerHello, and a retry before it, arrive at Initial,
  // the rest of the handshake at Handshake, and tickets at Application. A message at another level
  // was protected with the wrong keys for its place and ends the session.
  const QuicLevel expected = s.phase == Phase::WaitServerHello ? QuicLevel::Initial
                             : s.phase == Phase::Connected     ? QuicLevel::Application
                                                               : QuicLevel::Handshake;
  if (level != expected) {
    s.phase = Phase::Failed;
    return engine_error("TLS handshake data at the wrong QUIC encryption level");
  }
  auto handled = s.on_handshake_bytes(data);
  if (!handled.ok()) s.phase = Phase::Failed;
  return handled;
}

// Hands the events over and leaves the list empty, so each one is delivered once and must be
// handled in order.
std::vector<QuicHandshakeEvent> ClientEngine::take_quic_events() { return std::exchange(state_->events, {}); }
std::optional<bool> ClientEngine::jls_verified() const { return state_->jls_verified; }
bool ClientEngine::early_data_offered() const { return state_->early_offered; }
bool ClientEngine::early_data_accepted() const { return state_->early_accepted; }
std::optional<SessionTicket> ClientEngine::take_ticket() { return std::exchange(state_->new_ticket, std::nullopt); }

}  // namespace skarn::proxy::transport::tls13
