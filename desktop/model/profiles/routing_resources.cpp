// Routing resources on the model: statuses, preparation, downloads and
// imports, each refusing silently when the model is not free for it.
#include "desktop/model/profiles/routing_resources.h"

#include <random>
#include <system_error>

#include "desktop/model/profiles/file_bytes.h"
#include "desktop/model/profiles/profile_messages.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/runtime/sleep.h"
#include "kit/resources/routing_resource_refresh_policy.h"
#include "kit/resources/routing_resource_error.h"
#include "kit/routing/domestic_routing_optimizer.h"

namespace app {
namespace {

// What people read of a failed preparation, download or import.
std::string resource_failure_text(const kit::Error& error) {
  // An error that converts to a RoutingResourceError shows its own description, which can name the
  // file at fault. Anything else gets the fixed sentence below, so raw store or transport text
  // does not reach the status line.
  if (kit::RoutingResourceError::from(error)) return error.description;
  return "Routing resources could not be prepared securely. Review them in Profiles before connecting.";
}

}  // namespace

// Runs fn and gives its result to the awaiting coroutine: directly when runsInline_ is set,
// otherwise through runDetached on the model's scheduler. Callers read wall_now() while building
// the closure, so the work itself does not touch the scheduler. After the co_await they must look
// at their copy of alive_ before using a member, because this object may have been destroyed in
// the meantime.
template <typename Fn, typename R>
Task<R> RoutingResources::offMain(Fn fn) {
  if (runsInline_) co_return fn();
  auto detached = runDetached(model_.scheduler(), std::move(fn));
  co_return co_await detached;
}

// Without a source lookup in the inputs, downloads use the maintained default descriptors. The
// constructor neither computes statuses nor starts the schedule; the owner calls for both.
RoutingResources::RoutingResources(Inputs inputs)
    : model_(inputs.model),
      openStore_(std::move(inputs.openStore)),
      getter_(std::move(inputs.getter)),
      sources_(inputs.sources ? std::move(inputs.sources)
                              : SourceLookup(&kit::RoutingResourceRemoteDescriptor::maintainedDefault)),
      bundledDirectory_(std::move(inputs.bundledDirectory)),
      runsInline_(inputs.runsInline) {
  const auto stored = model_.userDefaults().object(kAutomaticUpdateKey);
  // Automatic updates are on unless a stored bool says otherwise: no value gives true, a value of
  // another type gives true, a stored false gives false.
  isAutomaticUpdateEnabled_ = !(stored && std::holds_alternative<bool>(*stored)) || std::get<bool>(*stored);
  // The connection's context is the model, so it can outlive this object; the captured copy of
  // alive_ turns a late signal into a no-op. Comparing with lastRequired_ limits the reread to
  // signals after which the needed kinds really differ.
  QObject::connect(&model_, &TunnelManager::routingResourcesChanged, &model_, [this, alive = alive_] {
    if (*alive && lastRequired_ != model_.requiredRoutingResourceKinds()) refreshRoutingResourceStatuses();
  });
}

// Tells whether preparing or importing must be refused: while the tunnel is loading, up or
// changing state, or while the model's settings gate is closed.
bool RoutingResources::isBusy() const {
  const auto& state = model_.state();
  using Kind = TunnelState::Kind;
  const bool transitionalOrRunning = state.is(Kind::loading) || state.is(Kind::connecting) ||
                                     state.is(Kind::connected) || state.is(Kind::recovering) ||
                                     state.is(Kind::disconnecting);
  return transitionalOrRunning || !ConnectionGates::canChangeSettings(model_.gateInputs());
}

// Allows more than isBusy() does: a download may also run while connected, since it then applies
// on the next connection. Connecting, recovering and disconnecting still refuse it.
bool RoutingResources::canUpdateRoutingResources() const {
  if (!model_.hasAcceptedPrivacyDisclosure() || model_.isUpdatingRoutingResources() || isRefreshing_) return false;
  if (!isBusy()) return true;
  return model_.state().is(TunnelState::Kind::connected);
}

// Ends an operation by writing the status line and then rereading the statuses. The order counts:
// when the profile needs no resources, the reread clears the line again.
void RoutingResources::finish(std::optional<std::string> message, bool isError) {
  model_.setRoutingResourceMessage(std::move(message), isError);
  refreshRoutingResourceStatuses();
}

void RoutingResources::refreshRoutingResourceStatuses() {
  const auto kinds = model_.requiredRoutingResourceKinds();
  lastRequired_ = kinds;
  // Raised before the early return for an empty list too, so a computation still running for the
  // previous profile finds a newer generation and drops its result.
  const auto generation = ++statusGeneration_;
  if (kinds.empty()) {
    statuses_.clear();
    model_.setRoutingResourceMessage(std::nullopt, false);
    changed_.fire();
    return;
  }
  // The closure takes kinds and now by value, so every kind is judged at the same moment even if
  // the profile changes meanwhile.
  auto compute = [this, kinds, now = model_.scheduler().wall_now()]()
      -> kit::Result<std::map<kit::RoutingResourceKind, kit::RoutingResourceStatus>> {
    KIT_TRY(auto store, openStore_());
    std::map<kit::RoutingResourceKind, kit::RoutingResourceStatus> out;
    for (auto kind : kinds) out[kind] = store.status(kind, now);
    return out;
  };
  // The coroutine is a lambda without captures. Its parameters are moved or copied into the
  // coroutine frame, whereas captures would die with the lambda object when this function returns,
  // before the detached work resumes.
  auto publish = [](RoutingResources* self, std::shared_ptr<bool> alive, std::uint64_t generation,
                    std::vector<kit::RoutingResourceKind> kinds, decltype(compute) compute) -> Task<void> {
    auto computing = self->offMain(std::move(compute));
    auto computed = co_await computing;
    // alive is tested first because reading statusGeneration_ needs the object. If calls 4 and 5
    // overlap, the result of 4 is dropped here even when it arrives last.
    if (!*alive || generation != self->statusGeneration_) co_return;
    if (computed.ok()) {
      self->statuses_ = std::move(*computed);
    } else {
      // Statuses that cannot be read are not left stale.
      self->statuses_.clear();
      // Every needed kind gets an entry marked invalid and without a record. Since
      // refreshRoutingResourcesIfDue() finds an entry but no record, this alone does not start an
      // automatic refresh.
      for (auto kind : kinds) self->statuses_[kind].state = kit::RoutingResourceStatus::State::invalid;
    }
    self->changed_.fire();
  };
  publish(this, alive_, generation, kinds, std::move(compute)).detach();
}

// Prepares what the active profile needs without downloading newer copies on purpose: bundled
// files first, then whatever the download client still has to ensure. It returns without a message
// when consent, the tunnel state, a running update or the lack of a profile forbids it.
Task<void> RoutingResources::rebuildRoutingRules() {
  auto alive = alive_;
  if (!model_.refreshPrivacyConsent() || !model_.hasAcceptedPrivacyDisclosure() || isBusy() ||
      model_.isUpdatingRoutingResources() || !model_.activeProfile())
    co_return;
  // The resources the engine will need: domestic routing, when on, adds
  // rules that read both databases. A text the optimiser cannot read is
  // prepared as stored; the resource steps say what is wrong with it.
  std::string yaml = model_.activeProfile()->yaml;
  // Only the local copy of the text is replaced; the stored profile stays as it is.
  if (auto optimized = kit::DomesticRoutingOptimizer::optimizedProfile(yaml, {}, {}, model_.isDomesticOptimizationEnabled);
      optimized.ok())
    yaml = std::move(*optimized);
  // Raised before the first suspension, so a second rebuild or import started while this one waits
  // is refused by the check above.
  model_.setUpdatingRoutingResources(true);
  model_.setRoutingResourceMessage(std::nullopt, false);
  auto preparing = offMain([this, yaml, now = model_.scheduler().wall_now()]() -> kit::Result<void> {
    KIT_TRY(auto store, openStore_());
    // The bundled copies are installed before the client looks at the same store, so a resource
    // that ships with the application need not be fetched.
    KIT_TRY_VOID(kit::BundledRoutingResources(bundledDirectory_).installMissingResources(yaml, store, now));
    kit::RoutingResourceDownloadClient client(getter_, sources_);
    KIT_TRY_VOID(client.ensureRequiredResources(yaml, store, now));
    return kit::ok();
  });
  auto prepared = co_await preparing;
  if (!*alive) co_return;
  if (prepared.ok()) {
    finish("Routing rules are ready.", false);
  } else {
    finish(resource_failure_text(prepared.error()), true);
  }
  // Both outcomes reach this line. A return added between raising and lowering the flag would
  // leave later updates refused.
  model_.setUpdatingRoutingResources(false);
}

// Refreshes every kind the active profile needs, connected or not. The kinds are copied before the
// first suspension, so a profile switch during the download does not alter the list being worked
// on.
Task<void> RoutingResources::downloadRoutingResources() {
  auto alive = alive_;
  const auto kinds = model_.requiredRoutingResourceKinds();
  if (!model_.refreshPrivacyConsent() || !canUpdateRoutingResources() || kinds.empty()) co_return;
  const auto& state = model_.state();
  const bool online = state.is(TunnelState::Kind::connecting) || state.is(TunnelState::Kind::connected) ||
                      state.is(TunnelState::Kind::recovering);
  // While online the work is marked by isRefreshing_ instead of the model's updating flag. The
  // const online remembers which one was raised, so the same one is lowered at the end even if the
  // tunnel state has changed by then.
  if (online) {
    isRefreshing_ = true;
  } else {
    model_.setUpdatingRoutingResources(true);
  }
  model_.setRoutingResourceMessage("Downloading and verifying routing resources\u2026", false);
  changed_.fire();
  // A background refresh already under way is awaited first, so the two do not work on the store
  // together. The flag raised above keeps refreshRoutingResourcesIfDue() from starting another one
  // during the wait.
  if (automaticRefreshDone_) {
    auto refreshing = automaticRefreshDone_->wait();
    co_await refreshing;
    if (!*alive) co_return;
  }
  auto downloading = offMain([this, kinds, now = model_.scheduler().wall_now()]() -> kit::Result<bool> {
    KIT_TRY(auto store, openStore_());
    kit::RoutingResourceDownloadClient client(getter_, sources_);
    bool anyChanged = false;
    // The first kind that fails ends the loop and its error is reported; later kinds are not
    // tried. One changed kind is enough for the "downloaded" text.
    for (auto kind : kinds) {
      const auto status = store.status(kind, now);
      KIT_TRY(auto descriptor, sources_(kind, now));
      KIT_TRY(auto outcome, client.refresh(descriptor, store, status.record, now));
      anyChanged |= outcome.changed;
    }
    return anyChanged;
  });
  auto downloaded = co_await downloading;
  if (!*alive) co_return;
  if (downloaded.ok()) {
    // A successful manual download also ends the back-off of the automatic updates; a failed one
    // leaves it untouched.
    automaticRefreshFailures_ = 0;
    nextAutomaticRefreshAttempt_.reset();
    finish(!*downloaded ? "Routing resources are already up to date."
           : online     ? "Routing resources were downloaded and verified. They apply on the next connection."
                        : "Routing resources were downloaded and verified.",
           false);
  } else {
    finish(resource_failure_text(downloaded.error()), true);
  }
  if (online) {
    isRefreshing_ = false;
    changed_.fire();
  } else {
    model_.setUpdatingRoutingResources(false);
  }
}

// Checks and installs a file the user chose as the given kind. It is refused while connected,
// unlike a download.
Task<void> RoutingResources::importRoutingResource(kit::RoutingResourceKind kind, std::filesystem::path file) {
  auto alive = alive_;
  if (!model_.refreshPrivacyConsent() || !model_.hasAcceptedPrivacyDisclosure() || isBusy() ||
      model_.isUpdatingRoutingResources())
    co_return;
  model_.setUpdatingRoutingResources(true);
  model_.setRoutingResourceMessage("Importing and verifying routing resource\u2026", false);
  auto importing = offMain([this, kind, file, now = model_.scheduler().wall_now()]() -> kit::Result<void> {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into a storageFailed result
    // instead of an exception.
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return kit::RoutingResourceError{kit::RoutingResourceError::Kind::storageFailed, kind, 0, ec.message()}.error();
    // Refused by its size before it is read.
    if (size > kMaximumImportBytes)
      return kit::RoutingResourceError{kit::RoutingResourceError::Kind::invalidSize, kind, size, "import"}.error();
    auto read = read_file_bytes(file);
    if (!read) return kit::RoutingResourceError{kit::RoutingResourceError::Kind::storageFailed, kind, 0, "read"}.error();
    const kit::Bytes& data = *read;
    KIT_TRY(auto store, openStore_());
    auto installed = store.installUserProvided(data, kind, now);
    // The store's verification error is rewrapped with the kind, so resource_failure_text() shows
    // its description. Other store errors pass through unchanged.
    if (!installed.ok() && installed.error().code == "invalidRoutingResource")
      return kit::RoutingResourceError{kit::RoutingResourceError::Kind::validationFailed, kind, data.size(),
                                       installed.error().description}
          .error();
    if (!installed.ok()) return std::move(installed).error();
    return kit::ok();
  });
  auto imported = co_await importing;
  if (!*alive) co_return;
  if (imported.ok()) {
    finish(keyed_text("%@ was imported and verified.", {std::string(kit::routing_resource_file_name(kind))}), false);
  } else {
    finish(resource_failure_text(imported.error()), true);
  }
  model_.setUpdatingRoutingResources(false);
}

void RoutingResources::setAutomaticRoutingResourceUpdateEnabled(bool enabled) {
  isAutomaticUpdateEnabled_ = enabled;
  (void)model_.userDefaults().set(kAutomaticUpdateKey, enabled);
  changed_.fire();
  // Switching on forgets earlier failures and checks at once rather than waiting for the schedule.
  // Switching off cancels the running refresh, which notices it before its next due kind.
  if (enabled) {
    automaticRefreshFailures_ = 0;
    nextAutomaticRefreshAttempt_.reset();
    refreshRoutingResourcesIfDue();
  } else if (automaticRefresh_) {
    automaticRefresh_->cancel();
  }
}

void RoutingResources::startRoutingResourceRefreshSchedule() {
  if (scheduleRunning_) return;
  scheduleRunning_ = true;
  schedule_.start(runRefreshSchedule());
}

Task<void> RoutingResources::runRefreshSchedule() {
  auto alive = alive_;
  std::mt19937_64 random{std::random_device{}()};
  // Both bounds are inclusive: 21600 seconds is six hours and 22500 is six hours and fifteen
  // minutes. A new delay is drawn for each round.
  std::uniform_int_distribution<std::int64_t> delay(21600, 22500);
  for (;;) {
    auto sleeping = sleep_for(model_.scheduler(), std::chrono::seconds(delay(random)));
    co_await sleeping;
    if (!*alive) co_return;
    // Statuses age with the clock, not only with changes: read them again
    // so a resource that nears its expiry while the application stays open
    // is shown so.
    if (!model_.requiredRoutingResourceKinds().empty()) refreshRoutingResourceStatuses();
    refreshRoutingResourcesIfDue();
  }
}

// Starts at most one background refresh, and only while connected with no manual work running and
// any back-off over. The statuses only decide whether to start; the refresh asks the store again.
void RoutingResources::refreshRoutingResourcesIfDue() {
  const auto now = model_.scheduler().wall_now();
  if (!isAutomaticUpdateEnabled_ || !model_.hasAcceptedPrivacyDisclosure() ||
      !model_.state().is(TunnelState::Kind::connected) || automaticRefresh_ || isRefreshing_ ||
      model_.isUpdatingRoutingResources() || (nextAutomaticRefreshAttempt_ && now < *nextAutomaticRefreshAttempt_) ||
      !model_.activeProfile())
    return;
  const auto kinds = model_.requiredRoutingResourceKinds();
  if (kinds.empty()) return;
  bool due = statuses_.empty();
  for (auto kind : kinds) {
    auto found = statuses_.find(kind);
    if (found == statuses_.end()) {
      // A needed kind without an entry counts as due, because its state is unknown. An entry
      // without a record does not: installing a missing resource is left to preparation, download
      // or import.
      due = true;
    } else if (found->second.record && kit::RoutingResourceRefreshPolicy::isDue(*found->second.record, now)) {
      due = true;
    }
  }
  if (!due) return;
  // Both are set before the coroutine starts: the first marks the refresh as running and can
  // cancel it, the second is what downloadRoutingResources() waits on. The coroutine resets them
  // when it ends.
  automaticRefresh_.emplace();
  automaticRefreshDone_.emplace();
  runAutomaticRoutingResourceRefresh(automaticRefresh_->token()).detach();
}

Task<void> RoutingResources::runAutomaticRoutingResourceRefresh(CancellationToken cancel) {
  auto alive = alive_;
  struct Outcome {
    bool checked = false;
    std::optional<kit::Error> failure;
  };
  const auto kinds = model_.requiredRoutingResourceKinds();
  auto refreshing = offMain([this, kinds, cancel, now = model_.scheduler().wall_now()]() -> kit::Result<Outcome> {
    KIT_TRY(auto store, openStore_());
    kit::RoutingResourceDownloadClient client(getter_, sources_);
    Outcome outcome;
    for (auto kind : kinds) {
      const auto status = store.status(kind, now);
      if (!status.record || !kit::RoutingResourceRefreshPolicy::isDue(*status.record, now)) continue;
      // Tested between kinds, so a transfer already started is not interrupted by the token. The
      // error makes the whole result a failure, which ends below without raising the failure
      // count.
      if (cancel.cancelled()) return kit::make_error("cancelled", "The refresh was cancelled.");
      auto descriptor = sources_(kind, now);
      auto refreshed = descriptor.ok() ? client.refresh(*descriptor, store, status.record, now)
                                       : kit::Result<kit::RoutingResourceRefreshOutcome>(descriptor.error());
      if (refreshed.ok()) {
        outcome.checked = true;
      } else if (!outcome.failure) {
        // Only the first failure is kept, and the loop goes on to the other kinds. If one of two
        // kinds fails and the other succeeds, the round still counts as failed.
        outcome.failure = refreshed.error();
      }
    }
    return outcome;
  });
  auto done = co_await refreshing;
  if (!*alive) co_return;
  // Cleared before the result is examined, so every outcome, including a cancelled one, leaves
  // room for the next refresh and releases a waiting download.
  automaticRefresh_.reset();
  if (automaticRefreshDone_) {
    automaticRefreshDone_->complete(true);
    automaticRefreshDone_.reset();
  }
  // A store that cannot be opened: nothing counted, nothing logged.
  if (!done.ok()) co_return;
  if (done->failure) {
    ++automaticRefreshFailures_;
    const auto delay = kit::RoutingResourceRefreshPolicy::retryDelay(automaticRefreshFailures_);
    // The delay counts from the end of the attempt, as the clock is read again here. A first
    // failure gives 900 seconds, as the back-off test expects.
    nextAutomaticRefreshAttempt_ = model_.scheduler().wall_now() + delay;
    TunnelManager::log().info("stage=routingResourceRefresh deferred failures=" +
                              std::to_string(automaticRefreshFailures_) + " retryAfter=" +
                              std::to_string(delay.count()) + " error=" + done->failure->code);
    refreshRoutingResourceStatuses();
  } else if (done->checked) {
    automaticRefreshFailures_ = 0;
    nextAutomaticRefreshAttempt_.reset();
    TunnelManager::log().info("stage=routingResourceRefresh checked");
    refreshRoutingResourceStatuses();
  }
}

}  // namespace app
