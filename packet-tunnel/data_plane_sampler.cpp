/*
 * Reads the engine's counters and telemetry together with the process's own memory and descriptor
 * use, and writes them as lines to the diagnostic log. start() and stop() post to the queue, where
 * the timer and epoch are changed; each tick() takes one sample and arms the next timer. Queued
 * tasks hold only weak pointers, so they do not keep the sampler alive, and an object has to come
 * from make() for that to work.
 */
#include "packet-tunnel/data_plane_sampler.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace corvane::tunnel {
namespace {

std::string transport_name(kit::NetworkTelemetryTransport t) {
  return t == kit::NetworkTelemetryTransport::udp ? "udp" : "tcp";
}

}  // namespace

DataPlaneSampler::Readings DataPlaneSampler::process_readings() {
  Readings r;
  // The kernel reports this value in kB, so it is multiplied to get bytes: "VmRSS: 2048 kB"
  // becomes 2097152. Without a readable line the result is nullopt, which the log shows as
  // "unknown".
  r.footprint = []() -> std::optional<std::uint64_t> {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        std::istringstream fields(line.substr(6));
        std::uint64_t kb = 0;
        if (fields >> kb) return kb * 1024;
      }
    }
    return std::nullopt;
  };
  // Skips the "." and ".." entries. Reading the directory opens a descriptor of its own, so 12
  // entries mean 11 for the rest of the process.
  r.descriptors = []() -> std::optional<std::uint64_t> {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::uint64_t n = 0;
    while (auto* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n > 0 ? std::optional<std::uint64_t>(n - 1) : std::nullopt;  // minus the directory's own
  };
  // Uses the system clock because the value is compared with connection start times given in Unix
  // milliseconds.
  r.nowMilliseconds = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return r;
}

std::shared_ptr<DataPlaneSampler> DataPlaneSampler::make(CoreProvider core, Readings readings,
                                                         std::shared_ptr<kit::WorkScheduler> queue) {
  // The private constructor rules out make_shared. The object must be owned by a shared_ptr before
  // start() or stop() calls weak_from_this().
  std::shared_ptr<DataPlaneSampler> s(new DataPlaneSampler());
  s->core_ = std::move(core);
  s->readings_ = std::move(readings);
  s->queue_ = queue ? std::move(queue)
                    : std::make_shared<kit::SerialQueue>("com.corvane.packet-provider.data-plane-sampler");
  return s;
}

void DataPlaneSampler::start() {
  std::weak_ptr<DataPlaneSampler> weak = weak_from_this();
  queue_->post([weak] {
    auto self = weak.lock();
    // A second start finds the timer set and does nothing, so samples are not doubled. The first
    // sample comes one interval after the start.
    if (!self || self->timer_) return;
    const auto epoch = ++self->epoch_;
    self->timer_ = self->queue_->post_after(kInterval, [weak, epoch] {
      if (auto s = weak.lock()) s->tick(epoch);
    });
  });
}

void DataPlaneSampler::stop() {
  std::weak_ptr<DataPlaneSampler> weak = weak_from_this();
  queue_->post([weak] {
    auto self = weak.lock();
    if (!self || !self->timer_) return;
    self->queue_->cancel(*self->timer_);
    self->timer_.reset();
    // Raising the epoch makes a tick left over from before the stop harmless: a start gives epoch
    // 1, the stop 2 and a restart 3, so a late tick(1) returns without sampling or arming a timer.
    ++self->epoch_;
  });
}

bool DataPlaneSampler::running() const { return timer_.has_value(); }

void DataPlaneSampler::tick(std::uint64_t epoch) {
  if (epoch != epoch_ || !timer_) return;
  sample();
  std::weak_ptr<DataPlaneSampler> weak = weak_from_this();
  // Armed only after the sample is done, so a slow sample delays the next one instead of
  // overlapping it.
  timer_ = queue_->post_after(kInterval, [weak, epoch] {
    if (auto s = weak.lock()) s->tick(epoch);
  });
}

void DataPlaneSampler::sample() {
  const auto level = log_.level();
  // Checked before the core is touched, so a disabled log costs no engine calls.
  if (level == kit::DiagnosticLogLevel::off) return;
  auto core = core_ ? core_() : nullptr;
  if (!core) return;
  std::optional<kit::DataPlaneDiagnosticSnapshot> counters;
  {
    // diagnosticsSnapshot() requires its caller to hold this lock. The block releases it before
    // telemetry is read.
    std::lock_guard lock(core->controlLock());
    if (auto d = core->diagnosticsSnapshot(); d.ok()) counters = *d;
  }
  std::optional<kit::NetworkTelemetrySnapshot> telemetry;
  if (auto t = core->telemetrySnapshot(128); t.ok()) telemetry = std::move(*t);

  // A source that failed is written as "unavailable" or "unknown", so one missing reading does not
  // lose the whole line.
  log_.aggregate([&] {
    std::string line = "stage=dataPlaneSample";
    if (telemetry) {
      line += " connections=" + std::to_string(telemetry->connections.size()) +
              " upRate=" + std::to_string(telemetry->uploadRate) + " downRate=" + std::to_string(telemetry->downloadRate) +
              " upTotal=" + std::to_string(telemetry->uploadTotal) +
              " downTotal=" + std::to_string(telemetry->downloadTotal) +
              " coreMemory=" + std::to_string(telemetry->engineMemoryBytes);
    } else {
      line += " telemetry=unavailable";
    }
    if (counters) {
      line += " tcpConnectError=" + std::to_string(counters->tcpConnectFailures()) +
              " tcpBindFailed=" + std::to_string(counters->tcpBindFailures()) +
              " fakeIpMappingMissing=" + std::to_string(counters->fakeIPMappingsMissing()) +
              " fakeIpReverseLookupFailed=" + std::to_string(counters->fakeIPReverseLookupFailures()) +
              " networkStateReset=" + std::to_string(counters->networkResets()) +
              " outboundInterface=" + std::to_string(counters->outboundInterfaceIndex());
    } else {
      line += " dataPlane=unavailable";
    }
    auto footprint = readings_.footprint();
    line += " footprint=" + (footprint ? std::to_string(*footprint) : std::string("unknown"));
    auto fds = readings_.descriptors();
    line += " fds=" + (fds ? std::to_string(*fds) : std::string("unknown"));
    return line;
  });

  if (level == kit::DiagnosticLogLevel::verbose && telemetry) {
    // Read once, so the ages in one sample share the same reference time.
    const std::int64_t now = std::max<std::int64_t>(0, readings_.nowMilliseconds());
    for (const auto& c : telemetry->connections) {
      log_.verbose([&] {
        const auto started = static_cast<std::int64_t>(c.startedAtUnixMilliseconds);
        // Whole seconds, rounded down: with now at 100000, a start at 40500 gives 59500 / 1000 =
        // 59. A start later than now gives 0 instead of a negative age.
        const std::int64_t age = started > now ? 0 : (now - started) / 1000;
        return "stage=dataPlaneConnection transport=" + transport_name(c.transport) + " destination=" + c.destination +
               ":" + std::to_string(c.destinationPort) + " chain=" + c.chain + " rule=" + c.rule +
               " up=" + std::to_string(c.uploadBytes) + " down=" + std::to_string(c.downloadBytes) +
               " ageSeconds=" + std::to_string(age);
      });
    }
  }
}

}  // namespace corvane::tunnel
