/*
 * Orders sequence numbers by the sign of their 32-bit difference, so seq_lt(0xFFFFFFF0, 0x10)
 * holds: the difference is -32. Operands must lie less than 2^31 apart.
 */
#pragma once

#include <cstdint>

// Sequence-number comparisons modulo 2^32 (RFC 793 section 3.3).
namespace skarn::netstack::tcp {

inline bool seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool seq_le(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool seq_gt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool seq_ge(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
inline uint32_t seq_max(uint32_t a, uint32_t b) { return seq_gt(a, b) ? a : b; }

}  // namespace skarn::netstack::tcp
