#pragma once

#include <cstdint>

namespace skarn::testing {

// A port on 127.0.0.1 that nothing uses for TCP or UDP right now, for a
// peer or listener a test is about to start.
//
// Tests run side by side, and every outgoing connection of every test takes
// its local port from the kernel's ephemeral range; a port the kernel handed
// out for "port 0" and that was closed again is exactly what the next
// outgoing connection may take before the test's server binds it. So the
// port is drawn at random from below that range, where only listeners live,
// and checked by binding it for TCP and UDP. It is then claimed for this
// process in a folder the tests share (scripts/testing/free_port.sh claims
// there too), so no other test, and no later call here, draws it while this
// process lives. Zero when none was found.
std::uint16_t free_port();

}  // namespace skarn::testing
