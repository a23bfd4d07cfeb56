#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "skarn-lib/session/session.h"

// The hashing a load-balance group spreads destinations with.
namespace skarn::proxy::group {

// MurmurHash3, x86 32-bit variant, over the bytes of `data`.
std::uint32_t murmur3_32(std::string_view data, std::uint32_t seed = 0);

// Jump consistent hash (Lamping and Veach) of `key` into `buckets`
// buckets: a stable bucket per key that moves only when a new bucket takes
// it over. -1 for no buckets.
std::int32_t jump_consistent_hash(std::uint64_t key, std::int32_t buckets);

// The registrable domain of a host name under the public suffix list: the
// matching suffix plus the label in front of it, an unlisted last label
// counting as a suffix. Empty for a name that is itself a public suffix, and
// for a name that begins or ends with a dot or holds two dots in a row.
std::string registrable_domain(std::string_view name);

// What a destination is hashed by: the registrable domain of a name, the
// text form of an IP address.
std::string strategy_key(const session::SocksAddr& destination);

}  // namespace skarn::proxy::group
