#pragma once

#include <cstdint>

namespace skarn::testing {

// Waits until 127.0.0.1:port accepts TCP connections (a peer a test just
// started is listening); false when `timeout_ms` passes first.
bool wait_for_tcp(std::uint16_t port, int timeout_ms = 20000);

}  // namespace skarn::testing
