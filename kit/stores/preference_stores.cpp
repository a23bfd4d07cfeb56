/*
 * Turns user-defaults entries into typed settings and back. Flags, numbers, names and language
 * codes are stored as plain entries, while the automation and local proxy records are each dumped
 * as one JSON text under a single key. Loading such a record parses without exceptions, requires
 * an object and decodes it through json_decode. From there the paths part: automation preferences
 * swallow an error and give defaults, while proxy settings pass it on and are validated on both
 * load and save.
 */
#include "kit/stores/preference_stores.h"

#include <nlohmann/json.hpp>

#include "kit/stores/json_file.h"

namespace kit {

// The flag alone decides whether an intent exists; without it the date is not read. A flag without
// a date still loads, dated 0 ms, the Unix epoch.
Result<std::optional<ConnectionIntent>> ConnectionIntentStore::load() const {
  KIT_TRY(auto wants, defaults_.boolean(defaultKey));
  if (!wants) return std::optional<ConnectionIntent>{};
  KIT_TRY(auto at, defaults_.integer(dateKey));
  return std::optional<ConnectionIntent>(ConnectionIntent{*wants, date_from_unix_ms(at.value_or(0))});
}

Result<void> ConnectionIntentStore::save(ConnectionIntent intent) {
  // The date goes first because load looks for the flag first: if the flag cannot be written on a
  // first save, the lone date still loads as no intent.
  KIT_TRY_VOID(defaults_.set(dateKey, std::int64_t{unix_ms(intent.updatedAt)}));
  return defaults_.set(defaultKey, intent.wantsConnection);
}

Result<void> ConnectionIntentStore::clear() {
  // The flag goes first here, so a failure on the date leaves only an entry that load ignores.
  KIT_TRY_VOID(defaults_.remove(defaultKey));
  return defaults_.remove(dateKey);
}

Result<std::optional<std::int64_t>> PrivacyConsentStore::acceptedVersion() const { return defaults_.integer(key_); }

bool PrivacyConsentStore::hasAccepted(std::int64_t currentVersion) const {
  auto v = acceptedVersion();
  // Accepting a later version covers earlier ones: with 3 stored, 2 and 3 pass and 4 does not.
  return v.ok() && *v && **v >= currentVersion;
}

Result<void> PrivacyConsentStore::accept(std::int64_t version) { return defaults_.set(key_, version); }
Result<void> PrivacyConsentStore::revoke() { return defaults_.remove(key_); }

std::optional<RoutingMode> RoutingModePreferenceStore::load() const {
  auto name = defaults_.text(key_);
  if (!name.ok() || !*name) return std::nullopt;
  return routing_mode_from_name(**name);
}

Result<void> RoutingModePreferenceStore::save(RoutingMode mode) {
  return defaults_.set(key_, std::string(routing_mode_name(mode)));
}

std::string_view language_code(AppLanguagePreference preference) {
  switch (preference) {
    case AppLanguagePreference::system: return "system";
    case AppLanguagePreference::simplifiedChinese: return "zh-Hans";
    case AppLanguagePreference::english: return "en";
  }
  return "system";
}

AppLanguagePreference AppLanguagePreferenceStore::load() const {
  auto code = defaults_.text(storageKey);
  if (code.ok() && *code) {
    // Only the two explicit languages are tried; "system" and an unknown code alike fall through
    // to the return below.
    for (auto p : {AppLanguagePreference::simplifiedChinese, AppLanguagePreference::english})
      if (language_code(p) == **code) return p;
  }
  return AppLanguagePreference::system;
}

Result<void> AppLanguagePreferenceStore::save(AppLanguagePreference preference) {
  return defaults_.set(storageKey, std::string(language_code(preference)));
}

std::string display_title(GlobalShortcutKey key) {
  static constexpr std::string_view letters = "CRGDPSKLMNTV";
  // Indexed by the enum value, so the letters must keep the order of GlobalShortcutKey: g is 2 and
  // gives "Ctrl+Alt+G".
  return std::string("Ctrl+Alt+") + letters[static_cast<std::size_t>(key)];
}

void GlobalShortcutPreferences::assign(GlobalShortcutKey key, GlobalShortcutAction action) {
  auto old_key = keys.at(action);
  // With the default keys, giving r to toggleConnection moves ruleMode to c, the key
  // toggleConnection gives up. Giving an action the key it already holds changes nothing.
  for (auto& [other, other_key] : keys) {
    if (other != action && other_key == key) other_key = old_key;
  }
  keys[action] = key;
}

AppAutomationPreferences AppAutomationPreferenceStore::load() const {
  AppAutomationPreferences out;
  auto text = defaults_.text(storageKey);
  if (!text.ok() || !*text) return out;
  auto j = nlohmann::json::parse(**text, nullptr, false);
  if (!j.is_object()) return out;
  // Decoding fills a fresh value, so one missing or wrongly typed field discards the whole record
  // instead of leaving it half read.
  auto decoded = json_decode("automation preferences", [&] {
    AppAutomationPreferences p;
    p.notifyFailures = j.at("notifyFailures").get<bool>();
    p.notifyUnexpectedDisconnects = j.at("notifyUnexpectedDisconnects").get<bool>();
    p.notifySubscriptionUsage = j.at("notifySubscriptionUsage").get<bool>();
    p.notifyNodeSwitches = j.at("notifyNodeSwitches").get<bool>();
    p.shortcuts.enabled = j.at("shortcutsEnabled").get<bool>();
    const auto& keys = j.at("shortcutKeys");
    for (auto action : kAllGlobalShortcutActions) {
      auto raw = keys.at(static_cast<std::size_t>(action)).get<int>();
      // There are twelve keys, so 0 to 11 may be cast. Throwing nlohmann's own error type lets
      // json_decode catch this like any other decoding failure.
      if (raw < 0 || raw >= 12) throw nlohmann::json::type_error::create(302, "key", nullptr);
      p.shortcuts.keys[action] = static_cast<GlobalShortcutKey>(raw);
    }
    return p;
  });
  return decoded.ok() ? *decoded : out;
}

Result<void> AppAutomationPreferenceStore::save(const AppAutomationPreferences& p) {
  nlohmann::json keys = nlohmann::json::array();
  // load finds a key by the action's number, so the array must keep that order; the default keys
  // give [0,1,2,3].
  for (auto action : kAllGlobalShortcutActions) keys.push_back(static_cast<int>(p.shortcuts.keys.at(action)));
  nlohmann::json j{{"notifyFailures", p.notifyFailures},
                   {"notifyUnexpectedDisconnects", p.notifyUnexpectedDisconnects},
                   {"notifySubscriptionUsage", p.notifySubscriptionUsage},
                   {"notifyNodeSwitches", p.notifyNodeSwitches},
                   {"shortcutsEnabled", p.shortcuts.enabled},
                   {"shortcutKeys", keys}};
  return defaults_.set(storageKey, j.dump());
}

Result<LocalProxySettings> LocalProxySettingsStore::load() const {
  KIT_TRY(auto text, defaults_.text(storageKey));
  if (!text) return LocalProxySettings::defaults();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return make_error("corrupt", "The stored local proxy settings are damaged.");
  KIT_TRY(auto settings, json_decode("local proxy settings", [&] {
            LocalProxySettings s;
            s.formatVersion = j.at("formatVersion").get<std::int64_t>();
            s.allowLAN = j.at("allowLAN").get<bool>();
            s.mixedPort = j.at("mixedPort").get<std::uint16_t>();
            s.socksPort = j.at("socksPort").get<std::uint16_t>();
            s.loopbackProxyEnabled = j.at("loopbackProxyEnabled").get<bool>();
            return s;
          }));
  // Well-formed JSON can still hold settings that validated refuses, so its verdict is the result.
  return settings.validated();
}

Result<void> LocalProxySettingsStore::save(const LocalProxySettings& settings) {
  KIT_TRY(auto s, settings.validated());
  nlohmann::json j{{"formatVersion", s.formatVersion},
                   {"allowLAN", s.allowLAN},
                   {"mixedPort", s.mixedPort},
                   {"socksPort", s.socksPort},
                   {"loopbackProxyEnabled", s.loopbackProxyEnabled}};
  return defaults_.set(storageKey, j.dump());
}

}  // namespace kit
