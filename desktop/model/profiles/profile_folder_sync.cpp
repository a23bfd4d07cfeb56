/*
 * Merges this computer's profile library, and optionally its user rules, with a single sealed file
 * in a shared folder. A sync opens the file, loads the local store, merges both into one form for
 * this computer and one for the folder, then stores the first before writing the second. A forced
 * pull runs the same merge with the folder's copies taking precedence and leaves the file alone; a
 * forced push writes the file without reading it. The store is opened anew for each run, and
 * errors come back as results, with the codec's key and damage errors reworded for the user.
 */
#include "desktop/model/profiles/profile_folder_sync.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "desktop/model/profiles/file_bytes.h"
#include "kit/codecs/portable_archive.h"
#include "kit/core/app_group.h"
#include "kit/stores/value_json.h"

namespace app {
namespace {

// Of two copies of one profile, the one changed later; equal dates fall to
// the record's own text, so that every computer keeps the same copy.
const kit::ManagedProfile& later_copy(const kit::ManagedProfile& a, const kit::ManagedProfile& b) {
  // Both comparisons are independent of argument order: swapping a and b still picks the same
  // content. With dates 20 and 15 the first copy wins; with 20 and 20 the greater JSON text wins,
  // and equal texts mean either copy will do.
  const kit::Date changedA = a.profile.changedAt();
  const kit::Date changedB = b.profile.changedAt();
  if (changedA != changedB) return changedA > changedB ? a : b;
  return kit::to_json(a.profile).dump() >= kit::to_json(b.profile).dump() ? a : b;
}

enum class Precedence : std::uint8_t {
  laterChange,  // a sync: the later change on either side
  folder,       // a forced pull: the folder's copies and removals
};

// A merged library in its two forms: this computer's, and the folder's,
// which lacks this computer's active profile when it was removed elsewhere
// (it stays here, as the running choice of this computer).
struct MergedLibrary {
  kit::ProfileCatalog here;
  kit::ProfileCatalog folder;
};

// Builds the union of candidates first and then tests each against the removal records, so a
// removal from either side reaches a profile from either side. Under folder precedence a local
// profile the folder lacks is dropped only if a removal record names it; without a record it stays
// and also enters the folder form.
MergedLibrary merge_libraries(const kit::ProfileCatalog& local, const kit::ProfileCatalog& remote, kit::Date now,
                              Precedence precedence) {
  // The latest removal of each id, past the lifetime dropped.
  std::map<std::string, kit::Date> removed;
  for (const auto* side : {&local.removals, &remote.removals}) {
    for (const kit::ProfileRemoval& r : *side) {
      // A record exactly at the lifetime is still kept; only older ones go. Once dropped here, it
      // no longer holds back a copy that another computer still has.
      if (r.removedAt < now - kit::ProfileCatalogStore::kRemovalRecordLifetime) continue;
      // emplace leaves an existing entry alone, so the second record for an id only raises the
      // date: 10 here and 14 in the folder give 14.
      auto [at, inserted] = removed.emplace(r.id, r.removedAt);
      if (!inserted && r.removedAt > at->second) at->second = r.removedAt;
    }
  }
  // This library's order first, then what only the folder has.
  std::vector<kit::ManagedProfile> candidates;
  for (const kit::ManagedProfile& mine : local.profiles) {
    const kit::ManagedProfile* theirs = remote.find(mine.id);
    if (!theirs) candidates.push_back(mine);
    else candidates.push_back(precedence == Precedence::folder ? *theirs : later_copy(mine, *theirs));
  }
  for (const kit::ManagedProfile& theirs : remote.profiles)
    if (!local.find(theirs.id)) candidates.push_back(theirs);

  MergedLibrary merged;
  for (kit::ManagedProfile& p : candidates) {
    const auto removal = removed.find(p.id);
    bool isRemoved = false;
    if (removal != removed.end()) {
      // In a sync, equal dates count as removed: a removal at 100 beats a change at 100, while a
      // change at 101 survives. In a forced pull the dates play no part, and a recorded removal
      // holds only if the folder lacks the profile.
      isRemoved = precedence == Precedence::folder ? !remote.find(p.id) : removal->second >= p.profile.changedAt();
    }
    if (!isRemoved) {
      // Changed after its removal (or pulled back): the profile lives on.
      if (removal != removed.end()) removed.erase(removal);
      // The folder form takes a copy before the next line moves the profile out of candidates.
      merged.folder.profiles.push_back(p);
      merged.here.profiles.push_back(std::move(p));
    } else if (local.activeID == p.id) {
      // Its removal record stays in the map, so both forms still carry the removal. On this
      // computer the profile and its record then exist side by side, which is the state
      // folder_form filters out.
      merged.here.profiles.push_back(std::move(p));
    }
  }
  // Only removals still in force are left in the map by now. Both forms must get the same list, or
  // same_content would report a difference on the next sync.
  for (const auto& [id, at] : removed) merged.here.removals.push_back({id, at});
  merged.folder.removals = merged.here.removals;

  // The local choice is kept whenever it is present; the folder's is adopted only when nothing is
  // active here.
  if (local.activeID && merged.here.find(*local.activeID)) merged.here.activeID = local.activeID;
  else if (!local.activeID && remote.activeID && merged.here.find(*remote.activeID)) merged.here.activeID = remote.activeID;
  // The folder form names this computer's active profile if it holds it, otherwise the folder's
  // earlier choice if that survived, otherwise none. It therefore never points at a profile it
  // lacks.
  if (merged.here.activeID && merged.folder.find(*merged.here.activeID)) merged.folder.activeID = merged.here.activeID;
  else if (remote.activeID && merged.folder.find(*remote.activeID)) merged.folder.activeID = remote.activeID;
  return merged;
}

// The library as the folder gets it: a profile that is active here but
// removed elsewhere is left out.
kit::ProfileCatalog folder_form(kit::ProfileCatalog catalog) {
  std::erase_if(catalog.profiles, [&](const kit::ManagedProfile& p) {
    return std::any_of(catalog.removals.begin(), catalog.removals.end(),
                       [&](const kit::ProfileRemoval& r) { return r.id == p.id; });
  });
  // The active profile may be the very one just left out, and the folder must not name a profile
  // it does not hold.
  if (catalog.activeID && !catalog.find(*catalog.activeID)) catalog.activeID.reset();
  return catalog;
}

// Same profiles and removals, whatever their order: the other computer's
// order alone is no reason to write the folder again.
bool same_content(const kit::ProfileCatalog& a, const kit::ProfileCatalog& b) {
  // Sorts copies by id, so the callers' order is untouched. The active profile is not compared;
  // sync checks it separately for this computer, and a different choice in the folder alone causes
  // no write.
  const auto byID = [](const auto& x, const auto& y) { return x.id < y.id; };
  auto profilesA = a.profiles, profilesB = b.profiles;
  auto removalsA = a.removals, removalsB = b.removals;
  std::sort(profilesA.begin(), profilesA.end(), byID);
  std::sort(profilesB.begin(), profilesB.end(), byID);
  std::sort(removalsA.begin(), removalsA.end(), byID);
  std::sort(removalsB.begin(), removalsB.end(), byID);
  return profilesA == profilesB && removalsA == removalsB;
}

// Codes other than these two pass through with their own message.
kit::Error folder_sync_error(const kit::Error& error) {
  if (error.code == "wrongPassword")
    return kit::make_error("decryptionFailed", "The profiles in the sync folder could not be decrypted with this sync key.");
  if (error.code == "malformed")
    return kit::make_error("corruptArchive", "The profiles in the sync folder are damaged or failed their checksum.");
  return error;
}

}  // namespace

// An empty clock falls back to the current time, so clock_ can be called without a check.
ProfileFolderSync::ProfileFolderSync(std::filesystem::path folder, StoreFactory openStore, std::string syncKey,
                                     kit::PasswordKdfParameters parameters, Clock clock, UserRuleStores userRules)
    : folder_(std::move(folder)), openStore_(std::move(openStore)), syncKey_(std::move(syncKey)),
      parameters_(parameters), clock_(clock ? std::move(clock) : Clock(kit::now_date)),
      userRules_(std::move(userRules)) {}

std::string ProfileFolderSync::makeSyncKey() { return syncKeyText(kit::random_bytes(kSyncKeyBytes)); }

// Writes the high half of each byte first: 0xa7 becomes "a7". syncKeyBytes reads the digits back
// in the same order.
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
  // Holds the first digit of a pair until its partner arrives, -1 meaning none is waiting. For
  // "A7" it holds 10, then 10 << 4 | 7 gives 0xa7. Whitespace may fall even between the two
  // digits.
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // Once 32 bytes are complete, one more digit refuses the whole text rather than being cut off.
    if (digit < 0 || key.size() == kSyncKeyBytes) return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      key.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // Catches short input: 63 digits leave one waiting, 62 leave only 31 bytes, and an empty text
  // leaves none.
  if (high >= 0 || key.size() != kSyncKeyBytes) return std::nullopt;
  return key;
}

// Three results must be kept apart: an error, no file yet (an empty optional, which lets sync
// upload), and the opened contents.
kit::Result<std::optional<ProfileFolderSync::FolderContents>> ProfileFolderSync::readFolder() const {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec))
    return kit::make_error("folderUnavailable", "The sync folder is not available. Choose the folder again.");
  if (!std::filesystem::exists(file(), ec)) return std::optional<FolderContents>{};
  const auto size = std::filesystem::file_size(file(), ec);
  if (!ec && size > kMaximumFileBytes)
    return kit::make_error("archiveTooLarge", "The profiles in the sync folder are too large.");
  auto bytes = read_file_bytes(file());
  if (!bytes) return kit::make_error("folderUnavailable", "The sync folder could not be read.");
  auto opened = kit::PortableProfileArchiveCodec::openContents(*bytes, syncKey_);
  if (!opened.ok()) return folder_sync_error(opened.error());
  return std::optional<FolderContents>(std::move(*opened));
}

// Sealing comes first, so a failure there returns before the folder's file is touched.
kit::Result<void> ProfileFolderSync::writeFolder(const FolderContents& contents) const {
  auto sealed = kit::PortableProfileArchiveCodec::seal(contents, syncKey_, parameters_);
  if (!sealed.ok()) return sealed.error();
  return kit::write_file_atomically(file(), *sealed, 0600);
}

kit::Result<std::optional<kit::CloudSyncUserRulesSnapshot>> ProfileFolderSync::loadUserRules() const {
  if (!userRules_.load) return std::optional<kit::CloudSyncUserRulesSnapshot>{};
  auto loaded = userRules_.load();
  if (!loaded.ok()) return loaded.error();
  return std::optional<kit::CloudSyncUserRulesSnapshot>(std::move(*loaded));
}

kit::Result<FolderSyncOutcome> ProfileFolderSync::sync() {
  // The folder first: opening it takes a while (the key derivation), and
  // this library is read only right before the merge is stored, so that an
  // edit made meanwhile is not overwritten.
  auto remote = readFolder();
  if (!remote.ok()) return remote.error();
  auto store = openStore_();
  if (!store.ok()) return store.error();
  auto local = store->load();
  if (!local.ok()) return local.error();
  auto mine = loadUserRules();
  if (!mine.ok()) return mine.error();
  FolderSyncOutcome outcome;
  if (!*remote) {
    if (local->profiles.empty()) {
      outcome.kind = FolderSyncOutcome::Kind::folderHasNoProfiles;
      outcome.catalog = std::move(*local);
      return outcome;
    }
    // The local library can still hold an active profile that was removed elsewhere, so it goes
    // through folder_form here too.
    auto written = writeFolder({folder_form(*local), *mine});
    if (!written.ok()) return written.error();
    outcome.kind = FolderSyncOutcome::Kind::uploaded;
    outcome.profileCount = std::int64_t(local->profiles.size());
    outcome.catalog = std::move(*local);
    return outcome;
  }
  // The rules: the later change of the two sides; the folder's stay when
  // this computer keeps none.
  const auto& theirs = (*remote)->userRules;
  // Starts from the folder's record, so the rules alone cause a write only if this is changed
  // below. Rules that match keep the folder's record, whatever its date. With the folder's change
  // at 200 and this computer's at 150, the folder's are pulled and its record stays as it is.
  std::optional<kit::CloudSyncUserRulesSnapshot> folderRules = theirs;
  if (*mine) {
    if (!theirs) folderRules = *mine;
    else if (theirs->hasSameRules(**mine)) folderRules = theirs;
    else if (theirs->changedAt > (*mine)->changedAt) outcome.pulledUserRules = theirs;
    else folderRules = *mine;
  }
  MergedLibrary merged = merge_libraries(*local, (*remote)->catalog, clock_(), Precedence::laterChange);
  // Both flags must be computed before merged.here is moved from below.
  const bool localChanged = !same_content(merged.here, *local) || merged.here.activeID != local->activeID;
  const bool remoteChanged = !same_content(merged.folder, (*remote)->catalog) || folderRules != theirs;
  kit::ProfileCatalog stored = std::move(merged.here);
  if (localChanged) {
    // From here on the library the store hands back is the one counted and returned, not the merge
    // passed in.
    auto replaced = store->replaceWithSynced(stored);
    if (!replaced.ok()) return replaced.error();
    stored = std::move(*replaced);
  }
  // Local stores are updated before the folder, so a failure in either one returns without the
  // file being written.
  if (outcome.pulledUserRules) {
    auto replaced = userRules_.replace(*outcome.pulledUserRules);
    if (!replaced.ok()) return replaced.error();
  }
  if (remoteChanged) {
    auto written = writeFolder({merged.folder, folderRules});
    if (!written.ok()) return written.error();
  }
  const bool pulled = localChanged || outcome.pulledUserRules;
  // A run that changed nothing on either side also reports merged; pulledLatest needs a change
  // here and none for the folder.
  outcome.kind = pulled && !remoteChanged ? FolderSyncOutcome::Kind::pulledLatest : FolderSyncOutcome::Kind::merged;
  outcome.profileCount = std::int64_t(stored.profiles.size());
  outcome.catalog = std::move(stored);
  return outcome;
}

kit::Result<FolderSyncOutcome> ProfileFolderSync::forcePull() {
  auto remote = readFolder();
  if (!remote.ok()) return remote.error();
  // A file with an empty library is refused just like a missing one, before the local store is
  // opened.
  if (!*remote || (*remote)->catalog.profiles.empty()) {
    return kit::make_error("folderHasNoProfiles",
                           "The sync folder has no profiles yet. Turn on sync and upload on a computer that has them.");
  }
  auto store = openStore_();
  if (!store.ok()) return store.error();
  auto local = store->load();
  if (!local.ok()) return local.error();
  // Only the form for this computer is used. A profile removed here but present in the folder
  // comes back, and its removal record is dropped.
  MergedLibrary merged = merge_libraries(*local, (*remote)->catalog, clock_(), Precedence::folder);
  auto stored = store->replaceWithSynced(merged.here);
  if (!stored.ok()) return stored.error();
  FolderSyncOutcome outcome;
  // No dates are compared: the folder's rules replace these even if they are older.
  if ((*remote)->userRules && userRules_.replace) {
    auto replaced = userRules_.replace(*(*remote)->userRules);
    if (!replaced.ok()) return replaced.error();
    outcome.pulledUserRules = (*remote)->userRules;
  }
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
  // An empty library is never pushed, so the folder's file stays as it was.
  if (local->profiles.empty()) {
    outcome.kind = FolderSyncOutcome::Kind::noLocalProfiles;
    outcome.catalog = std::move(*local);
    return outcome;
  }
  auto mine = loadUserRules();
  if (!mine.ok()) return mine.error();
  std::error_code ec;
  // The other runs get this check from readFolder, which a push skips; the existing file therefore
  // need not open with this key to be replaced.
  if (!std::filesystem::is_directory(folder_, ec))
    return kit::make_error("folderUnavailable", "The sync folder is not available. Choose the folder again.");
  auto written = writeFolder({folder_form(*local), *mine});
  if (!written.ok()) return written.error();
  outcome.kind = FolderSyncOutcome::Kind::forcedPush;
  outcome.profileCount = std::int64_t(local->profiles.size());
  outcome.catalog = std::move(*local);
  return outcome;
}

}  // namespace app
