#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core/bytes.h"
#include "kit/values/date.h"

namespace kit {

enum class RoutingResourceKind : std::uint8_t { countryMMDB = 0, geoSite = 1 };

inline constexpr std::array<RoutingResourceKind, 2> kAllRoutingResourceKinds = {RoutingResourceKind::countryMMDB,
                                                                                RoutingResourceKind::geoSite};

constexpr std::string_view routing_resource_file_name(RoutingResourceKind kind) {
  return kind == RoutingResourceKind::countryMMDB ? "Country.mmdb" : "GeoSite.dat";
}

// An installed routing resource: where it came from and when.
struct RoutingResourceRecord {
  enum class Origin : std::uint8_t { bundled = 0, downloaded = 1, userProvided = 2 };

  RoutingResourceKind kind = RoutingResourceKind::countryMMDB;
  std::string sha256;  // lower-case hex of the file's bytes
  std::uint64_t byteCount = 0;
  Date updatedAt{};
  Origin origin = Origin::downloaded;
  std::optional<Date> lastCheckedAt;

  bool operator==(const RoutingResourceRecord&) const = default;
};

// The resources handed to an engine at start: bytes by kind.
using RoutingResourceSnapshot = std::map<RoutingResourceKind, Bytes>;

}  // namespace kit
