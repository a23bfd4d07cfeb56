#include "skarn-lib/proxy/transport/reality/reality_layer.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/transport/reality/splicable_tls_stream.h"
#include "skarn-lib/proxy/transport/tls.h"
#include "skarn-lib/proxy/transport/tls13/tls13_stream.h"

namespace skarn::proxy::transport {
namespace {

SkarnError reality_crypto_error(const char* what) {
  ERR_clear_error();
  return io_error(IoKind::Other, fmt::format("Reality crypto error: {}", what));
}

uint32_t unix_now() {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}


asio::awaitable<Result<std::unique_ptr<tls13::Tls13Stream>>> reality_handshake(const RealityOptions& options,
                                                                               ProxyStreamPtr stream,
                                                                               bool record_bounded) {
  if (options.short_id.size() > 8) co_return io_error(IoKind::Other, "Reality short_id must be at most 8 bytes");
  if (!valid_server_name(options.server_name))
    co_return io_error(IoKind::InvalidInput, fmt::format("invalid TLS server name '{}'", options.server_name));
  // Filled while the hello is built, read when the certificate arrives.
  auto auth_key = std::make_shared<std::optional<RealityAuthKey>>();
  tls13::ClientConfig config;
  config.server_name = options.server_name;
  config.verifier = tls13::system_verifier();
  config.groups = {tls13::kGroupX25519};
  config.session_id_hook = [auth_key, public_key = options.public_key,
                            short_id = options.short_id](tls13::ClientHelloView& hello) -> Result<void> {
    auto key = seal_reality_session_id(hello, public_key, short_id, unix_now());
    if (!key.ok()) return std::move(key).error();
    *auth_key = *key;
    return ok();
  };
  config.certificate_hook = [auth_key](std::span<const uint8_t> end_entity) {
    return auth_key->has_value() && reality_certificate_matches(end_entity, **auth_key);
  };
  auto connected = co_await tls13::Tls13Stream::connect(std::move(config), std::move(stream), record_bounded);
  if (!connected.ok()) co_return io_error(IoKind::Other, connected.error().display());
  co_return std::move(connected).value();
}

}  // namespace

std::array<uint8_t, 16> reality_session_id_plaintext(std::span<const uint8_t> short_id, uint32_t unix_time) {
  std::array<uint8_t, 16> plain{};
  plain[4] = uint8_t(unix_time >> 24);
  plain[5] = uint8_t(unix_time >> 16);
  plain[6] = uint8_t(unix_time >> 8);
  plain[7] = uint8_t(unix_time);
  std::copy_n(short_id.begin(), std::min<std::size_t>(short_id.size(), 8), plain.begin() + 8);
  return plain;
}

Result<RealityAuthKey> seal_reality_session_id(tls13::ClientHelloView& hello, const std::array<uint8_t, 32>& public_key,
                                               std::span<const uint8_t> short_id, uint32_t unix_time) {
  if (short_id.size() > 8) return io_error(IoKind::Other, "Reality short_id must be at most 8 bytes");
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, hello.x25519_private.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), 32);
  EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  std::array<uint8_t, 32> shared{};
  std::size_t shared_len = shared.size();
  const bool agreed = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                      EVP_PKEY_derive(ctx, shared.data(), &shared_len) == 1 && shared_len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  if (!agreed) return reality_crypto_error("X25519 agreement failed");

  // HKDF-SHA256: one block of output is the whole key.
  uint8_t prk[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), hello.random.data(), 20, shared.data(), shared.size(), prk, &len);
  OPENSSL_cleanse(shared.data(), shared.size());
  const uint8_t info[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y', 1};
  RealityAuthKey key{};
  HMAC(EVP_sha256(), prk, 32, info, sizeof info, key.data(), &len);
  OPENSSL_cleanse(prk, sizeof prk);

  const auto plain = reality_session_id_plaintext(short_id, unix_time);
  uint8_t* session_id = hello.message.data() + hello.session_id_offset;
  EVP_CIPHER_CTX* aead = EVP_CIPHER_CTX_new();
  int n = 0;
  // The hello with its session id still zero is the additional data.
  const bool sealed = aead && EVP_EncryptInit_ex(aead, EVP_aes_256_gcm(), nullptr, key.data(), hello.random.data() + 20) == 1 &&
                      EVP_EncryptUpdate(aead, nullptr, &n, hello.message.data(), int(hello.message.size())) == 1 &&
                      EVP_EncryptUpdate(aead, session_id, &n, plain.data(), 16) == 1 &&
                      EVP_EncryptFinal_ex(aead, session_id + 16, &n) == 1 &&
                      EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_GET_TAG, 16, session_id + 16) == 1;
  EVP_CIPHER_CTX_free(aead);
  if (!sealed) return reality_crypto_error("AES-256-GCM sealing failed");
  return key;
}

bool reality_certificate_matches(std::span<const uint8_t> end_entity, const RealityAuthKey& key) {
  if (end_entity.size() < 64) return false;
  const unsigned char* p = end_entity.data();
  X509* cert = d2i_X509(nullptr, &p, long(end_entity.size()));
  if (!cert) {
    ERR_clear_error();
    return false;
  }
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  uint8_t raw[32];
  std::size_t raw_len = sizeof raw;
  const bool ed25519 = pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_ED25519 &&
                       EVP_PKEY_get_raw_public_key(pub, raw, &raw_len) == 1 && raw_len == 32;
  X509_free(cert);
  if (!ed25519) {
    ERR_clear_error();
    return false;
  }
  uint8_t mac[64];
  unsigned len = 0;
  HMAC(EVP_sha512(), key.data(), int(key.size()), raw, sizeof raw, mac, &len);
  return len == 64 && CRYPTO_memcmp(mac, end_entity.data() + end_entity.size() - 64, 64) == 0;
}

asio::awaitable<Result<ProxyStreamPtr>> reality_proxy_stream(const RealityOptions& options, ProxyStreamPtr stream) {
  auto tls = co_await reality_handshake(options, std::move(stream), false);
  if (!tls.ok()) co_return std::move(tls).error();
  co_return ProxyStreamPtr(std::move(tls).value());
}

asio::awaitable<Result<SplicableConnection>> reality_connect_splicable(const RealityOptions& options,
                                                                       ProxyStreamPtr stream) {
  auto tls = co_await reality_handshake(options, std::move(stream), true);
  if (!tls.ok()) co_return std::move(tls).error();
  SplicableConnection out;
  out.read_switch = std::make_shared<std::atomic<bool>>(false);
  out.write_switch = std::make_shared<std::atomic<bool>>(false);
  out.stream = std::make_unique<SplicableTlsStream>(std::move(tls).value(), out.read_switch, out.write_switch);
  co_return std::move(out);
}

}  // namespace skarn::proxy::transport
