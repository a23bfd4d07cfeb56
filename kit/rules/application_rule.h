#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/values/custom_rule.h"

namespace kit {

// The application a rule of the application kind stands for: a bundle
// identifier, an executable path, or both. Its payload is the engine's
// "identifier;percent-encoded-path" form, so the engine reads the same
// rule line.
struct ApplicationRuleMatch {
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> bundlePath;

  // None when the payload is not one the engine reads.
  static std::optional<ApplicationRuleMatch> decode(std::string_view payload);
  std::string payload() const;
  // Whether a connection's source is this app: its identifier equals the
  // rule's or lies below it ("com.example.app.helper"), or its path is the
  // rule's path or a file under it.
  bool matches(const std::optional<std::string>& identifier, const std::optional<std::string>& path) const;

  bool operator==(const ApplicationRuleMatch&) const = default;
};

// A rule of the application kind with the display name as its comment;
// none when neither identity is given or the engine would refuse it.
std::optional<CustomRule> make_application_rule(std::string id, std::optional<std::string> bundleIdentifier,
                                                std::optional<std::string> bundlePath, std::string displayName,
                                                CustomRuleTarget target, bool isEnabled = true);

}  // namespace kit
