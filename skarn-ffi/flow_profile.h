#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/internal/internal_config.h"

// How a profile is checked and reshaped for a flow engine.
namespace skarn::ffi {

// The flow engine's shape: nothing of the profile that serves other clients
// (listeners, DNS server, controller, tun), silent logging, DNS in the
// profile's mode (the host's claimed port-53 flows are answered by the
// engine, fake IPs included); a DNS section that names a nameserver by host
// name is switched off.
void reshape_for_flow_engine(config::InternalConfig& config);

// What transparent flows cannot serve, in a fixed order: remote proxy or
// rule providers, source-address rules (SRC-IP-CIDR, SRC-PORT, also inside
// logical rules), classical file or inline rule providers, and everything
// the embedded-profile check refuses. The error's text says which.
Result<void> check_flow_profile(config::InternalConfig& config);

// A file provider's path made relative to the canonical runtime directory,
// which it must stay inside as a regular file. Errors: "provider snapshot
// path escapes the profile directory", "provider snapshot path is
// unavailable", "provider snapshot must be a regular file in the profile
// directory".
Result<std::string> resolve_provider_snapshot_path(const std::filesystem::path& runtime_dir,
                                                   const std::string& configured);

// Every file provider's path resolved in place.
Result<void> resolve_provider_paths(config::InternalConfig& config, const std::filesystem::path& runtime_dir);

}  // namespace skarn::ffi
