/*
 * Checks how connections are classified, filtered, ordered and timed, using small records built in
 * memory. Tables of input and expected output drive the classification, search and duration
 * checks, and the failing input is printed with the mismatch. The filter tests change one
 * ConnectionFilter step by step, so each expectation depends on the choices left by the lines
 * before it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/statistics/connection_filtering.h"

namespace app {
namespace {

// Port, rule and payload are the same for each record, so a search for "example" finds any record
// whose payload a test does not replace. The source fields stay unset, which makes the application
// unknown.
kit::ConnectionTelemetry record(std::string destination, std::string chain, std::uint64_t up = 0,
                                std::uint64_t down = 0) {
  kit::ConnectionTelemetry c;
  c.destination = std::move(destination);
  c.destinationPort = 443;
  c.chain = std::move(chain);
  c.uploadBytes = up;
  c.downloadBytes = down;
  c.rule = "DomainSuffix";
  c.rulePayload = "example.com";
  return c;
}

TEST(ConnectionOutlets, ClassifyTheChainTheEngineReports) {
  using K = ConnectionOutlet::Kind;
  struct Case {
    const char* chain;
    ConnectionOutlet outlet;
  };
  // The last hop decides: "DIRECT → Node A" is proxied and "Backup → DIRECT" is direct. Both arrow
  // spellings split hops, a blank chain counts as direct, and "Proxy →" has no hop after its
  // arrow, so the whole text stands as the name.
  for (const auto& c : {Case{"", {K::direct, ""}}, Case{" \t", {K::direct, ""}}, Case{" direct ", {K::direct, ""}},
                        Case{"reject-drop", {K::rejected, ""}}, Case{"REJECT", {K::rejected, ""}},
                        Case{"REJECTED", {K::proxied, "REJECTED"}}, Case{"Proxy → Node A", {K::proxied, "Node A"}},
                        Case{"Proxy -> Node B", {K::proxied, "Node B"}},
                        Case{"A -> B → C -> D", {K::proxied, "D"}}, Case{"Backup → DIRECT", {K::direct, ""}},
                        Case{"Proxy → Backup → direct", {K::direct, ""}}, Case{"Block -> REJECT-DROP", {K::rejected, ""}},
                        Case{"DIRECT → Node A", {K::proxied, "Node A"}},
                        Case{"Proxy →", {K::proxied, "Proxy →"}}}) {
    EXPECT_EQ(classify_outlet(c.chain), c.outlet) << "'" << c.chain << "'";
  }
  EXPECT_EQ(outlet_filter_from("direct"), ConnectionOutletFilter::direct);
  EXPECT_EQ(outlet_filter_from("Direct"), std::nullopt);
  EXPECT_EQ(proxy_node_sort_from("Latency"), std::nullopt);
  // The largest 32-bit unsigned value must print as itself; passing through a signed int would
  // turn it into -1.
  EXPECT_EQ(ProxyLatencyStatus::responded(4294967295u).displayText(), "4294967295 ms");
  EXPECT_EQ(ProxyLatencyStatus{ProxyLatencyStatus::Kind::timedOut}.displayText(), "Timed out");
  EXPECT_EQ(ProxyLatencyStatus{ProxyLatencyStatus::Kind::refused}.displayText(), "Refused");
}

TEST(ConnectionFiltering, OutletApplicationAndSearchDecideARow) {
  ConnectionFilter f;
  auto browser = record("api.Example.com", "Proxy → Node A");
  browser.sourceSigningIdentifier = "org.example.browser";
  browser.sourceExecutablePath = "/usr/bin/browser";
  auto plain = record("10.0.0.2", "DIRECT");
  // The blank payload keeps "example" from finding this record, while the other two still carry
  // "example.com".
  plain.rule = "Match";
  plain.rulePayload = "  ";
  auto dropped = record("ads.test", "REJECT-DROP");
  // Returns the destinations that pass, in listing order. The empty lookup leaves the naming of
  // applications to matches() itself.
  auto passing = [&](const ConnectionFilter& filter) {
    std::vector<std::string> out;
    for (const auto& c : {browser, plain, dropped}) {
      if (filter.matches({0, c}, {})) out.push_back(c.destination);
    }
    return out;
  };
  f.outlet = ConnectionOutletFilter::direct;
  EXPECT_EQ(passing(f), std::vector<std::string>{"10.0.0.2"});
  f.outlet = ConnectionOutletFilter::all;
  // Records without a reported source have no grouping key, and key() then gives "unknown", so
  // this filter selects exactly those two.
  f.app = ConnectionFilter::AppFilter{"unknown", "Unknown"};
  EXPECT_EQ(passing(f), (std::vector<std::string>{"10.0.0.2", "ads.test"}));
  f.app.reset();

  struct Search {
    const char* text;
    std::vector<std::string> found;
  };
  for (const auto& s : {Search{"EXAMPLE", {"api.Example.com", "ads.test"}},  // payloads say example.com
                        Search{"443", {}},                                      // ports are not searched
                        Search{"browser", {"api.Example.com"}},                 // the application's name
                        Search{"DOMAIN-SUFFIX", {"api.Example.com", "ads.test"}},  // the rule's display name
                        Search{"domainsuffix", {"api.Example.com", "ads.test"}},   // the raw kind
                        Search{"node a", {"api.Example.com"}},
                        Search{" ", {"api.Example.com", "10.0.0.2", "ads.test"}}}) {  // a space is searched for
    f.searchText = s.text;
    EXPECT_EQ(passing(f), s.found) << "'" << s.text << "'";
  }
}

TEST(ConnectionFiltering, MatchedRuleTextAndOrderings) {
  auto c = record("x", "");
  c.rulePayload = "  word\t";
  EXPECT_EQ(matched_rule_text(c), "DOMAIN-SUFFIX word");
  c.rulePayload = "   ";
  EXPECT_EQ(matched_rule_text(c), "DOMAIN-SUFFIX");
  // Trimming covers spaces and tabs only; a line break stays part of the payload.
  c.rulePayload = "word\n";
  EXPECT_EQ(matched_rule_text(c), "DOMAIN-SUFFIX word\n");

  ConnectionFilter f;
  // The totals are 90, 100 and 100, so ids 2 and 3 tie ahead of id 1.
  std::vector<ConnectionTableItem> items{{1, record("b", "", 60, 30)},
                                         {2, record("a", "", 10, 90)},
                                         {3, record("c", "", 50, 50)}};
  auto order = [&] {
    auto sorted = items;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const auto& x, const auto& y) { return f.connectionOrder(x, y); });
    std::vector<std::int64_t> ids;
    for (const auto& i : sorted) ids.push_back(i.id);
    return ids;
  };
  EXPECT_EQ(order(), (std::vector<std::int64_t>{2, 3, 1}));  // equal totals keep their order
  f.sort = ConnectionSort::destination;
  // Digits compare as numbers, so host2 comes before host10, where a plain character comparison
  // would put host10 first.
  items = {{1, record("host10.Test", "")}, {2, record("host2.test", "")}, {3, record("Alpha", "")}};
  EXPECT_EQ(order(), (std::vector<std::int64_t>{3, 2, 1}));

  // Ties come out in one order however the engine listed them this poll:
  // the older connection first.
  f.sort = ConnectionSort::traffic;
  auto older = record("idle.test", ""), newer = record("idle.test", "");
  older.startedAtUnixMilliseconds = 1000;
  newer.startedAtUnixMilliseconds = 2000;
  items = {{1, newer}, {2, older}};
  EXPECT_EQ(order(), (std::vector<std::int64_t>{2, 1}));
  // The same two records in the opposite listing order must give the same result, which a stable
  // sort on traffic alone would not.
  items = {{2, older}, {1, newer}};
  EXPECT_EQ(order(), (std::vector<std::int64_t>{2, 1}));
  f.sort = ConnectionSort::destination;
  items = {{1, newer}, {2, older}};
  EXPECT_EQ(order(), (std::vector<std::int64_t>{2, 1}));

  f.sort = ConnectionSort::traffic;
  // The totals are 180 and 120. Checking both directions shows that the order is strict.
  ConnectionAppRow busy{{"a", "A"}, 150, 30}, quiet{{"b", "B"}, 100, 20};
  EXPECT_TRUE(f.appRowOrder(busy, quiet));
  EXPECT_FALSE(f.appRowOrder(quiet, busy));
}

TEST(ElapsedTexts, FromZeroSecondsToThirtyOneDays) {
  const double now = 1'800'000'000.0;
  struct Case {
    double ago;
    std::optional<std::string> text;
  };
  // 3700 seconds is 1h 1m 40s, and the third unit is dropped. A start half a second ahead still
  // reads "0s", while one and a half seconds ahead gives none. 2'678'400 is exactly 31 days and
  // the last value that has a text.
  for (const auto& c : {Case{59, "59s"}, Case{3700, "1h 1m"}, Case{0, "0s"}, Case{-0.5, "0s"}, Case{-1.5, std::nullopt},
                        Case{2'678'400, "31d"}, Case{2'678'401, std::nullopt}, Case{now, std::nullopt}}) {
    EXPECT_EQ(elapsed_text(now, now - c.ago), c.text) << c.ago;
  }
  kit::ConnectionTelemetry epoch;
  EXPECT_EQ(connection_duration_text(epoch, kit::date_from_unix_ms(1'800'000'000'000)), std::nullopt);

  // The two instants are 10'000 ms apart, hence "10s".
  const auto since = kit::date_from_unix_ms(1'799'999'990'000);
  const auto at = kit::date_from_unix_ms(1'800'000'000'000);
  EXPECT_EQ(session_elapsed_text(true, since, at), "10s");
  // The hero's and the tray's "Connected for" read the same from the same start.
  EXPECT_EQ(AppLanguageController::connectedElapsedText(static_cast<double>(kit::unix_ms(since)),
                                                        static_cast<double>(kit::unix_ms(at)))
                .toStdString(),
            "10s");
  // The left side takes milliseconds and the right side seconds, so both measure 3700 seconds. The
  // result is dereferenced, so elapsed_text() has to return a text for a start of 0 here.
  EXPECT_EQ(AppLanguageController::connectedElapsedText(0, 3'700'000).toStdString(), *elapsed_text(3700, 0));
  EXPECT_EQ(session_elapsed_text(false, since, at), std::nullopt);
  // "A" has nothing selected, so the name has to come from "B".
  std::map<std::string, kit::ProxySelectionState> selections{{"A", {std::nullopt, {}}}, {"B", {"Node", {"Node"}}}};
  EXPECT_EQ(session_active_member_name(true, selections), "Node");
  EXPECT_EQ(session_active_member_name(false, selections), std::nullopt);
  EXPECT_EQ(session_active_member_name(true, {}), std::nullopt);
}

}  // namespace
}  // namespace app
