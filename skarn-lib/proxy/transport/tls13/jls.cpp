/*
 * Makes and checks the hello randoms. jls_new_random and jls_random_verifies both end in jls_gcm,
 * which derives key and nonce from the secrets and the auth data, so sender and verifier must
 * build byte-identical auth data. The two auth data functions get there by blanking the fields
 * that cannot cover themselves. jls_authenticate joins the parts for a server: name check, auth
 * data, then one trial per user. Nothing is kept between calls.
 */
#include "skarn-lib/proxy/transport/tls13/jls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/transport/tls13/key_schedule.h"

namespace skarn::proxy::transport::tls13 {
namespace {

struct JlsCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// SHA-256(secret ‖ auth_data): the key with the password, the nonce with the IV.
std::array<uint8_t, 32> jls_digest(std::string_view secret, std::span<const uint8_t> auth_data) {
  std::array<uint8_t, 32> out{};
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned len = 0;
  if (ctx) {
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx.get(), secret.data(), secret.size());
    EVP_DigestUpdate(ctx.get(), auth_data.data(), auth_data.size());
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  }
  return out;
}

// AES-256-GCM with the whole 32-byte nonce (GCM's rule for nonces other than
// 96 bits GHASHes it into the first counter block). Encrypts `in` into
// `out`, or decrypts and checks `tag`; false when the tag does not verify.
bool jls_gcm(const JlsSecrets& secrets, std::span<const uint8_t> auth_data, bool encrypt,
             const uint8_t* in, uint8_t* out, uint8_t* tag) {
  const auto key = jls_digest(secrets.password, auth_data);
  const auto nonce = jls_digest(secrets.iv, auth_data);
  std::unique_ptr<EVP_CIPHER_CTX, JlsCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The nonce length is set between choosing the cipher and loading key and nonce, because GCM
  // defaults to 12 bytes and would otherwise read just the first 12 of the 32.
  bool good = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) == 1;
  // Decryption needs the expected tag before EVP_CipherFinal_ex, which compares it; when
  // encrypting, the tag can be read only after that call.
  if (good && !encrypt) good = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  good = good && EVP_CipherUpdate(ctx.get(), out, &n, in, 16) == 1 && n == 16 &&
         EVP_CipherFinal_ex(ctx.get(), out + 16, &n) == 1;
  if (good && encrypt) good = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  // A tag mismatch is an ordinary outcome while users are tried, so it must not linger in
  // OpenSSL's per-thread error queue.
  ERR_clear_error();
  return good;
}

// Tails a random must not end in: the TLS 1.3 downgrade markers and the
// end of the HelloRetryRequest random.
bool jls_reserved_tail(const std::array<uint8_t, 32>& random) {
  static constexpr uint8_t kTails[][8] = {
      {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01},
      {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x00},
      {0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c},
  };
  // The tail is bytes 24 to 31, which in a JLS random is the second half of the GCM tag.
  return std::any_of(std::begin(kTails), std::end(kTails),
                     [&](const uint8_t(&tail)[8]) { return std::memcmp(random.data() + 24, tail, 8) == 0; });
}

}  // namespace

std::array<uint8_t, 32> jls_fake_random(const JlsSecrets& secrets, std::span<const uint8_t> auth_data,
                                        std::span<const uint8_t, 16> seed) {
  std::array<uint8_t, 32> random{};
  uint8_t scratch[32];
  // The ciphertext becomes bytes 0 to 15 and the tag, written in place, bytes 16 to 31.
  if (jls_gcm(secrets, auth_data, true, seed.data(), scratch, random.data() + 16))
    std::memcpy(random.data(), scratch, 16);
  OPENSSL_cleanse(scratch, sizeof(scratch));
  return random;
}

std::array<uint8_t, 32> jls_new_random(const JlsSecrets& secrets, std::span<const uint8_t> auth_data) {
  std::array<uint8_t, 16> seed{};
  std::array<uint8_t, 32> random{};
  do {
    // jls_fake_random is deterministic, so a retry with the same seed would end in the same tail
    // again.
    RAND_bytes(seed.data(), int(seed.size()));
    random = jls_fake_random(secrets, auth_data, seed);
  } while (jls_reserved_tail(random));
  return random;
}

bool jls_random_verifies(const JlsSecrets& secrets, std::span<const uint8_t> auth_data,
                         std::span<const uint8_t, 32> random) {
  uint8_t tag[16];
  uint8_t plain[32];
  std::memcpy(tag, random.data() + 16, 16);
  // The recovered seed is of no interest; the verdict is the tag check alone.
  const bool good = jls_gcm(secrets, auth_data, false, random.data(), plain, tag);
  OPENSSL_cleanse(plain, sizeof(plain));
  return good;
}

std::vector<uint8_t> jls_client_hello_auth_data(std::span<const uint8_t> message, const ClientHelloInfo& info) {
  std::vector<uint8_t> auth(message.begin(), message.end());
  std::fill_n(auth.begin() + kHelloRandomOffset, 32, 0);
  if (info.binders_offset != 0) {
    // Each binder keeps its length byte; only its bytes become zero.
    std::size_t at = info.binders_offset + 2;
    // With one 32-byte binder and binders_offset 175, the length byte is at 177 and bytes 178 to
    // 209 are zeroed. The offsets hold only if `info` was parsed from these same bytes.
    for (const auto& binder : info.psk_binders) {
      std::fill_n(auth.begin() + std::ptrdiff_t(at + 1), binder.size(), 0);
      at += 1 + binder.size();
    }
  }
  return auth;
}

Result<std::vector<uint8_t>> jls_server_hello_auth_data(std::span<const uint8_t> message) {
  // No parser has seen this message, so type and length are checked here; 38 bytes is the least
  // that holds the whole random.
  if (message.size() < kHelloRandomOffset + 32 || message[0] != 2 ||
      (std::size_t(message[1]) << 16 | std::size_t(message[2]) << 8 | message[3]) != message.size() - 4)
    return io_error(IoKind::Other, "malformed ServerHello");
  std::vector<uint8_t> auth(message.begin(), message.end());
  std::fill_n(auth.begin() + kHelloRandomOffset, 32, 0);
  return auth;
}

std::optional<std::size_t> jls_authenticate(std::span<const uint8_t> message, const ClientHelloInfo& info,
                                            std::span<const JlsSecrets> users,
                                            const std::optional<std::string>& expected_server_name) {
  // An absent host name compares unequal to an expected one, so it is turned away here before any
  // hashing.
  if (expected_server_name && info.server_name != *expected_server_name) return std::nullopt;
  const auto auth = jls_client_hello_auth_data(message, info);
  // The auth data does not depend on the user, so it is built once. A match costs two hashes and
  // one decryption per user tried, and the lowest matching index wins.
  for (std::size_t i = 0; i < users.size(); ++i)
    if (jls_random_verifies(users[i], auth, info.random)) return i;
  return std::nullopt;
}

}  // namespace skarn::proxy::transport::tls13
