#include <gtest/gtest.h>

#include "kit/codecs/diagnostic_log.h"
#include "kit/codecs/diagnostic_report.h"
#include "kit/core/testing.h"

namespace kit {
namespace {

TEST(DiagnosticEvents, RawValuesAndBufferCapacity) {
  EXPECT_EQ(raw_value(DiagnosticEventCode::privacyRequired), "privacyRequired");
  EXPECT_EQ(raw_value(DiagnosticEventCode::networkRecovering), "networkRecovering");
  EXPECT_EQ(diagnostic_event_code_from_raw("systemWake"), DiagnosticEventCode::systemWake);
  EXPECT_EQ(diagnostic_event_code_from_raw("nope"), std::nullopt);
  DiagnosticEventBuffer buffer(2);
  buffer.record(DiagnosticEventCode::preparing, date_from_unix_ms(1));
  buffer.record(DiagnosticEventCode::connectRequested, date_from_unix_ms(2));
  buffer.record(DiagnosticEventCode::providerReady, date_from_unix_ms(3));
  EXPECT_EQ(buffer.events(), (std::vector<DiagnosticEvent>{{DiagnosticEventCode::connectRequested, date_from_unix_ms(2)},
                                                            {DiagnosticEventCode::providerReady, date_from_unix_ms(3)}}));
}

TEST(DiagnosticReport, RoundTripsAsJson) {
  DiagnosticReport r;
  r.generatedAt = date_from_unix_ms(1700000000123);
  r.appVersion = "1.0";
  r.engineMode = "tun";
  r.connectionState = "providerReady";
  r.routingMode = RoutingMode::direct;
  r.proxyCount = 3;
  r.events = {{DiagnosticEventCode::systemSleep, date_from_unix_ms(5)}};
  r.provider = ProviderDiagnosticSnapshot{};
  r.provider->failuresByCode[4] = 2;
  r.dataPlane = DataPlaneDiagnosticSnapshot{};
  r.dataPlane->values[3] = 8;
  auto json = DiagnosticReportEncoder::encode(r);
  EXPECT_EQ(*DiagnosticReportEncoder::decode(json), r);
  EXPECT_FALSE(DiagnosticReportEncoder::decode(to_bytes("{\"formatVersion\":2}")).ok());
  EXPECT_FALSE(DiagnosticReportEncoder::decode(to_bytes("[]")).ok());
  EXPECT_EQ(DiagnosticReportEncoder::defaultFileName(date_from_unix_ms(1700000000123)),
            "Corvane-Diagnostics-20231114-221320.json");
}

TEST(DiagnosticLogLine, FormatsAndParses) {
  auto text = DiagnosticLogLine::format(date_from_unix_ms(1700000000123), "tunnel", 0, "tunnelRuntime",
                                        "stage=handleReloadProfile failed\nerror=x");
  EXPECT_EQ(text, "2023-11-14T22:13:20.123Z [tunnel] E tunnelRuntime: stage=handleReloadProfile failed error=x");
  auto line = DiagnosticLogLine::parse(text);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->process, "tunnel");
  EXPECT_EQ(line->severity, 0);
  EXPECT_EQ(line->category, "tunnelRuntime");
  EXPECT_EQ(line->message, "stage=handleReloadProfile failed error=x");
  EXPECT_EQ(line->rawText, text);
  for (std::string_view bad : {"", "hello", "2023-11-14T22:13:20.123Z [] E c: m", "2023-11-14T22:13:20.123Z [a] X c: m",
                               "2023-11-14T22:13:20.123Z [a] E nomessage"})
    EXPECT_FALSE(DiagnosticLogLine::parse(bad).has_value()) << bad;
}

TEST(RecentLogReader, KeepsContinuationsAndMergesByTime) {
  std::string app = "junk before\n" + DiagnosticLogLine::format(date_from_unix_ms(1000), "app", 2, "appRuntime", "one") +
                    "\n  trace line\n" + DiagnosticLogLine::format(date_from_unix_ms(3000), "app", 1, "appRuntime", "three") + "\n";
  std::string tunnel = DiagnosticLogLine::format(date_from_unix_ms(2000), "tunnel", 0, "tunnelCore", "two") + "\n";
  auto a = RecentLogReader::lines(app, "app");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].message, "one\n  trace line");
  EXPECT_EQ(a[1].id, "app:1");
  auto merged = RecentLogReader::merged(a, RecentLogReader::lines(tunnel, "tunnel"));
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].message.substr(0, 3), "one");
  EXPECT_EQ(merged[1].message, "two");
  EXPECT_EQ(merged[2].message, "three");
}

TEST(DiagnosticLogCenter, FollowsTheLevelAndReadsWholeLines) {
  testing::TempRoot t;
  DiagnosticLogCenter center(t.root, "tunnel", DiagnosticLogLevel::standard);
  ASSERT_TRUE(center.write(date_from_unix_ms(1), 3, "tunnelCore", "detail dropped").ok());
  ASSERT_TRUE(center.failure(date_from_unix_ms(2), "tunnelCore", "kept").ok());
  center.applyLevelOverride(DiagnosticLogLevel::off);
  ASSERT_TRUE(center.failure(date_from_unix_ms(3), "tunnelCore", "off").ok());
  center.applyLevelOverride(DiagnosticLogLevel::verbose);
  ASSERT_TRUE(center.write(date_from_unix_ms(4), 3, "tunnelCore", "detail kept").ok());
  center.applyLevelOverride(std::nullopt);
  EXPECT_EQ(center.level(), DiagnosticLogLevel::standard);

  auto all = center.recentLogData(1 << 20);
  ASSERT_TRUE(all.ok());
  auto lines = RecentLogReader::lines(to_string(*all), "tunnel");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "kept");
  EXPECT_EQ(lines[1].message, "detail kept");
  // A limit that cuts into the first line returns only whole lines.
  auto tail = center.recentLogData(all->size() - 1);
  EXPECT_EQ(RecentLogReader::lines(to_string(*tail), "tunnel").size(), 1u);
  EXPECT_TRUE(center.recentLogData(0)->empty());
}

}  // namespace
}  // namespace kit
