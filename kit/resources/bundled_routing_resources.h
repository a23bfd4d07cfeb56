#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/core/bytes.h"
#include "kit/stores/routing_resource_store.h"

namespace kit {

// The resource files shipped with the app: "Country.mmdb" and "GeoSite.dat"
// in one directory, with a "SHA256SUMS" file ("<hex>  <file name>" lines,
// as sha256sum writes them) that every shipped file must match.
class BundledRoutingResources {
 public:
  static constexpr std::string_view kChecksumFile = "SHA256SUMS";

  // No directory: nothing is shipped.
  explicit BundledRoutingResources(std::optional<std::filesystem::path> directory)
      : directory_(std::move(directory)) {}

  // The shipped bytes of a kind; none when the kind is not shipped.
  // "bundledVerificationFailed" when the file is not in the checksum list or
  // does not match it.
  Result<std::optional<Bytes>> data(RoutingResourceKind kind) const;

  // Installs the shipped copy of every kind the profile needs whose
  // installed copy is missing or invalid; a downloaded or user-provided copy
  // that still verifies is kept. The kinds installed, in kind order.
  Result<std::vector<RoutingResourceKind>> installMissingResources(std::string_view yaml,
                                                                   RoutingResourceStore& store, Date now) const;

 private:
  std::optional<std::filesystem::path> directory_;
};

}  // namespace kit
