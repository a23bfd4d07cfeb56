/*
 * Checks the sampler's log lines and its timer without an engine, a real clock or real process
 * readings. A fixture joins a core with fixed answers, a manually advanced scheduler and a log
 * center in a temporary directory; the tests set the core's values, take samples directly or by
 * advancing time, and compare the messages read back from the log.
 */
#include "packet-tunnel/data_plane_sampler.h"

#include <gtest/gtest.h>

#include "kit/core/testing.h"
#include "packet-tunnel/bridge_errors.h"

namespace corvane::tunnel {
namespace {

using Sel = PacketTunnelSelectorError;

// A core that answers from fixed values, or "unavailable" when it has none.
struct FixedCore final : CoreBridge {
  // While these are empty the two snapshot calls fail, which drives the sampler into its
  // "unavailable" texts; a test fills them to get the numbers instead.
  std::optional<kit::NetworkTelemetrySnapshot> telemetry;
  std::optional<kit::DataPlaneDiagnosticSnapshot> counters;
  // Counts the telemetry and diagnostics calls, the two snapshots a sample asks for, so a count of
  // 0 shows that the sampler returned before reaching the core.
  int calls = 0;
  // Has to be a real mutex, because the sampler locks what controlLock() returns before it asks
  // for the counters.
  std::mutex lock;

  kit::Result<void> start(const kit::TunnelConfiguration&, const kit::ProviderLaunchSnapshot&, Completion) override {
    return selector_error(Sel::unavailable);
  }
  std::optional<EngineLifecycleGate::StopHandle> stopCore() override { return std::nullopt; }
  kit::Result<kit::ProxySelectionState> selectorSnapshot(const std::string&) override { return selector_error(Sel::unavailable); }
  kit::Result<void> setRoutingMode(kit::RoutingMode) override { return selector_error(Sel::unavailable); }
  kit::Result<kit::ProxySelectionState> selectProxy(const std::string&, const std::string&) override {
    return selector_error(Sel::unavailable);
  }
  kit::Result<kit::ProxyLatencyState> testLatency(const std::string&, const std::string&, std::uint32_t) override {
    return selector_error(Sel::unavailable);
  }
  kit::Result<kit::ProxyLatencyState> testActiveLatency(const std::string&, const std::string&, std::uint32_t) override {
    return selector_error(Sel::unavailable);
  }
  kit::Result<kit::NetworkTelemetrySnapshot> telemetrySnapshot(std::uint16_t) override {
    ++calls;
    if (!telemetry) return selector_error(Sel::unavailable);
    return *telemetry;
  }
  kit::Result<std::uint64_t> closeConnections(kit::ByteView) override { return selector_error(Sel::unavailable); }
  kit::Result<kit::DataPlaneDiagnosticSnapshot> diagnosticsSnapshot() override {
    ++calls;
    if (!counters) return selector_error(Sel::unavailable);
    return *counters;
  }
  kit::Result<void> resetNetworkState(std::uint32_t) override { return selector_error(Sel::unavailable); }
  std::mutex& controlLock() override { return lock; }
  void setUnexpectedStopHandler(std::function<void(kit::Error)>) override {}
};

// Builds the sampler with constant readings: a footprint of 123456, no descriptor count, and a
// current time of 100000 ms, from which the expected ages follow. The core is looked up through
// the lambda at each sample, so a test can change its values between samples.
struct SamplerFixture {
  kit::testing::TempRoot root;
  std::shared_ptr<kit::DiagnosticLogCenter> center =
      std::make_shared<kit::DiagnosticLogCenter>(root.root, "tunnel", kit::DiagnosticLogLevel::standard);
  std::shared_ptr<FixedCore> core = std::make_shared<FixedCore>();
  std::shared_ptr<kit::ManualScheduler> clock = std::make_shared<kit::ManualScheduler>();
  std::shared_ptr<DataPlaneSampler> sampler = DataPlaneSampler::make(
      [this] { return core; },
      DataPlaneSampler::Readings{[] { return std::optional<std::uint64_t>(123456); },
                                 [] { return std::optional<std::uint64_t>(); }, [] { return std::int64_t{100000}; }},
      clock);

  SamplerFixture() { kit::DiagnosticLogCenter::set_current(center); }
  // The current center is shared by the whole process, so it is cleared here to keep this
  // fixture's center from staying current in the next test.
  ~SamplerFixture() { kit::DiagnosticLogCenter::set_current(nullptr); }
  // Reads back up to 1 << 20 = 1048576 bytes of the log and keeps only the message text, so the
  // expectations do not depend on the other fields of a line.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    auto text = center->recentLogData(1 << 20);
    for (const auto& line : kit::RecentLogReader::lines(kit::to_string(*text), "tunnel")) out.push_back(line.message);
    return out;
  }
};

TEST(DataPlaneSampler, LinesFromTheReadings) {
  SamplerFixture f;
  // The core has no values yet, but the line must still be written, with both sources marked as
  // unavailable.
  f.sampler->sample();
  EXPECT_EQ(f.messages(), std::vector<std::string>{"stage=dataPlaneSample telemetry=unavailable dataPlane=unavailable "
                                                   "footprint=123456 fds=unknown"});

  kit::NetworkTelemetrySnapshot t;
  t.uploadRate = 1;
  t.downloadRate = 2;
  t.uploadTotal = 3;
  t.downloadTotal = 4;
  t.engineMemoryBytes = 5;
  kit::ConnectionTelemetry c;
  c.transport = kit::NetworkTelemetryTransport::udp;
  c.destination = "example.com";
  c.destinationPort = 443;
  c.uploadBytes = 10;
  c.downloadBytes = 20;
  c.startedAtUnixMilliseconds = 200000;  // later than now: age 0
  c.rule = "MATCH";
  c.chain = "DIRECT";
  t.connections = {c};
  // The first connection was copied into the list, so changing c now affects only the second one.
  // Its age is (100000 - 40500) / 1000 = 59 seconds after rounding down.
  c.startedAtUnixMilliseconds = 40500;
  t.connections.push_back(c);
  f.core->telemetry = t;
  kit::DataPlaneDiagnosticSnapshot counters;
  // Each slot holds 100 plus its index, so a printed number shows which slot it came from: 107 for
  // tcpConnectError is slot 7. A mix-up between two counters would change the expected line.
  for (std::size_t i = 0; i < counters.values.size(); ++i) counters.values[i] = 100 + i;
  f.core->counters = counters;
  f.center->applyLevelOverride(kit::DiagnosticLogLevel::verbose);
  f.sampler->sample();
  auto lines = f.messages();
  // One line from the first sample, then the health line and two connection lines from the verbose
  // one.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1],
            "stage=dataPlaneSample connections=2 upRate=1 downRate=2 upTotal=3 downTotal=4 coreMemory=5 "
            "tcpConnectError=107 tcpBindFailed=106 fakeIpMappingMissing=110 fakeIpReverseLookupFailed=111 "
            "networkStateReset=108 outboundInterface=100 footprint=123456 fds=unknown");
  EXPECT_EQ(lines[2],
            "stage=dataPlaneConnection transport=udp destination=example.com:443 chain=DIRECT rule=MATCH up=10 "
            "down=20 ageSeconds=0");
  // The second connection differs from the first only in its start time, so checking the end of
  // its line is enough.
  EXPECT_EQ(lines[3].substr(lines[3].find("ageSeconds=")), "ageSeconds=59");
}

TEST(DataPlaneSampler, LowestLevelSamplesNothingAndTheTimerRunsEveryThirtySeconds) {
  SamplerFixture f;
  f.center->applyLevelOverride(kit::DiagnosticLogLevel::off);
  f.sampler->sample();
  // An empty log alone would not show this: the sampler must also leave the core unasked when the
  // level is off.
  EXPECT_EQ(f.core->calls, 0);
  // Removes the override so that the timed samples below are written again.
  f.center->applyLevelOverride(std::nullopt);

  f.sampler->start();
  f.sampler->start();  // one timer
  // One second short of the interval, so nothing may be logged yet; the next second completes the
  // 30 and must bring exactly one line, although start() was called twice.
  f.clock->advance(std::chrono::seconds(29));
  EXPECT_TRUE(f.messages().empty());
  f.clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(f.messages().size(), 1u);
  f.clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(f.messages().size(), 2u);
  f.sampler->stop();
  // A repeated stop must be harmless. The 120 seconds that follow would have room for four more
  // samples, yet the count has to stay at two.
  f.sampler->stop();
  f.clock->advance(std::chrono::seconds(120));
  EXPECT_EQ(f.messages().size(), 2u);
}

}  // namespace
}  // namespace corvane::tunnel
