#pragma once

#include <cstdint>

namespace skarn::proxy::transport::tls13 {

// The key-share groups the own TLS 1.3 engines speak.
inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupSecp256r1 = 0x0017;

}  // namespace skarn::proxy::transport::tls13
