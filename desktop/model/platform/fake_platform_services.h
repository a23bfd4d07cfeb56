/*
 * Replaces the desktop services with in-memory objects whose public fields are both script and
 * record. A test sets the answers first, hands the fake to a controller, then reads the counters
 * and lists. The event sources keep the handler they were given, and the test fires it directly,
 * on its own thread and before the call returns.
 */
#pragma once

#include <vector>

#include "desktop/model/platform/platform_services.h"

namespace app {

// Fakes of the platform services for the shell's tests: scripted answers,
// recorded calls.

class FakeLoginItemService final : public LoginItemService {
 public:
  LoginItemStatus status() const override { return current; }
  kit::Result<void> registerItem() override {
    // Counted before the failure check, so refused calls count too, while `current` stays as it
    // was.
    ++registrations;
    if (failure) return *failure;
    current = statusAfterRegister;
    return kit::ok();
  }
  kit::Result<void> unregisterItem() override {
    ++unregistrations;
    if (failure) return *failure;
    current = LoginItemStatus::notRegistered;
    return kit::ok();
  }
  LoginItemStatus current = LoginItemStatus::notRegistered;
  // Set to requiresApproval, it scripts a registration that succeeds without enabling the item.
  LoginItemStatus statusAfterRegister = LoginItemStatus::enabled;
  // Stays in force for both calls until the test resets it.
  std::optional<kit::Error> failure;
  int registrations = 0;
  int unregistrations = 0;
};

class FakeApplicationPresence final : public ApplicationPresence {
 public:
  ActivationPolicy activationPolicy() const override { return policy; }
  bool setActivationPolicy(ActivationPolicy p) override {
    // Recorded even when refused: `policies` lists the requests, `policy` the last one accepted.
    policies.push_back(p);
    if (refuses) return false;
    policy = p;
    return true;
  }
  void activate() override { ++activations; }
  ActivationPolicy policy = ActivationPolicy::regular;
  bool refuses = false;
  std::vector<ActivationPolicy> policies;
  int activations = 0;
};

class FakeSleepWakeSource final : public SleepWakeSource {
 public:
  void start(std::function<void(SleepWakeEvent)> h) override { handler = std::move(h); }
  void announce(SleepWakeEvent event) const {
    // An event announced before `start` is dropped, not kept for later.
    if (handler) handler(event);
  }
  std::function<void(SleepWakeEvent)> handler;
};

class FakeNetworkPathSource final : public NetworkPathSource {
 public:
  void start(std::function<void(NetworkPathFingerprint)> h) override { handler = std::move(h); }
  void report(const NetworkPathFingerprint& path) const {
    // Repeated fingerprints are passed on as they are; filtering them is left to the receiver.
    if (handler) handler(path);
  }
  std::function<void(NetworkPathFingerprint)> handler;
};

class FakeUserNotifier final : public UserNotifier {
 public:
  void post(const UserNotification& n) override {
    // Stored before the refusal is told, so `posted` holds failed notifications as well.
    posted.push_back(n);
    if (refusal && n.failed) n.failed(*refusal);
  }
  void setResponseHandler(std::function<void(const std::string&)> h) override { handler = std::move(h); }
  void click(const std::string& identifier) const {
    // The identifier is not checked against `posted`, so a test can click a notification that was
    // never posted.
    if (handler) handler(identifier);
  }
  std::vector<UserNotification> posted;
  std::function<void(const std::string&)> handler;
  // Set: every post fails with this reason.
  std::optional<std::string> refusal;
};

}  // namespace app
