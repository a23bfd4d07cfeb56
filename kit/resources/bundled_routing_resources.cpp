/*
 * Reads files from the shipped directory and hands out a resource's bytes only after their SHA-256
 * matches the line with its name in the checksum list. Installing builds on that: the kinds the
 * profile needs are compared with the store's status, and only those missing or invalid there are
 * read, verified and passed to the store. A resource that is not shipped is skipped quietly, while
 * one that is shipped but cannot be verified is an error.
 */
#include "kit/resources/bundled_routing_resources.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "kit/resources/routing_resource_error.h"
#include "kit/profiles/profile_configuration_inspector.h"

namespace kit {
namespace {

// An empty file gives an empty string; nullopt means it could not be opened.
std::optional<std::string> read_bundled_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Error bundled_error(RoutingResourceKind kind, std::string detail) {
  RoutingResourceError e{RoutingResourceError::Kind::bundledVerificationFailed, kind, 0, std::move(detail)};
  return e.error();
}

}  // namespace

Result<std::optional<Bytes>> BundledRoutingResources::data(RoutingResourceKind kind) const {
  if (!directory_) return std::optional<Bytes>{};
  const std::string name(routing_resource_file_name(kind));
  auto bytes = read_bundled_file(*directory_ / name);
  // A file that cannot be opened counts as not shipped. From here on the file exists, so a missing
  // list or a missing line is an error.
  if (!bytes) return std::optional<Bytes>{};
  if (bytes->size() > kMaximumRoutingResourceBytes) return bundled_error(kind, "shipped file too large");
  auto sums = read_bundled_file(*directory_ / std::string(kChecksumFile));
  if (!sums) return bundled_error(kind, "no checksum list");
  std::istringstream lines(*sums);
  std::string line;
  const Bytes data = to_bytes(*bytes);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string digest, file;
    fields >> digest >> file;
    if (!file.empty() && file.front() == '*') file.erase(0, 1);  // sha256sum's binary marker
    // The first line with this name decides the result; a later duplicate is not reached.
    if (file != name) continue;
    // The digests are compared as text, so the list must use the same letter case as sha256_hex.
    if (digest != sha256_hex(data)) return bundled_error(kind, "checksum differs");
    return std::optional<Bytes>(data);
  }
  return bundled_error(kind, "not in the checksum list");
}

Result<std::vector<RoutingResourceKind>> BundledRoutingResources::installMissingResources(
    std::string_view yaml, RoutingResourceStore& store, Date now) const {
  std::vector<RoutingResourceKind> installed;
  for (RoutingResourceKind kind : ProfileConfigurationInspector::requiredRoutingResources(yaml)) {
    // Copies that are merely due for an update, or too old, are left alone here.
    const RoutingResourceStatus status = store.status(kind, now);
    if (status.state != RoutingResourceStatus::State::notInstalled &&
        status.state != RoutingResourceStatus::State::invalid)
      continue;
    // A failure ends the whole run. Kinds installed in earlier rounds stay in the store, although
    // the caller then gets the error instead of their list.
    KIT_TRY(std::optional<Bytes> bytes, data(kind));
    if (!bytes) continue;
    auto record = store.install(*bytes, kind, RoutingResourceRecord::Origin::bundled, now);
    if (!record.ok()) {
      // Bytes that match their checksum but are refused for their format are still a fault of the
      // shipped file, so they are not reported as a storage problem.
      const bool format = record.error().code == "invalidRoutingResource";
      return RoutingResourceError{format ? RoutingResourceError::Kind::bundledVerificationFailed
                                         : RoutingResourceError::Kind::storageFailed,
                                  kind, 0, record.error().description}
          .error();
    }
    installed.push_back(kind);
  }
  return installed;
}

}  // namespace kit
