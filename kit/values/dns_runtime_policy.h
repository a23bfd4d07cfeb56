#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kit {

// Per-connection DNS overrides of the profile. Every setting is one byte:
// 0 follows the profile, any other value v is the engine's value v - 1.
enum class DNSRuntimeResolutionMode : std::uint8_t { followProfile = 0, normal = 1, fakeIP = 2, redirHost = 3 };
enum class DNSRuntimeBoolean : std::uint8_t { followProfile = 0, off = 1, on = 2 };

inline constexpr std::array<DNSRuntimeResolutionMode, 4> kAllDNSRuntimeResolutionModes = {
    DNSRuntimeResolutionMode::followProfile, DNSRuntimeResolutionMode::normal, DNSRuntimeResolutionMode::fakeIP,
    DNSRuntimeResolutionMode::redirHost};
inline constexpr std::array<DNSRuntimeBoolean, 3> kAllDNSRuntimeBooleans = {
    DNSRuntimeBoolean::followProfile, DNSRuntimeBoolean::off, DNSRuntimeBoolean::on};

struct DNSRuntimePolicy {
  DNSRuntimeResolutionMode resolutionMode = DNSRuntimeResolutionMode::followProfile;
  DNSRuntimeBoolean ipv6 = DNSRuntimeBoolean::followProfile;
  DNSRuntimeBoolean respectRules = DNSRuntimeBoolean::followProfile;

  static constexpr DNSRuntimePolicy inherited() { return {}; }
  constexpr bool is_inherited() const { return *this == inherited(); }

  // The three setting bytes in stored order: resolution mode, IPv6, rules.
  constexpr std::array<std::uint8_t, 3> bytes() const {
    return {static_cast<std::uint8_t>(resolutionMode), static_cast<std::uint8_t>(ipv6),
            static_cast<std::uint8_t>(respectRules)};
  }
  // None when a byte is out of range.
  static constexpr std::optional<DNSRuntimePolicy> from_bytes(std::uint8_t mode, std::uint8_t ipv6,
                                                              std::uint8_t rules) {
    if (mode > 3 || ipv6 > 2 || rules > 2) return std::nullopt;
    return DNSRuntimePolicy{static_cast<DNSRuntimeResolutionMode>(mode), static_cast<DNSRuntimeBoolean>(ipv6),
                            static_cast<DNSRuntimeBoolean>(rules)};
  }
  // The engine's values: -1 for follow the profile, else byte - 1.
  constexpr std::array<std::int32_t, 3> engine_values() const {
    auto b = bytes();
    return {static_cast<std::int32_t>(b[0]) - 1, static_cast<std::int32_t>(b[1]) - 1,
            static_cast<std::int32_t>(b[2]) - 1};
  }

  constexpr bool operator==(const DNSRuntimePolicy&) const = default;
};

}  // namespace kit
