// Subscriptions: adding one from an address, updating the active one on
// request or when due (only while the tunnel is down), its automatic
// update setting, and the loop that checks every 15 minutes.
#include <algorithm>

#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/profiles/profile_messages.h"
#include "desktop/model/runtime/sleep.h"
#include "kit/core/text.h"
#include "kit/subscriptions/profile_import_validator.h"

namespace app {
namespace {

// The name of a subscribed profile: the provider's, else the address's last
// path component without its extension, else its host.
std::string subscription_profile_name(const kit::ProfileSubscription& record) {
  // An empty name from the provider counts as none and falls through to the address.
  if (record.providerProfileName && !record.providerProfileName->empty()) return *record.providerProfileName;
  std::string_view url = record.url;
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? std::string_view{} : url.substr(scheme + 3);
  const auto hostEnd = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, hostEnd);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string_view path = hostEnd == std::string_view::npos ? std::string_view{} : rest.substr(hostEnd);
  // The query and fragment go before the search for the last slash, so a slash inside a query is
  // not taken for part of the path.
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  // Only the last extension goes: "list.tar.gz" gives "list.tar". A leading dot is kept, so
  // ".nodes" does not shrink to an empty name.
  if (auto dot = last.rfind('.'); dot != std::string_view::npos && dot > 0) last = last.substr(0, dot);
  last = kit::trim_whitespace(last);
  if (!last.empty()) return std::string(last);
  // A colon normally starts the port, but within a bracketed IPv6 host it belongs to the address.
  // With a "]" present the host stays whole, port included.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos)
    host = host.substr(0, colon);
  if (!host.empty()) return std::string(host);
  return "Subscribed profile";
}

// One count a sentence, so each takes the plural form of its own count.
std::string counts_sentence(const kit::ProfileSubscriptionUpdate& update) {
  // The usable count is optional and is dereferenced here unchecked, so callers must test it
  // first, as both do.
  return keyed_sentences({keyed_text("%lld usable nodes imported.", {std::to_string(*update.usableNodeCount)}),
                          keyed_text("%lld invalid nodes skipped.", {std::to_string(update.skippedNodeCount)})});
}

}  // namespace

// Shared by first downloads and updates. A failed download shows a fixed sentence and keeps the
// error's own description apart as the reason; other errors are turned into a message by
// profile_operation_message. Callers lower the refreshing flag before calling this.
void ProfileLibrary::reportSubscriptionError(const kit::Error& error) {
  // An address that does not answer is the user's to fix: say why.
  if (error.code == "subscriptionDownloadFailed") {
    setMessage("The subscription could not be downloaded.", true);
    profileMessageReason_ = error.description;
    publish();
    return;
  }
  setMessage(profile_operation_message(error), true);
}

// Fetches with a fresh record, then adds the result to the catalog in one store operation. The
// result is true only after the store has accepted the profile. Refusals before the flag is raised
// only set a message; later failures go through `fail`, which also lowers the flag.
Task<bool> ProfileLibrary::downloadSubscription(std::string address) {
  // This copy lives in the coroutine frame, so it can still be read after a suspension during
  // which the library was destroyed. Each co_await is followed by this test before a member is
  // touched.
  auto alive = alive_;
  if (!model_.refreshPrivacyConsent() || !model_.hasAcceptedPrivacyDisclosure() ||
      !model_.canStartProfileOperation()) {
    setMessage("Wait for current profile operations to finish before adding subscription.", true);
    co_return false;
  }
  const std::string url(kit::trim_whitespace(address));
  if (auto refused = kit::subscription_address_error(url)) {
    setMessage(profile_operation_message(*refused), true);
    co_return false;
  }
  // Raised before the first suspension, so the model shows the refresh for as long as the fetch
  // and the store work last. Each later exit lowers it again, except where the library is already
  // gone.
  model_.setOperation(&OperationFlags::isRefreshingSubscription, true);
  publish();
  const auto fail = [this](const kit::Error& error) {
    model_.setOperation(&OperationFlags::isRefreshingSubscription, false);
    reportSubscriptionError(error);
  };
  // Decided once, before the fetch, so that the stored state and the final message agree even if
  // the tunnel state changes during the download.
  const bool makeActive = makesImportActive();
  const auto now = model_.scheduler().wall_now();
  auto fetching = offMain([this, record = kit::ProfileSubscription::fresh(url), now] {
    return subscriptionClient_.fetch(record, now);
  });
  auto update = co_await fetching;
  if (!*alive) co_return false;
  if (!update.ok()) {
    fail(update.error());
    co_return false;
  }
  // A fresh record has no stored text that an unchanged answer could refer to, so there is nothing
  // to add and the answer counts as a failure.
  if (update->kind == kit::ProfileSubscriptionUpdate::Kind::unchanged) {
    fail(kit::make_error("subscriptionUnchangedWithoutProfile", "The subscription sent no profile."));
    co_return false;
  }
  const std::string name = subscription_profile_name(update->subscription);
  // A first download passes the same checks as every later update, so a
  // profile the update would refuse never enters the library.
  auto storing = performCatalogOperation(
      [data = update->data, name, now, record = update->subscription, makeActive](
          kit::ProfileCatalogStore& store) -> kit::Result<kit::ProfileCatalog> {
        KIT_TRY_VOID(kit::ProfileImportValidator::validate(data, false));
        return store.addValidated(kit::to_string(data), name, now, record, makeActive);
      });
  auto stored = co_await storing;
  if (!*alive) co_return false;
  if (!stored.ok()) {
    fail(stored.error());
    co_return false;
  }
  std::string message = makeActive ? "Subscription downloaded and activated." : "Subscription downloaded into library.";
  // The counts appear only when something was skipped and the usable count is known: 5 usable and
  // 2 skipped nodes add two sentences, 5 and 0 add none.
  if (update->skippedNodeCount > 0 && update->usableNodeCount) message = keyed_sentences({message, counts_sentence(*update)});
  model_.setOperation(&OperationFlags::isRefreshingSubscription, false);
  setMessage(std::move(message), false);
  co_return true;
}

// Fetches with the stored record, then replaces the catalog entry under the same id. `automatic`
// silences only the message about a missing subscription; failures of the fetch or the store are
// reported in both modes.
Task<void> ProfileLibrary::updateSubscription(bool automatic) {
  auto alive = alive_;
  const bool consent = model_.refreshPrivacyConsent() && model_.hasAcceptedPrivacyDisclosure();
  const auto active = model_.activeProfile();
  const bool hasSubscription = active && active->subscription;
  // Missing consent or locked settings end the update without a text, even on request, as long as
  // the active profile has a subscription.
  if (!consent || !ConnectionGates::canChangeSettings(model_.gateInputs()) || !hasSubscription) {
    if (!automatic && !hasSubscription) setMessage("The active profile is not a subscription.", true);
    co_return;
  }
  model_.setOperation(&OperationFlags::isRefreshingSubscription, true);
  publish();
  const auto fail = [this](const kit::Error& error) {
    model_.recordDiagnosticEvent(kit::DiagnosticEventCode::profileOperationFailed);
    model_.setOperation(&OperationFlags::isRefreshingSubscription, false);
    reportSubscriptionError(error);
  };
  // The store replaces by id, so a profile without one cannot be updated. The flag is already up
  // here, hence the exit through `fail`.
  if (!activeProfileID_) {
    fail(kit::make_error("profileNotFound", "No profile is active."));
    co_return;
  }
  // The id and the profile are copies taken before the fetch, so if another profile becomes active
  // meanwhile, the result still goes to the entry it was fetched for.
  const std::string id = *activeProfileID_;
  const auto now = model_.scheduler().wall_now();
  auto fetching = offMain([this, record = *active->subscription, now] { return subscriptionClient_.fetch(record, now); });
  auto update = co_await fetching;
  if (!*alive) co_return;
  if (!update.ok()) {
    fail(update.error());
    co_return;
  }
  // An unchanged answer goes through the store too, because the record that came back with it
  // replaces the old one.
  const bool unchanged = update->kind == kit::ProfileSubscriptionUpdate::Kind::unchanged;
  // The new record carries no overrides: the stored ones stay with the
  // profile, and so do its settings (migrated to the new text).
  auto replacing = performCatalogOperation([id, old = *active, update = *update, unchanged, now,
                                            migrate = settingsMigration_](kit::ProfileCatalogStore& store)
                                               -> kit::Result<kit::ProfileCatalog> {
    // Starts from the old name, text, import time and overrides with the new record. Text and time
    // change only once the new data has passed validation, so a refused body leaves the stored
    // entry as it was.
    kit::ActiveProfile next{old.name, old.yaml, old.importedAt, update.subscription, std::nullopt, old.overrides};
    if (!unchanged) {
      KIT_TRY_VOID(kit::ProfileImportValidator::validate(update.data, false));
      next.yaml = kit::to_string(update.data);
      next.importedAt = now;
    }
    // The replacement comes first: if it fails, the settings are not migrated to a text that was
    // never stored. After an unchanged answer both texts passed to the migration are the same.
    KIT_TRY(auto catalog, store.replace(id, next));
    if (migrate) migrate(old.yaml, next.yaml, old.overrides);
    return catalog;
  });
  auto stored = co_await replacing;
  if (!*alive) co_return;
  if (!stored.ok()) {
    fail(stored.error());
    co_return;
  }
  std::string message;
  if (unchanged) {
    message = "Subscription is already up to date.";
  } else {
    message = "Subscription updated and activated.";
    if (update->skippedNodeCount > 0 && update->usableNodeCount) message = keyed_sentences({message, counts_sentence(*update)});
  }
  // Recorded for an unchanged answer as well, since the check itself succeeded.
  model_.recordDiagnosticEvent(kit::DiagnosticEventCode::subscriptionRefreshed);
  model_.setOperation(&OperationFlags::isRefreshingSubscription, false);
  setMessage(std::move(message), false);
}

// Ends without a message when no profile is active, it has no subscription or its record is not
// yet due. It does not look at the tunnel itself; updateSubscription applies the settings gate.
Task<void> ProfileLibrary::updateActiveSubscriptionIfDue() {
  const auto active = model_.activeProfile();
  if (!active || !active->subscription || !active->subscription->isDue(model_.scheduler().wall_now())) co_return;
  auto updating = updateSubscription(true);
  co_await updating;
}

// While the library is still loading, the request is only noted in a flag, because the active
// profile may not be known yet.
Task<void> ProfileLibrary::updateSubscriptionAfterPreparation() {
  if (isLoading_) {
    checksSubscriptionAfterLoad_ = true;
    co_return;
  }
  auto checking = updateActiveSubscriptionIfDue();
  co_await checking;
}

// Changes only the subscription record of one profile and writes the entry back whole.
// withAutoUpdate checks the interval, so a refused one, such as 60 seconds, never reaches the
// store.
Task<void> ProfileLibrary::setSubscriptionAutoUpdate(std::string id, std::optional<std::int64_t> interval,
                                                     bool followProvider) {
  auto alive = alive_;
  if (!canChangeProfile(id)) co_return;
  const auto found = std::find_if(profiles_.begin(), profiles_.end(), [&](const auto& p) { return p.id == id; });
  // An unknown id or a profile without a subscription ends here, before the flag is raised, so
  // nothing has to be undone.
  if (found == profiles_.end() || !found->profile.subscription) co_return;
  model_.setOperation(&OperationFlags::isUpdatingProfiles, true);
  publish();
  auto record = found->profile.subscription->withAutoUpdate(interval, followProvider);
  if (!record.ok()) {
    model_.setOperation(&OperationFlags::isUpdatingProfiles, false);
    setMessage(record.error().description, true);
    co_return;
  }
  // A copy, so the listed entry stays as it is until the store has answered, and `found` is not
  // needed after the suspension, when the list may have changed.
  kit::ActiveProfile next = found->profile;
  next.subscription = std::move(*record);
  auto replacing = performCatalogOperation([id, next](kit::ProfileCatalogStore& store) { return store.replace(id, next); });
  auto stored = co_await replacing;
  if (!*alive) co_return;
  model_.setOperation(&OperationFlags::isUpdatingProfiles, false);
  if (stored.ok()) {
    setMessage("Auto-update interval updated.", false);
  } else {
    setMessage(stored.error().description, true);
  }
}

// Sleeps before it checks, so the first check comes one full period after the start. The loop ends
// on cancellation or when the library is gone.
Task<void> ProfileLibrary::runSubscriptionAutoUpdateLoop(CancellationToken cancel) {
  auto alive = alive_;
  while (!cancel.cancelled()) {
    auto sleeping = sleep_for(model_.scheduler(), kSubscriptionCheckPeriod, cancel);
    const bool slept = co_await sleeping;
    // The token is read again because a cancellation may arrive just as a sleep runs to its end.
    if (!*alive || !slept || cancel.cancelled()) co_return;
    // With the tunnel in any other state this round is skipped but the loop goes on, so a due
    // subscription waits for a later round.
    if (model_.state().is(TunnelState::Kind::disconnected)) {
      auto checking = updateActiveSubscriptionIfDue();
      co_await checking;
      // The update may have outlasted the library, and the next round would use model_ again.
      if (!*alive) co_return;
    }
  }
}

}  // namespace app
