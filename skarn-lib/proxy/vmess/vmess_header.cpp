/*
 * Builds the opening bytes of a VMess connection together with the keys the connection uses
 * afterwards. draw_request_choices collects the randomness and the clock reading in one
 * RequestChoices, and build_request takes these as input, so the same choices reproduce the same
 * bytes. build_request first fills the ConnectionKeys, then lets header_body lay out the plain
 * header from them, and last protects it through aead_request when the alter id is 0 or
 * legacy_request otherwise.
 */
#include "skarn-lib/proxy/vmess/vmess_header.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

#include "skarn-lib/common/crypto/aead.h"
#include "skarn-lib/common/encoding/uuid.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/utils/digest.h"

namespace skarn::proxy::vmess {
namespace {

// Writes the lowest `bytes` bytes of `v`, highest first: 0x0102 with 2 gives 01 02. Higher bytes
// are dropped silently.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A view, not a copy: given a temporary, it is valid only to the end of the full expression, so it
// may be passed straight into a call but not stored. N must not exceed 32.
template <std::size_t N>
std::span<const std::uint8_t> first(const Bytes32& b) {
  return std::span<const std::uint8_t>(b.data(), N);
}

void random_bytes(std::span<std::uint8_t> out) {
  // Keys and nonces come from here, so the process stops instead of going on with predictable
  // bytes.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Result<std::vector<std::uint8_t>> aead_request(const Bytes16& cmd_key, const std::vector<std::uint8_t>& body,
                                               const RequestChoices& c) {
  std::vector<std::uint8_t> plain;
  put_be(plain, c.timestamp, 8);
  plain.insert(plain.end(), c.auth_random.begin(), c.auth_random.end());
  // The argument is evaluated before the call appends anything, so the checksum covers the time
  // and the random bytes but not itself. The three parts must come to exactly 16 bytes, the size
  // of the block they are copied into.
  put_be(plain, crc32_ieee(plain), 4);
  Bytes16 block{};
  std::copy(plain.begin(), plain.end(), block.begin());
  const Bytes16 auth_id = aes128_encrypt_block(first<16>(vmess_kdf(cmd_key, "AES Auth ID Encryption")), block);

  // The auth id and the nonce enter all four derivations below, and the auth id is also the
  // associated data of both seals. That ties the sealed length and the sealed header to this one
  // request.
  const std::span<const std::uint8_t> aid(auth_id);
  const std::span<const std::uint8_t> nonce(c.connection_nonce);
  const auto length_key = vmess_kdf(cmd_key, "VMess Header AEAD Key_Length", {aid, nonce});
  const auto length_nonce = vmess_kdf(cmd_key, "VMess Header AEAD Nonce_Length", {aid, nonce});
  // The length of the plain body, not of its sealed form.
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  SKARN_TRY(auto sealed_length, crypto::aead_encrypt(first<16>(length_key), first<12>(length_nonce), length, aid));
  const auto header_key = vmess_kdf(cmd_key, "VMess Header AEAD Key", {aid, nonce});
  const auto header_nonce = vmess_kdf(cmd_key, "VMess Header AEAD Nonce", {aid, nonce});
  SKARN_TRY(auto sealed_header, crypto::aead_encrypt(first<16>(header_key), first<12>(header_nonce), body, aid));

  std::vector<std::uint8_t> out(auth_id.begin(), auth_id.end());
  out.insert(out.end(), sealed_length.begin(), sealed_length.end());
  // Sent in clear because the receiver needs it to derive the keys, even the one for the sealed
  // length that stands before it.
  out.insert(out.end(), c.connection_nonce.begin(), c.connection_nonce.end());
  out.insert(out.end(), sealed_header.begin(), sealed_header.end());
  return out;
}

std::vector<std::uint8_t> legacy_request(const Bytes16& id, const Bytes16& cmd_key, std::vector<std::uint8_t> body,
                                         const RequestChoices& c) {
  std::vector<std::uint8_t> ts;
  put_be(ts, c.timestamp, 8);
  // Sized in advance because HMAC writes its 16-byte MD5 result straight into it.
  std::vector<std::uint8_t> out(16);
  unsigned int len = 0;
  HMAC(EVP_md5(), id.data(), static_cast<int>(id.size()), ts.data(), ts.size(), out.data(), &len);
  std::vector<std::uint8_t> ts4;
  // The IV is the MD5 of the eight timestamp bytes repeated four times, 32 bytes in all.
  for (int i = 0; i < 4; ++i) ts4.insert(ts4.end(), ts.begin(), ts.end());
  const auto iv = utils::md5(std::span<const std::uint8_t>(ts4));
  // `body` is the function's own copy and is encrypted in place. The key comes from the user id
  // even when `id` above is an alter id.
  aes128_cfb(cmd_key, iv, body, true);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

Result<Security> parse_security(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower == "aes-128-gcm") return Security::Aes128Gcm;
  // An option that was never configured arrives as an empty string and gets the same cipher as
  // "auto".
  if (lower == "chacha20-poly1305" || lower == "auto" || lower.empty()) return Security::Chacha20Poly1305;
  if (lower == "none") return Security::None;
  return io_error(IoKind::InvalidInput, "invalid security");
}

RequestChoices draw_request_choices(std::uint16_t alter_id) {
  RequestChoices c;
  random_bytes(c.material);
  std::uint8_t r[3];
  random_bytes(r);
  // Keeps the low four bits, a length of 0 to 15, which is all that fits in the half byte
  // header_body has for it.
  c.padding_length = r[0] & 0x0F;
  random_bytes(c.padding);
  random_bytes(c.auth_random);
  random_bytes(c.connection_nonce);
  // Uniform over the alter ids and the user id (at most 65,536 entries).
  const std::size_t entries = static_cast<std::size_t>(alter_id) + 1;
  // Scales a 16-bit draw to the range 0 to entries - 1. With alter id 3 there are 4 entries, and a
  // draw of 0xC000 (49152) gives 49152 * 4 / 65536 = 3. With alter id 0 the result is always 0.
  c.id_index = ((std::size_t(r[1]) << 8 | r[2]) * entries) >> 16;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 yields 0 instead of wrapping to a huge unsigned value.
  c.timestamp = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  return c;
}

std::vector<std::uint8_t> header_body(const ConnectionKeys& keys, const session::SocksAddr& destination,
                                      std::uint8_t command, const RequestChoices& c) {
  std::vector<std::uint8_t> body;
  body.reserve(64 + 255);
  body.push_back(1);
  body.insert(body.end(), keys.request_iv.begin(), keys.request_iv.end());
  body.insert(body.end(), keys.request_key.begin(), keys.request_key.end());
  // A well-behaved server returns this byte first in its response header, which lets the client
  // match the reply to its request.
  body.push_back(keys.response_auth);
  body.push_back(0x01);
  const std::uint8_t padding = c.padding_length & 0x0F;
  // Padding length and security share one byte: a padding of 5 with Aes128Gcm (3) gives 0x53.
  body.push_back(static_cast<std::uint8_t>(padding << 4 | static_cast<std::uint8_t>(keys.security)));
  body.push_back(0);
  body.push_back(command);
  write_vmess_address(destination, body);
  body.insert(body.end(), c.padding.begin(), c.padding.begin() + padding);
  // Computed over all bytes so far, padding included, so it has to stay the last field.
  put_be(body, fnv1a32(body), 4);
  return body;
}

Result<Request> build_request(std::string_view uuid, std::uint16_t alter_id, Security security,
                              const session::SocksAddr& destination, std::uint8_t command,
                              const RequestChoices& c) {
  auto parsed = encoding::Uuid::parse(uuid);
  if (!parsed.ok()) {
    return io_error(IoKind::InvalidInput, "invalid uuid format, should be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
  }
  const Bytes16 user_id = parsed->bytes();
  const Bytes16 cmd_key = command_key(user_id);

  Request r;
  ConnectionKeys& k = r.keys;
  // `material` is cut up without overlap: bytes 0 to 15 are the IV, 16 to 31 the key, and byte 32
  // the response check.
  std::copy_n(c.material.begin(), 16, k.request_iv.begin());
  std::copy_n(c.material.begin() + 16, 16, k.request_key.begin());
  k.response_auth = c.material[32];
  k.security = security;
  // This flag picks both the header format and the derivation of the response keys: SHA-256 cut to
  // 16 bytes for AEAD, MD5 for the older form.
  k.aead = alter_id == 0;
  if (k.aead) {
    const auto key = utils::sha256(std::span<const std::uint8_t>(k.request_key));
    const auto iv = utils::sha256(std::span<const std::uint8_t>(k.request_iv));
    std::copy_n(key.begin(), 16, k.response_key.begin());
    std::copy_n(iv.begin(), 16, k.response_iv.begin());
  } else {
    k.response_key = utils::md5(std::span<const std::uint8_t>(k.request_key));
    k.response_iv = utils::md5(std::span<const std::uint8_t>(k.request_iv));
  }
  // header_body reads the IV, key, check byte and security out of `k`, so those must be filled in
  // by now.
  auto body = header_body(k, destination, command, c);
  if (k.aead) {
    SKARN_TRY(r.bytes, aead_request(cmd_key, body, c));
  } else {
    // The id list: the alter ids, then the user id.
    auto ids = alter_ids(user_id, alter_id);
    ids.push_back(user_id);
    // The list has alter_id + 1 entries, the same number the index was drawn for. An index beyond
    // it, possible when choices are set by hand, falls back to the last entry, the user id.
    r.bytes = legacy_request(ids[std::min(c.id_index, ids.size() - 1)], cmd_key, std::move(body), c);
  }
  return r;
}

}  // namespace skarn::proxy::vmess
