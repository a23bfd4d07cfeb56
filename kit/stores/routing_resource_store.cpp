/*
 * Keeps the routing files that rules need, together with one JSON list of records holding each
 * file's digest, origin and dates. install() checks and writes the bytes, then replaces the
 * record; status() later hashes the file again and compares it with that record, so the two have
 * to change together. The launch snapshot and the runtime copy both ask status() first and pass
 * over what is not usable.
 */
#include "kit/stores/routing_resource_store.h"

#include <sodium.h>

#include <algorithm>

#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/stores/json_file.h"
#include "kit/stores/value_json.h"

namespace kit {
namespace {

std::string relative_of(RoutingResourceKind kind) {
  return "Resources/" + std::string(routing_resource_file_name(kind));
}

bool looks_like(RoutingResourceKind kind, ByteView data) {
  if (data.empty()) return false;
  if (kind == RoutingResourceKind::countryMMDB) {
    // The metadata section of a MaxMind database starts with this marker.
    static constexpr std::string_view marker = "\xAB\xCD\xEFMaxMind.com";
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // The search runs backwards because the metadata section sits near the end of the file.
    return text.rfind(marker) != std::string_view::npos;
  }
  // A GeoSite list is a protocol-buffer message whose first field is a
  // length-delimited entry (field 1, wire type 2).
  return data[0] == 0x0A;
}

}  // namespace

std::string sha256_hex(ByteView data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  // Two characters for each of the 32 bytes and one for the terminating zero that sodium_bin2hex
  // writes, 65 in all.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::filesystem::path RoutingResourceStore::file_path(RoutingResourceKind kind) const {
  return root_.path() / relative_of(kind);
}

Result<std::vector<RoutingResourceRecord>> RoutingResourceStore::records() const {
  KIT_TRY(auto json, read_json_file(root_, kRecordsFile));
  // A missing file counts as nothing installed, not as an error, so the first install() can start
  // from an empty list.
  if (!json) return std::vector<RoutingResourceRecord>{};
  return json_decode("routing resource records", [&] {
    std::vector<RoutingResourceRecord> out;
    for (const auto& r : json->at("records")) out.push_back(routing_resource_record_from_json(r));
    return out;
  });
}

Result<void> RoutingResourceStore::write_records(const std::vector<RoutingResourceRecord>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : records) list.push_back(to_json(r));
  return write_json_file(root_, kRecordsFile, {{"version", 1}, {"records", list}});
}

Result<RoutingResourceRecord> RoutingResourceStore::install(ByteView data, RoutingResourceKind kind,
                                                            RoutingResourceRecord::Origin origin, Date installedAt) {
  if (!looks_like(kind, data)) {
    return make_error("invalidRoutingResource", std::string("The file is not a valid ") +
                                                    (kind == RoutingResourceKind::countryMMDB ? "country database"
                                                                                              : "GeoSite list") + ".");
  }
  KIT_TRY(auto all, records());
  // The file goes first. If writing the records then fails, an older record no longer matches the
  // new bytes and status() reports invalid instead of vouching for them.
  KIT_TRY_VOID(root_.write_file(relative_of(kind), data));
  RoutingResourceRecord record{kind, sha256_hex(data), data.size(), installedAt, origin, installedAt};
  // Keeps one record per kind, which record() relies on when it returns the first match.
  std::erase_if(all, [&](const auto& r) { return r.kind == kind; });
  all.push_back(record);
  KIT_TRY_VOID(write_records(all));
  return record;
}

Result<std::optional<RoutingResourceRecord>> RoutingResourceStore::record(RoutingResourceKind kind) const {
  KIT_TRY(auto all, records());
  for (const auto& r : all)
    if (r.kind == kind) return std::optional<RoutingResourceRecord>(r);
  return std::optional<RoutingResourceRecord>{};
}

Result<void> RoutingResourceStore::markChecked(RoutingResourceKind kind, Date at) {
  KIT_TRY(auto all, records());
  // A kind without a record gets none: the list is written back unchanged.
  for (auto& r : all)
    if (r.kind == kind) r.lastCheckedAt = at;
  return write_records(all);
}

RoutingResourceStatus RoutingResourceStore::status(RoutingResourceKind kind, Date now) const {
  auto rec = record(kind);
  if (!rec.ok()) return {RoutingResourceStatus::State::invalid, std::nullopt};
  if (!*rec) return {RoutingResourceStatus::State::notInstalled, std::nullopt};
  auto bytes = root_.read_file(relative_of(kind));
  // The digest is compared before the origin is looked at, so a user-provided file that was
  // changed or removed is invalid too.
  if (!bytes.ok() || !*bytes || sha256_hex(**bytes) != (*rec)->sha256) {
    return {RoutingResourceStatus::State::invalid, *rec};
  }
  if ((*rec)->origin == RoutingResourceRecord::Origin::userProvided)
    return {RoutingResourceStatus::State::current, *rec};
  // A check that found the source unchanged counts as fresh as an update.
  const Date confirmed = std::max((*rec)->updatedAt, (*rec)->lastCheckedAt.value_or((*rec)->updatedAt));
  // With an update on day 0 and a check on day 5, the age on day 10 is 5 days: current. At exactly
  // 7 days it is still current, at 8 an update is due but the file stays usable, and at 31
  // updateRequired is set as well.
  const auto age = now - confirmed;
  if (age > kUpdatePeriod) return {RoutingResourceStatus::State::updateDue, *rec, age > kMaximumAge};
  return {RoutingResourceStatus::State::current, *rec};
}

Result<RoutingResourceSnapshot> RoutingResourceStore::launchResourceSnapshot(std::string_view yaml, Date now) const {
  RoutingResourceSnapshot out;
  for (auto kind : ProfileConfigurationInspector::requiredRoutingResources(yaml)) {
    auto st = status(kind, now);
    // The record can be dereferenced here because status() returns the usable states, current and
    // updateDue, with a record. The origin test leaves files of other origins out of the snapshot.
    if (!st.isUsableForConnection() || st.record->origin != RoutingResourceRecord::Origin::userProvided) continue;
    KIT_TRY(auto bytes, root_.read_file(relative_of(kind)));
    if (bytes) out.emplace(kind, std::move(*bytes));
  }
  return out;
}

Result<std::vector<RoutingResourceKind>> RoutingResourceStore::prepareRuntimeResources(std::string_view yaml,
                                                                                   Date now) const {
  std::vector<RoutingResourceKind> out;
  for (auto kind : ProfileConfigurationInspector::requiredRoutingResources(yaml)) {
    if (!status(kind, now).isUsableForConnection()) continue;
    KIT_TRY(auto bytes, root_.read_file(relative_of(kind)));
    if (!bytes) continue;
    // A failure here ends the call and leaves the kinds already copied in place.
    KIT_TRY_VOID(root_.write_file("Runtime/" + std::string(routing_resource_file_name(kind)), *bytes));
    out.push_back(kind);
  }
  return out;
}

}  // namespace kit
