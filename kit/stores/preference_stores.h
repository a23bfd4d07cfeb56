#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core/defaults.h"
#include "kit/values/date.h"
#include "kit/values/local_proxy_settings.h"
#include "kit/values/routing_mode.h"

namespace kit {

// The small settings of the application, each over a user-defaults domain.
// Reads tell absent from wrong-typed where a caller cares; the stores whose
// callers only want a usable value fall back to the default.

// Whether the user last asked to be connected, for the restore at start-up.
struct ConnectionIntent {
  bool wantsConnection = false;
  Date updatedAt{};
  bool operator==(const ConnectionIntent&) const = default;
};

class ConnectionIntentStore {
 public:
  static constexpr std::string_view defaultKey = "connectionIntent.wantsConnection";
  static constexpr std::string_view dateKey = "connectionIntent.updatedAt";
  explicit ConnectionIntentStore(Defaults& defaults) : defaults_(defaults) {}
  Result<std::optional<ConnectionIntent>> load() const;
  Result<void> save(ConnectionIntent intent);
  Result<void> clear();

 private:
  Defaults& defaults_;
};

// The version of the privacy disclosure the user accepted.
class PrivacyConsentStore {
 public:
  static constexpr std::string_view defaultKey = "privacyConsent.acceptedVersion";
  explicit PrivacyConsentStore(Defaults& defaults, std::string key = std::string(defaultKey))
      : defaults_(defaults), key_(std::move(key)) {}
  Result<std::optional<std::int64_t>> acceptedVersion() const;
  // False also when the stored value is unreadable: consent must be given.
  bool hasAccepted(std::int64_t currentVersion) const;
  Result<void> accept(std::int64_t version);
  Result<void> revoke();

 private:
  Defaults& defaults_;
  std::string key_;
};

class RoutingModePreferenceStore {
 public:
  static constexpr std::string_view defaultKey = "routingMode.preference";
  explicit RoutingModePreferenceStore(Defaults& defaults, std::string key = std::string(defaultKey))
      : defaults_(defaults), key_(std::move(key)) {}
  // The saved mode; none when nothing or something unreadable is stored.
  std::optional<RoutingMode> load() const;
  Result<void> save(RoutingMode mode);

 private:
  Defaults& defaults_;
  std::string key_;
};

enum class AppLanguagePreference : std::uint8_t { system = 0, simplifiedChinese = 1, english = 2 };
std::string_view language_code(AppLanguagePreference preference);  // "system", "zh-Hans", "en"

class AppLanguagePreferenceStore {
 public:
  static constexpr std::string_view storageKey = "appLanguage.preference";
  explicit AppLanguagePreferenceStore(Defaults& defaults) : defaults_(defaults) {}
  // The value last saved, or following the system.
  AppLanguagePreference load() const;
  Result<void> save(AppLanguagePreference preference);

 private:
  Defaults& defaults_;
};

enum class GlobalShortcutAction : std::uint8_t { toggleConnection = 0, ruleMode = 1, globalMode = 2, directMode = 3 };
inline constexpr std::array<GlobalShortcutAction, 4> kAllGlobalShortcutActions = {
    GlobalShortcutAction::toggleConnection, GlobalShortcutAction::ruleMode, GlobalShortcutAction::globalMode,
    GlobalShortcutAction::directMode};

// Twelve choices of key, each pressed with Ctrl+Alt.
enum class GlobalShortcutKey : std::uint8_t { c, r, g, d, p, s, k, l, m, n, t, v };
inline constexpr std::array<GlobalShortcutKey, 12> kAllGlobalShortcutKeys = {
    GlobalShortcutKey::c, GlobalShortcutKey::r, GlobalShortcutKey::g, GlobalShortcutKey::d,
    GlobalShortcutKey::p, GlobalShortcutKey::s, GlobalShortcutKey::k, GlobalShortcutKey::l,
    GlobalShortcutKey::m, GlobalShortcutKey::n, GlobalShortcutKey::t, GlobalShortcutKey::v};
std::string display_title(GlobalShortcutKey key);  // "Ctrl+Alt+C"

struct GlobalShortcutPreferences {
  bool enabled = false;
  std::map<GlobalShortcutAction, GlobalShortcutKey> keys = {
      {GlobalShortcutAction::toggleConnection, GlobalShortcutKey::c},
      {GlobalShortcutAction::ruleMode, GlobalShortcutKey::r},
      {GlobalShortcutAction::globalMode, GlobalShortcutKey::g},
      {GlobalShortcutAction::directMode, GlobalShortcutKey::d}};

  // Gives the action the key; an action that held it before swaps to the
  // assigned action's old key, so no two actions share a key.
  void assign(GlobalShortcutKey key, GlobalShortcutAction action);
  bool operator==(const GlobalShortcutPreferences&) const = default;
};

struct AppAutomationPreferences {
  bool notifyFailures = true;
  bool notifyUnexpectedDisconnects = true;
  bool notifySubscriptionUsage = true;
  bool notifyNodeSwitches = false;
  GlobalShortcutPreferences shortcuts;
  bool operator==(const AppAutomationPreferences&) const = default;
};

class AppAutomationPreferenceStore {
 public:
  static constexpr std::string_view storageKey = "automation.preferences";
  explicit AppAutomationPreferenceStore(Defaults& defaults) : defaults_(defaults) {}
  // Never fails: an absent or unreadable value gives the defaults.
  AppAutomationPreferences load() const;
  Result<void> save(const AppAutomationPreferences& preferences);

 private:
  Defaults& defaults_;
};

class LocalProxySettingsStore {
 public:
  static constexpr std::string_view storageKey = "localProxy.settings";
  explicit LocalProxySettingsStore(Defaults& defaults) : defaults_(defaults) {}
  // The saved settings, or the defaults when none are saved;
  // "wrongType"/"corrupt" when something unreadable is stored.
  Result<LocalProxySettings> load() const;
  // Saves validated settings only.
  Result<void> save(const LocalProxySettings& settings);

 private:
  Defaults& defaults_;
};

}  // namespace kit
