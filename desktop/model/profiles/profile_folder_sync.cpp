#include "desktop/model/profiles/profile_folder_sync.h"

#include <map>
#include <system_error>

#include "desktop/model/profiles/file_bytes.h"
#include "kit/codecs/portable_archive.h"
#include "kit/core/app_group.h"

namespace app {
namespace {

// The union of two libraries, the local order first; for an id both hold,
// the entry imported later.
kit::ProfileCatalog folder_sync_union(const kit::ProfileCatalog& local, const kit::ProfileCatalog& remote) {
  kit::ProfileCatalog merged = local;
  for (const kit::ManagedProfile& incoming : remote.profiles) {
    bool found = false;
    for (kit::ManagedProfile& mine : merged.profiles) {
      if (mine.id != incoming.id) continue;
      found = true;
      if (incoming.profile.importedAt > mine.profile.importedAt) mine = incoming;
      break;
    }
    if (!found) merged.profiles.push_back(incoming);
  }
  if (!merged.activeID && remote.activeID && merged.find(*remote.activeID)) merged.activeID = remote.activeID;
  return merged;
}

kit::Error folder_sync_error(const kit::Error& error) {
  if (error.code == "wrongPassword")
    return kit::make_error("decryptionFailed", "The profiles in the sync folder could not be decrypted with this sync key.");
  if (error.code == "malformed")
    return kit::make_error("corruptArchive", "The profiles in the sync folder are damaged or failed their checksum.");
  return error;
}

}  // namespace

ProfileFolderSync::ProfileFolderSync(std::filesystem::path folder, StoreFactory openStore, std::string syncKey,
                                     kit::PasswordKdfParameters parameters)
    : folder_(std::move(folder)), openStore_(std::move(openStore)), syncKey_(std::move(syncKey)),
      parameters_(parameters) {}

std::string ProfileFolderSync::makeSyncKey() { return syncKeyText(kit::random_bytes(kSyncKeyBytes)); }

std::string ProfileFolderSync::syncKeyText(kit::ByteView key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(key.size() * 2);
  for (const auto byte : key) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xf]);
  }
  return text;
}

std::optional<kit::Bytes> ProfileFolderSync::syncKeyBytes(std::string_view text) {
  kit::Bytes key;
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || key.size() == kSyncKeyBytes) return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      key.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0 || key.size() != kSyncKeyBytes) return std::nullopt;
  return key;
}

kit::Result<std::optional<kit::ProfileCatalog>> ProfileFolderSync::readFolder() const {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec))
    return kit::make_error("folderUnavailable", "The sync folder is not available. Choose the folder again.");
  if (!std::filesystem::exists(file(), ec)) return std::optional<kit::ProfileCatalog>{};
  const auto size = std::filesystem::file_size(file(), ec);
  if (!ec && size > kMaximumFileBytes)
    return kit::make_error("archiveTooLarge", "The profiles in the sync folder are too large.");
  auto bytes = read_file_bytes(file());
  if (!bytes) return kit::make_error("folderUnavailable", "The sync folder could not be read.");
  auto opened = kit::PortableProfileArchiveCodec::open(*bytes, syncKey_);
  if (!opened.ok()) return folder_sync_error(opened.error());
  return std::optional<kit::ProfileCatalog>(std::move(*opened));
}

kit::Result<void> ProfileFolderSync::writeFolder(const kit::ProfileCatalog& catalog) const {
  auto sealed = kit::PortableProfileArchiveCodec::seal(catalog, syncKey_, parameters_);
  if (!sealed.ok()) return sealed.error();
  return kit::write_file_atomically(file(), *sealed, 0600);
}

kit::Result<FolderSyncOutcome> ProfileFolderSync::sync() {
  auto store = openStore_();
  if (!store.ok()) return store.error();
  auto local = store->load();
  if (!local.ok()) return local.error();
  auto remote = readFolder();
  if (!remote.ok()) return remote.error();
  FolderSyncOutcome outcome;
  if (!*remote) {
    if (local->profiles.empty()) {
      outcome.kind = FolderSyncOutcome::Kind::folderHasNoProfiles;
      outcome.catalog = std::move(*local);
      return outcome;
    }
    auto written = writeFolder(*local);
    if (!written.ok()) return written.error();
    outcome.kind = FolderSyncOutcome::Kind::uploaded;
    outcome.profileCount = std::int64_t(local->profiles.size());
    outcome.catalog = std::move(*local);
    return outcome;
  }
  kit::ProfileCatalog merged = folder_sync_union(*local, **remote);
  const bool localChanged = merged.profiles != local->profiles;
  const bool remoteChanged = merged.profiles != (*remote)->profiles;
  if (localChanged) {
    auto stored = store->mergeValidated(merged);
    if (!stored.ok()) return stored.error();
    merged = std::move(*stored);
  }
  if (remoteChanged) {
    auto written = writeFolder(merged);
    if (!written.ok()) return written.error();
  }
  outcome.kind = localChanged && !remoteChanged ? FolderSyncOutcome::Kind::pulledLatest : FolderSyncOutcome::Kind::merged;
  outcome.profileCount = std::int64_t(merged.profiles.size());
  outcome.catalog = std::move(merged);
  return outcome;
}

kit::Result<FolderSyncOutcome> ProfileFolderSync::forcePull() {
  auto remote = readFolder();
  if (!remote.ok()) return remote.error();
  if (!*remote || (*remote)->profiles.empty()) {
    return kit::make_error("folderHasNoProfiles",
                           "The sync folder has no profiles yet. Turn on sync and upload on a computer that has them.");
  }
  auto store = openStore_();
  if (!store.ok()) return store.error();
  auto stored = store->mergeValidated(**remote);
  if (!stored.ok()) return stored.error();
  FolderSyncOutcome outcome;
  outcome.kind = FolderSyncOutcome::Kind::forcedPull;
  outcome.profileCount = std::int64_t(stored->profiles.size());
  outcome.catalog = std::move(*stored);
  return outcome;
}

kit::Result<FolderSyncOutcome> ProfileFolderSync::forcePush() {
  auto store = openStore_();
  if (!store.ok()) return store.error();
  auto local = store->load();
  if (!local.ok()) return local.error();
  FolderSyncOutcome outcome;
  if (local->profiles.empty()) {
    outcome.kind = FolderSyncOutcome::Kind::noLocalProfiles;
    outcome.catalog = std::move(*local);
    return outcome;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec))
    return kit::make_error("folderUnavailable", "The sync folder is not available. Choose the folder again.");
  auto written = writeFolder(*local);
  if (!written.ok()) return written.error();
  outcome.kind = FolderSyncOutcome::Kind::forcedPush;
  outcome.profileCount = std::int64_t(local->profiles.size());
  outcome.catalog = std::move(*local);
  return outcome;
}

}  // namespace app
