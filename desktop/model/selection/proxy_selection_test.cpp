#include <gtest/gtest.h>

#include "desktop/model/selection/fake_engine.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/tunnel/model_test_fixture.h"
#include "kit/profiles/profile_configuration_inspector.h"

namespace app {
namespace {

using testing::FakeEngine;
using testing::ModelFixture;
using Kind = TunnelState::Kind;
using Strings = std::vector<std::string>;

kit::ProfileConfigurationSummary selection_summary() {
  kit::ProfileConfigurationSummary summary;
  summary.proxyGroups = {{0, "Proxy", "select", 3, {"A", "B", "Auto"}, {}},
                         {1, "Auto", "url-test", 2, {"A", "B"}, {}},
                         {2, "Other", "Select", 2, {"A", "B"}, {}}};
  return summary;
}

// A model with the summary above, connected to a fake engine whose groups
// use A.
struct Selection : ModelFixture {
  FakeEngine engine;

  explicit Selection(bool connected = true) {
    make();
    model->setActiveProfileSummary(selection_summary());
    engine.groups = {{"Proxy", {"A", {"A", "B", "Auto"}}},
                     {"Other", {"A", {"A", "B"}}},
                     {"GLOBAL", {"Proxy", {"Proxy", "Other"}}}};
    engine.delays = {{"A", 50}, {"B", 80}};
    engine.attach(*transparentSession);
    // Traffic gets through unless a test says otherwise.
    s().checkConnectionQuality = []() -> Task<kit::Result<void>> { co_return kit::ok(); };
    s().checkConnectionQualityStatus = [](Duration) -> Task<kit::Result<int>> { co_return 204; };
    if (connected) {
      connect();
      // The connect read every group's choice (readUnreadEngineChoices);
      // the tests look at what follows.
      engine.requests.clear();
    } else {
      run(model->prepare());
    }
  }
  ProxySelectionModel& s() { return model->selection(); }
  void request(std::string group, std::optional<std::string> member) {
    run(s().requestProxySelection(std::move(group), std::move(member)));
  }
  std::optional<std::string> selected(const std::string& group) {
    auto it = s().proxySelections().find(group);
    return it == s().proxySelections().end() ? std::nullopt : it->second.selected;
  }
};

TEST(ProxySelection, AHotSwitchThatCarriesTrafficStandsIsStoredAndClosesTheGroupsConnections) {
  Selection f;
  ASSERT_EQ(f.model->state(), TunnelState::of(Kind::connected));
  std::vector<std::string> recorded;
  f.s().recordLatencyMeasurements = [&](const kit::ProxyLatencyState& l, const std::string& g) {
    recorded.push_back(g + ":" + std::to_string(l.results.size()));
  };
  f.request("Proxy", "B");
  // The primary route also moves the global mode; the close comes before
  // the publication.
  EXPECT_EQ(f.engine.transcript(),
            (Strings{"snapshot Proxy", "select Proxy B", "activeLatency Proxy", "select GLOBAL Proxy", "close"}));
  ASSERT_EQ(f.engine.closes.size(), 1u);
  EXPECT_EQ(f.engine.closes[0], kit::ConnectionCloseRequest{kit::ConnectionCloseRequest::Proxy{"Proxy"}});
  EXPECT_EQ(f.selected("Proxy"), "B");
  EXPECT_EQ(recorded, Strings{"Proxy:3"});
  EXPECT_EQ(f.resources->saved, (kit::ProxySelections{{"Proxy", "B"}}));
  EXPECT_TRUE(f.s().proxySelectionMessages().empty());
  EXPECT_TRUE(f.s().proxySelectionRequests().empty());
  EXPECT_TRUE(f.log.contains("stage=proxySelection success members=3 selected=present"));

  // Another group: no global follow-up; the member in use closes nothing.
  f.engine.requests.clear();
  f.request("Other", "A");
  EXPECT_EQ(f.engine.transcript(), (Strings{"snapshot Other", "select Other A", "activeLatency Other"}));
}

TEST(ProxySelection, ASwitchThatCarriesNoTrafficRollsBackWithItsMessage) {
  struct Case {
    const char* name;
    bool bAnswers;
    bool qualityFails;
  };
  for (auto c : {Case{"engine check unanswered", false, false}, Case{"quality probe fails", true, true}}) {
    SCOPED_TRACE(c.name);
    Selection f;
    if (!c.bAnswers) f.engine.delays.erase("B");
    if (c.qualityFails) {
      f.s().checkConnectionQuality = []() -> Task<kit::Result<void>> { co_return tunnel_errors::noResponsiveProxy(); };
    }
    f.request("Proxy", "B");
    EXPECT_EQ(f.engine.transcript(),
              (Strings{"snapshot Proxy", "select Proxy B", "activeLatency Proxy", "select Proxy A"}));
    EXPECT_EQ(f.selected("Proxy"), "A");
    EXPECT_EQ(f.s().proxySelectionMessages().at("Proxy"),
              "B did not answer " + (c.qualityFails ? f.model->qualityProbeURL() : f.s().checkURL("Proxy")) +
                  ". Check that the node can reach this address, or give the group another test URL.");
    EXPECT_TRUE(f.log.contains("stage=proxySelection hotSwitch rollback success"));
    EXPECT_TRUE(f.log.contains("stage=proxySelection failed error=TunnelManagerError.noResponsiveProxy"));
    EXPECT_TRUE(f.resources->saved.empty());
    EXPECT_TRUE(f.s().proxySelectionRequests().empty());

    // The next request for the group clears the message.
    f.engine.delays["B"] = 80;
    f.s().checkConnectionQuality = []() -> Task<kit::Result<void>> { co_return kit::ok(); };
    f.request("Proxy", "B");
    EXPECT_EQ(f.selected("Proxy"), "B");
    EXPECT_FALSE(f.s().proxySelectionMessages().count("Proxy"));
  }
}

TEST(ProxySelection, OnlySelectGroupsAreSwitchedAndOneRequestPerGroupRunsAtATime) {
  Selection f;
  f.request("Auto", "B");
  f.request("Missing", "B");
  EXPECT_TRUE(f.engine.requests.empty());

  // "Select" in any case counts; the second request while the first is in
  // flight is ignored, even for another member.
  f.s().requestProxySelection("Other", "B").detach();
  f.s().requestProxySelection("Other", "A").detach();
  EXPECT_TRUE(f.s().proxySelectionRequests().count("Other"));
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.engine.transcript(), (Strings{"snapshot Other", "select Other B", "activeLatency Other", "close"}));
  EXPECT_EQ(f.selected("Other"), "B");
}

TEST(ProxySelection, AChoiceWhileDisconnectedIsStoredForTheProfileAndStartsTheNextConnection) {
  Selection f(false);
  ASSERT_EQ(f.model->state(), TunnelState::of(Kind::disconnected));
  f.request("Proxy", "B");
  EXPECT_TRUE(f.engine.requests.empty());
  EXPECT_EQ(f.resources->saved, (kit::ProxySelections{{"Proxy", "B"}}));
  EXPECT_EQ(f.resources->selectionKeys.back(), "mode: rule\n");  // keyed by the profile's text
  EXPECT_EQ(f.s().proxySelections().at("Proxy"), (kit::ProxySelectionState{"B", {"A", "B", "Auto"}}));
  EXPECT_TRUE(f.log.contains("stage=proxySelection offline success selected=present"));

  // A member the group does not configure is not stored; the stored one
  // is published again.
  f.request("Proxy", "Z");
  EXPECT_EQ(f.resources->saved, (kit::ProxySelections{{"Proxy", "B"}}));
  EXPECT_EQ(f.selected("Proxy"), "B");

  // The next connection starts with it.
  f.resources->summary = selection_summary();
  std::optional<kit::Result<LaunchPreparation>> launch;
  auto prepare = [&]() -> Task<void> { launch = co_await f.model->prepareRuntimeResources(kit::RoutingMode::rule); };
  f.run(prepare());
  ASSERT_TRUE(launch && launch->ok());
  EXPECT_EQ((*launch)->snapshot.savedSelections, (kit::ProxySelections{{"Proxy", "B"}}));

  // A store that fails shows the store's text and changes nothing.
  f.resources->failRecordSelection = kit::make_error("io", "disk full");
  f.request("Proxy", "A");
  EXPECT_EQ(f.s().proxySelectionMessages().at("Proxy"), "The selected node could not be saved securely.");
  EXPECT_EQ(f.selected("Proxy"), "B");
  EXPECT_TRUE(f.s().proxySelectionRequests().empty());
}

TEST(ProxySelection, AChoiceIsDroppedSilentlyWhileAnotherConfigurationChangeRuns) {
  Selection f(false);
  f.model->setOperation(&OperationFlags::isUpdatingProfiles, true);
  f.request("Proxy", "B");
  EXPECT_TRUE(f.resources->saved.empty());
  EXPECT_TRUE(f.s().proxySelections().empty());
  EXPECT_TRUE(f.s().proxySelectionMessages().empty());
}

TEST(ProxySelection, RefreshesWithinTenSecondsOfTheSameConnectionSendNothing) {
  Selection f;
  auto refresh = [&](Duration at) { f.run(f.s().refreshProxySelectionIfStale("Proxy", at)); };
  refresh(100s);
  refresh(100s + 9900ms);
  EXPECT_EQ(f.engine.transcript(), Strings{"snapshot Proxy"});
  refresh(110s);
  EXPECT_EQ(f.engine.transcript().size(), 2u);
  EXPECT_EQ(f.selected("Proxy"), "A");
}

TEST(ProxySelection, ThePrimaryGroupAndTheAdjacentMemberCommands) {
  Selection f;
  auto summary = selection_summary();
  summary.proxyGroups.insert(summary.proxyGroups.begin(), {9, "Single", "SELECT", 1, {"A"}, {}});
  f.model->setActiveProfileSummary(summary);
  EXPECT_EQ(f.s().primaryProxyGroup()->name, "Proxy");
  f.model->routeState().modes["Proxy"] = kit::ProxySelectionMode::fastest;
  EXPECT_EQ(f.s().primaryProxyGroup()->name, "Other");
  f.model->routeState().modes.clear();
  EXPECT_TRUE(f.s().isPrimaryReadinessGroup("Single"));  // no group names it
  EXPECT_FALSE(f.s().isPrimaryReadinessGroup("Proxy"));

  // Without a stored selection the configured members are cycled from none.
  EXPECT_TRUE(f.s().canSelectAdjacentProxy());
  f.engine.delays["Auto"] = 10;
  f.run(f.s().selectAdjacentProxy(selection_policy::CycleDirection::previous));
  EXPECT_EQ(f.selected("Proxy"), "Auto");
  f.run(f.s().selectAdjacentProxy(selection_policy::CycleDirection::next));
  EXPECT_EQ(f.selected("Proxy"), "A");
}

TEST(AutomaticRouteSelection, PicksTheFastestMemberThatCarriesTrafficAndRollsBackOtherwise) {
  Selection f;
  auto run = [&](std::string group, CancellationToken cancel = {}) {
    std::optional<kit::Result<kit::ProxySelectionState>> out;
    auto go = [&](std::string g) -> Task<void> {
      auto summary = *selection_policy::find_group(selection_summary(), g);
      auto client = ProviderMessageClient::withLimit(*f.model, 90s);
      out = co_await f.s().runAutomaticRouteSelection(summary, client, std::nullopt, cancel);
    };
    f.run(go(std::move(group)));
    return *out;
  };

  // A group readiness does not verify: the first confirmed candidate wins
  // without a probe.
  f.engine.delays = {{"A", 90}, {"B", 40}};
  auto chosen = run("Other");
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->selected, "B");
  EXPECT_EQ(f.engine.transcript(), (Strings{"snapshot Other", "latency Other", "select Other B", "select Other B"}));
  EXPECT_TRUE(f.log.contains("stage=automaticRouteSelection success candidates=2 verified=1"));
  EXPECT_EQ(f.resources->saved.at("Other"), "B");

  // The primary route: a probe answering 503 moves on to the next one.
  std::vector<int> statuses = {503, 204};
  f.s().checkConnectionQualityStatus = [&](Duration) -> Task<kit::Result<int>> {
    int status = statuses.front();
    statuses.erase(statuses.begin());
    co_return status;
  };
  f.engine.requests.clear();
  chosen = run("Proxy");
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->selected, "A");
  EXPECT_EQ(f.engine.transcript(),
            (Strings{"snapshot Proxy", "latency Proxy", "select Proxy B", "select Proxy A", "select Proxy A"}));

  // No figure at all: nothing is selected.
  f.engine.delays.clear();
  f.engine.requests.clear();
  EXPECT_EQ(run("Other").error().code, "noResponsiveProxy");
  EXPECT_EQ(f.engine.transcript(), (Strings{"snapshot Other", "latency Other"}));

  // A cancelled run still puts the member in use back.
  f.engine.delays = {{"A", 10}};
  f.engine.requests.clear();
  CancellationSource cancel;
  cancel.cancel();
  EXPECT_EQ(run("Other", cancel.token()).error().code, tunnel_errors::cancelled().code);
  EXPECT_EQ(f.engine.transcript(), (Strings{"snapshot Other", "latency Other", "select Other B"}));
  EXPECT_TRUE(f.log.contains("stage=automaticRouteSelection rollback success"));
}

// The model shows what the engine uses: for groups nobody opened (the
// automatic ones too) from the connect on, and after a refused switch.
TEST(ProxySelection, TheEngineChoiceIsShownForUnreadGroupsAndAfterARefusedSwitch) {
  FakeEngine engine;
  ModelFixture f;
  f.make();
  f.model->setActiveProfileSummary(selection_summary());
  engine.groups = {{"Proxy", {"A", {"A", "B", "Auto"}}},
                   {"Auto", {"B", {"A", "B"}}},
                   {"Other", {"A", {"A", "B"}}}};
  engine.refusedMembers = {"B"};
  engine.attach(*f.transparentSession);
  f.model->selection().checkConnectionQuality = []() -> Task<kit::Result<void>> { co_return kit::ok(); };
  f.connect();
  f.scheduler.run_until_idle();
  const auto selected = [&](const std::string& group) -> std::optional<std::string> {
    const auto& all = f.model->selection().proxySelections();
    auto it = all.find(group);
    return it == all.end() ? std::nullopt : it->second.selected;
  };
  EXPECT_EQ(selected("Proxy"), "A");
  EXPECT_EQ(selected("Auto"), "B");
  EXPECT_EQ(selected("Other"), "A");
  EXPECT_TRUE(f.model->selection().proxySelectionRequests().empty());

  // The engine refuses the member: the group keeps showing the one in use.
  f.model->resetRuntimeProxyState();
  f.run(f.model->selection().requestProxySelection("Other", "B"));
  EXPECT_EQ(selected("Other"), "A");
  EXPECT_TRUE(f.model->selection().proxySelectionMessages().count("Other"));

  // A switch whose check fails with nothing to go back to (the member was
  // already in use) still shows the engine's member.
  engine.refusedMembers.clear();
  engine.delays.clear();
  f.model->resetRuntimeProxyState();
  f.run(f.model->selection().requestProxySelection("Other", "A"));
  EXPECT_EQ(selected("Other"), "A");
  EXPECT_EQ(f.model->selection().proxySelectionMessages().at("Other"),
            "A did not answer " + f.model->selection().checkURL("Other") +
                ". Check that the node can reach this address, or give the group another test URL.");
}

// A switch is checked against the group's own test URL when the profile
// gives one (an address the engine can reach where no public host
// answers), else the model's check URL.
TEST(ProxySelection, TheSwitchCheckUsesTheGroupsTestURL) {
  Selection f;
  f.model->setActiveProfile(kit::ActiveProfile{"p",
                                               "proxies:\n  - {name: A, type: socks5, server: 192.0.2.1, port: 1}\n"
                                               "proxy-groups:\n"
                                               "  - {name: Proxy, type: select, proxies: [A], url: 'http://198.51.100.7/ok'}\n"
                                               "  - {name: Other, type: select, proxies: [A], url: 'file:///etc/passwd'}\n",
                                               kit::now_date(), std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(f.s().checkURL("Proxy"), "http://198.51.100.7/ok");
  EXPECT_EQ(f.s().checkURL("Other"), f.model->qualityProbeURL());
  EXPECT_EQ(f.s().checkURL("Auto"), f.model->qualityProbeURL());
  EXPECT_EQ(kit::ProfileConfigurationInspector::groupTestURL("not: [yaml", "Proxy"), "");
}

TEST(ProxySelection, TheRuntimeResetForgetsTheEndedConnection) {
  Selection f;
  f.request("Proxy", "B");
  f.s().automaticRouteFailureCounts()["Proxy"] = 2;
  f.s().updateAutomaticRouteRecoveringState();
  EXPECT_TRUE(f.model->isAutomaticRouteRecovering);
  f.model->resetRuntimeProxyState();
  EXPECT_TRUE(f.s().proxySelections().empty());
  EXPECT_TRUE(f.s().automaticRouteFailureCounts().empty());
  EXPECT_FALSE(f.model->isAutomaticRouteRecovering);
  EXPECT_EQ(f.model->consecutiveProviderUnresponsiveCount(), 0);
}

}  // namespace
}  // namespace app
