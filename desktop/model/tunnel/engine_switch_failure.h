#pragma once

#include <string>
#include <string_view>

#include "kit/values/connection_state.h"

namespace app {

// A live engine switch whose new engine stopped with a cause its provider
// named, after which the previous engine was brought back: the engines,
// and the cause as the user reads it (with its next step).
struct EngineSwitchFailure {
  kit::NetworkEngineMode target = kit::NetworkEngineMode::tun;
  kit::NetworkEngineMode restored = kit::NetworkEngineMode::transparent;
  std::string cause;
};

// The sentence's format: the new engine's name, the cause, the restored
// engine's name.
inline constexpr std::string_view kEngineSwitchFailureFormat = "%1$@ could not start: %2$@ Corvane went back to %3$@.";

// An engine's name as the views show it.
std::string_view engine_title(kit::NetworkEngineMode mode);

// The sentence in English (the key of its translations).
std::string engine_switch_failure_text(const EngineSwitchFailure& failure);

}  // namespace app
