#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kit/codecs/diagnostic_log.h"
#include "kit/core/work_queue.h"
#include "packet-tunnel/core_bridge.h"

namespace corvane::tunnel {

// Writes one health line about the data plane into the diagnostic log every
// 30 seconds while the tunnel runs, and at the verbose level one line per
// live connection.
class DataPlaneSampler : public std::enable_shared_from_this<DataPlaneSampler> {
 public:
  using CoreProvider = std::function<std::shared_ptr<CoreBridge>()>;
  // The process readings, replaceable in tests.
  struct Readings {
    std::function<std::optional<std::uint64_t>()> footprint;    // bytes
    std::function<std::optional<std::uint64_t>()> descriptors;  // open descriptors
    std::function<std::int64_t()> nowMilliseconds;              // since 1970
  };
  static Readings process_readings();

  static constexpr std::chrono::seconds kInterval{30};

  static std::shared_ptr<DataPlaneSampler> make(CoreProvider core, Readings readings = process_readings(),
                                                std::shared_ptr<kit::WorkScheduler> queue = nullptr);

  void start();
  void stop();
  // One sample, on the caller's thread (the timer runs it on the queue).
  void sample();
  bool running() const;

 private:
  DataPlaneSampler() = default;
  void tick(std::uint64_t epoch);

  CoreProvider core_;
  Readings readings_;
  std::shared_ptr<kit::WorkScheduler> queue_;
  kit::DiagnosticLog log_ = kit::DiagnosticLog::log("tunnel.data-plane");
  // Touched only on the queue.
  std::optional<kit::WorkScheduler::Token> timer_;
  std::uint64_t epoch_ = 0;
};

}  // namespace corvane::tunnel
