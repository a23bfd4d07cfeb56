/*
 * A REALITY server for tests, which peeks at a connection's ClientHello, tries to open its session
 * id, and then either ends TLS itself or relays the connection to a fallback port. Because the
 * hello is only peeked, its bytes are still in the socket for whichever of the two comes next. The
 * key won from the session id also goes into the certificate, so one secret proves the client to
 * the server and the server to the client. Connections share the options and the two counters.
 */
#include "skarn-lib/proxy/transport/reality/testing/reality_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>

namespace skarn::proxy::transport::testing {
namespace {

struct ParsedHello {
  // Kept in the zeroed form because that is the additional data the client sealed over; the
  // received id is kept apart in session_id.
  std::vector<uint8_t> message;  // the handshake message, session id zeroed
  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> session_id{};
  std::array<uint8_t, 32> x25519{};
};

// Peeks the first record (which must hold the whole ClientHello).
std::optional<ParsedHello> peek_hello(int fd) {
  // Room for a 5-byte record header and the largest TLS plaintext record.
  std::vector<uint8_t> buf(5 + 16384);
  std::size_t want = 5;
  ssize_t got = 0;
  for (int round = 0; round < 1000; ++round) {
    // Each peek starts again at the first byte, so got is the total available so far and not an
    // increment.
    got = recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (got <= 0) return std::nullopt;
    // The record length is big-endian at bytes 3 and 4: 02 00 means 512, so 517 bytes are wanted
    // with the header.
    if (std::size_t(got) >= 5) want = 5 + (std::size_t(buf[3]) << 8 | buf[4]);
    if (std::size_t(got) >= want) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 10);  // more of the record is on its way
  }
  // Content type 22 is a handshake record; running out of rounds with a partial record ends here
  // too.
  if (std::size_t(got) < want || buf[0] != 22) return std::nullopt;
  ParsedHello h;
  h.message.assign(buf.begin() + 5, buf.begin() + std::ptrdiff_t(want));
  const auto& m = h.message;
  // The fixed part is a 4-byte handshake header, 2 bytes of version, 32 of random and the session
  // id's length at offset 38. Type 1 is ClientHello, and a sealed id is 32 bytes long, so other
  // lengths cannot authenticate.
  if (m.size() < 4 + 2 + 32 + 1 + 32 || m[0] != 1 || m[38] != 32) return std::nullopt;
  std::copy_n(m.begin() + 6, 32, h.random.begin());
  std::copy_n(m.begin() + 39, 32, h.session_id.begin());
  // Must follow the copy above, which would otherwise save zeros.
  std::fill(h.message.begin() + 39, h.message.begin() + 71, 0);
  std::size_t at = 71;
  auto u16 = [&](std::size_t i) { return std::size_t(m[i]) << 8 | m[i + 1]; };
  if (at + 2 > m.size()) return std::nullopt;
  at += 2 + u16(at);  // cipher suites
  if (at + 1 > m.size()) return std::nullopt;
  at += 1 + m[at];  // compression
  if (at + 2 > m.size()) return std::nullopt;
  const std::size_t end = std::min(m.size(), at + 2 + u16(at));
  at += 2;
  while (at + 4 <= end) {
    const std::size_t type = u16(at), len = u16(at + 2);
    at += 4;
    // Extension 51 is key_share; its first two bytes are the length of the share list, which the
    // walk skips.
    if (type == 51 && at + 2 <= end) {
      std::size_t k = at + 2;
      while (k + 4 <= at + len) {
        const std::size_t group = u16(k), klen = u16(k + 2);
        // Group 0x1d is X25519. A client may offer other groups first, so shares that do not match
        // are stepped over by their own length.
        if (group == 0x1d && klen == 32 && k + 4 + 32 <= end) {
          std::copy_n(m.begin() + std::ptrdiff_t(k + 4), 32, h.x25519.begin());
          return h;
        }
        k += 4 + klen;
      }
    }
    at += len;
  }
  // Without an X25519 share there is nothing to agree on, and the caller treats the client as
  // unauthenticated.
  return std::nullopt;
}

// The authentication key when the session id opens and checks out.
std::optional<std::array<uint8_t, 32>> authenticate(const ParsedHello& h, const RealityServer::Options& o) {
  // Repeats the client's agreement with the roles exchanged: the server's static private key and
  // the public share from the hello.
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, o.private_key.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, h.x25519.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  uint8_t shared[32];
  std::size_t len = 32;
  const bool agreed = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                      EVP_PKEY_derive(ctx, shared, &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  if (!agreed) return std::nullopt;
  // HKDF-SHA256(salt = random[0..20], ikm = shared, info = "REALITY"), the
  // server's own way: through the library's HKDF.
  std::array<uint8_t, 32> key{};
  EVP_PKEY_CTX* hkdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t key_len = key.size();
  const bool derived = EVP_PKEY_derive_init(hkdf) == 1 && EVP_PKEY_CTX_set_hkdf_md(hkdf, EVP_sha256()) == 1 &&
                       EVP_PKEY_CTX_set1_hkdf_salt(hkdf, h.random.data(), 20) == 1 &&
                       EVP_PKEY_CTX_set1_hkdf_key(hkdf, shared, 32) == 1 &&
                       EVP_PKEY_CTX_add1_hkdf_info(hkdf, reinterpret_cast<const unsigned char*>("REALITY"), 7) == 1 &&
                       EVP_PKEY_derive(hkdf, key.data(), &key_len) == 1;
  EVP_PKEY_CTX_free(hkdf);
  if (!derived) return std::nullopt;

  uint8_t plain[16];
  EVP_CIPHER_CTX* aead = EVP_CIPHER_CTX_new();
  int n = 0;
  // Opening succeeds if the client knew this server's public key and the hello arrived unaltered,
  // since the tag covers both ciphertext and hello.
  const bool opened =
      EVP_DecryptInit_ex(aead, EVP_aes_256_gcm(), nullptr, key.data(), h.random.data() + 20) == 1 &&
      EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(h.session_id.data() + 16)) == 1 &&
      EVP_DecryptUpdate(aead, nullptr, &n, h.message.data(), int(h.message.size())) == 1 &&
      EVP_DecryptUpdate(aead, plain, &n, h.session_id.data(), 16) == 1 && EVP_DecryptFinal_ex(aead, plain + n, &n) == 1;
  EVP_CIPHER_CTX_free(aead);
  // A session id that does not open is an ordinary case here; clearing the thread's error queue
  // keeps its entries from being taken for errors of later TLS calls.
  ERR_clear_error();
  if (!opened || plain[0] != 0 || plain[1] != 0 || plain[2] != 0 || plain[3] != 0) return std::nullopt;
  const long stamp = long(uint32_t(plain[4]) << 24 | uint32_t(plain[5]) << 16 | uint32_t(plain[6]) << 8 | plain[7]);
  const long now = long(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  // The difference counts in both directions, so a client clock that runs ahead is held to the
  // same limit as one that lags.
  if (std::labs(now - stamp) > o.max_time_difference_s) return std::nullopt;
  // Ids are compared in padded form: 0a 0b becomes 0a 0b and six zeros, so an id that differs just
  // by trailing zeros is the same id.
  const bool known = std::any_of(o.short_ids.begin(), o.short_ids.end(), [&](const std::vector<uint8_t>& id) {
    uint8_t padded[8] = {};
    std::copy_n(id.begin(), std::min<std::size_t>(id.size(), 8), padded);
    return std::memcmp(padded, plain + 8, 8) == 0;
  });
  if (!known) return std::nullopt;
  return key;
}

// The Ed25519 certificate whose signature bytes are HMAC-SHA512(key, its key).
X509* proof_certificate(EVP_PKEY* ed25519, const std::array<uint8_t, 32>& auth_key) {
  // Signs normally first, then overwrites the signature in the encoded form. Both an Ed25519
  // signature and HMAC-SHA512 are 64 bytes, and the signature ends the DER, so no length field has
  // to change. The caller owns the result.
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, ed25519);
  X509_sign(cert, ed25519, nullptr);
  std::vector<uint8_t> der(std::size_t(i2d_X509(cert, nullptr)));
  // i2d_X509 advances the pointer it is given, hence a copy of the buffer's start.
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  uint8_t raw[32];
  std::size_t raw_len = 32;
  EVP_PKEY_get_raw_public_key(ed25519, raw, &raw_len);
  unsigned mac_len = 0;
  HMAC(EVP_sha512(), auth_key.data(), 32, raw, 32, der.data() + der.size() - 64, &mac_len);
  const unsigned char* q = der.data();
  return d2i_X509(nullptr, &q, long(der.size()));
}

void relay(int a, int b) {
  std::vector<uint8_t> buf(65536);
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  // Waits without a time limit. The first end of stream or error on either side ends the relay for
  // both, and hang-ups are passed to recv so that remaining data is read first.
  while (poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      if (send(fds[1 - i].fd, buf.data(), std::size_t(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace

std::array<uint8_t, 32> RealityServer::generate_private_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::array<uint8_t, 32> out{};
  std::size_t len = 32;
  EVP_PKEY_get_raw_private_key(key, out.data(), &len);
  EVP_PKEY_free(key);
  return out;
}

std::unique_ptr<RealityServer> RealityServer::start(Options options) {
  // OpenSSL writes to the socket with write(): a client that has gone must
  // not end the test program.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<RealityServer> s(new RealityServer(std::move(options)));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, s->options_.private_key.data(), 32);
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(key, s->public_key_.data(), &len);
  EVP_PKEY_free(key);
  // The handler holds a plain pointer to this object, which stays valid when the unique_ptr is
  // moved to the caller.
  s->server_ = proxy::testing::ThreadPerConnectionServer::start([raw = s.get()](int fd) { raw->handle(fd); });
  if (!s->server_) return nullptr;
  return s;
}

// Drops the listener first, while the options and counters that its handlers use still exist.
RealityServer::~RealityServer() { server_.reset(); }

void RealityServer::handle(int fd) {
  auto hello = peek_hello(fd);
  auto key = hello ? authenticate(*hello, options_) : std::nullopt;
  if (!key) {
    // With no fallback port, an unauthenticated client gets no answer.
    if (options_.fallback_port == 0) return;
    const int upstream = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(options_.fallback_port);
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ++relayed_;
      relay(fd, upstream);
    }
    close(upstream);
    return;
  }
  ++authenticated_;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // No session tickets, so that no extra records follow the handshake ahead of what serve writes.
  SSL_CTX_set_num_tickets(ctx, 0);
  EVP_PKEY* ed25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = proof_certificate(ed25519, *key);
  SSL* ssl = SSL_new(ctx);
  SSL_use_certificate(ssl, cert);
  SSL_use_PrivateKey(ssl, ed25519);
  SSL_set_fd(ssl, fd);
  // serve gets the descriptor besides the session, so that it can also move bytes past TLS on the
  // same socket.
  if (SSL_accept(ssl) == 1 && options_.serve) options_.serve(ssl, fd);
  ERR_clear_error();
  // SSL_set_fd leaves the descriptor with its owner, so freeing the session does not close it.
  SSL_free(ssl);
  X509_free(cert);
  EVP_PKEY_free(ed25519);
  SSL_CTX_free(ctx);
}

void serve_echo(ssl_st* ssl, int) {
  char buf[16384];
  while (true) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    // Ends on a closed session as well as on an error; each read is written back in full before
    // the next.
    if (n <= 0 || SSL_write(ssl, buf, n) != n) return;
  }
}

}  // namespace skarn::proxy::transport::testing
