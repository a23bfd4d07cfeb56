#include <gtest/gtest.h>

#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/support/connectivity_diagnostics.h"
#include "desktop/model/support/diagnostics_controller.h"
#include "desktop/model/support/panel_model.h"
#include "desktop/model/tunnel/model_test_fixture.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;

kit::ProfileConfigurationSummary panel_summary() {
  kit::ProfileConfigurationSummary summary;
  summary.proxyGroups = {{0, "Proxy", "select", 3, {"A", "B", "Auto"}, {}}, {1, "Auto", "url-test", 2, {"A", "B"}, {}}};
  summary.proxies = {{0, "A", "ss", kit::ProxyCoreStatus::recognized}, {1, "B", "mieru", kit::ProxyCoreStatus::unsupported}};
  return summary;
}

struct PanelFixture : testing::ModelFixture {
  std::vector<QString> opened;
  std::unique_ptr<PanelModel> panel;

  // `inlineStores` false: store work runs on the pool, as in the app.
  explicit PanelFixture(bool inlineStores = true) {
    storesInline = inlineStores;
    make();
    model->setActiveProfileSummary(panel_summary());
    run(model->prepare());
    settle();
    panel = std::make_unique<PanelModel>(PanelModel::Inputs{
        *model, nullptr, nullptr, QStringLiteral("1.4.0"), [this](const QString& section) { opened.push_back(section); }});
  }
  // Lets the pool's work post back and the main thread take it.
  void settle() {
    for (int i = 0; i < 800 && pool_work_in_flight() > 0; ++i) scheduler.wait_for_posted(std::chrono::milliseconds(25));
    scheduler.run_until_idle();
  }
};

TEST(PanelModel, PublishesTheProfilesGroupsAndPreferencesAndFollowsTheModelsState) {
  PanelFixture f;
  EXPECT_EQ(f.panel->profiles(), QStringList{QStringLiteral("Test")});
  const QVariantList groups = f.panel->proxyGroups();
  ASSERT_EQ(groups.size(), 2);
  const QVariantMap proxy = groups[0].toMap();
  EXPECT_EQ(proxy.value(QStringLiteral("name")).toString(), QStringLiteral("Proxy"));
  EXPECT_EQ(proxy.value(QStringLiteral("type")).toString(), QStringLiteral("select"));
  EXPECT_EQ(proxy.value(QStringLiteral("members")).toStringList(),
            (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("Auto")}));
  EXPECT_EQ(f.panel->proxySelectionModes().value(QStringLiteral("Proxy")).toString(), QStringLiteral("manual"));
  EXPECT_EQ(f.panel->unsupportedProxies(), QStringList{QStringLiteral("B")});
  // No LAN server and no updater in this run: empty and off.
  EXPECT_EQ(f.panel->currentLANIP(), QString());
  EXPECT_FALSE(f.panel->canCheckForUpdates());
  EXPECT_EQ(f.panel->availableUpdateVersion(), QString());
  EXPECT_EQ(f.panel->currentVersionString(), QStringLiteral("1.4.0"));

  // The switches write through to the model and its defaults.
  f.panel->setClosesConnectionsOnProxySwitch(false);
  f.panel->setTestsLatencyWhenProxiesOpen(true);
  EXPECT_FALSE(f.panel->closesConnectionsOnProxySwitch());
  EXPECT_TRUE(f.panel->testsLatencyWhenProxiesOpen());
  EXPECT_EQ(f.defaults.object("closesConnectionsOnProxySwitch"), kit::DefaultsValue(false));

  // While disconnected the local proxy changes; out-of-range ports are the
  // model's refusal.
  f.panel->setLocalProxyLANAllowed(true);
  EXPECT_TRUE(f.panel->localProxySettings().value(QStringLiteral("allowLAN")).toBool());
  EXPECT_EQ(f.panel->localProxySettingsMessage(), QStringLiteral("LAN shared proxy is active."));
  f.panel->setLocalProxyHTTPPort(70000);
  EXPECT_EQ(f.panel->localProxySettings().value(QStringLiteral("mixedPort")).toInt(), 7890);

  // The model connects: the views bound to the panel re-read it.
  int changed = 0;
  QObject::connect(f.panel.get(), &PanelModel::changed, [&] { ++changed; });
  (void)f.session(f.model->networkEngineMode()).startTunnel({}, std::nullopt);
  f.scheduler.run_until_idle();
  ASSERT_EQ(f.model->state().kind, Kind::connected);
  EXPECT_GT(changed, 0);

  // Navigation goes to the application's hooks and signals.
  f.panel->openMainWindow(QStringLiteral("proxies"));
  EXPECT_EQ(f.opened, std::vector<QString>{QStringLiteral("proxies")});
  QStringList navigated;
  QObject::connect(f.panel.get(), &PanelModel::navigateToSettings, [&](const QString& to) { navigated.append(to); });
  f.panel->openSettings(QStringLiteral("bypass"));
  EXPECT_EQ(navigated, QStringList{QStringLiteral("bypass")});
  EXPECT_EQ(f.panel->settingsInitialTab(), QStringLiteral("bypass"));
}

TEST(PanelModel, ASelectionRequestReachesTheModel) {
  PanelFixture f;
  ASSERT_EQ(f.model->state().kind, Kind::disconnected);
  int changed = 0;
  QObject::connect(f.panel.get(), &PanelModel::changed, [&] { ++changed; });
  f.panel->requestProxySelection(QStringLiteral("Proxy"), QStringLiteral("B"));
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.resources->saved, (kit::ProxySelections{{"Proxy", "B"}}));
  EXPECT_EQ(f.panel->proxySelections().value(QStringLiteral("Proxy")).toString(), QStringLiteral("B"));
  EXPECT_TRUE(f.panel->proxySelectionRequests().isEmpty());
  EXPECT_GT(changed, 0);
}

TEST(PanelModel, TheSubscriptionAlertAndUsageLine) {
  const kit::Date now = kit::date_from_unix_ms(1'800'000'000'000);
  kit::SubscriptionUsage usage;
  usage.uploadBytes = 0;
  usage.downloadBytes = 190ull << 30;
  usage.totalBytes = 200ull << 30;
  usage.expiresAt = now + std::chrono::hours(24 * 12 + 5);
  EXPECT_EQ(subscription_usage_text(usage, now), QStringLiteral("10.00 GB of 200.00 GB left · expires in 12 days"));
  usage.totalBytes.reset();
  usage.expiresAt = now - std::chrono::hours(1);
  EXPECT_EQ(subscription_usage_text(usage, now), QStringLiteral("190.00 GB used"));
  EXPECT_EQ(subscription_usage_text(std::nullopt, now), QString());

  PanelFixture f;
  EXPECT_EQ(f.panel->subscriptionAlert(), QString());
  kit::ActiveProfile profile = *f.model->activeProfile();
  profile.subscription = kit::ProfileSubscription::fresh("https://example.invalid/sub");
  kit::SubscriptionUsage low;
  low.downloadBytes = 95;
  low.totalBytes = 100;
  profile.subscription->usage = low;
  f.model->setActiveProfile(profile);
  EXPECT_EQ(f.panel->subscriptionAlert(), QStringLiteral("trafficLow"));
  EXPECT_EQ(f.panel->subscriptionUsageText(), QStringLiteral("5 B of 100 B left"));
}

// The Network tab's bypass rules: a user's text becomes a stored rule;
// bad, repeated and unsaved ones leave the rules as they were with the
// reason shown; nothing changes while connected, and the refusal says so.
TEST(PanelModel, BypassRulesAreAddedRemovedAndRefusedWithTheirReason) {
  PanelFixture f;
  std::vector<std::pair<QString, bool>> added;
  QObject::connect(f.panel.get(), &PanelModel::bypassRuleAddFinished,
                   [&](const QString& text, bool ok) { added.emplace_back(text, ok); });
  auto add = [&](const char* text) {
    f.panel->addBypassRule(QString::fromUtf8(text));
    f.scheduler.run_until_idle();
  };
  ASSERT_TRUE(f.panel->canEditBypassRules());
  add("  10.1.2.3/8 ");
  add("Example.COM");
  const QVariantList rules = f.panel->bypassRules();
  ASSERT_EQ(rules.size(), 2);
  EXPECT_EQ(rules[0].toMap().value(QStringLiteral("destination")).toString(), QStringLiteral("10.0.0.0/8"));
  EXPECT_EQ(rules[0].toMap().value(QStringLiteral("kind")).toString(), QStringLiteral("ipv4"));
  EXPECT_EQ(rules[1].toMap().value(QStringLiteral("destination")).toString(), QStringLiteral("example.com"));
  EXPECT_EQ(f.resources->bypassSaves, 2);
  EXPECT_EQ(f.resources->storedBypass, f.model->bypassPolicy);
  EXPECT_EQ(f.panel->bypassRuleMessage(), QStringLiteral("Bypass rule added."));
  EXPECT_FALSE(f.panel->bypassRuleMessageIsError());
  // The view learns which text ended how (it clears the field only when
  // it still holds that text).
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0], std::make_pair(QStringLiteral("  10.1.2.3/8 "), true));
  EXPECT_FALSE(f.panel->isUpdatingBypassPolicy());

  add("example.com");
  EXPECT_EQ(f.panel->bypassRuleMessage(), QStringLiteral("example.com is already bypassed."));
  EXPECT_TRUE(f.panel->bypassRuleMessageIsError());
  EXPECT_EQ(added.back(), std::make_pair(QStringLiteral("example.com"), false));
  add("not a destination/");
  EXPECT_EQ(f.model->bypassPolicy.rules.size(), 2u);
  EXPECT_EQ(f.resources->bypassSaves, 2);
  EXPECT_FALSE(f.panel->isUpdatingBypassPolicy());
  // A store that cannot be written: its reason, the rules kept.
  f.resources->failBypassSave = kit::make_error("io", "The bypass rules could not be saved.");
  f.panel->removeBypassRule(rules[0].toMap().value(QStringLiteral("id")).toString());
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.model->bypassPolicy.rules.size(), 2u);
  EXPECT_EQ(f.panel->bypassRuleMessage(), QStringLiteral("The bypass rules could not be saved."));
  f.resources->failBypassSave.reset();
  f.panel->removeBypassRule(rules[0].toMap().value(QStringLiteral("id")).toString());
  f.scheduler.run_until_idle();
  ASSERT_EQ(f.model->bypassPolicy.rules.size(), 1u);
  EXPECT_EQ(f.model->bypassPolicy.rules[0].destination, "example.com");
  EXPECT_EQ(f.panel->bypassRuleMessage(), QStringLiteral("Bypass rule removed."));
  // An id no rule has: the policy is stored again and reported removed.
  f.panel->removeBypassRule(QStringLiteral("no-such-rule"));
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.resources->bypassSaves, 5);  // the failed save was tried too
  EXPECT_EQ(f.panel->bypassRuleMessage(), QStringLiteral("Bypass rule removed."));

  (void)f.session(f.model->networkEngineMode()).startTunnel({}, std::nullopt);
  f.scheduler.run_until_idle();
  EXPECT_FALSE(f.panel->canEditBypassRules());
  add("192.168.0.0/16");
  EXPECT_EQ(f.model->bypassPolicy.rules.size(), 1u);
  EXPECT_EQ(f.panel->bypassRuleMessage(), QStringLiteral("Disconnect before changing bypass rules."));
  EXPECT_TRUE(f.panel->bypassRuleMessageIsError());
  EXPECT_FALSE(f.panel->isUpdatingBypassPolicy());
}

// An edit holds the bypass flag while its save runs off the main thread:
// the settings gate is closed for its length, so a second edit is refused
// and the first ends as it would alone.
TEST(PanelModel, ASecondBypassEditWhileOneSavesIsRefused) {
  PanelFixture f(false);
  f.panel->addBypassRule(QStringLiteral("10.0.0.0/8"));
  EXPECT_TRUE(f.panel->isUpdatingBypassPolicy());
  EXPECT_FALSE(f.panel->canEditBypassRules());
  f.panel->addBypassRule(QStringLiteral("192.168.0.0/16"));
  EXPECT_EQ(f.panel->bypassRuleMessage(), QStringLiteral("Disconnect before changing bypass rules."));
  f.settle();
  EXPECT_FALSE(f.panel->isUpdatingBypassPolicy());
  ASSERT_EQ(f.model->bypassPolicy.rules.size(), 1u);
  EXPECT_EQ(f.model->bypassPolicy.rules[0].destination, "10.0.0.0/8");
  EXPECT_EQ(f.panel->bypassRuleMessage(), QStringLiteral("Bypass rule added."));
  EXPECT_TRUE(f.panel->canEditBypassRules());
}

}  // namespace
}  // namespace app
