#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "skarn-ffi/embedded_profile.h"
#include "skarn-ffi/include/skarn.h"
#include "skarn-lib/common/result.h"

// The shared body of the exported start forms and the checks of their
// records; the exported functions in start.cpp only map arguments.
namespace skarn::ffi {

// External routing mode (0 rule, 1 global, 2 direct) to the configuration's
// (1, 0, 2); none above 2.
std::optional<std::uint8_t> internal_routing_mode(std::uint32_t external);

// Reasons: "invalid DNS policy structure size", "invalid DNS policy value".
// Null: no policy.
Result<std::optional<DnsPolicy>> parse_dns_policy(const SkarnDnsPolicy* record);

// Reasons: "invalid local proxy structure size", "invalid local proxy enabled
// value", "disabled local proxy must use zero ports", "local proxy port is
// outside the supported range", "local proxy ports must be distinct".
// Null or disabled: no local proxy.
Result<std::optional<LocalProxy>> parse_local_proxy(const SkarnLocalProxy* record);

struct PacketFlowStart {
  const char* profile = nullptr;
  const char* second = nullptr;
  const char* runtime_dir = nullptr;
  std::uint32_t mtu = 0;
  std::uint32_t runtime_kind = 0;
  std::uint8_t internal_mode = 3;
  std::optional<DnsPolicy> dns_policy;
  std::optional<LocalProxy> local_proxy;
  std::optional<std::array<std::uint8_t, 32>> fake_ip_cache_key;
};

// Checks, loads, reshapes and runs; blocks for the engine's life. The text
// returned: "" on a clean stop, "Error: ..." otherwise.
std::string start_packet_flow(const PacketFlowStart& start);

// The plain host's body: the profile as written, on the calling thread.
std::string start_host(const char* profile, const char* runtime_dir);

// skarn_shutdown's body: cancels every run's token and clears the control
// slot; true when a run was registered.
bool shutdown_all();

// A heap copy for the C caller (freed by skarn_free_string); `fallback`
// when the text holds a NUL byte.
char* to_c_string(const std::string& text, const char* fallback);

}  // namespace skarn::ffi
