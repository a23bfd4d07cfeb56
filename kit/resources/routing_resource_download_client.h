#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/net/https_client.h"
#include "kit/resources/routing_resource_error.h"
#include "kit/stores/routing_resource_store.h"

namespace kit {

// Where a newer copy of a resource comes from and how it is checked.
struct RoutingResourceRemoteDescriptor {
  RoutingResourceKind kind = RoutingResourceKind::countryMMDB;
  std::string url;                         // https only
  std::optional<std::string> checksumURL;  // a sha256sum-style file for `url`, https only
  std::optional<std::string> sha256;       // a known digest (lower-case hex)
  bool gzip = false;                       // the file is served gzip-compressed
  std::uint64_t maximumBytes = kMaximumRoutingResourceBytes;

  // The maintained sources: the GeoSite categories of the V2Fly domain list
  // (with its published checksum) and the DB-IP Lite country database of
  // the current month (gzip, checked by the store's format check).
  static Result<RoutingResourceRemoteDescriptor> maintainedDefault(RoutingResourceKind kind, Date now);
};

struct RoutingResourceRefreshOutcome {
  RoutingResourceKind kind = RoutingResourceKind::countryMMDB;
  bool changed = false;  // false: the source holds the installed bytes
  RoutingResourceRecord record;

  bool operator==(const RoutingResourceRefreshOutcome&) const = default;
};

// Downloads, verifies and installs routing resources. Errors are
// RoutingResourceError values (see `RoutingResourceError::from`).
class RoutingResourceDownloadClient {
 public:
  // Where each kind comes from; `maintainedDefault` unless a test or a
  // setting names other sources.
  using SourceLookup = std::function<Result<RoutingResourceRemoteDescriptor>(RoutingResourceKind, Date)>;

  explicit RoutingResourceDownloadClient(std::shared_ptr<HttpsGetter> getter,
                                         SourceLookup sources = &RoutingResourceRemoteDescriptor::maintainedDefault)
      : getter_(std::move(getter)), sources_(std::move(sources)) {}

  // Fetches the descriptor's file, checks size, checksum and format, and
  // installs it unless its bytes equal the current record's (then only the
  // check date is recorded).
  Result<RoutingResourceRefreshOutcome> refresh(const RoutingResourceRemoteDescriptor& descriptor,
                                                RoutingResourceStore& store,
                                                const std::optional<RoutingResourceRecord>& current, Date now);

  // Fetches every kind the profile needs that has no copy usable for a
  // connection at `statusDate` from its maintained source; the kinds
  // installed, in kind order.
  Result<std::vector<RoutingResourceKind>> ensureRequiredResources(std::string_view yaml, RoutingResourceStore& store,
                                                                   Date statusDate);

 private:
  std::shared_ptr<HttpsGetter> getter_;
  SourceLookup sources_;
};

}  // namespace kit
