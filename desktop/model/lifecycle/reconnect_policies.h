#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace app {

// How often, and after how long, the model reconnects on its own after a
// provider stopped without being asked.
struct ProviderAutoReconnectPolicy {
  // Waits before the first, second and third attempt; there is no fourth.
  static constexpr double kDelaySeconds[] = {2.0, 5.0, 10.0};
  static constexpr std::int64_t kMaximumAttempts = 3;

  // True only for an unexpected stop while the user still wants the
  // tunnel, and while attempts are left.
  static bool shouldReconnect(bool terminationWasUnexpected, bool userWantsConnection, std::int64_t attempt);
  // The wait before attempt `attempt` (counted from 0), none once the
  // attempts are used up.
  static std::optional<double> delay(std::int64_t attempt);
};

// What the restore of a connection at launch does next, decided from a
// snapshot of the model on every pass.
struct StartupConnectionRestorePolicy {
  static constexpr std::int64_t maximumAttempts = 3;
  static constexpr double budgetSeconds = 120.0;

  struct Snapshot {
    std::int64_t attempts = 0;
    bool wasConnectedBeforeTermination = false;
    bool isApplicationTerminating = false;
    bool isConnected = false;
    bool isNetworkSatisfied = false;
    bool canAttempt = false;
    bool isReconnectPending = false;
    double elapsedSeconds = 0;
  };

  enum class FinishReason : std::uint8_t { connected, intentRevoked, terminating, budgetExhausted, attemptsExhausted };

  struct Step {
    enum class Kind : std::uint8_t { finish, waitForNetwork, waitForReadiness, attemptRestore };
    Kind kind = Kind::attemptRestore;
    FinishReason reason = FinishReason::connected;  // meaningful for `finish` only

    static Step finish(FinishReason why) { return {Kind::finish, why}; }
    static Step of(Kind kind) { return {kind, FinishReason::connected}; }
    bool operator==(const Step& other) const {
      return kind == other.kind && (kind != Kind::finish || reason == other.reason);
    }
  };

  enum class AttemptOutcome : std::uint8_t { connected, notConnected, cancelled, timedOut };

  static Step nextStep(const Snapshot& snapshot);
  // The pause after a failed attempt, kept inside the budget; none when no
  // time is left or no attempt follows.
  static std::optional<double> backoffDelay(std::int64_t afterAttempts, double elapsed);
};

std::string_view finish_reason_name(StartupConnectionRestorePolicy::FinishReason reason);
std::string_view attempt_outcome_name(StartupConnectionRestorePolicy::AttemptOutcome outcome);

}  // namespace app
