/*
 * Exercises the diagnostic report codec, the resolver classification, the log line format, the log
 * reader and the log center. The report, resolver and line tests work in memory, while the log
 * center tests write real files under a temporary root and read them back through RecentLogReader.
 * Dates are passed in by hand, so expected texts, merge order and the reopening of a removed log
 * do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <unistd.h>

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
  // With room for two, the third record pushes out the one at 1 ms, and those at 2 and 3 ms
  // remain, oldest first.
  DiagnosticEventBuffer buffer(2);
  buffer.record(DiagnosticEventCode::preparing, date_from_unix_ms(1));
  buffer.record(DiagnosticEventCode::connectRequested, date_from_unix_ms(2));
  buffer.record(DiagnosticEventCode::providerReady, date_from_unix_ms(3));
  EXPECT_EQ(buffer.events(), (std::vector<DiagnosticEvent>{{DiagnosticEventCode::connectRequested, date_from_unix_ms(2)},
                                                            {DiagnosticEventCode::providerReady, date_from_unix_ms(3)}}));
}

TEST(DiagnosticReport, RoundTripsAsJson) {
  DiagnosticReport r;
  // The odd 123 ms make the round trip fail if the JSON keeps whole seconds only.
  r.generatedAt = date_from_unix_ms(1700000000123);
  r.build.applicationVersion = "1.0";
  r.build.architecture = "x86_64";
  // State 4 is connected. All three values differ from the defaults, so a field lost on the way
  // would show.
  r.session = {4, true, RoutingMode::direct};
  r.profile.isLoaded = true;
  r.profile.proxyCount = 3;
  r.profile.ruleProviderCount = 2;
  r.telemetry.downloadTotal = 1u << 20;
  r.telemetry.activeConnectionCount = 7;
  r.telemetry.requestedConnectionLimit = 50;
  // The tunnel's server comes second of two, so this is tunnelLater with counts 2 and 1. The same
  // address is searched for in the JSON below.
  r.resolver = SystemResolverPrecedence::of({"10.0.0.1", "198.18.0.2"}, {"198.18.0.2"});
  r.events = {{DiagnosticEventCode::systemSleep, date_from_unix_ms(5)}};
  r.provider = ProviderDiagnosticSnapshot{};
  // One altered slot makes the round trip carry the section's presence and also the position of a
  // value within it.
  r.provider->failuresByCode[4] = 2;
  r.dataPlane = DataPlaneDiagnosticSnapshot{};
  r.dataPlane->values[3] = 8;
  auto json = DiagnosticReportEncoder::encode(r);
  EXPECT_EQ(*DiagnosticReportEncoder::decode(json), r);
  // Unavailable sections read back as unavailable.
  DiagnosticReport bare;
  // The connection limit, the provider and the data plane are absent in a default report and must
  // come back absent, not as engaged zeros.
  EXPECT_EQ(*DiagnosticReportEncoder::decode(DiagnosticReportEncoder::encode(bare)), bare);
  const std::string text(reinterpret_cast<const char*>(json.data()), json.size());
  EXPECT_EQ(text.find("198.18.0.2"), std::string::npos);  // counts, never addresses
  // The current format version is 2, so an object marked 1 is refused. A top-level array must give
  // an error too.
  EXPECT_FALSE(DiagnosticReportEncoder::decode(to_bytes("{\"formatVersion\":1}")).ok());
  EXPECT_FALSE(DiagnosticReportEncoder::decode(to_bytes("[]")).ok());
  // 1700000000 s is 2023-11-14 22:13:20 UTC; the 123 ms have no place in the name.
  EXPECT_EQ(DiagnosticReportEncoder::defaultFileName(date_from_unix_ms(1700000000123)),
            "Corvane-Diagnostics-20231114-221320.json");
}

TEST(SystemResolverPrecedence, WhereTheTunnelsServersStandAmongTheSystems) {
  using Status = SystemResolverPrecedence::Status;
  const std::vector<std::string> tunnel{"198.18.0.2"};
  struct Case {
    std::vector<std::string> primary;
    Status status;
  };
  // The tunnel's server stands first, after another, or nowhere. An empty system list also counts
  // as tunnelAbsent, because unavailable is what a default value means: nothing was compared.
  for (const auto& c : {Case{{"198.18.0.2", "1.1.1.1"}, Status::tunnelFirst}, Case{{"1.1.1.1", "198.18.0.2"}, Status::tunnelLater},
                        Case{{"1.1.1.1"}, Status::tunnelAbsent}, Case{{}, Status::tunnelAbsent}}) {
    auto p = SystemResolverPrecedence::of(c.primary, tunnel);
    EXPECT_EQ(p.status, c.status) << c.primary.size();
    EXPECT_EQ(p.primaryServerCount, c.primary.size());
    EXPECT_EQ(p.tunnelServerCount, 1u);
  }
  // A trailing comment is cut, leading blanks and a tab as separator are accepted, and the scope
  // suffix %eth0 stays. A bare "nameserver" adds nothing, and the last line counts without a
  // newline.
  EXPECT_EQ(SystemResolverReader::parse("# generated\nsearch lan\nnameserver 10.0.0.1 # home\n  nameserver\tfe80::1%eth0\n"
                                        "nameserver\noptions edns0\nnameserver 9.9.9.9"),
            (std::vector<std::string>{"10.0.0.1", "fe80::1%eth0", "9.9.9.9"}));
}

TEST(DiagnosticLogLine, FormatsAndParses) {
  // The line break inside the message becomes a space, which keeps one record on one line of the
  // file. Severity 0 prints as E.
  auto text = DiagnosticLogLine::format(date_from_unix_ms(1700000000123), "tunnel", 0, "tunnelRuntime",
                                        "stage=handleReloadProfile failed\nerror=x");
  EXPECT_EQ(text, "2023-11-14T22:13:20.123Z [tunnel] E tunnelRuntime: stage=handleReloadProfile failed error=x");
  // A carriage return becomes a space as well, even at the end, and 5 ms is padded to .005.
  EXPECT_EQ(DiagnosticLogLine::format(date_from_unix_ms(5), "app", 3, "c", "m\r"), "1970-01-01T00:00:00.005Z [app] D c: m ");
  // Severity 9 lies above the highest one used elsewhere, 3, and prints as D like it. The date is
  // the last millisecond that fits a four-digit year.
  EXPECT_EQ(DiagnosticLogLine::format(date_from_unix_ms(253402300799999), "app", 9, "c", "m"),
            "9999-12-31T23:59:59.999Z [app] D c: m");
  // Parsing gives back the flattened message: the space that replaced the line break stays a
  // space.
  auto line = DiagnosticLogLine::parse(text);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->process, "tunnel");
  EXPECT_EQ(line->severity, 0);
  EXPECT_EQ(line->category, "tunnelRuntime");
  EXPECT_EQ(line->message, "stage=handleReloadProfile failed error=x");
  EXPECT_EQ(line->rawText, text);
  // In turn: empty, no structure at all, an empty process name, an unknown severity letter, and no
  // colon after the category.
  for (std::string_view bad : {"", "hello", "2023-11-14T22:13:20.123Z [] E c: m", "2023-11-14T22:13:20.123Z [a] X c: m",
                               "2023-11-14T22:13:20.123Z [a] E nomessage"})
    EXPECT_FALSE(DiagnosticLogLine::parse(bad).has_value()) << bad;
}

TEST(RecentLogReader, KeepsContinuationsAndMergesByTime) {
  // The text before the first parsable line has no record to join and is dropped. The indented
  // line does not parse, so it joins "one" with its line break and blanks kept.
  std::string app = "junk before\n" + DiagnosticLogLine::format(date_from_unix_ms(1000), "app", 2, "appRuntime", "one") +
                    "\n  trace line\n" + DiagnosticLogLine::format(date_from_unix_ms(3000), "app", 1, "appRuntime", "three") + "\n";
  std::string tunnel = DiagnosticLogLine::format(date_from_unix_ms(2000), "tunnel", 0, "tunnelCore", "two") + "\n";
  auto a = RecentLogReader::lines(app, "app");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].message, "one\n  trace line");
  // The id is the source name and the record's index from zero, so "three" is app:1 although it is
  // the fourth line of the text.
  EXPECT_EQ(a[1].id, "app:1");
  // The tunnel's line at 2000 ms must land between the app's lines at 1000 and 3000 ms, so
  // appending one list to the other would fail.
  auto merged = RecentLogReader::merged(a, RecentLogReader::lines(tunnel, "tunnel"));
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].message.substr(0, 3), "one");
  EXPECT_EQ(merged[1].message, "two");
  EXPECT_EQ(merged[2].message, "three");
}

TEST(DiagnosticLogCenter, FollowsTheLevelAndReadsWholeLines) {
  testing::TempRoot t;
  DiagnosticLogCenter center(t.root, "tunnel", DiagnosticLogLevel::standard);
  // A line the level filters out still returns ok; callers cannot tell from the result whether it
  // was written.
  ASSERT_TRUE(center.write(date_from_unix_ms(1), 3, "tunnelCore", "detail dropped").ok());
  ASSERT_TRUE(center.failure(date_from_unix_ms(2), "tunnelCore", "kept").ok());
  // Off silences failures too, again without an error.
  center.applyLevelOverride(DiagnosticLogLevel::off);
  ASSERT_TRUE(center.failure(date_from_unix_ms(3), "tunnelCore", "off").ok());
  center.applyLevelOverride(DiagnosticLogLevel::verbose);
  ASSERT_TRUE(center.write(date_from_unix_ms(4), 3, "tunnelCore", "detail kept").ok());
  // Clearing the override brings back the level given to the constructor.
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
  // One byte short of everything costs the whole line "kept" and leaves "detail kept".
  EXPECT_EQ(RecentLogReader::lines(to_string(*tail), "tunnel").size(), 1u);
  EXPECT_TRUE(center.recentLogData(0)->empty());
}

// One information line of the tunnel's core at `ms`.
bool write_info(DiagnosticLogCenter& center, std::int64_t ms, std::string_view text) {
  // Severity 2 passes the standard level, whereas 3 would be dropped and the files would stay
  // empty.
  return center.write(date_from_unix_ms(ms), 2, "tunnelCore", text).ok();
}
// The messages of a log file under the root; none when there is no file.
std::optional<std::vector<std::string>> messages_in(const testing::TempRoot& t, std::string_view name) {
  auto file = t.root.read_file(name);
  // A read error and a missing file both give nullopt; a file that exists gives a vector, even if
  // it holds no records.
  if (!file.ok() || !file->has_value()) return std::nullopt;
  std::vector<std::string> out;
  for (auto& line : RecentLogReader::lines(to_string(**file), "tunnel")) out.push_back(line.message);
  return out;
}

// The file stays open between lines: the line that takes it past the limit
// is the last one in it, the next one starts a new file, and two centers of
// one process name append to the same file.
TEST(DiagnosticLogCenter, MovesAFullLogAsideAndGoesOnInANewOne) {
  testing::TempRoot t;
  DiagnosticLogCenter center(t.root, "tunnel", DiagnosticLogLevel::standard);
  // Each line is slightly longer than 64 KiB because of its prefix. A limit of 1 MiB, say, would
  // be passed by the sixteenth line.
  const std::string big(64 * 1024, 'x');
  const std::size_t lines_to_fill = DiagnosticLogCenter::kRotationBytes / big.size();
  for (std::size_t i = 0; i < lines_to_fill; ++i) ASSERT_TRUE(write_info(center, 1, big));
  ASSERT_FALSE(messages_in(t, "Logs/tunnel.log.1"));
  ASSERT_TRUE(write_info(center, 2, "first of the new file"));
  DiagnosticLogCenter second(t.root, "tunnel", DiagnosticLogLevel::standard);
  ASSERT_TRUE(write_info(second, 3, "from the second center"));

  auto older = messages_in(t, "Logs/tunnel.log.1");
  ASSERT_TRUE(older);
  // The full count shows that the filling lines all stayed in the old file and none was lost in
  // the move.
  EXPECT_EQ(older->size(), lines_to_fill);
  EXPECT_EQ(messages_in(t, "Logs/tunnel.log"),
            (std::vector<std::string>{"first of the new file", "from the second center"}));
}

// A file removed under an open center: the first line a second later finds
// the path empty and starts a new file there.
TEST(DiagnosticLogCenter, ALogRemovedUnderItStartsAgainWithinASecond) {
  testing::TempRoot t;
  DiagnosticLogCenter center(t.root, "tunnel", DiagnosticLogLevel::standard);
  ASSERT_TRUE(write_info(center, 1000, "before"));
  ASSERT_EQ(::unlink((*t.root.resolve("Logs/tunnel.log")).c_str()), 0);
  // The path is gone, but an unlinked file lives on while it is open, so this write succeeds and
  // its text can no longer be found by name.
  ASSERT_TRUE(write_info(center, 1500, "same second, open file"));
  // This is 1000 ms after the first line by the dates passed in, so the test need not wait.
  ASSERT_TRUE(write_info(center, 2000, "after"));
  EXPECT_EQ(messages_in(t, "Logs/tunnel.log"), (std::vector<std::string>{"after"}));
}

}  // namespace
}  // namespace kit
