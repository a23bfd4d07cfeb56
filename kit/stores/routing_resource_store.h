#pragma once

#include <optional>
#include <string_view>

#include "kit/core/app_group.h"
#include "kit/values/routing_resource.h"

namespace kit {

// Whether an installed resource can serve a connection. An update is due
// after a week without a check; past `RoutingResourceStore::kMaximumAge` it
// is required and the resource no longer serves a connection.
struct RoutingResourceStatus {
  enum class State : std::uint8_t { current, updateDue, invalid, notInstalled };
  State state = State::notInstalled;
  std::optional<RoutingResourceRecord> record;
  bool updateRequired = false;  // updateDue only

  bool isUsableForConnection() const {
    return state == State::current || (state == State::updateDue && !updateRequired);
  }
  bool operator==(const RoutingResourceStatus&) const = default;
};

// The country database and the GeoSite file, with a record of where each
// came from; files under "Resources/".
class RoutingResourceStore {
 public:
  static constexpr std::string_view kRecordsFile = "Resources/records.json";
  // A downloaded or bundled resource older than this is due for an update.
  static constexpr std::chrono::hours kUpdatePeriod{24 * 7};
  // A downloaded or bundled resource neither updated nor confirmed by a
  // check for this long is too old to connect with.
  static constexpr std::chrono::hours kMaximumAge{24 * 30};

  explicit RoutingResourceStore(AppGroupRoot root) : root_(std::move(root)) {}

  // Checks the bytes for the kind's format ("invalidRoutingResource"),
  // writes them and records them.
  Result<RoutingResourceRecord> install(ByteView data, RoutingResourceKind kind, RoutingResourceRecord::Origin origin,
                                        Date installedAt);
  Result<RoutingResourceRecord> installUserProvided(ByteView data, RoutingResourceKind kind, Date installedAt) {
    return install(data, kind, RoutingResourceRecord::Origin::userProvided, installedAt);
  }
  Result<std::optional<RoutingResourceRecord>> record(RoutingResourceKind kind) const;
  Result<void> markChecked(RoutingResourceKind kind, Date at);
  // Compares the file with its record.
  RoutingResourceStatus status(RoutingResourceKind kind, Date now) const;
  // The user-provided resources a profile needs (by the inspector's
  // reading of its rules, providers and DNS section), for an engine start.
  Result<RoutingResourceSnapshot> launchResourceSnapshot(std::string_view yaml, Date now) const;
  // Copies the usable resources a profile needs into "Runtime/", where the
  // engine looks for them; the kinds copied.
  Result<std::vector<RoutingResourceKind>> prepareRuntimeResources(std::string_view yaml, Date now) const;
  std::filesystem::path file_path(RoutingResourceKind kind) const;

 private:
  Result<void> write_records(const std::vector<RoutingResourceRecord>& records);
  Result<std::vector<RoutingResourceRecord>> records() const;
  AppGroupRoot root_;
};

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(ByteView data);

}  // namespace kit
