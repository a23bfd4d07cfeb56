// Bypass-rule edits: one add or remove at a time, refused while a
// connection runs or is being made, saved off the main thread for the
// providers to read when they next start.
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {

namespace {
constexpr const char* kBypassRefusal = "Disconnect before changing bypass rules.";
}

bool TunnelManager::mayEditBypassPolicy() {
  // A second edit while one runs is refused here too: the flag makes the
  // settings gate fail.
  return refreshPrivacyConsent() && hasAcceptedPrivacyDisclosure() && canChangeSettings();
}

// Both edit coroutines finish here once they have set the flag, whether they succeed or fail. The
// flag is cleared before the signals go out, so a slot that runs at once and asks for the gates
// already finds the edit over.
void TunnelManager::endBypassEdit(std::string message, bool isError) {
  bypassPolicyMessage_ = std::move(message);
  bypassPolicyMessageIsError_ = isError;
  setOperation(&OperationFlags::isUpdatingBypassPolicy, false);
  emit connectionGatesChanged();
  emit preferencesChanged();
}

Task<kit::Result<void>> TunnelManager::saveBypassPolicy(kit::BypassPolicy policy) {
  // A shared flag held in the coroutine's own frame, so it can still be read after a suspension
  // during which the manager was destroyed.
  auto alive = alive_;
  auto validated = policy.validated();
  if (!validated.ok()) co_return validated.error();
  // The closure owns copies of the services and the policy and never captures this, because it
  // runs off the main thread.
  auto save = [services = runtimeResources_, stored = *validated] { return services->saveBypassPolicy(stored); };
  auto saving = offMain(std::move(save));
  auto saved = co_await saving;
  if (!*alive) co_return saved;
  if (!saved.ok()) co_return saved.error();
  // The rules in memory change only after the store has accepted them; a failed save leaves the
  // previous set in force.
  bypassPolicy = std::move(*validated);
  hasLoadedBypassPolicy_ = true;
  co_return kit::ok();
}

Task<bool> TunnelManager::addBypassRule(std::string text) {
  auto alive = alive_;
  if (!mayEditBypassPolicy()) {
    // The refusal sets its message directly: endBypassEdit would also clear the flag, which may
    // belong to an edit still running.
    bypassPolicyMessage_ = kBypassRefusal;
    bypassPolicyMessageIsError_ = true;
    emit preferencesChanged();
    co_return false;
  }
  setOperation(&OperationFlags::isUpdatingBypassPolicy, true);
  emit connectionGatesChanged();
  auto rule = kit::BypassRule::parse(text, kit::make_uuid());
  // A parse error is carried over as a policy error, so the single check below covers bad text and
  // a rule the policy will not add.
  auto policy = rule.ok() ? bypassPolicy.adding(std::move(*rule)) : kit::Result<kit::BypassPolicy>(rule.error());
  if (!policy.ok()) {
    endBypassEdit(policy.error().description, true);
    co_return false;
  }
  auto saving = saveBypassPolicy(std::move(*policy));
  auto saved = co_await saving;
  if (!*alive) co_return false;
  if (!saved.ok()) {
    endBypassEdit(saved.error().description, true);
    co_return false;
  }
  endBypassEdit("Bypass rule added.", false);
  co_return true;
}

Task<void> TunnelManager::removeBypassRule(std::string id) {
  auto alive = alive_;
  if (!mayEditBypassPolicy()) {
    bypassPolicyMessage_ = kBypassRefusal;
    bypassPolicyMessageIsError_ = true;
    emit preferencesChanged();
    co_return;
  }
  setOperation(&OperationFlags::isUpdatingBypassPolicy, true);
  emit connectionGatesChanged();
  auto saving = saveBypassPolicy(bypassPolicy.removing(id));
  auto saved = co_await saving;
  if (!*alive) co_return;
  if (!saved.ok()) {
    endBypassEdit(saved.error().description, true);
    co_return;
  }
  endBypassEdit("Bypass rule removed.", false);
}

}  // namespace app
