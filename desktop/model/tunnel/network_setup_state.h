#pragma once

#include <string>
#include <vector>

namespace app {

// Where one engine stands in network setup.
struct NetworkSetupStepState {
  enum class Kind { checking, needsSetup, installing, awaitingApproval, configuring, ready, restartRequired, failed };
  Kind kind = Kind::checking;
  std::string message;     // `failed` only: what the user is told
  bool retryable = false;  // `failed` only: whether running setup again can help

  static NetworkSetupStepState of(Kind kind) { return NetworkSetupStepState{kind, {}, false}; }
  static NetworkSetupStepState failure(std::string message, bool retryable) {
    return NetworkSetupStepState{Kind::failed, std::move(message), retryable};
  }
  bool operator==(const NetworkSetupStepState&) const = default;
  bool isReady() const { return kind == Kind::ready; }
  bool isRetryBlocked() const { return kind == Kind::failed && !retryable; }
};

// Whether setup may finish: at least one engine is ready and every other
// one is ready, cannot be set up on this machine, or waits for a restart.
inline bool canFinishNetworkSetup(const std::vector<NetworkSetupStepState>& states) {
  bool any_ready = false;
  for (const auto& s : states) {
    if (s.isReady()) {
      any_ready = true;
    } else if (!s.isRetryBlocked() && s.kind != NetworkSetupStepState::Kind::restartRequired) {
      return false;
    }
  }
  return any_ready;
}

}  // namespace app
