// The library's spine: a store mutation runs away from the main thread and
// its catalog becomes the published projection; the change test; remove,
// rename and the reporting of profile errors.
#include "desktop/model/profiles/profile_library.h"

#include "desktop/model/profiles/profile_messages.h"
#include "desktop/model/tunnel/dns_runtime_policy_defaults.h"

namespace app {

// Keeps the published profile list and the model's active profile in step with the stored catalog.
// A change runs on a newly opened store away from the main thread, is turned into a projection
// there, and is applied back on the main side. Failed changes apply nothing, so the last
// projection stays. The constructor lends the model two callbacks into this object, which the
// destructor takes back. Coroutines keep a copy of the alive flag and test it after each wait.
ProfileLibrary::ProfileLibrary(Inputs inputs)
    : model_(inputs.model),
      openStore_(std::move(inputs.openStore)),
      compiler_(std::move(inputs.compiler)),
      resources_(std::move(inputs.resources)),
      subscriptionClient_(std::move(inputs.subscriptionClient)),
      links_(std::move(inputs.links)),
      settingsMigration_(std::move(inputs.migrateSettings)),
      archiveParameters_(inputs.archiveParameters),
      nameText_(std::move(inputs.nameText)),
      runsInline_(inputs.runsInline) {
  model_.setCustomGroupMode = [this](kit::ProxySelectionMode mode, std::string group) {
    return setCustomGroupMode(mode, std::move(group));
  };
  model_.updateActiveSubscriptionIfDue = [this] { return updateSubscriptionAfterPreparation(); };
}

ProfileLibrary::~ProfileLibrary() {
  // Both callbacks hold this, so they must be gone before the object is; otherwise the model could
  // call into a destroyed library.
  model_.setCustomGroupMode = nullptr;
  model_.updateActiveSubscriptionIfDue = nullptr;
  *alive_ = false;
  // The import coroutine is detached and may still be working. The signal lets it stop early, and
  // the alive flag keeps it from touching the library afterwards.
  if (profileImport_) profileImport_->cancel();
}

const kit::Logger& ProfileLibrary::log() { return TunnelManager::log(); }

// Returning true leaves the update flag set, and the caller owes a matching endProfileUpdate(). A
// refusal shows the given text and changes no flag.
bool ProfileLibrary::beginProfileUpdate(std::string_view refusal) {
  if (!model_.refreshPrivacyConsent() || !model_.hasAcceptedPrivacyDisclosure() ||
      !model_.canStartProfileOperation()) {
    setMessage(std::string(refusal), true);
    return false;
  }
  model_.setOperation(&OperationFlags::isUpdatingProfiles, true);
  publish();
  return true;
}

void ProfileLibrary::endProfileUpdate(std::string message, bool isError) {
  model_.setOperation(&OperationFlags::isUpdatingProfiles, false);
  setMessage(std::move(message), isError);
}

// Text, reason and error mark are replaced together, so a reason from an earlier message cannot
// stay beside a new text.
void ProfileLibrary::setMessage(std::optional<std::string> text, bool isError) {
  profileMessage_ = std::move(text);
  profileMessageReason_.reset();
  profileMessageIsError_ = isError;
  publish();
}

ProfileCatalogProjection ProfileLibrary::makeProfileCatalogProjection(const kit::ProfileCatalog& catalog) const {
  ProfileCatalogProjection projection{catalog, std::nullopt};
  const auto* active = catalog.active();
  // With no active profile or no resources to inspect with, the projection carries the catalog
  // alone, without summary or DNS policy.
  if (!active || !resources_) return projection;
  std::string text = active->profile.yaml;
  if (active->profile.overrides && compiler_) {
    // If the overrides cannot be applied, the profile's own text is inspected instead, so a bad
    // override does not fail the whole catalog operation.
    if (auto compiled = compiler_->applyOverride(*active->profile.overrides, text); compiled.ok())
      text = std::move(*compiled);
  }
  if (auto summary = resources_->inspect(text, {}); summary.ok()) projection.summary = std::move(*summary);
  // The policy is found by the profile's own text, before its overrides.
  auto dns = stored_dns_runtime_policy(*resources_, active->profile.yaml, projection.summary);
  projection.dnsPolicy = dns.policy;
  projection.dnsErrorDescription = std::move(dns.errorDescription);
  return projection;
}

// The common path for changes: open the store, run the mutation, build the projection, all away
// from the main thread. A failure in opening or in the mutation comes back as the error.
Task<kit::Result<void>> ProfileLibrary::performCatalogOperation(
    std::function<kit::Result<kit::ProfileCatalog>(kit::ProfileCatalogStore&)> mutation) {
  auto alive = alive_;
  auto work = [this, mutation = std::move(mutation)]() -> kit::Result<ProfileCatalogProjection> {
    auto store = openStore_();
    if (!store.ok()) return std::move(store).error();
    auto catalog = mutation(*store);
    if (!catalog.ok()) return std::move(catalog).error();
    return makeProfileCatalogProjection(*catalog);
  };
  auto running = offMain(std::move(work));
  auto projection = co_await running;
  // The result says ok although nothing was applied, so callers have to test their own alive flag
  // before they trust it.
  if (!*alive) co_return kit::ok();
  if (!projection.ok()) co_return std::move(projection).error();
  applyCatalogProjection(std::move(*projection));
  co_return kit::ok();
}

// For a catalog that is already stored: only the projection is built and applied, with no store
// opened.
Task<void> ProfileLibrary::applyProfileCatalog(kit::ProfileCatalog catalog) {
  auto alive = alive_;
  auto work = [this, catalog = std::move(catalog)] { return makeProfileCatalogProjection(catalog); };
  auto running = offMain(std::move(work));
  auto projection = co_await running;
  if (!*alive) co_return;
  applyCatalogProjection(std::move(projection));
}

Task<kit::Result<void>> ProfileLibrary::load() {
  auto alive = alive_;
  isLoading_ = true;
  auto loading = performCatalogOperation([](kit::ProfileCatalogStore& store) { return store.load(); });
  auto loaded = co_await loading;
  if (!*alive) co_return loaded;
  isLoading_ = false;
  // The request is cleared even if the tunnel is not disconnected, so it is used at most once. It
  // does not depend on the load having succeeded.
  if (std::exchange(checksSubscriptionAfterLoad_, false) && model_.state().is(TunnelState::Kind::disconnected)) {
    auto checking = updateActiveSubscriptionIfDue();
    co_await checking;
  }
  co_return loaded;
}

Task<void> ProfileLibrary::reloadProfilesAfterCloudSync() {
  auto alive = alive_;
  // Remembered before the reload, to tell later whether the sync changed the active profile or
  // only others.
  const auto before = model_.activeProfile();
  auto loading = offMain([this]() -> kit::Result<kit::ProfileCatalog> {
    auto store = openStore_();
    if (!store.ok()) return std::move(store).error();
    return store->load();
  });
  auto catalog = co_await loading;
  if (!*alive) co_return;
  // A failed reload is only logged; the list and the active profile stay as they were.
  if (!catalog.ok()) {
    log().error("stage=cloudSyncReload failed error=" + catalog.error().code + ": " + catalog.error().description);
    co_return;
  }
  auto applying = applyProfileCatalog(std::move(*catalog));
  co_await applying;
  // The live reload is needed only if the active profile itself differs. The alive test stands
  // first because the comparison reads the model through this object.
  if (!*alive || model_.activeProfile() == before) co_return;
  auto reloading = liveReloadActiveProfile("cloudSyncReload");
  co_await reloading;
}

// Runs in a fixed order: proxy state is reset, the active profile set, then its summary. The IPv6
// value and the proxy groups are read back from that summary, so they must follow it, and
// publishing comes last.
void ProfileLibrary::applyCatalogProjection(ProfileCatalogProjection projection) {
  model_.resetRuntimeProxyState();
  profiles_ = projection.catalog.profiles;
  activeProfileID_ = projection.catalog.activeID;
  const auto* active = projection.catalog.active();
  model_.setActiveProfile(active ? std::optional<kit::ActiveProfile>(active->profile) : std::nullopt);

  // With custom rules the summary is the one of the text the engine runs.
  auto summary = projection.summary;
  if (active && !model_.customRules.empty()) {
    // If the text with custom rules cannot be built or inspected, the summary from the projection
    // stays in use.
    if (auto withRules = summaryOfRunningText(active->profile, false)) summary = std::move(withRules);
  }
  model_.setActiveProfileSummary(std::move(summary));
  model_.publishDNSRuntimePolicy(projection.dnsPolicy, std::move(projection.dnsErrorDescription));
  // Left empty when there is no summary, which keeps unknown apart from switched off.
  model_.activeProfileIPv6 = model_.activeProfileSummary()
                                 ? std::optional<bool>(model_.activeProfileSummary()->profileIPv6Enabled)
                                 : std::nullopt;
  const auto& groups = model_.activeProfileSummary();
  model_.restoreProxySelectionModes(groups ? groups->proxyGroups : std::vector<kit::ProxyGroupConfigurationSummary>{},
                                    active ? std::optional<std::string>(active->profile.yaml) : std::nullopt);
  publish();
  emit model_.routingResourcesChanged();
}

// Builds the text in order: overrides, then optimization with the custom rules, then inspection. A
// step that fails gives no summary at all, unlike the projection, which falls back to the plain
// text.
std::optional<kit::ProfileConfigurationSummary> ProfileLibrary::summaryOfRunningText(const kit::ActiveProfile& profile,
                                                                                  bool alwaysOptimized) const {
  if (!compiler_ || !resources_) return std::nullopt;
  std::string text = profile.yaml;
  if (profile.overrides) {
    auto compiled = compiler_->applyOverride(*profile.overrides, text);
    if (!compiled.ok()) return std::nullopt;
    text = std::move(*compiled);
  }
  // Without custom rules the optimizer is skipped unless the caller asks for it, so the summary is
  // then that of the text with its overrides.
  if (alwaysOptimized || !model_.customRules.empty()) {
    auto optimized = compiler_->optimizedProfile(text, model_.customRules, {}, model_.isDomesticOptimizationEnabled);
    if (!optimized.ok()) return std::nullopt;
    text = std::move(*optimized);
  }
  auto inspected = resources_->inspect(text, model_.customRules);
  if (!inspected.ok()) return std::nullopt;
  return std::move(*inspected);
}

void ProfileLibrary::refreshActiveProfileSummary() {
  const auto active = model_.activeProfile();
  if (!active) return;
  // Passing the setting makes the optimizer run even without custom rules. A failure clears the
  // summary here, since no older one is kept.
  model_.setActiveProfileSummary(summaryOfRunningText(*active, model_.isDomesticOptimizationEnabled));
  publish();
}

// The active profile falls under the stricter gate for settings; another profile may be changed
// under the gate for a connected tunnel.
bool ProfileLibrary::canChangeProfile(const std::string& id) const {
  if (!model_.hasAcceptedPrivacyDisclosure()) return false;
  auto in = model_.gateInputs();
  if (activeProfileID_ && *activeProfileID_ == id) return ConnectionGates::canChangeSettings(in);
  return ConnectionGates::canChangeSettingsWhileConnected(in);
}

Task<void> ProfileLibrary::removeProfile(std::string id) {
  // A refusal here is silent: neither message nor flag changes.
  if (!canChangeProfile(id)) co_return;
  auto alive = alive_;
  model_.setOperation(&OperationFlags::isUpdatingProfiles, true);
  publish();
  auto removing = performCatalogOperation([id](kit::ProfileCatalogStore& store) { return store.remove(id); });
  auto done = co_await removing;
  if (!*alive) co_return;
  if (done.ok()) {
    endProfileUpdate("Profile removed.", false);
  } else {
    endProfileUpdate(done.error().description, true);
  }
}

// False stands for both a refusal and a failed rename, but only the failure leaves a message for
// the user.
Task<bool> ProfileLibrary::renameProfile(std::string id, std::string name) {
  if (!canChangeProfile(id)) co_return false;
  auto alive = alive_;
  model_.setOperation(&OperationFlags::isUpdatingProfiles, true);
  publish();
  auto renaming = performCatalogOperation(
      [id, name](kit::ProfileCatalogStore& store) { return store.rename(id, name); });
  auto done = co_await renaming;
  if (!*alive) co_return false;
  if (!done.ok()) {
    endProfileUpdate(done.error().description, true);
    co_return false;
  }
  endProfileUpdate("Profile renamed.", false);
  co_return true;
}

// Clears no operation flag, so a caller that set one has to clear it first, as the file import
// does.
void ProfileLibrary::reportProfileError(const kit::Error& error) {
  model_.recordDiagnosticEvent(kit::DiagnosticEventCode::profileOperationFailed);
  setMessage(profile_operation_message(error), true);
}

void ProfileLibrary::noteProfileArchiveSaved() { setMessage("Portable archive saved securely.", false); }

}  // namespace app
