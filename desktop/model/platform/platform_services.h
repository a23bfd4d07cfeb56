#pragma once

// The desktop services the application shell asks of the platform, each
// behind an interface so the shell's controllers run against fakes in
// tests; the Linux implementations live in desktop/platform.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kit/core/error.h"

namespace app {

// ----- launch at login -----
enum class LoginItemStatus : long { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() const = 0;
  virtual kit::Result<void> registerItem() = 0;
  virtual kit::Result<void> unregisterItem() = 0;
};

// ----- the application's presence: taskbar entry and activation -----
// 0: a regular application with a taskbar entry; 1: an accessory that
// lives in the tray only.
enum class ActivationPolicy : long { regular = 0, accessory = 1 };

class ApplicationPresence {
 public:
  virtual ~ApplicationPresence() = default;
  virtual ActivationPolicy activationPolicy() const = 0;
  // Whether the desktop took the policy.
  virtual bool setActivationPolicy(ActivationPolicy policy) = 0;
  // Brings the application's windows to the front.
  virtual void activate() = 0;
};

// ----- system sleep and wake -----
enum class SleepWakeEvent { willSleep, didWake };

class SleepWakeSource {
 public:
  virtual ~SleepWakeSource() = default;
  // Calls `handler` on the main thread for every announcement, until the
  // source is destroyed.
  virtual void start(std::function<void(SleepWakeEvent)> handler) = 0;
};

// ----- the network path -----
struct NetworkPathFingerprint {
  enum class Status { satisfied, unsatisfied, requiresConnection, unknown };
  Status status = Status::unknown;
  bool usesWiFi = false;
  bool usesWiredEthernet = false;
  bool usesCellular = false;
  bool usesOther = false;
  bool isExpensive = false;
  bool isConstrained = false;
  // Stays equal while the physical uplink is unchanged; empty when the
  // uplink could not be read.
  std::string physicalSignature;

  bool operator==(const NetworkPathFingerprint&) const = default;
};

class NetworkPathSource {
 public:
  virtual ~NetworkPathSource() = default;
  // Calls `handler` on the main thread with a fingerprint for every
  // change the system reports (the first soon after start).
  virtual void start(std::function<void(NetworkPathFingerprint)> handler) = 0;
};

// ----- user notifications -----
struct UserNotification {
  std::string identifier;
  std::string title;
  std::string body;
  // Told, on the main thread, why the notification could not be shown
  // (the notification service refused or is absent).
  std::function<void(const std::string& reason)> failed = {};
};

class UserNotifier {
 public:
  virtual ~UserNotifier() = default;
  virtual void post(const UserNotification& notification) = 0;
  // Called on the main thread with the identifier of a notification the
  // user clicked.
  virtual void setResponseHandler(std::function<void(const std::string& identifier)> handler) = 0;
};

}  // namespace app
