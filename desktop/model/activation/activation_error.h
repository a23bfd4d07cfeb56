#pragma once

#include <optional>
#include <string>

#include "desktop/model/activation/extension_registry.h"
#include "kit/core/error.h"

namespace app {

// Why making a provider ready failed.
struct SystemExtensionActivationError {
  enum class Case { framework, requestAlreadyInProgress, rebootRequired, unknownResult };
  Case kind;
  std::optional<RegistryError> registryError;  // set for `framework` only

  static SystemExtensionActivationError framework(RegistryError error) { return {Case::framework, std::move(error)}; }
  static SystemExtensionActivationError of(Case kind) { return {kind, std::nullopt}; }

  bool operator==(const SystemExtensionActivationError&) const = default;

  // Whether trying again may help: a registry error outside the registry's
  // domain always may; of its own codes, the build, package and policy
  // refusals (2 to 10 and 13) never do.
  bool isRetryable() const;
  // The sentence shown to the user.
  std::string errorDescription() const;
  std::string caseName() const;
  // The model's error value: the case name as code, the sentence as text.
  kit::Error toError() const { return kit::make_error(caseName(), errorDescription()); }
};

// The user's explanation of a registry error, chosen by its code.
std::string userMessage(const RegistryError& error);

}  // namespace app
