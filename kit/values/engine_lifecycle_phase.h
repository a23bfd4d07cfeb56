#pragma once

#include <cstdint>

namespace kit {

// Where the packet tunnel's one engine stands: no generation, a generation
// admitted and owning the engine, or a generation being shut down.
struct EngineLifecyclePhase {
  enum class Kind : std::uint8_t { idle, running, stopping };
  Kind kind = Kind::idle;
  std::uint64_t generation = 0;  // 0 while idle

  static constexpr EngineLifecyclePhase idle() { return {}; }
  static constexpr EngineLifecyclePhase running(std::uint64_t g) { return {Kind::running, g}; }
  static constexpr EngineLifecyclePhase stopping(std::uint64_t g) { return {Kind::stopping, g}; }
  // The generation of running or stopping, else 0.
  constexpr std::uint64_t live_generation() const { return kind == Kind::idle ? 0 : generation; }

  constexpr bool operator==(const EngineLifecyclePhase&) const = default;
};

}  // namespace kit
