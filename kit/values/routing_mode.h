#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kit {

// How the engine routes: by the profile's rules, everything through the
// global group, or everything direct. The raw values are what the engine
// and the byte formats carry.
enum class RoutingMode : std::uint8_t { rule = 0, global = 1, direct = 2 };

inline constexpr std::array<RoutingMode, 3> kAllRoutingModes = {RoutingMode::rule, RoutingMode::global,
                                                                RoutingMode::direct};

constexpr std::string_view routing_mode_name(RoutingMode mode) {
  switch (mode) {
    case RoutingMode::rule: return "rule";
    case RoutingMode::global: return "global";
    case RoutingMode::direct: return "direct";
  }
  return "rule";
}

constexpr std::optional<RoutingMode> routing_mode_from_raw(std::uint64_t raw) {
  if (raw > 2) return std::nullopt;
  return static_cast<RoutingMode>(raw);
}

constexpr std::optional<RoutingMode> routing_mode_from_name(std::string_view name) {
  for (auto mode : kAllRoutingModes)
    if (routing_mode_name(mode) == name) return mode;
  return std::nullopt;
}

// The recording level of the diagnostic log.
enum class DiagnosticLogLevel : std::uint8_t { off = 0, standard = 1, verbose = 2 };

constexpr std::optional<DiagnosticLogLevel> diagnostic_log_level_from_raw(std::uint64_t raw) {
  if (raw > 2) return std::nullopt;
  return static_cast<DiagnosticLogLevel>(raw);
}

}  // namespace kit
