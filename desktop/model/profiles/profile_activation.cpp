// Making a profile active. While connected the running engine takes the
// new profile as a live reload; when that fails (or a provider runs while
// the model does not show it connected) the tunnel is restarted with the
// new profile, and with the previous one when that fails too.
#include <algorithm>

#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "kit/codecs/reload_payload.h"
#include "kit/policies/initial_proxy_selection_policy.h"
#include "kit/policies/proxy_connection_readiness_policy.h"

namespace app {
namespace {

constexpr std::size_t kReloadRemoteRulesPerSet = 2500;
constexpr std::size_t kReloadRemoteRulesTotal = 8000;

// Asks the platform connection, not the model's state, so every status except invalid and
// disconnected counts as running, including the ones passed through while starting or stopping. No
// manager or no connection counts as not running.
bool provider_running(const TunnelManager& model) {
  auto* connection = model.manager() ? model.manager()->connection() : nullptr;
  if (!connection) return false;
  const auto status = connection->status();
  return status != ProviderStatus::invalid && status != ProviderStatus::disconnected;
}

// The groups whose members must prove ready after a switch.
std::vector<std::string> readiness_groups(const std::optional<kit::ProfileConfigurationSummary>& summary) {
  std::vector<std::string> out;
  // Without a summary the list is empty, and activateProfile then skips the readiness check.
  if (!summary) return out;
  for (const auto& group : kit::ProxyConnectionReadinessPolicy::groupsToVerify(*summary)) out.push_back(group.name);
  return out;
}

}  // namespace

// Builds what the engine needs to take over the active profile: stored text, then override, then
// rules, then the selections that fit the result. An error in the override or rule step ends the
// build, so text with a step left out is never sent. It reads model_.activeProfile(), so a caller
// that switches profiles has to store the switch first.
Task<kit::Result<kit::Bytes>> ProfileLibrary::makeReloadProfilePayload(kit::RoutingMode routingMode) {
  const auto active = model_.activeProfile();
  if (!active) co_return kit::make_error("noActiveProfile", "No profile is active.");
  if (!compiler_ || !resources_)
    co_return kit::make_error("profileToolingUnavailable", "The profile tooling is not available.");
  std::string text = active->yaml;
  // The override comes before the rule step, so that custom and remote rules are worked into the
  // overridden text.
  if (active->overrides) {
    auto compiled = compiler_->applyOverride(*active->overrides, text);
    if (!compiled.ok()) co_return std::move(compiled).error();
    text = std::move(*compiled);
  }
  const auto remote = compiler_->remoteRuleLines(kReloadRemoteRulesPerSet, kReloadRemoteRulesTotal);
  const auto rules = model_.customRules;
  // With the optimization off and no custom or remote rules, the text goes on exactly as the
  // override left it.
  if (model_.isDomesticOptimizationEnabled || !rules.empty() || !remote.empty()) {
    auto optimized = compiler_->optimizedProfile(text, rules, remote, model_.isDomesticOptimizationEnabled);
    if (!optimized.ok()) co_return std::move(optimized).error();
    text = std::move(*optimized);
  }
  // Saved selections are keyed by the stored text; a store that cannot be
  // read leaves them empty.
  auto persisted = resources_->storedSelections(active->yaml);
  // Inspects the final text, so saved selections are matched with what the engine will receive.
  // This has to stay above the move of text into the payload.
  auto summary = resources_->inspect(text, rules);
  kit::ReloadProfilePayload payload;
  payload.profileText = std::move(text);
  payload.routingMode = routingMode;
  payload.bypassPolicy = model_.bypassPolicy;
  payload.dnsPolicy = model_.dnsRuntimePolicy;
  // A failed inspection does not stop the reload; the payload then goes out with its default
  // savedSelections.
  if (summary.ok()) {
    payload.savedSelections =
        kit::InitialProxySelectionPolicy::selections(persisted.ok() ? *persisted : kit::ProxySelections{}, *summary);
  }
  co_return kit::ReloadProfilePayloadCodec::encode(payload);
}

// Sends the active profile to a connected engine and only logs the result. A failure causes no
// restart and no user message, unlike in activateProfile.
Task<void> ProfileLibrary::liveReloadActiveProfile(std::string_view stage) {
  if (!model_.state().is(TunnelState::Kind::connected)) co_return;
  // Copied because the viewed characters may be gone once the coroutine has been suspended.
  const std::string name(stage);
  // A reload keeps the mode the session is running in; the model's setting counts only when the
  // session has none.
  const auto mode = model_.sessionRoutingMode().value_or(model_.routingMode());
  auto building = makeReloadProfilePayload(mode);
  auto payload = co_await building;
  if (!payload.ok()) {
    log().error("stage=" + name + " liveReload failed error=" + payload.error().code);
    co_return;
  }
  log().info("stage=" + name + " liveReload sending payload bytes=" + std::to_string(payload->size()));
  auto client = ProviderMessageClient::withLimit(model_, kReloadLimit);
  auto sending = client.reloadActiveProfile(std::move(*payload));
  auto sent = co_await sending;
  if (sent.ok()) {
    log().info("stage=" + name + " liveReload succeeded");
  } else {
    log().error("stage=" + name + " liveReload failed error=" + sent.error().code);
  }
}

// Tries up to three routes in order: a live reload, a stop and restart with the new profile, and
// rollBack to the previous one. When nothing was running, storing the choice is the whole job.
Task<void> ProfileLibrary::activateProfile(std::string id) {
  using Kind = TunnelState::Kind;
  // Shares the flag that tells whether the library still exists. It can be destroyed during a
  // co_await, so the flag is tested before members are used again.
  auto alive = alive_;
  const bool canActivate = model_.canModifyProfiles();
  log().info("stage=activateProfile requested id=" + id + " activeProfileID=" + activeProfileID_.value_or("nil") +
             " canActivate=" + (canActivate ? "1" : "0"));
  // Tested before the gate, so choosing the profile that is already active ends quietly even while
  // changes are blocked.
  if (activeProfileID_ && *activeProfileID_ == id) {
    log().info("stage=activateProfile alreadyActive id=" + id);
    co_return;
  }
  if (!canActivate) {
    log().error("stage=activateProfile blocked by canActivateProfile");
    setMessage("Wait for the current network operation to finish before changing profiles.", true);
    co_return;
  }
  // Taken before the store activates the new id, because rollBack needs the old one. The next line
  // likewise has to run before anything stops the tunnel.
  const auto previous = activeProfileID_;
  const bool wasConnected = model_.state().is(Kind::connected) || provider_running(model_);
  model_.setOperation(&OperationFlags::isUpdatingProfiles, true);
  publish();
  auto activation = [id](kit::ProfileCatalogStore& store) { return store.activate(id); };

  if (model_.state().is(Kind::connected)) {
    setMessage("Switching profile\u2026", false);
    // Collects an error from storing, building or sending, so that all three lead to the same
    // reconnect below.
    std::optional<kit::Error> failure;
    // Stored before the payload is built, since makeReloadProfilePayload works from the active
    // profile.
    auto storing = performCatalogOperation(activation);
    auto stored = co_await storing;
    if (!*alive) co_return;
    if (!stored.ok()) failure = stored.error();
    if (!failure) {
      const auto mode = model_.sessionRoutingMode().value_or(model_.routingMode());
      auto building = makeReloadProfilePayload(mode);
      auto payload = co_await building;
      if (!*alive) co_return;
      if (!payload.ok()) {
        failure = payload.error();
      } else {
        log().info("stage=activateProfile sending live reload payload bytes=" + std::to_string(payload->size()));
        auto client = ProviderMessageClient::withLimit(model_, kReloadLimit);
        auto sending = client.reloadActiveProfile(std::move(*payload));
        auto sent = co_await sending;
        if (!*alive) co_return;
        if (!sent.ok()) failure = sent.error();
      }
    }
    if (!failure) {
      log().info("stage=activateProfile live reload succeeded");
      // The runtime proxy state belongs to the old profile, so it is reset before the new groups
      // are set. Success is reported without waiting for the readiness check, which starts only
      // when there is a connection ID and at least one group.
      model_.resetRuntimeProxyState();
      model_.readinessGroups = readiness_groups(model_.activeProfileSummary());
      if (model_.providerConnectionID() && !model_.readinessGroups.empty())
        model_.beginConnectionReadiness(model_.readinessGroups, *model_.providerConnectionID());
      endProfileUpdate("Profile switched without manual disconnection.", false);
      co_return;
    }
    log().error("stage=activateProfile liveReloadFailed error=" + failure->code + ", falling back to reconnect");
  }

  // failureText is the general sentence and failureReason the more exact one from the model. The
  // exact one is preferred when both exist.
  std::optional<std::string> failureText;
  std::optional<std::string> failureReason;
  if (wasConnected) {
    setMessage("Switching profile\u2026", false);
    auto stopping = model_.setEnabled(false, false);
    co_await stopping;
    auto waiting = model_.waitUntilStopped(kStopLimit);
    const bool stopped = co_await waiting;
    if (!*alive) co_return;
    // A stop that times out skips both activation and start, and control goes on to the rollback
    // part.
    if (!stopped) failureText = "The current connection did not stop in time.";
  }
  if (!failureText) {
    // After a failed live reload this may activate an id that is already stored as active; the
    // step is simply repeated.
    auto storing = performCatalogOperation(activation);
    auto stored = co_await storing;
    if (!*alive) co_return;
    if (!stored.ok()) {
      // The tunnel has been stopped by now, so a store error also needs the previous profile
      // started again, not just a message.
      if (wasConnected && previous) {
        auto rolling = rollBack(previous, stored.error().description);
        co_await rolling;
        co_return;
      }
      endProfileUpdate(stored.error().description, true);
      co_return;
    }
    if (!wasConnected) {
      endProfileUpdate("Profile activated.", false);
      co_return;
    }
    auto starting = startAndWaitUntilConnected();
    const bool connected = co_await starting;
    if (!*alive) co_return;
    if (connected) {
      endProfileUpdate("Profile switched without manual disconnection.", false);
      co_return;
    }
    failureText = "The selected profile could not establish a working connection.";
    // What the model learnt of the failure (the engine's refusal, the
    // provider's error) before the rollback replaces it.
    const auto& state = model_.state();
    if (state.is(TunnelState::Kind::failed) && !state.failureText.empty()) failureReason = state.failureText;
  }
  // Without a previous profile there is nothing to restore, so the failure is reported and the
  // tunnel is not started again.
  if (!previous) {
    endProfileUpdate(*failureText, true);
    if (failureReason) {
      profileMessageReason_ = failureReason;
      publish();
    }
    co_return;
  }
  auto rolling = rollBack(previous, failureReason ? failureReason : failureText);
  co_await rolling;
}

// Serves both the new profile and the rollback, so both get the same time limit. Only
// waitUntilConnected decides the result.
Task<bool> ProfileLibrary::startAndWaitUntilConnected() {
  auto starting = model_.setEnabled(true, false);
  co_await starting;
  auto waiting = model_.waitUntilConnected(kConnectLimit);
  co_return co_await waiting;
}

// Stops whatever still runs, makes the previous profile active again and starts it. previous must
// hold a value, as it is dereferenced unchecked; both calls in activateProfile come after that
// test.
Task<void> ProfileLibrary::rollBack(std::optional<std::string> previous, std::optional<std::string> reason) {
  using Kind = TunnelState::Kind;
  auto alive = alive_;
  if (provider_running(model_)) {
    const auto& state = model_.state();
    // In these states the model can switch itself off. In others, such as failed while the
    // provider still runs, the platform connection is stopped directly.
    if (state.is(Kind::connected) || state.is(Kind::connecting) || state.is(Kind::recovering)) {
      auto stopping = model_.setEnabled(false, false);
      co_await stopping;
    } else if (auto* connection = model_.manager() ? model_.manager()->connection() : nullptr) {
      connection->stopTunnel();
    }
    // The result is ignored: the restore is attempted even when the stop takes too long.
    auto waiting = model_.waitUntilStopped(kStopLimit);
    (void)co_await waiting;
    if (!*alive) co_return;
  }
  const std::string target = *previous;
  // Skipped when the previous profile is still the active one, for example when the stop timed out
  // before the new id was stored.
  if (activeProfileID_ != previous) {
    auto storing = performCatalogOperation([target](kit::ProfileCatalogStore& store) { return store.activate(target); });
    auto stored = co_await storing;
    if (!*alive) co_return;
    if (!stored.ok()) {
      model_.setOperation(&OperationFlags::isUpdatingProfiles, false);
      setMessage("The selected profile and automatic rollback both failed.", true);
      co_return;
    }
  }
  auto starting = startAndWaitUntilConnected();
  const bool connected = co_await starting;
  if (!*alive) co_return;
  model_.setOperation(&OperationFlags::isUpdatingProfiles, false);
  // Shown as an error even when the restore worked, because the profile the user chose is not the
  // one running.
  setMessage(connected ? "The selected profile failed. The previous profile was restored."
                       : "The selected profile and automatic rollback both failed.",
             true);
  if (reason) {
    profileMessageReason_ = std::move(reason);
    publish();
  }
}

}  // namespace app
