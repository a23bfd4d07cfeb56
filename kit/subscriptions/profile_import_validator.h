#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "kit/core/bytes.h"
#include "kit/core/error.h"

namespace kit {

struct ProfileImportReport {
  std::int64_t proxyCount = 0;
  std::int64_t proxyProviderCount = 0;
  std::int64_t ruleCount = 0;
};

// Checks a profile before it enters the library: at most 16 MB, UTF-8, no
// key that would start a program, a
// YAML mapping the engine's own reader takes (the same typed read as the
// engine's check), something to route through (a proxy, a provider or a
// group), and, unless allowed, no application rules: those name apps on
// this machine and only the user's own rules may. `cancellationCheck` is
// asked between the steps; true stops with "importCancelled".
// Errors: "profileTooLarge" (the size), "profileNotUTF8", "invalidProfile"
// (with the engine's reason), "executableProfileKey" (the key, for a key
// anywhere in the profile that names a command to start), "emptyProfile",
// "applicationRulesNotAllowed".
struct ProfileImportValidator {
  static constexpr std::uint64_t kMaximumBytes = 16u << 20;

  static Result<ProfileImportReport> validate(ByteView data, bool allowsApplicationRules,
                                              const std::function<bool()>& cancellationCheck = {});
};

}  // namespace kit
