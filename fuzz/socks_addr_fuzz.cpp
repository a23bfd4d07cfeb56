// Addresses as the profile and the proxy protocols give them as text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/session/socks_addr.h"

using skarn::session::SocketAddr;
using skarn::session::SocksAddr;

// Runs the same text through both address parsers and aborts when an accepted value breaks a rule;
// rejected text is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto addr = SocksAddr::from_str(text); addr) {
    (void)addr->to_string();
    (void)addr->debug_string();
    (void)addr->try_to_ip();
    if (addr->is_domain() && addr->host().size() > SocksAddr::kMaxDomainLength) std::abort();
  }
  // Compares ip and port after a second parse, not the strings, since the printed form may differ
  // from the input.
  if (auto sa = SocketAddr::parse(text); sa) {
    auto again = SocketAddr::parse(sa->to_string());
    if (!again || again->ip != sa->ip || again->port != sa->port) std::abort();
  }
  // High byte first: 0x01 0xBB gives 443. The two bytes also remain part of the host text.
  uint16_t port = size >= 2 ? uint16_t(data[0] << 8 | data[1]) : 0;
  (void)SocksAddr::try_from_host_port(std::string(text), port);
  return 0;
}
