/*
 * Computes MD5 and SHA-256 in a single call to OpenSSL's EVP_Digest, with one template behind both
 * algorithms and both input types.
 */
#include "skarn-lib/common/utils/digest.h"

#include <openssl/evp.h>

#include "skarn-lib/common/utils/hex.h"

namespace skarn::utils {
namespace {

// N must be no smaller than the output of `md`, because EVP_Digest writes the algorithm's full
// length into `out`: 16 bytes for MD5, 32 for SHA-256.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, const void* data, size_t size) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data, size, out.data(), &len, md, nullptr);
  return out;
}

}  // namespace

Md5Digest md5(std::span<const uint8_t> data) {
  return digest<16>(EVP_md5(), data.data(), data.size());
}
Md5Digest md5(std::string_view data) { return digest<16>(EVP_md5(), data.data(), data.size()); }

std::string md5_hex(std::string_view data) { return encode_hex(md5(data)); }

Sha256Digest sha256(std::span<const uint8_t> data) {
  return digest<32>(EVP_sha256(), data.data(), data.size());
}
Sha256Digest sha256(std::string_view data) {
  return digest<32>(EVP_sha256(), data.data(), data.size());
}

}  // namespace skarn::utils
