/*
 * Derives a grouping key from a destination and supplies the hashes for spreading keys over
 * buckets. strategy_key reduces a domain to its registrable part, so hosts of one site share a
 * key, and uses the host text for anything else. murmur3_32 hashes bytes; jump_consistent_hash
 * maps a 64-bit key to a bucket and moves few keys when the bucket count changes.
 */
#include "skarn-lib/proxy/group/balance_hash.h"

#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace skarn::proxy::group {

namespace {

// `r` must be 1 to 31, since shifting by 32 is undefined.
std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

std::uint32_t fmix32(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

// The system's list when it can be read, else the one built into libpsl.
const psl_ctx_t* suffix_list() {
  // Loaded once, on first use, and kept for the life of the process.
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

std::uint32_t murmur3_32(std::string_view data, std::uint32_t seed) {
  constexpr std::uint32_t c1 = 0xcc9e2d51;
  constexpr std::uint32_t c2 = 0x1b873593;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t blocks = data.size() / 4;
  std::uint32_t h = seed;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint32_t k;
    std::memcpy(&k, bytes + i * 4, 4);  // little-endian block, as the reference reads it on x86
    k *= c1;
    k = rotl32(k, 15);
    k *= c2;
    h ^= k;
    h = rotl32(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  const unsigned char* tail = bytes + blocks * 4;
  std::uint32_t k = 0;
  // Seven bytes make one block and a tail of three, which enters at case 3 and falls through. A
  // size divisible by 4 skips the switch.
  switch (data.size() & 3) {
    case 3: k ^= std::uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= std::uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl32(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<std::uint32_t>(data.size());
  return fmix32(h);
}

std::int32_t jump_consistent_hash(std::uint64_t key, std::int32_t buckets) {
  std::int64_t b = -1;
  std::int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    // The quotient is at least 1, so `j` always passes `b` and the loop ends. Key 0 becomes 1, `j`
    // jumps to 2^31, and the result is bucket 0. With no buckets the result is -1.
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(std::int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::int32_t>(b);
}

std::string registrable_domain(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) {
    return {};
  }
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The result points into `lower`, so it is copied before returning. A bare suffix such as
  // "co.uk" gives null and thus an empty string.
  const char* found = psl_registrable_domain(suffix_list(), lower.c_str());
  return found ? std::string(found) : std::string();
}

std::string strategy_key(const session::SocksAddr& destination) {
  if (const auto* domain = destination.domain()) return registrable_domain(domain->name);
  return destination.host();
}

}  // namespace skarn::proxy::group
