/*
 * Drives the check that runs once a tunnel connects: first the selected proxy route is probed
 * through the engine, then real HTTP traffic is sent to a probe URL. A fake engine supplies the
 * routes and delays, and a loopback server supplies the HTTP status. Each readiness test adjusts
 * these after building the fixture and before connecting, waits with settle, then reads the
 * outcome from the model, the log and the recorded requests. The last test calls the HTTP probe
 * directly, without a connection.
 */
#include <gtest/gtest.h>

#include <regex>

#include "desktop/model/tunnel/lifecycle_test_support.h"

namespace app {
namespace {

using testing::FakeEngine;
using testing::LoopbackHttpServer;
using testing::ModelFixture;
using testing::RecordingProxySelection;
using testing::group_summary;
using testing::settle;
using Kind = TunnelState::Kind;
using Req = kit::ProxySelectionProviderRequest;

// A connected model whose profile routes through one manual group "Proxy"
// (members A and B, A selected) and whose quality probe goes to `url`.
struct Ready : ModelFixture {
  FakeEngine engine;
  RecordingProxySelection selection;
  TunnelManager* m = nullptr;

  // The probe URL and the selection recorder are set before make() builds the model, while attach
  // needs the finished model. Tests still edit engine after this constructor, so the installed
  // session has to answer from this live object, not from a snapshot.
  explicit Ready(std::string url) {
    qualityProbeURL = std::move(url);
    proxySelection = &selection;
    m = &make();
    selection.attach(*m);
    kit::ProfileConfigurationSummary summary;
    // Auto is both a member of Proxy and a group of its own, so a test can turn the manual route
    // into an automatic one just by selecting it.
    summary.proxyGroups = {group_summary("Proxy", "select", {"A", "B", "Auto"}),
                           group_summary("Auto", "url-test", {"C", "D"})};
    m->setActiveProfileSummary(summary);
    m->readinessGroups = {"Proxy"};
    engine.groups["Proxy"] = {"A", {"A", "B", "Auto"}};
    engine.groups["Auto"] = {"C", {"C", "D"}};
    // An empty delay stands for a member that was measured but gave no answer. C is silent and D
    // answers, so a scan of Auto has two results and one responsive member.
    engine.delays = {{"A", 40}, {"C", std::nullopt}, {"D", 90}};
    engine.install(*transparentSession);
  }
  // Starts the session directly instead of through setEnabled, then moves the fake clock far
  // enough for the connection to come up and the check to begin.
  void up() {
    run(m->prepare());
    (void)transparentSession->startTunnel({}, std::nullopt);
    scheduler.advance(1s);
  }
  // Also true while no check has begun, so it says something only after up().
  bool ended() const { return !m->isVerifyingProxyReadiness(); }
};

TEST(ConnectionReadiness, AnsweredRouteAnd204AreVerified) {
  LoopbackHttpServer server(204);
  Ready f(server.url());
  f.up();
  ASSERT_EQ(f.m->state(), TunnelState::of(Kind::connected));
  // Checking for as long as the check runs; the loopback server may answer
  // before this line is reached.
  if (!f.ended()) EXPECT_EQ(f.m->connectionQuality(), kit::ConnectionQuality::checking);
  ASSERT_TRUE(settle(f, [&] { return f.ended(); }));

  EXPECT_EQ(f.m->connectionQuality(), kit::ConnectionQuality::verified);
  EXPECT_TRUE(f.m->connectionQualityCheckedAt());
  // The verification is tied to one provider connection, which is why the repeated connected
  // status at the end of this test starts no second check.
  EXPECT_EQ(f.m->readinessVerifiedConnectionID(), f.m->providerConnectionID());
  EXPECT_EQ(f.m->routeState().selectedMember("Proxy"), "A");
  ASSERT_EQ(f.selection.verified.size(), 1u);
  EXPECT_EQ(f.selection.verified[0], (std::pair<std::string, std::string>{"Proxy", "A"}));
  // The engine's global group leads to the first verified group.
  const auto selects = f.engine.sent<Req::Select>();
  // A single select means the check left Proxy's own choice of A alone and only pointed GLOBAL at
  // the group.
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0], (Req::Select{"GLOBAL", "Proxy"}));
  for (const char* line : {"stage=connectionReadiness begin groups=1",
                           "stage=connectionReadiness route behavior=manual automaticChild=absent",
                           "stage=connectionReadiness activeProbe attempt=1 resultCount=1 responsive=true",
                           "stage=connectionReadiness dataPlane begin",
                           "stage=connectionReadiness dataPlane attempt=1 responsive=true",
                           "stage=connectionReadiness dataPlane success", "stage=connectionReadiness success"}) {
    EXPECT_TRUE(f.log.contains(line)) << line;
  }
  // One plain request with one fresh cache-busting item.
  const auto lines = server.requestLines();
  ASSERT_EQ(lines.size(), 1u);
  // regex_match must cover the whole line, so a second query item or a lower-case identifier would
  // fail here.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("GET /generate_204\\?corvane=[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                    "[0-9A-F]{4}-[0-9A-F]{12} HTTP/1.1")))
      << lines[0];
  // The same connection is not checked again.
  f.transparentSession->set_status(ProviderStatus::connected);
  // The repeated status has to be handled before the counter is read, or the count of 1 would
  // prove nothing.
  f.scheduler.run_pending();
  EXPECT_EQ(f.m->readinessChecksBegun(), 1);
}

TEST(ConnectionReadiness, A200AnswerLeavesTheCheckIncompleteButTheTunnelUp) {
  LoopbackHttpServer server(200);
  Ready f(server.url());
  f.up();
  ASSERT_TRUE(settle(f, [&] { return f.ended() && f.m->connectionQuality() == kit::ConnectionQuality::incomplete; }));
  EXPECT_EQ(f.m->state(), TunnelState::of(Kind::connected));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(f.log.contains("stage=connectionReadiness dataPlane attempt=" + std::to_string(attempt) +
                               " responsive=false"));
  }
  EXPECT_TRUE(f.log.contains("stage=connectionReadiness degraded error=TunnelManagerError.noResponsiveProxy"));
  EXPECT_TRUE(f.log.contains("stage=connectionReadiness selectedRoute preserved"));
  // Any HTTP answer shows that traffic flows.
  EXPECT_TRUE(f.log.contains("stage=connectionReadiness degradedTraffic carries=true"));
  // The ID is recorded even though the quality is incomplete, because the fallback probe showed
  // that the connection carries traffic.
  EXPECT_EQ(f.m->readinessVerifiedConnectionID(), f.m->providerConnectionID());
  // A wrong status is not retried: one request per 204 check, then one
  // status probe.
  EXPECT_EQ(server.requestLines().size(), 4u);
  EXPECT_EQ(f.transparentSession->stops, 0);
}

TEST(ConnectionReadiness, ASilentRouteIsRetriedThenIncompleteWithoutTraffic) {
  Ready f(testing::closed_loopback_url());
  f.engine.delays["A"] = std::nullopt;
  f.up();
  ASSERT_TRUE(settle(f, [&] { return f.ended() && f.m->connectionQuality() == kit::ConnectionQuality::incomplete; }));
  // The result count stays 1 because A is still listed in the answer, only without a delay.
  EXPECT_TRUE(f.log.contains("stage=connectionReadiness activeProbe attempt=3 resultCount=1 responsive=false"));
  EXPECT_FALSE(f.log.contains("attempt=4"));
  EXPECT_FALSE(f.log.contains("dataPlane begin"));
  EXPECT_TRUE(f.log.contains("stage=connectionReadiness degradedTraffic carries=false"));
  // Unlike the 200 case, nothing got through, so this connection is not recorded as verified.
  EXPECT_FALSE(f.m->readinessVerifiedConnectionID());
  EXPECT_EQ(f.m->state(), TunnelState::of(Kind::connected));
}

TEST(ConnectionReadiness, RouteShapesDecideTheProbe) {
  {
    // An active probe naming another member fails at once.
    LoopbackHttpServer server(204);
    Ready f(server.url());
    // Proxy has A selected but the answer is for B. It counts as responsive, so there is no second
    // attempt, yet it cannot vouch for the selected route.
    f.engine.activeAnswers["Proxy"] = {{"B", 10}};
    f.up();
    ASSERT_TRUE(settle(f, [&] { return f.ended() && f.m->connectionQuality() == kit::ConnectionQuality::incomplete; }));
    EXPECT_TRUE(f.log.contains("stage=connectionReadiness activeProbe attempt=1 resultCount=1 responsive=true"));
    EXPECT_FALSE(f.log.contains("activeProbe attempt=2"));
  }
  {
    // Selected member is an automatic group: its members are scanned and
    // one answer is enough.
    LoopbackHttpServer server(204);
    Ready f(server.url());
    f.engine.groups["Proxy"].selected = "Auto";
    f.up();
    ASSERT_TRUE(settle(f, [&] { return f.ended(); }));
    EXPECT_TRUE(f.log.contains("stage=connectionReadiness route behavior=automatic automaticChild=present"));
    EXPECT_TRUE(f.log.contains("stage=connectionReadiness automaticScan attempt=1 results=2 responsive=1"));
    // The delays are filed under the child group that was scanned, not under Proxy, which merely
    // points to it.
    EXPECT_EQ(f.selection.latencyGroups, std::vector<std::string>{"Auto"});
    EXPECT_EQ(f.m->connectionQuality(), kit::ConnectionQuality::verified);
    EXPECT_EQ(f.m->routeState().automaticReadinessChildGroups.at("Proxy"), "Auto");
  }
  {
    // Without a profile summary: straight to one traffic check.
    LoopbackHttpServer server(204);
    Ready f(server.url());
    // With no summary there are no groups to probe, so the engine is sent nothing. The server's
    // 204 then serves only as the traffic check and does not make the quality verified.
    f.m->setActiveProfileSummary(std::nullopt);
    f.up();
    ASSERT_TRUE(settle(f, [&] { return f.ended() && f.m->connectionQuality() == kit::ConnectionQuality::incomplete; }));
    EXPECT_TRUE(f.log.contains("degraded error=TunnelManagerError.providerSelectorUnavailable"));
    EXPECT_EQ(server.requestLines().size(), 1u);
    EXPECT_TRUE(f.engine.requests.empty());
  }
}

TEST(ConnectionReadiness, ADisconnectCancelsTheCheck) {
  LoopbackHttpServer server(204);
  Ready f(server.url());
  // With no reply coming, the check stays suspended at its first engine request, which gives the
  // disconnect something to interrupt.
  f.transparentSession->responder = nullptr;  // the provider holds every reply
  f.up();
  ASSERT_TRUE(f.m->isVerifyingProxyReadiness());
  std::move(f.m->setEnabled(false)).detach();
  f.scheduler.run_pending();
  EXPECT_FALSE(f.m->isVerifyingProxyReadiness());
  EXPECT_EQ(f.m->connectionQuality(), kit::ConnectionQuality::notChecked);
  // Releasing the held request lets the suspended check resume and notice the cancellation. Its
  // late end must not overwrite the notChecked quality set by the disconnect.
  f.transparentSession->reply_oldest(std::nullopt);
  ASSERT_TRUE(settle(f, [&] { return f.log.contains("stage=connectionReadiness cancelled"); }));
  EXPECT_EQ(f.m->connectionQuality(), kit::ConnectionQuality::notChecked);
}

TEST(QualityProbe, OnlyA204Passes) {
  struct Row {
    int status;
    bool passes;
  };
  for (const auto row : {Row{204, true}, Row{200, false}, Row{503, false}}) {
    LoopbackHttpServer server(row.status);
    ModelFixture f;
    f.qualityProbeURL = server.url();
    auto& m = f.make();
    // The outer optional tells whether the call has finished, the inner Result how it ended; hence
    // the double dereference of status below.
    std::optional<kit::Result<void>> checked;
    std::optional<kit::Result<int>> status;
    // The lambda captures nothing and takes references as parameters: these are kept in the
    // coroutine's frame, whereas captures would live in the lambda object and could be gone after
    // a suspension.
    auto go = [](TunnelManager& m, std::optional<kit::Result<void>>& checked,
                 std::optional<kit::Result<int>>& status) -> Task<void> {
      // The overload with a timeout reports whatever status arrived, while the one without judges
      // it. As checked is assigned last, waiting for it covers both.
      status = co_await m.checkConnectionQuality(10s);
      checked = co_await m.checkConnectionQuality();
    };
    go(m, checked, status).detach();
    ASSERT_TRUE(settle(f, [&] { return checked.has_value(); }));
    ASSERT_TRUE(status->ok());
    EXPECT_EQ(**status, row.status);
    EXPECT_EQ(checked->ok(), row.passes) << row.status;
    if (!row.passes) {
      EXPECT_EQ(checked->error().code, "noResponsiveProxy");
    }
    // One request for each call: a wrong status such as 503 is an answer and is not retried.
    EXPECT_EQ(server.requestLines().size(), 2u);
    // The probe publishes nothing.
    EXPECT_EQ(m.connectionQuality(), kit::ConnectionQuality::notChecked);
  }
  // Nobody listening: the connectivity error after the retries.
  ModelFixture f;
  f.qualityProbeURL = testing::closed_loopback_url();
  auto& m = f.make();
  std::optional<kit::Result<void>> checked;
  auto go = [](TunnelManager& m, std::optional<kit::Result<void>>& checked) -> Task<void> {
    checked = co_await m.checkConnectionQuality();
  };
  go(m, checked).detach();
  ASSERT_TRUE(settle(f, [&] { return checked.has_value(); }));
  ASSERT_FALSE(checked->ok());
  // A failed connection keeps its own error code, distinct from the noResponsiveProxy given for a
  // wrong status.
  EXPECT_EQ(checked->error().code, "cannotConnectToHost");
}

}  // namespace
}  // namespace app
