// Custom-rule operations: each stores first (the list the store returns is
// the one published), then recomputes the active profile's summary and
// reloads a connected engine. A failed reload is only logged: the stored
// change applies at the next start.
#include "desktop/model/profiles/custom_rules.h"

#include <algorithm>

#include "desktop/model/profiles/profile_messages.h"
#include "kit/rules/application_rule.h"

namespace app {

CustomRules::CustomRules(TunnelManager& model, ProfileLibrary& library, StoreFactory openStore)
    : model_(model), library_(library), openStore_(std::move(openStore)) {}

// The rules are in the model before the summary is computed from them, and changed_ fires last, so
// listeners find both up to date.
kit::Result<void> CustomRules::load() {
  KIT_TRY(auto store, openStore_());
  KIT_TRY(model_.customRules, store.load());
  library_.refreshActiveProfileSummary();
  changed_.fire();
  return kit::ok();
}

// Where both sides have a path, the path alone decides; the identifier counts only if one side has
// none. Two copies of an app with the same identifier at different paths therefore do not match
// each other.
std::optional<kit::CustomRule> CustomRules::applicationRule(const std::optional<std::string>& bundleIdentifier,
                                                            const std::optional<std::string>& bundlePath) const {
  for (const auto& rule : model_.customRules) {
    if (rule.kind != kit::CustomRuleKind::application) continue;
    auto match = kit::ApplicationRuleMatch::decode(rule.value);
    // A rule whose value cannot be decoded is passed over and never matches.
    if (!match) continue;
    if (bundlePath && match->bundlePath) {
      if (*bundlePath == *match->bundlePath) return rule;
      continue;
    }
    if (bundleIdentifier && match->bundleIdentifier && *bundleIdentifier == *match->bundleIdentifier) return rule;
  }
  return std::nullopt;
}

// Writes a probe rule as text and parses it back, so the value is compared in the form parsing
// gives it. Only the value is used; the probe's id and target do not matter. If the text does not
// parse, the value is compared as typed.
std::optional<kit::CustomRule> CustomRules::existingCustomRule(kit::CustomRuleKind kind,
                                                               const std::string& value) const {
  // The value as the framework stores it.
  kit::CustomRule probe{kit::make_uuid(), kind, value, kit::CustomRuleTarget::direct(), false, true, {}};
  auto normalised = kit::CustomRule::parse(probe.toSkarnString(), probe.id);
  const std::string stored = normalised.ok() ? normalised->value : value;
  for (const auto& rule : model_.customRules)
    if (rule.kind == kind && rule.value == stored) return rule;
  return std::nullopt;
}

// An id that no rule has gives false, so its message does not count as one about an application.
bool CustomRules::isApplicationRule(const std::string& id) const {
  return std::any_of(model_.customRules.begin(), model_.customRules.end(),
                     [&](const auto& r) { return r.id == id && r.kind == kit::CustomRuleKind::application; });
}

// Each new message, even an empty one, ends the undo of an earlier deletion and raises the
// generation, which makes older expiry calls void. It does not fire changed_; the caller does
// that.
void CustomRules::setMessage(std::optional<std::string> message, bool isError, bool concernsApplication) {
  message_ = std::move(message);
  messageIsError_ = isError;
  messageConcernsApplication_ = concernsApplication;
  deleted_.reset();
  ++messageGeneration_;
}

// The caller passes the generation of the message it wants gone. If message 4 has been replaced by
// message 5, the call for 4 does nothing. Errors stay until another message replaces them.
void CustomRules::expireSuccessMessage(std::uint64_t generation) {
  if (generation != messageGeneration_ || !message_ || messageIsError_) return;
  message_.reset();
  deleted_.reset();
  changed_.fire();
}

// The common path of the edits: open a store, apply the call, publish the list it returns, then
// reload the engine. The result says whether the change was stored; how the reload went does not
// alter it.
Task<bool> CustomRules::change(std::function<kit::Result<std::vector<kit::CustomRule>>(kit::CustomRuleStore&)> call,
                               std::optional<std::string> success, bool concernsApplication,
                               std::optional<DeletedRule> undoable) {
  auto alive = alive_;
  isUpdating_ = true;
  changed_.fire();
  auto store = openStore_();
  // A store that does not open takes the same path as a refused change: the error is shown and the
  // model keeps its rules.
  auto rules = store.ok() ? call(*store) : kit::Result<std::vector<kit::CustomRule>>(store.error());
  if (!rules.ok()) {
    setMessage(rules.error().description, true, concernsApplication);
    isUpdating_ = false;
    changed_.fire();
    co_return false;
  }
  model_.customRules = std::move(*rules);
  setMessage(std::move(success), false, concernsApplication);
  // Must come after setMessage(), which clears deleted_.
  deleted_ = std::move(undoable);
  library_.refreshActiveProfileSummary();
  // Listeners see the new list now, while isUpdating_ is still true; a second signal follows when
  // the reload is over.
  changed_.fire();
  auto reloading = library_.liveReloadActiveProfile("customRules");
  co_await reloading;
  // This object may have been destroyed during the reload. The change is stored all the same, so
  // the answer is true and no member is touched.
  if (!*alive) co_return true;
  isUpdating_ = false;
  changed_.fire();
  co_return true;
}

// Takes the rules and the policy from the snapshot if there is one, otherwise reads both from
// their stores. What cannot be read keeps its present value.
Task<void> CustomRules::reloadUserRulesAfterCloudSync(std::optional<kit::CloudSyncUserRulesSnapshot> snapshot) {
  auto alive = alive_;
  // A copy for the comparison further down, as the model's list is about to be replaced.
  const auto before = model_.customRules;
  if (snapshot) {
    model_.customRules = std::move(snapshot->customRules);
    model_.bypassPolicy = TunnelManager::sanitizedBypassPolicy(snapshot->bypassPolicy);
  } else {
    // Each store on its own: rules that cannot be read leave the policy's
    // reload standing.
    if (auto store = openStore_(); store.ok()) {
      if (auto rules = store->load(); rules.ok()) model_.customRules = std::move(*rules);
    }
    if (auto policy = model_.runtimeResources().storedBypassPolicy(); policy.ok())
      model_.bypassPolicy = TunnelManager::sanitizedBypassPolicy(*policy);
  }
  // Sent before the rules are compared, so a change of the policy alone still reaches the
  // listeners.
  emit model_.preferencesChanged();
  changed_.fire();
  // The bypass policy alone changes nothing the engine runs now.
  if (model_.customRules == before) co_return;
  library_.refreshActiveProfileSummary();
  auto reloading = library_.liveReloadActiveProfile("cloudSyncReload");
  co_await reloading;
  if (!*alive) co_return;
  changed_.fire();
}

Task<bool> CustomRules::addCustomRule(kit::CustomRule rule) {
  auto running = change([rule](kit::CustomRuleStore& store) { return store.add(rule); },
                        "Custom rule added and active at top priority",
                        rule.kind == kit::CustomRuleKind::application);
  co_return co_await running;
}

Task<bool> CustomRules::updateCustomRule(kit::CustomRule rule) {
  auto running = change([rule](kit::CustomRuleStore& store) { return store.update(rule); }, "Custom rule updated",
                        rule.kind == kit::CustomRuleKind::application);
  co_return co_await running;
}

// An id that is not in the list asks the store to enable it and leaves the verdict to the store.
// There is no success text, yet the earlier message and its undo are cleared.
Task<bool> CustomRules::toggleCustomRule(std::string id) {
  const auto found = std::find_if(model_.customRules.begin(), model_.customRules.end(),
                                  [&](const auto& r) { return r.id == id; });
  const bool enable = found == model_.customRules.end() || !found->isEnabled;
  auto running = change([id, enable](kit::CustomRuleStore& store) { return store.setEnabled(id, enable); },
                        std::nullopt, isApplicationRule(id));
  co_return co_await running;
}

// Copies the rule and its index before the store removes it, since undoDelete() needs both.
// change() keeps the copy only if the removal succeeds.
Task<bool> CustomRules::deleteCustomRule(std::string id) {
  const auto found = std::find_if(model_.customRules.begin(), model_.customRules.end(),
                                  [&](const auto& r) { return r.id == id; });
  std::optional<DeletedRule> deleted;
  if (found != model_.customRules.end())
    deleted = DeletedRule{*found, static_cast<std::size_t>(found - model_.customRules.begin())};
  auto running = change([id](kit::CustomRuleStore& store) { return store.remove(id); }, "Custom rule deleted",
                        isApplicationRule(id), std::move(deleted));
  co_return co_await running;
}

Task<bool> CustomRules::undoDelete() {
  if (!deleted_) co_return false;
  auto deleted = std::move(*deleted_);
  // Taken out before the store is asked, so a second call finds nothing to undo and returns false.
  deleted_.reset();
  auto rules = model_.customRules;
  // A sync may have shortened the list since the deletion. With index 3 and 2 rules left, the rule
  // goes in at 2, the end of the list.
  const auto at = std::min(deleted.index, rules.size());
  // Read before the rule is moved into the list.
  const bool application = deleted.rule.kind == kit::CustomRuleKind::application;
  rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), std::move(deleted.rule));
  // The whole list is written back, as the rule has to return to its old place.
  auto running = change([rules](kit::CustomRuleStore& store) { return store.replaceAll(rules); },
                        "Custom rule restored", application);
  co_return co_await running;
}

Task<bool> CustomRules::moveCustomRule(std::string id, kit::CustomRuleMoveDirection direction) {
  // No success text, but a successful move still clears the earlier message and its undo.
  auto running = change([id, direction](kit::CustomRuleStore& store) { return store.move(id, direction); },
                        std::nullopt, isApplicationRule(id));
  co_return co_await running;
}

Task<bool> CustomRules::importCustomRules(std::vector<kit::CustomRule> rules) {
  // Counts the rules handed in. Three rules give the argument "3", which stays apart from the key
  // so that the text can be looked up first.
  const auto count = std::to_string(rules.size());
  auto running = change([rules](kit::CustomRuleStore& store) { return store.importBatch(rules); },
                        keyed_text("Imported %lld custom rules at top priority", {count}), false);
  co_return co_await running;
}

// Keeps one rule for an app: if applicationRule() finds one, its id is reused and the rule is
// updated, otherwise a new id is made and the rule is added.
Task<bool> CustomRules::setApplicationRule(std::optional<std::string> bundleIdentifier,
                                           std::optional<std::string> bundlePath, std::string displayName,
                                           kit::CustomRuleTarget target) {
  const auto existing = applicationRule(bundleIdentifier, bundlePath);
  auto rule = kit::make_application_rule(existing ? existing->id : kit::make_uuid(), bundleIdentifier, bundlePath,
                                         std::move(displayName), std::move(target), true);
  if (!rule) {
    // Fails before a store is opened; the message is marked as one about an application, and
    // changed_ has to be fired here because change() never runs.
    setMessage("This app cannot be used in a rule.", true, true);
    changed_.fire();
    co_return false;
  }
  if (!existing) {
    auto adding = addCustomRule(std::move(*rule));
    co_return co_await adding;
  }
  auto updating = updateCustomRule(std::move(*rule));
  co_return co_await updating;
}

// Adding a value that already has a rule of the same kind updates that rule and keeps its id and
// comment.
Task<bool> CustomRules::addCustomRule(kit::CustomRuleKind kind, std::string value, bool noResolve,
                                      kit::CustomRuleTarget target) {
  // The lookup has to come first, because the next statement moves the value away.
  const auto existing = existingCustomRule(kind, value);
  kit::CustomRule rule{existing ? existing->id : kit::make_uuid(), kind, std::move(value), std::move(target),
                       noResolve, true, existing ? existing->comment : std::string()};
  if (!existing) {
    auto adding = addCustomRule(std::move(rule));
    co_return co_await adding;
  }
  auto updating = updateCustomRule(std::move(rule));
  co_return co_await updating;
}

}  // namespace app
