// The Connections and Proxies pages through the screenshot harness: their
// fixtures render without a QML warning and match the reviewed images in
// docs/screenshots/connections and docs/screenshots/proxies, show the texts
// they should, and hand a click on a node or a rule from a row's menu to
// the model's operation (checked on a model that records the calls). The
// window and the tray over the real application model, wired as the
// application wires them: the update notice against a feed the test
// serves, the live rates, the recorded traffic statistics, the exit row's
// latency.
//
// UI_SNAPSHOT_UPDATE=1 writes the renderings as the new reviewed images.
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/model/platform/fake_platform_services.h"
#include "desktop/model/profiles/profile_test_fixture.h"
#include "desktop/model/support/panel_model.h"
#include "desktop/model/selection/fake_engine.h"
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/statistics/traffic_statistics_model.h"
#include "desktop/model/support/software_updater.h"
#include "desktop/model/support/update_feed_testing.h"
#include "desktop/ui/tray/menu_bar_controllers.h"
#include "desktop/ui/tray/tray_model_feed.h"
#include "kit/net/testing/https_test_server.h"
#include "kit/stores/traffic_statistics_store.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/model_test_fixture.h"
#include "desktop/ui/design/design_fonts.h"
#include "desktop/ui/window/main_window_model.h"
#include "desktop/ui/snapshot/fixture_model.h"
#include "desktop/ui/snapshot/image_compare.h"
#include "desktop/ui/snapshot/snapshot_renderer.h"
#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/language/string_table.h"
#include "desktop/model/support/connectivity_diagnostics.h"
#include "desktop/ui/design/design_environment.h"
#include "kit/core/defaults.h"

namespace app::ui {

// The fixture's state with the model's operations, each call recorded as
// "name(arg, arg)".
// The application's shell as the windows call it: counts the quits.
class QuitRecorder : public QObject {
  Q_OBJECT

 public:
  int quits = 0;
  Q_INVOKABLE void quit() { ++quits; }
};

class RecordingPageModel : public QQmlPropertyMap {
  Q_OBJECT

 public:
  RecordingPageModel() : QQmlPropertyMap(this, nullptr) {}
  QStringList calls;

  Q_INVOKABLE void requestProxySelection(const QString& group, const QString& member) {
    calls.append(QStringLiteral("requestProxySelection(%1, %2)").arg(group, member));
  }
  Q_INVOKABLE void selectPreferredMember(const QString& group, const QString& member) {
    calls.append(QStringLiteral("selectPreferredMember(%1, %2)").arg(group, member));
  }
  Q_INVOKABLE void setProxySelectionMode(const QString& mode, const QString& group) {
    calls.append(QStringLiteral("setProxySelectionMode(%1, %2)").arg(mode, group));
  }
  Q_INVOKABLE void testMemberLatency(const QString& member, const QString& group) {
    calls.append(QStringLiteral("testMemberLatency(%1, %2)").arg(member, group));
  }
  // A stored rule sends github.com to Auto and git direct.
  Q_INVOKABLE QString destinationRuleTarget(const QString& kind, const QString& value) const {
    return kind == QStringLiteral("DOMAIN-SUFFIX") && value == QStringLiteral("github.com") ? QStringLiteral("Auto")
                                                                                            : QString();
  }
  Q_INVOKABLE QString applicationRuleTarget(const QString&, const QString& path) const {
    return path == QStringLiteral("/usr/bin/git") ? QStringLiteral("DIRECT") : QString();
  }
  Q_INVOKABLE void removeDestinationRule(const QString& kind, const QString& value, const QString& transport,
                                         const QString& destination, int port, double) {
    calls.append(QStringLiteral("removeDestinationRule(%1, %2, %3 %4:%5)").arg(kind, value, transport, destination).arg(port));
  }
  Q_INVOKABLE void removeApplicationRule(const QString& identifier, const QString& path) {
    calls.append(QStringLiteral("removeApplicationRule(%1, %2)").arg(identifier, path));
  }
  Q_INVOKABLE void addDestinationRule(const QString& kind, const QString& value, bool noResolve, const QString& target,
                                      const QString& transport, const QString& destination, int port, double startedAt) {
    calls.append(QStringLiteral("addDestinationRule(%1, %2, %3, %4, %5 %6:%7 %8)")
                     .arg(kind, value, noResolve ? QStringLiteral("no-resolve") : QStringLiteral("resolve"), target,
                          transport, destination)
                     .arg(port)
                     .arg(static_cast<qint64>(startedAt)));
  }
};

namespace {

constexpr int kPageChannelTolerance = 8;

// The item of that objectName in the visual tree (delegates and loaded
// items are not the page's QObject children).
QQuickItem* find_item(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = find_item(child, name)) return found;
  }
  return nullptr;
}
constexpr double kPageDifferingFraction = 0.0004;

class PageSnapshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QGuiApplication::instance()) return;
    QString reason;
    if (!prepare_snapshot_environment(&reason)) {
      skip_reason_ = reason;
      return;
    }
    static int argc = 1;
    static char name[] = "ui_snapshot_test";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
    QString missing;
    if (!install_design_fonts(&missing)) {
      skip_reason_ = QStringLiteral("the bundled face is missing (%1); install fonts-dejavu-core").arg(missing);
    }
  }
  static void TearDownTestSuite() { renderer_.reset(); }

  void SetUp() override {
    if (!skip_reason_.isEmpty()) GTEST_SKIP() << skip_reason_.toStdString();
    if (!renderer_) renderer_ = std::make_unique<SnapshotRenderer>();
  }

  static Snapshot render(const SnapshotRequest& request) {
    QString error;
    Snapshot snapshot = renderer_->render(request, &error);
    EXPECT_FALSE(snapshot.image.isNull()) << error.toStdString();
    return snapshot;
  }

  // The rendering, checked for warnings and against its reviewed image.
  static Snapshot render_reviewed(const SnapshotRequest& request, const QString& golden) {
    Snapshot snapshot = render(request);
    EXPECT_TRUE(snapshot.warnings.isEmpty()) << snapshot.warnings.join(QLatin1Char('\n')).toStdString();
    if (snapshot.image.isNull()) return snapshot;
    const QString failure = check_reviewed_image(snapshot.image, golden, kPageChannelTolerance, kPageDifferingFraction);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    return snapshot;
  }

  static const ItemFacts* find(const Snapshot& snapshot, const QString& name) {
    for (const ItemFacts& facts : snapshot.items) {
      if (facts.object_name == name && facts.visible) return &facts;
    }
    return nullptr;
  }

  // The page built on a recording model with the view's fixture.
  static std::unique_ptr<QObject> load(QQmlEngine& engine, RecordingPageModel& model, const QString& view) {
    QString error;
    auto fixture = FixtureModel::fromFile(snapshot_default_fixture(view), &error);
    EXPECT_NE(fixture, nullptr) << error.toStdString();
    if (!fixture) return nullptr;
    for (const QString& key : fixture->keys()) model.insert(key, fixture->value(key));
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("tunnelManager"), &model);
    QQmlComponent component(&engine, snapshot_view_url(view));
    std::unique_ptr<QObject> root(component.create());
    EXPECT_NE(root, nullptr) << component.errorString().toStdString();
    return root;
  }

  // The Connections page shown in a window of its own; the app item of its
  // first row once that row is laid out (null if it never is).
  static QQuickItem* show_connections(QQuickItem* page, QQuickWindow& window) {
    page->setParentItem(window.contentItem());
    page->setSize(QSizeF(1040, 820));
    window.resize(1040, 820);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return nullptr;
    QQuickItem* app = nullptr;
    if (!QTest::qWaitFor([&] { return (app = find_item(page, QStringLiteral("connection-app"))) != nullptr; })) return nullptr;
    return app;
  }

  static inline QString skip_reason_;
  static inline std::unique_ptr<SnapshotRenderer> renderer_;

 public:
  static SnapshotRenderer& renderer() { return *renderer_; }
};

struct PageState {
  const char* view;
  const char* folder;
  bool dark;
};

TEST_F(PageSnapshotTest, EveryPageStateMatchesItsReviewedImage) {
  for (const PageState state : {PageState{"connections", "connections", false},
                                PageState{"connections", "connections", true},
                                PageState{"proxies-manual", "proxies", false},
                                PageState{"proxies-fastest", "proxies", false},
                                PageState{"proxies-failover", "proxies", false},
                                PageState{"proxies-failover", "proxies", true}}) {
    SnapshotRequest request;
    request.view = QLatin1String(state.view);
    request.dark = state.dark;
    const QString name = snapshot_file_name(request);
    SCOPED_TRACE(name.toStdString());
    const Snapshot snapshot = render(request);
    ASSERT_FALSE(snapshot.image.isNull());
    EXPECT_TRUE(snapshot.warnings.isEmpty()) << snapshot.warnings.join(QLatin1Char('\n')).toStdString();

    const QDir screenshots(QStringLiteral(CORVANE_SCREENSHOTS "/") + QLatin1String(state.folder));
    const QString failure = check_reviewed_image(snapshot.image, screenshots.filePath(name), kPageChannelTolerance,
                                                 kPageDifferingFraction);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
  }
}

// The rules page's states, light and dark, at the page's own size and at
// the window's smallest: a preview match with its rule located (scrolled
// to the middle where the window is short), global mode with a filter and
// a search that keep nothing and an invalid destination, a profile
// without ordered rules.
TEST_F(PageSnapshotTest, TheRulesPageStatesMatchTheirReviewedImages) {
  for (const char* view : {"rules-preview-match", "rules-filtered-global", "rules-no-explicit"}) {
    for (const QSize size : {QSize(), QSize(780, 560)}) {
      for (const bool dark : {false, true}) {
        SnapshotRequest request;
        request.view = QLatin1String(view);
        request.dark = dark;
        request.size = size;
        request.settle_ms = 600;
        QString name = snapshot_file_name(request);
        if (!size.isEmpty()) name.replace(QStringLiteral(".png"), QStringLiteral("-780x560.png"));
        SCOPED_TRACE(name.toStdString());
        render_reviewed(request, QStringLiteral(CORVANE_SCREENSHOTS "/rules/") + name);
      }
    }
  }
}

// With nothing to list the Connections page shows the feature pages' empty
// state, light and dark, worded by the tunnel's state.
TEST_F(PageSnapshotTest, TheConnectionsEmptyStateMatchesItsReviewedImages) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile base(QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/connections.json"));
  ASSERT_TRUE(base.open(QIODevice::ReadOnly));
  const QJsonObject fixture = QJsonDocument::fromJson(base.readAll()).object();
  struct State {
    const char* name;
    const char* state;
    const char* title;
    const char* detail;
  };
  for (const State& state :
       {State{"connections-empty-connected", "connected", "No active connections",
              "Each live connection shows its destination, matched rule, outlet and traffic."},
        State{"connections-empty-disconnected", "disconnected", "No connections yet",
              "Connect to see each connection's destination, matched rule, outlet and traffic."}}) {
    QJsonObject merged = fixture;
    merged.insert(QStringLiteral("connections"), QJsonArray());
    merged.insert(QStringLiteral("state"), QLatin1String(state.state));
    QFile out(dir.filePath(QLatin1String(state.name) + QStringLiteral(".json")));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(merged).toJson());
    out.close();
    for (const bool dark : {false, true}) {
      SnapshotRequest request;
      request.view = QStringLiteral("connections");
      request.fixture_path = out.fileName();
      request.dark = dark;
      request.settle_ms = 200;
      const QString name = QLatin1String(state.name) + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"));
      SCOPED_TRACE(name.toStdString());
      const Snapshot snapshot = render_reviewed(request, QStringLiteral(CORVANE_SCREENSHOTS "/connections/") + name);
      ASSERT_NE(find(snapshot, QStringLiteral("connections-empty-state")), nullptr);
      const ItemFacts* title = find(snapshot, QStringLiteral("feature-empty-title"));
      const ItemFacts* detail = find(snapshot, QStringLiteral("feature-empty-detail"));
      ASSERT_NE(title, nullptr);
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(title->text.toStdString(), state.title);
      EXPECT_EQ(detail->text.toStdString(), state.detail);
    }
  }
}

// A node row's menu, light and dark, in the application's own look (that
// of the window's menus, not the toolkit's plain one), with its entries.
TEST_F(PageSnapshotTest, ANodeRowsMenuHasTheApplicationsOwnLook) {
  for (const bool dark : {false, true}) {
    SnapshotRequest request;
    request.view = QStringLiteral("proxies-node-menu");
    request.dark = dark;
    request.settle_ms = 400;
    const QString name = snapshot_file_name(request);
    SCOPED_TRACE(name.toStdString());
    const Snapshot snapshot = render_reviewed(request, QStringLiteral(CORVANE_SCREENSHOTS "/proxies/") + name);
    for (const auto& [entry, text] : {std::pair{"proxy-node-menu-switch", "Switch to this node"},
                                      std::pair{"proxy-node-menu-test", "Test latency"},
                                      std::pair{"proxy-node-menu-copy", "Copy node name"}}) {
      const ItemFacts* found = find(snapshot, QLatin1String(entry));
      ASSERT_NE(found, nullptr) << entry;
      EXPECT_EQ(found->text.toStdString(), text);
      EXPECT_TRUE(found->enabled) << entry;
    }
  }
}

// A connection row's menu, light and dark, in the application's own look
// like the node row's, with its entries and the "Rule for" submenus of the
// destination and of the app.
TEST_F(PageSnapshotTest, AConnectionRowsMenuHasTheApplicationsOwnLook) {
  for (const bool dark : {false, true}) {
    SnapshotRequest request;
    request.view = QStringLiteral("connections-row-menu");
    request.dark = dark;
    request.settle_ms = 400;
    const QString name = snapshot_file_name(request);
    SCOPED_TRACE(name.toStdString());
    const Snapshot snapshot = render_reviewed(request, QStringLiteral(CORVANE_SCREENSHOTS "/connections/") + name);
    for (const auto& [entry, text] : {std::pair{"connection-menu-copy", "Copy destination"},
                                      std::pair{"connection-menu-details", "Connection details"}}) {
      const ItemFacts* found = find(snapshot, QLatin1String(entry));
      ASSERT_NE(found, nullptr) << entry;
      EXPECT_EQ(found->text.toStdString(), text);
      EXPECT_TRUE(found->enabled) << entry;
    }
  }
}

// The rules page's routing-resources card, light and dark, when a
// downloaded file nears the age at which it no longer serves a
// connection: the summary asks for Download & Verify. A file the user
// provided is never counted as ageing, whatever its record says, and the
// summary then names the oldest update.
TEST_F(PageSnapshotTest, TheRoutingResourcesCardSaysWhenItsDataNearsExpiry) {
  const QString summary = QStringLiteral("routing-rules-summary");
  for (const bool dark : {false, true}) {
    SnapshotRequest request;
    request.view = QStringLiteral("routing-resources-expiring");
    request.dark = dark;
    request.settle_ms = 400;
    const QString name = snapshot_file_name(request);
    SCOPED_TRACE(name.toStdString());
    const Snapshot snapshot = render_reviewed(request, QStringLiteral(CORVANE_SCREENSHOTS "/rules/") + name);
    const ItemFacts* found = find(snapshot, summary);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->text.toStdString(), "Rule data is almost 30 days old. Choose Download & Verify to update it.");
  }

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile base(QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/routing-resources-expiring.json"));
  ASSERT_TRUE(base.open(QIODevice::ReadOnly));
  QJsonObject fixture = QJsonDocument::fromJson(base.readAll()).object();
  QJsonObject statuses = fixture.value(QStringLiteral("routingResourceStatuses")).toObject();
  QJsonObject country = statuses.value(QStringLiteral("countryMMDB")).toObject();
  country.insert(QStringLiteral("nearingExpiry"), false);
  QJsonObject geoSite = statuses.value(QStringLiteral("geoSite")).toObject();
  geoSite.insert(QStringLiteral("nearingExpiry"), true);
  statuses.insert(QStringLiteral("countryMMDB"), country);
  statuses.insert(QStringLiteral("geoSite"), geoSite);
  fixture.insert(QStringLiteral("routingResourceStatuses"), statuses);
  QFile out(dir.filePath(QStringLiteral("user-provided.json")));
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(QJsonDocument(fixture).toJson());
  out.close();
  SnapshotRequest request;
  request.view = QStringLiteral("routing-resources-expiring");
  request.fixture_path = out.fileName();
  request.settle_ms = 200;
  const Snapshot snapshot = render(request);
  const ItemFacts* found = find(snapshot, summary);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->text.startsWith(QStringLiteral("Verified · updated "))) << found->text.toStdString();
  EXPECT_TRUE(found->text.contains(QStringLiteral("2026"))) << found->text.toStdString();
}

// Under Simplified Chinese the pages with the most texts show them all in
// Chinese, drawn with a CJK face (no box for a missing glyph); English
// stays only in names, protocols and the profile's own words.
TEST_F(PageSnapshotTest, PagesInSimplifiedChineseMatchTheirReviewedImages) {
  for (const char* view : {"profiles-page", "rules-page"}) {
    for (const bool dark : {false, true}) {
      SnapshotRequest request;
      request.view = QLatin1String(view);
      request.dark = dark;
      request.language = QStringLiteral("zh-Hans");
      const QString name = snapshot_file_name(request);
      SCOPED_TRACE(name.toStdString());
      const Snapshot snapshot = render(request);
      ASSERT_FALSE(snapshot.image.isNull());
      EXPECT_TRUE(snapshot.warnings.isEmpty()) << snapshot.warnings.join(QLatin1Char('\n')).toStdString();
      const QDir screenshots(QStringLiteral(CORVANE_SCREENSHOTS "/zh-Hans"));
      const QString failure = check_reviewed_image(snapshot.image, screenshots.filePath(name), kPageChannelTolerance,
                                                   kPageDifferingFraction);
      EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    }
  }
  SnapshotRequest english;
  english.view = QStringLiteral("profiles-page");
  render(english);  // the later tests read the usual table again
}

TEST_F(PageSnapshotTest, TheConnectionsPageShowsCountsRatesAndTheSummary) {
  SnapshotRequest request;
  request.view = QStringLiteral("connections");
  const Snapshot snapshot = render(request);
  struct Expected {
    const char* name;
    const char* text;
  };
  for (const Expected& want : {Expected{"connections-filter-picker-segment-0", "All 50"},
                               Expected{"connections-filter-picker-segment-1", "Proxied 27"},
                               Expected{"connections-filter-picker-segment-2", "Direct 14"},
                               Expected{"connections-filter-picker-segment-3", "Rejected 9"},
                               Expected{"connections-count-summary", "Showing 50 of 50 connections"},
                               Expected{"connections-download-rate", "1.5 KB/s"},
                               Expected{"connections-upload-rate", "1023 B/s"},
                               Expected{"connections-elapsed", "1h 2m"},
                               Expected{"connections-outlet-name", "Tokyo 2"}}) {
    SCOPED_TRACE(want.name);
    const ItemFacts* found = find(snapshot, QLatin1String(want.name));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->text.toStdString(), want.text);
  }
  EXPECT_EQ(find(snapshot, QStringLiteral("connections-primary-action")), nullptr);  // only while not connected
}

TEST_F(PageSnapshotTest, AClickOnANodeCallsTheOperationOfTheGroupsMode) {
  QQmlEngine engine;
  RecordingPageModel model;
  auto root = load(engine, model, QStringLiteral("proxies-manual"));
  ASSERT_NE(root, nullptr);
  auto click = [&](const QString& button) {
    QQuickItem* item = find_item(qobject_cast<QQuickItem*>(root.get()), button);
    EXPECT_NE(item, nullptr) << button.toStdString();
    if (item) QMetaObject::invokeMethod(item, "clicked");
  };
  struct Case {
    int groupId;
    const char* node;
    const char* call;  // null: no call
  };
  for (const Case& c : {Case{1, "Singapore", "requestProxySelection(Proxy, Singapore)"},  // manual
                        Case{2, "Tokyo 2", nullptr},                                       // fastest
                        Case{3, "Hong Kong 01", "selectPreferredMember(Fallback, Hong Kong 01)"}}) {
    SCOPED_TRACE(c.groupId);
    model.calls.clear();
    root->setProperty("selectedGroupId", c.groupId);
    click(QStringLiteral("proxy-node-select-") + QLatin1String(c.node));
    QStringList selections;
    for (const QString& call : model.calls) {
      if (!call.startsWith(QStringLiteral("testLatency"))) selections.append(call);
    }
    EXPECT_EQ(selections.join(QLatin1Char(';')).toStdString(), c.call ? c.call : "");
  }
  // The latency of one node, and the mode picker.
  model.calls.clear();
  click(QStringLiteral("proxy-node-test-Singapore"));
  EXPECT_EQ(model.calls.join(QLatin1Char(';')).toStdString(), "testMemberLatency(Singapore, Fallback)");
}

TEST_F(PageSnapshotTest, ARowsMenuMakesARuleOfTheDestination) {
  QQmlEngine engine;
  RecordingPageModel model;
  auto root = load(engine, model, QStringLiteral("connections"));
  ASSERT_NE(root, nullptr);
  auto* table = root->findChild<QObject*>(QStringLiteral("connections-table-model"));
  ASSERT_NE(table, nullptr);
  table->setProperty("searchText", QStringLiteral("api.github.com"));
  const QVariantMap details = [&] {
    QVariantMap out;
    QMetaObject::invokeMethod(table, "rowDetails", Q_RETURN_ARG(QVariantMap, out), Q_ARG(int, 0));
    return out;
  }();
  ASSERT_EQ(details.value(QStringLiteral("destination")).toString(), QStringLiteral("api.github.com"));

  // The second offer (the parent domain as a suffix) sent to the group Auto.
  QVariant made;
  QMetaObject::invokeMethod(root.get(), "createDestinationRule", Q_RETURN_ARG(QVariant, made), Q_ARG(QVariant, 0),
                            Q_ARG(QVariant, 1), Q_ARG(QVariant, QStringLiteral("Auto")));
  EXPECT_TRUE(made.toBool());
  ASSERT_EQ(model.calls.size(), 1);
  EXPECT_TRUE(model.calls[0].startsWith(QStringLiteral(
      "addDestinationRule(DOMAIN-SUFFIX, github.com, resolve, Auto, ")))
      << model.calls[0].toStdString();
  EXPECT_TRUE(model.calls[0].contains(QStringLiteral("api.github.com:"))) << model.calls[0].toStdString();

  // "Connection details" keeps a copy: later lists do not change it.
  QMetaObject::invokeMethod(root.get(), "inspect", Q_ARG(QVariant, 0));
  table->setProperty("connections", QVariantList{});
  const QVariantMap inspected = root->property("inspectedDetails").toMap();
  EXPECT_TRUE(inspected.value(QStringLiteral("endpoint")).toString().startsWith(QStringLiteral("api.github.com:")));
  EXPECT_FALSE(inspected.value(QStringLiteral("ruleText")).toString().isEmpty());
  QQuickItem* overlay = find_item(qobject_cast<QQuickItem*>(root.get()), QStringLiteral("connections-inspector-overlay"));
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(overlay->isVisible());
}

// Takes the URLs the desktop would open.
class OpenedUrls : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.append(url); }
};

TEST_F(PageSnapshotTest, ARowsMenuMarksTheStoredRulesRemovesThemAndRevealsTheApp) {
  QQmlEngine engine;
  RecordingPageModel model;
  auto root = load(engine, model, QStringLiteral("connections"));
  ASSERT_NE(root, nullptr);
  auto* table = root->findChild<QObject*>(QStringLiteral("connections-table-model"));
  auto* menu = root->findChild<QObject*>(QStringLiteral("connections-row-menu"));
  ASSERT_NE(table, nullptr);
  ASSERT_NE(menu, nullptr);
  table->setProperty("searchText", QStringLiteral("api.github.com"));
  QMetaObject::invokeMethod(menu, "prepare", Q_ARG(QVariant, 0));

  // The offers (the name, its parent as a suffix): only the suffix has a
  // stored rule, and only its Auto entry carries the checkmark.
  const QVariantList candidates = menu->property("candidates").toList();
  ASSERT_EQ(candidates.size(), 2);
  EXPECT_EQ(candidates[0].toMap().value(QStringLiteral("existingTarget")).toString(), QString());
  EXPECT_EQ(candidates[1].toMap().value(QStringLiteral("existingTarget")).toString(), QStringLiteral("Auto"));
  QStringList checked;
  for (QObject* item : menu->findChildren<QObject*>(QStringLiteral("connection-rule-target"))) {
    if (item->property("checked").toBool()) checked.append(item->property("text").toString());
  }
  EXPECT_EQ(checked.join(QLatin1Char(';')).toStdString(), "Always use Auto");
  EXPECT_EQ(menu->property("appRuleTarget").toString(), QStringLiteral("DIRECT"));

  QVariant removed;
  QMetaObject::invokeMethod(root.get(), "removeDestinationRule", Q_RETURN_ARG(QVariant, removed), Q_ARG(QVariant, 0),
                            Q_ARG(QVariant, 1));
  EXPECT_TRUE(removed.toBool());
  QMetaObject::invokeMethod(root.get(), "removeApplicationRule", Q_RETURN_ARG(QVariant, removed), Q_ARG(QVariant, 0));
  ASSERT_EQ(model.calls.size(), 2);
  EXPECT_TRUE(model.calls[0].startsWith(QStringLiteral("removeDestinationRule(DOMAIN-SUFFIX, github.com, TCP api.github.com:")))
      << model.calls[0].toStdString();
  EXPECT_EQ(model.calls[1].toStdString(), "removeApplicationRule(, /usr/bin/git)");

  // The app's folder opens in the file manager.
  OpenedUrls opened;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
  QVariant revealed;
  QMetaObject::invokeMethod(root.get(), "revealApplication", Q_RETURN_ARG(QVariant, revealed),
                            Q_ARG(QVariant, menu->property("details")));
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  EXPECT_TRUE(revealed.toBool());
  ASSERT_EQ(opened.urls.size(), 1);
  EXPECT_EQ(opened.urls[0].toLocalFile().toStdString(), "/usr/bin");
}

// A region's name is shown in the in-app language, and a group made by
// region is named in it: under Simplified Chinese the sheets say 日本 where
// the English table says Japan.
TEST_F(PageSnapshotTest, TheGroupSheetsNameRegionsInTheInAppLanguage) {
  kit::InMemoryDefaults defaults;
  AppLanguageController language(defaults);
  DesignEnvironment::instance()->followLanguage(&language);
  const struct {
    kit::AppLanguagePreference preference;
    const char* japan;
  } cases[] = {{kit::AppLanguagePreference::simplifiedChinese, "\u65e5\u672c"},
               {kit::AppLanguagePreference::english, "Japan"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.japan);
    language.setPreference(c.preference);
    const std::string group = std::string("\U0001F1EF\U0001F1F5 ") + c.japan;
    struct Sheet {
      const char* view;
      const char* item;
      const char* property;
      std::string shown;  // what the item's text starts with
    };
    for (const Sheet& sheet : {Sheet{"region-groups", "region-row-JP", "label", group + "  \u00b7"},
                               Sheet{"custom-group-new", "region-chip-JP", "title", c.japan}}) {
      QQmlEngine engine;
      RecordingPageModel model;
      auto root = load(engine, model, QLatin1String(sheet.view));
      ASSERT_NE(root, nullptr) << sheet.view;
      QQuickItem* item = find_item(qobject_cast<QQuickItem*>(root.get()), QLatin1String(sheet.item));
      ASSERT_NE(item, nullptr) << sheet.item;
      const std::string text = item->property(sheet.property).toString().toStdString();
      EXPECT_TRUE(text.starts_with(sheet.shown)) << sheet.view << ": " << text;
      if (std::string_view(sheet.view) != "region-groups") continue;
      // The name the new group is saved with.
      QVariant name;
      const QVariant japan = QVariantMap{{QStringLiteral("code"), QStringLiteral("JP")},
                                         {QStringLiteral("flag"), QStringLiteral("\U0001F1EF\U0001F1F5")}};
      QMetaObject::invokeMethod(root.get(), "groupName", Q_RETURN_ARG(QVariant, name), Q_ARG(QVariant, japan));
      EXPECT_EQ(name.toString().toStdString(), group);
    }
  }
}

// The Proxies page's toolbar presents the profile module's group sheets:
// New Group with the suggested parent, the two sheets of More, and the
// editor of a user-defined group.
TEST_F(PageSnapshotTest, TheProxiesToolbarPresentsTheGroupSheets) {
  QQmlEngine engine;
  RecordingPageModel model;
  auto root = load(engine, model, QStringLiteral("proxies-manual"));
  ASSERT_NE(root, nullptr);
  model.insert(QStringLiteral("suggestedParentProxyGroup"), QStringLiteral("Proxy"));
  model.insert(QStringLiteral("activeProfileOverrides"),
               QVariantMap{{QStringLiteral("formatVersion"), 1},
                           {QStringLiteral("customGroups"),
                            QVariantList{QVariantMap{{QStringLiteral("id"), QStringLiteral("g1")},
                                                     {QStringLiteral("name"), QStringLiteral("Speed test")},
                                                     {QStringLiteral("regions"), QVariantList{}},
                                                     {QStringLiteral("includeKeywords"), QVariantList{}},
                                                     {QStringLiteral("excludeKeywords"), QVariantList{}},
                                                     {QStringLiteral("manualNodes"), QVariantList{}},
                                                     {QStringLiteral("mode"), 1},
                                                     {QStringLiteral("position"), 0}}}},
                           {QStringLiteral("hiddenKeywords"), QVariantList{}}});
  auto sheet = [&] { return root->property("sheet").value<QObject*>(); };
  QQuickItem* newGroup = find_item(qobject_cast<QQuickItem*>(root.get()), QStringLiteral("proxies-new-group"));
  ASSERT_NE(newGroup, nullptr);
  QMetaObject::invokeMethod(newGroup, "clicked");
  ASSERT_NE(sheet(), nullptr);
  EXPECT_EQ(sheet()->objectName().toStdString(), "custom-group-sheet");
  EXPECT_FALSE(sheet()->property("isEditing").toBool());
  EXPECT_EQ(sheet()->property("parentGroup").toString(), QStringLiteral("Proxy"));
  QMetaObject::invokeMethod(sheet(), "dismissed");
  EXPECT_EQ(root->property("presentedSheet").toString(), QString());

  for (const auto& [item, name] : {std::pair{"proxies-region-groups", "region-groups-sheet"},
                                   std::pair{"proxies-hidden-nodes", "hidden-nodes-sheet"}}) {
    auto* entry = root->findChild<QObject*>(QLatin1String(item));
    ASSERT_NE(entry, nullptr) << item;
    QMetaObject::invokeMethod(entry, "triggered");
    ASSERT_NE(sheet(), nullptr) << item;
    EXPECT_EQ(sheet()->objectName().toStdString(), name);
    QMetaObject::invokeMethod(root.get(), "dismissSheet");
  }

  QVariant edits;
  QMetaObject::invokeMethod(root.get(), "editCustomGroup", Q_RETURN_ARG(QVariant, edits),
                            Q_ARG(QVariant, QStringLiteral("Speed test")));
  EXPECT_TRUE(edits.toBool());
  ASSERT_NE(sheet(), nullptr);
  EXPECT_TRUE(sheet()->property("isEditing").toBool());
  EXPECT_EQ(sheet()->property("name").toString(), QStringLiteral("Speed test"));
}

// The fixtures of every page merged into one model state, the window's
// state last (its connection state, outlet and counts win), written to
// `dir`.
QString all_pages_fixture(const QTemporaryDir& dir, const char* window_state) {
  QJsonObject merged;
  const QString last = QStringLiteral("window/%1.json").arg(QLatin1String(window_state));
  for (const QString& name : {QStringLiteral("connections.json"), QStringLiteral("proxies-manual.json"),
                              QStringLiteral("profiles.json"), QStringLiteral("rules.json"),
                              QStringLiteral("window/dns.json"), last}) {
    QFile file(QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    const QJsonObject part = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = part.begin(); it != part.end(); ++it) merged.insert(it.key(), it.value());
  }
  const QString path = dir.filePath(QStringLiteral("all-pages-%1.json").arg(QLatin1String(window_state)));
  QFile out(path);
  EXPECT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(QJsonDocument(merged).toJson());
  return path;
}

struct WindowSize {
  const char* name;
  QSize size;
};
// The windows' default size and the smallest they allow.
constexpr WindowSize kWindowSizes[] = {{"default", QSize(960, 680)}, {"minimum", QSize(780, 560)}};

// The settings fixture with its changes, written to `dir`, rendered.
Snapshot render_settings(const QTemporaryDir& dir, const QJsonObject& changes, QSize size = {}) {
  QFile base(QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/settings.json"));
  EXPECT_TRUE(base.open(QIODevice::ReadOnly));
  QJsonObject state = QJsonDocument::fromJson(base.readAll()).object();
  for (auto it = changes.begin(); it != changes.end(); ++it) state.insert(it.key(), it.value());
  QFile out(dir.filePath(QStringLiteral("settings-state.json")));
  EXPECT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(QJsonDocument(state).toJson());
  out.close();
  SnapshotRequest request;
  request.view = QStringLiteral("settings");
  request.fixture_path = out.fileName();
  request.size = size;
  request.settle_ms = 200;
  QString error;
  Snapshot snapshot = PageSnapshotTest::renderer().render(request, &error);
  EXPECT_FALSE(snapshot.image.isNull()) << error.toStdString();
  return snapshot;
}

// Every page of the main window and every settings tab, at the default and
// the minimum window size, light and dark: each loads without a warning
// (a symbol the design system lacks is one), matches its reviewed image
// in docs/screenshots/pages, and shows its page's title and main controls
// whole, not cut by the window or a clipping container.
TEST_F(PageSnapshotTest, EveryPageAtTheDefaultAndTheMinimumSizeMatchesItsReviewedImage) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString connected = all_pages_fixture(dir, "connected");
  const QString disconnected = all_pages_fixture(dir, "disconnected");
  struct Page {
    const char* name;
    const char* view;
    const char* property;  // the root property that picks the page
    const char* value;
    std::vector<const char*> whole;  // items that must show whole
  };
  const Page pages[] = {
      {"overview", "window-connected", "selectedSection", "overview",
       {"page-header-title-overview", "primary-connection-button"}},
      {"overview-disconnected", "window-disconnected", "selectedSection", "overview",
       {"primary-connection-button", "primary-navigation-title-connections"}},
      {"proxies", "window-connected", "selectedSection", "proxies", {"page-header-title-proxies", "proxies-new-group"}},
      {"connections", "window-connected", "selectedSection", "connections", {"page-header-title-connections"}},
      {"connections-disconnected", "window-disconnected", "selectedSection", "connections",
       {"page-header-title-connections"}},
      {"profiles", "window-connected", "selectedSection", "profiles",
       {"page-header-title-profiles", "profiles-add-menu", "profiles-footnote"}},
      {"rules", "window-connected", "selectedSection", "rules", {"page-header-title-rules"}},
      {"dns", "window-connected", "selectedSection", "dns", {"page-header-title-dns"}},
      {"settings-general", "settings", "selectedTab", "general", {"settings-tab-general", "hide-dock-icon-toggle"}},
      {"settings-network", "settings", "selectedTab", "network", {"settings-tab-network", "settings-network-engine-picker-segment-1"}},
      {"settings-privacy", "settings", "selectedTab", "privacy", {"settings-tab-privacy", "rerun-diagnostics"}},
      {"settings-about", "settings", "selectedTab", "about", {"settings-tab-about", "about-version"}},
  };
  const QDir screenshots(QStringLiteral(CORVANE_SCREENSHOTS "/pages"));
  for (const Page& page : pages) {
    for (const WindowSize& size : kWindowSizes) {
      for (const bool dark : {false, true}) {
        SnapshotRequest request;
        request.view = QLatin1String(page.view);
        if (request.view == QLatin1String("window-connected")) request.fixture_path = connected;
        if (request.view == QLatin1String("window-disconnected")) request.fixture_path = disconnected;
        request.root_properties.insert(QLatin1String(page.property), QLatin1String(page.value));
        request.size = size.size;
        request.dark = dark;
        request.settle_ms = 400;
        const QString name = QStringLiteral("%1-%2-%3.png")
                                 .arg(QLatin1String(page.name), QLatin1String(size.name),
                                      dark ? QStringLiteral("dark") : QStringLiteral("light"));
        SCOPED_TRACE(name.toStdString());
        const Snapshot snapshot = render_reviewed(request, screenshots.filePath(name));
        ASSERT_FALSE(snapshot.image.isNull());
        if (dark) continue;  // the layout is the same in both
        for (const char* item : page.whole) {
          const ItemFacts* facts = find(snapshot, QLatin1String(item));
          ASSERT_NE(facts, nullptr) << "no visible item named " << item;
          EXPECT_FALSE(facts->scene_rect.isEmpty()) << item;
          EXPECT_FALSE(facts->truncated) << item << " is elided: " << facts->text.toStdString();
          EXPECT_EQ(facts->shown_rect, facts->scene_rect)
              << item << " is cut: it spans " << facts->scene_rect.x() << "," << facts->scene_rect.y() << " "
              << facts->scene_rect.width() << "x" << facts->scene_rect.height() << ", shows "
              << facts->shown_rect.width() << "x" << facts->shown_rect.height();
        }
      }
    }
  }
}

// The connections table sizes its columns from the rows it shows: at the
// default and the minimum window size every outlet name, rule badge and
// port shows whole, while hosts and rule
// payloads give way (elided) only when the table is too narrow for all.
// The images are the pages test's (docs/screenshots/pages).
TEST_F(PageSnapshotTest, TheConnectionsColumnsAreSizedFromTheRowsTexts) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString connected = all_pages_fixture(dir, "connected");
  for (const WindowSize& size : kWindowSizes) {
    SCOPED_TRACE(size.name);
    SnapshotRequest request;
    request.view = QStringLiteral("window-connected");
    request.fixture_path = connected;
    request.root_properties.insert(QStringLiteral("selectedSection"), QStringLiteral("connections"));
    request.size = size.size;
    request.settle_ms = 400;
    const Snapshot snapshot = render(request);
    ASSERT_FALSE(snapshot.image.isNull());
    ASSERT_NE(find(snapshot, QStringLiteral("connections-table")), nullptr);
    int checked = 0;
    for (const ItemFacts& facts : snapshot.items) {
      const bool whole = facts.object_name == QLatin1String("connection-outlet") ||
                         facts.object_name == QLatin1String("connection-rule-kind") ||
                         facts.object_name == QLatin1String("connection-port");
      if (!whole || !facts.visible || facts.shown_rect.height() <= 0) continue;
      ++checked;
      EXPECT_FALSE(facts.truncated) << facts.object_name.toStdString() << " is elided: " << facts.text.toStdString();
      EXPECT_EQ(facts.shown_rect.left(), facts.scene_rect.left()) << facts.text.toStdString();
      EXPECT_EQ(facts.shown_rect.right(), facts.scene_rect.right())
          << facts.object_name.toStdString() << " is cut: " << facts.text.toStdString();
    }
    EXPECT_GE(checked, 15);  // a screenful of rows
  }
}

// A connection no rule matched (the engine's own DNS answers) has no rule
// kind: its cell shows no empty badge.
TEST_F(PageSnapshotTest, AConnectionWithoutARuleShowsNoEmptyBadge) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile base(all_pages_fixture(dir, "connected"));
  ASSERT_TRUE(base.open(QIODevice::ReadOnly));
  QJsonObject state = QJsonDocument::fromJson(base.readAll()).object();
  base.close();
  QJsonObject dns{{"transport", "udp"},          {"destination", "198.51.100.1"}, {"destinationPort", 53},
                  {"uploadBytes", 68},           {"downloadBytes", 84},           {"rule", ""},
                  {"rulePayload", ""},           {"chain", "DIRECT"},
                  {"startedAtUnixMilliseconds", 1799991398211.0}};
  QJsonObject web = dns;
  web.insert(QStringLiteral("transport"), QStringLiteral("tcp"));
  web.insert(QStringLiteral("destinationPort"), 8080);
  web.insert(QStringLiteral("rule"), QStringLiteral("IPCIDR"));
  web.insert(QStringLiteral("rulePayload"), QStringLiteral("198.51.100.0/24"));
  state.insert(QStringLiteral("connections"), QJsonArray{dns, web});
  QFile out(dir.filePath(QStringLiteral("no-rule.json")));
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(QJsonDocument(state).toJson());
  out.close();
  SnapshotRequest request;
  request.view = QStringLiteral("window-connected");
  request.fixture_path = out.fileName();
  request.root_properties.insert(QStringLiteral("selectedSection"), QStringLiteral("connections"));
  request.size = QSize(780, 560);
  request.settle_ms = 400;
  const Snapshot snapshot = render(request);
  ASSERT_FALSE(snapshot.image.isNull());
  int badges = 0;
  for (const ItemFacts& facts : snapshot.items) {
    if (facts.object_name != QLatin1String("connection-rule-kind") || !facts.visible) continue;
    ++badges;
    EXPECT_FALSE(facts.text.isEmpty()) << "an empty rule badge is shown";
  }
  EXPECT_EQ(badges, 1);
}

// Settings › General: a picker row's label never touches its picker; at
// the minimum window size the language picker moves under its label.
TEST_F(PageSnapshotTest, APickersLabelKeepsClearOfThePicker) {
  for (const WindowSize& size : kWindowSizes) {
    SCOPED_TRACE(size.name);
    SnapshotRequest request;
    request.view = QStringLiteral("settings");
    request.root_properties.insert(QStringLiteral("selectedTab"), QStringLiteral("general"));
    request.size = size.size;
    request.settle_ms = 200;
    const Snapshot snapshot = render(request);
    ASSERT_FALSE(snapshot.image.isNull());
    for (const char* picker : {"app-appearance-picker", "app-language-picker"}) {
      const ItemFacts* label = find(snapshot, QLatin1String(picker) + QStringLiteral("-label"));
      const ItemFacts* control = find(snapshot, QLatin1String(picker));
      ASSERT_NE(label, nullptr) << picker;
      ASSERT_NE(control, nullptr) << picker;
      EXPECT_FALSE(label->truncated) << picker;
      const bool beside = label->scene_rect.right() + 12 <= control->scene_rect.left();
      const bool under = label->scene_rect.bottom() <= control->scene_rect.top();
      EXPECT_TRUE(beside || under) << picker << ": label ends at " << label->scene_rect.right() << ", picker starts at "
                                   << control->scene_rect.left();
      if (size.size.width() >= 960) EXPECT_TRUE(beside) << picker;
      if (size.size.width() < 960 && std::string(picker) == "app-language-picker") EXPECT_TRUE(under);
    }
  }
}

// An Overview that nothing changes draws no frame: with the animations
// running as in the application, a second of idle virtual time renders
// nothing, connected or not; while connecting, its animations run unless
// reduce motion is on.
TEST_F(PageSnapshotTest, AnIdleOverviewDrawsNoFrames) {
  struct Case {
    const char* view;
    bool reduce_motion;
    bool animates;
  };
  for (const Case c : {Case{"window-connected", false, false}, Case{"window-disconnected", false, false},
                       Case{"window-failed", false, false}, Case{"window-connecting", false, true},
                       Case{"window-connecting", true, false}}) {
    SCOPED_TRACE(std::string(c.view) + (c.reduce_motion ? " reduced motion" : ""));
    SnapshotRequest request;
    request.view = QLatin1String(c.view);
    request.reduce_motion = c.reduce_motion;
    request.still_endless_animations = false;
    request.settle_ms = 1200;
    request.count_frames_ms = 1000;
    const Snapshot snapshot = render(request);
    ASSERT_FALSE(snapshot.image.isNull());
    if (c.animates) {
      EXPECT_GT(snapshot.counted_frames, 10);
    } else {
      EXPECT_EQ(snapshot.counted_frames, 0);
    }
  }
}

// The tray panel's node list: each figure with its confidence, the
// verified ones marked with the seal. (No reviewed image: the list opens
// while the panel settles its height, so the frame differs run to run.)
TEST_F(PageSnapshotTest, ThePanelsNodeListMarksVerifiedFigures) {
  for (const bool dark : {false, true}) {
    SnapshotRequest request;
    request.view = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/PanelNodesOpen.qml");
    request.fixture_path = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/panel-connected.json");
    request.dark = dark;
    request.size = QSize(380, 720);
    request.settle_ms = 600;
    SCOPED_TRACE(dark ? "dark" : "light");
    const Snapshot snapshot = render(request);
    EXPECT_TRUE(snapshot.warnings.isEmpty()) << snapshot.warnings.join(QLatin1Char('\n')).toStdString();
    ASSERT_FALSE(snapshot.image.isNull());
    struct Row {
      const char* member;
      bool verified;
    };
    for (const Row& row : {Row{"Tokyo 2", true}, Row{"Hong Kong 01", false}, Row{"Singapore", false}}) {
      const QString rowPath = QStringLiteral("menu-node-") + QLatin1String(row.member) + QLatin1Char('/');
      const ItemFacts* seal = nullptr;
      for (const ItemFacts& facts : snapshot.items) {
        if (facts.object_name == QLatin1String("menu-node-verified") && facts.path.contains(rowPath)) seal = &facts;
      }
      ASSERT_NE(seal, nullptr) << row.member;
      EXPECT_EQ(seal->visible, row.verified) << row.member;
    }
  }
}

// The tray panel while a key is handed to the keyring: it says why the
// desktop's prompt comes, above the card, with no button of its own.
TEST_F(PageSnapshotTest, ThePanelExplainsTheKeyringPromptWhileItComes) {
  for (const bool dark : {false, true}) {
    SnapshotRequest request;
    request.view = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/PanelKeyringAsking.qml");
    request.fixture_path = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/panel-disconnected.json");
    request.dark = dark;
    request.size = QSize(380, 720);
    request.settle_ms = 600;
    SCOPED_TRACE(dark ? "dark" : "light");
    const Snapshot snapshot = render(request);
    EXPECT_TRUE(snapshot.warnings.isEmpty()) << snapshot.warnings.join(QLatin1Char('\n')).toStdString();
    ASSERT_FALSE(snapshot.image.isNull());
    ASSERT_NE(find(snapshot, QStringLiteral("menu-keyring-notice")), nullptr);
    QStringList titles;
    for (const ItemFacts& facts : snapshot.items) {
      if (facts.object_name == QLatin1String("menu-notice-title") && facts.visible && facts.path.contains(QStringLiteral("menu-keyring-notice")))
        titles.append(facts.text);
      if (facts.object_name == QLatin1String("menu-notice-button") && facts.path.contains(QStringLiteral("menu-keyring-notice")))
        EXPECT_FALSE(facts.visible);
    }
    EXPECT_EQ(titles, QStringList{QStringLiteral("Your desktop may ask for a keyring password")});
  }
}

// The tray panel's "…" menu: it opens with a background behind every
// item, wholly inside the panel's window, and Escape closes it.
TEST_F(PageSnapshotTest, ThePanelsMoreMenuFitsThePanelAndEscapeClosesIt) {
  for (const bool dark : {false, true}) {
    SnapshotRequest request;
    request.view = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/PanelMoreMenuOpen.qml");
    request.fixture_path = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/panel-connected.json");
    request.dark = dark;
    request.settle_ms = 600;
    const QString name = dark ? QStringLiteral("more-menu-dark.png") : QStringLiteral("more-menu-light.png");
    SCOPED_TRACE(name.toStdString());
    const Snapshot snapshot = render_reviewed(request, QStringLiteral(CORVANE_SCREENSHOTS "/panel/") + name);
    ASSERT_FALSE(snapshot.image.isNull());
    const ItemFacts* background = find(snapshot, QStringLiteral("menu-more-menu-background"));
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->shown_rect, background->scene_rect) << "the menu runs out of the panel";
    for (const char* item : {"menu-version-line", "copy-terminal-proxy-button", "clear-terminal-proxy-button",
                             "menu-check-updates", "menu-quit"}) {
      const ItemFacts* facts = find(snapshot, QLatin1String(item));
      ASSERT_NE(facts, nullptr) << item;
      EXPECT_FALSE(facts->scene_rect.isEmpty()) << item;
      EXPECT_TRUE(background->scene_rect.contains(facts->scene_rect)) << item << " lies outside the menu's background";
    }
  }

  // Escape, as the desktop delivers it, closes the open menu.
  QQmlEngine engine;
  RecordingPageModel model;
  QString error;
  auto fixture = FixtureModel::fromFile(QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/panel-connected.json"), &error);
  ASSERT_NE(fixture, nullptr) << error.toStdString();
  for (const QString& key : fixture->keys()) model.insert(key, fixture->value(key));
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.rootContext()->setContextProperty(QStringLiteral("tunnelManager"), &model);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Panel/MenuBarContent.qml")));
  std::unique_ptr<QObject> root(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  auto* item = qobject_cast<QQuickItem*>(root.get());
  QQuickWindow window;
  item->setParentItem(window.contentItem());
  window.resize(qRound(item->width()), qRound(item->height()));
  window.show();
  window.requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QQuickItem* more = find_item(item, QStringLiteral("menu-more-button"));
  ASSERT_NE(more, nullptr);
  QObject* menu = more->findChild<QObject*>(QStringLiteral("menu-more-menu"));
  ASSERT_NE(menu, nullptr);
  QMetaObject::invokeMethod(more, "clicked");
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }));
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }));
  item->setParentItem(nullptr);
}

// The app cell draws the app's icon (the generic app symbol when the app
// has no desktop entry, as none has here) and, on hover, shows what the
// system reported of the app as its tooltip.
TEST_F(PageSnapshotTest, TheAppCellShowsItsIconAndTheReportedAppOnHover) {
  QQmlEngine engine;
  RecordingPageModel model;
  auto root = load(engine, model, QStringLiteral("connections"));
  ASSERT_NE(root, nullptr);
  auto* item = qobject_cast<QQuickItem*>(root.get());
  QQuickWindow window;
  QQuickItem* app = show_connections(item, window);
  ASSERT_NE(app, nullptr);
  QQuickItem* cell = app;
  while (cell && !cell->property("appDetail").isValid()) cell = cell->parentItem();
  ASSERT_NE(cell, nullptr);
  const QString detail = cell->property("appDetail").toString();
  EXPECT_FALSE(detail.isEmpty());
  QQuickItem* icon = find_item(cell, QStringLiteral("connection-app-icon"));
  QQuickItem* symbol = find_item(cell, QStringLiteral("connection-app-symbol"));
  ASSERT_NE(icon, nullptr);
  ASSERT_NE(symbol, nullptr);
  EXPECT_FALSE(icon->property("found").toBool());
  EXPECT_TRUE(symbol->isVisible());
  EXPECT_EQ(find_item(cell, QStringLiteral("gallery-monogram-tile")), nullptr);

  const QPointF centre = app->mapToScene(QPointF(app->width() / 2, app->height() / 2));
  QTest::mouseMove(&window, centre.toPoint());
  auto tip = [&]() -> QObject* { return engine.property("_q_QQuickToolTip").value<QObject*>(); };
  EXPECT_TRUE(QTest::qWaitFor([&] {
    QObject* shown = tip();
    return shown && shown->property("visible").toBool() && shown->property("text").toString() == detail;
  })) << detail.toStdString();
  item->setParentItem(nullptr);
}

// A left click on a connection's row opens its details, as the row menu's
// "Connection details" does.
TEST_F(PageSnapshotTest, ALeftClickOnAConnectionOpensItsDetails) {
  QQmlEngine engine;
  RecordingPageModel model;
  auto root = load(engine, model, QStringLiteral("connections"));
  ASSERT_NE(root, nullptr);
  auto* item = qobject_cast<QQuickItem*>(root.get());
  QQuickWindow window;
  QQuickItem* app = show_connections(item, window);
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(root->property("inspectedDetails").isNull() ||
              !root->property("inspectedDetails").value<QVariantMap>().contains(QStringLiteral("endpoint")));
  const QPointF centre = app->mapToScene(QPointF(app->width() / 2, app->height() / 2));
  QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return root->property("inspectedDetails").toMap().contains(QStringLiteral("endpoint"));
  }));
  QQuickItem* overlay = find_item(item, QStringLiteral("connections-inspector-overlay"));
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(overlay->isVisible());
  item->setParentItem(nullptr);
}

// The diagnostics fixture during a first run at the DNS stage: no report
// yet, the stages live.
QJsonObject running_diagnostics() {
  QFile base(QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/settings.json"));
  EXPECT_TRUE(base.open(QIODevice::ReadOnly));
  QJsonObject diagnostics =
      QJsonDocument::fromJson(base.readAll()).object().value(QStringLiteral("diagnostics")).toObject();
  auto row = [](int stage, const char* title, const char* symbol, const char* status, const char* detail) {
    return QJsonObject{{QStringLiteral("stage"), stage}, {QStringLiteral("title"), QLatin1String(title)},
                       {QStringLiteral("symbol"), QLatin1String(symbol)}, {QStringLiteral("status"), QLatin1String(status)},
                       {QStringLiteral("detail"), QString::fromUtf8(detail)}};
  };
  diagnostics.insert(QStringLiteral("isRunning"), true);
  diagnostics.insert(QStringLiteral("currentStage"), 2);
  diagnostics.insert(QStringLiteral("hasReport"), false);
  diagnostics.insert(
      QStringLiteral("stageRows"),
      QJsonArray{row(1, "Tunnel & Node", "network", "passed", "Pending"),
                 row(2, "DNS & Fake-IP", "wand.and.stars", "running", "Testing Fake-IP pool (198.18.0.0/15) resolution..."),
                 row(3, "Domestic Direct", "bolt.fill", "pending", "Pending"),
                 row(4, "Outbound Proxy Path", "globe.americas.fill", "pending", "Pending")});
  for (const char* cleared : {"verdict", "verdictTitle", "verdictExplanation", "verdictSymbol", "verdictTint",
                              "durationText", "statusMessage"})
    diagnostics.insert(QLatin1String(cleared), QString());
  return diagnostics;
}

int visible_count(const Snapshot& snapshot, const char* name, const char* inside = nullptr) {
  int n = 0;
  for (const ItemFacts& facts : snapshot.items) {
    if (facts.object_name == QLatin1String(name) && facts.visible &&
        (!inside || facts.path.contains(QLatin1String(inside))))
      ++n;
  }
  return n;
}

// While a first run lasts (up to half a minute) the page shows the four
// stages live: the one before ticked, the running one spinning with its
// text, the later ones waiting; a spinner stands in for the run button and
// no verdict shows yet. Light and dark, at the default and minimum size.
TEST_F(PageSnapshotTest, DiagnosticsShowTheirStagesLiveDuringTheFirstRun) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QJsonObject state;
  {
    QFile base(QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/settings.json"));
    ASSERT_TRUE(base.open(QIODevice::ReadOnly));
    state = QJsonDocument::fromJson(base.readAll()).object();
  }
  state.insert(QStringLiteral("settingsInitialTab"), QStringLiteral("privacy"));
  state.insert(QStringLiteral("diagnostics"), running_diagnostics());
  QFile out(dir.filePath(QStringLiteral("running.json")));
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(QJsonDocument(state).toJson());
  out.close();
  const QDir screenshots(QStringLiteral(CORVANE_SCREENSHOTS "/pages"));
  for (const char* view : {"settings", "support-diagnostics"}) {
    for (const WindowSize& size : kWindowSizes) {
      for (const bool dark : {false, true}) {
        SnapshotRequest request;
        request.view = QLatin1String(view);
        request.fixture_path = out.fileName();
        request.size = size.size;
        request.dark = dark;
        request.settle_ms = 400;
        request.still_endless_animations = true;
        const QString name = QStringLiteral("%1-running-%2-%3.png")
                                 .arg(QLatin1String(view) == QLatin1String("settings") ? QStringLiteral("settings-privacy")
                                                                                       : QStringLiteral("support-diagnostics"),
                                      QLatin1String(size.name), dark ? QStringLiteral("dark") : QStringLiteral("light"));
        SCOPED_TRACE(name.toStdString());
        const Snapshot snapshot = render_reviewed(request, screenshots.filePath(name));
        ASSERT_FALSE(snapshot.image.isNull());
        if (dark) continue;
        EXPECT_EQ(visible_count(snapshot, "run-diagnostics") + visible_count(snapshot, "rerun-diagnostics"), 0);
        EXPECT_EQ(visible_count(snapshot, "diagnostics-results"), 0);
        EXPECT_EQ(visible_count(snapshot, "diagnostics-stage-spinner"), 1);
        EXPECT_EQ(visible_count(snapshot, "diagnostics-stage-spinner", "diagnostics-stage-2"), 1);
        EXPECT_EQ(visible_count(snapshot, "diagnostics-stage-indicator-passed", "diagnostics-stage-1"), 1);
        EXPECT_EQ(visible_count(snapshot, "diagnostics-stage-indicator-pending"), 2);
        if (QLatin1String(view) == QLatin1String("settings")) {
          EXPECT_EQ(visible_count(snapshot, "diagnostics-run-spinner"), 1);
        } else {
          EXPECT_EQ(visible_count(snapshot, "live-diagnostics-diagnosing"), 1);
        }
        QStringList details;
        for (const ItemFacts& facts : snapshot.items) {
          if (facts.object_name == QLatin1String("diagnostics-stage-detail") && facts.visible) details.append(facts.text);
        }
        EXPECT_EQ(details, (QStringList{QStringLiteral("Pending"),
                                        QStringLiteral("Testing Fake-IP pool (198.18.0.0/15) resolution..."),
                                        QStringLiteral("Pending"), QStringLiteral("Pending")}));
      }
    }
  }
}

// The standalone page after a run, light and dark, at both sizes: the
// live card with "Re-run Diagnostics", the stages and the verdict, the
// export panel with its status line and the two lists of what a report
// holds and leaves out, at most 720 points wide.
TEST_F(PageSnapshotTest, TheStandaloneDiagnosticsPageShowsTheCardTheExportAndTheReportContents) {
  const QDir screenshots(QStringLiteral(CORVANE_SCREENSHOTS "/pages"));
  for (const WindowSize& size : {kWindowSizes[0], WindowSize{"tall", QSize(960, 1100)}}) {
    for (const bool dark : {false, true}) {
      SnapshotRequest request;
      request.view = QStringLiteral("support-diagnostics");
      request.size = size.size;
      request.dark = dark;
      request.settle_ms = 400;
      const QString name = QStringLiteral("support-diagnostics-%1-%2.png")
                               .arg(QLatin1String(size.name), dark ? QStringLiteral("dark") : QStringLiteral("light"));
      SCOPED_TRACE(name.toStdString());
      const Snapshot snapshot = render_reviewed(request, screenshots.filePath(name));
      ASSERT_FALSE(snapshot.image.isNull());
      if (dark) continue;
      const ItemFacts* rerun = find(snapshot, QStringLiteral("rerun-diagnostics"));
      ASSERT_NE(rerun, nullptr);
      EXPECT_EQ(rerun->text.toStdString(), "Re-run Diagnostics");
      EXPECT_EQ(visible_count(snapshot, "diagnostics-results"), 1);
      const ItemFacts* title = find(snapshot, QStringLiteral("live-diagnostics-title"));
      ASSERT_NE(title, nullptr);
      EXPECT_EQ(title->text.toStdString(), "Live Connectivity Diagnostics");
      const ItemFacts* panel = find(snapshot, QStringLiteral("diagnostics-export-panel"));
      ASSERT_NE(panel, nullptr);
      EXPECT_LE(panel->scene_rect.width(), 720.5);
      EXPECT_NE(find(snapshot, QStringLiteral("export-diagnostics")), nullptr);
      if (QLatin1String(size.name) == QLatin1String("tall")) {
        QStringList captions;
        for (const ItemFacts& facts : snapshot.items) {
          if (facts.object_name == QLatin1String("diagnostics-contents-caption") && facts.visible) captions.append(facts.text);
        }
        EXPECT_EQ(captions, (QStringList{QStringLiteral("Included"), QStringLiteral("Always omitted")}));
      }
    }
  }
}

// The uninstall sheet over the About page, light and dark: asking (the
// option on), running (everything disabled, the button working), a quit
// waiting for the run (the sheet says the app quits once it ends), done
// (the success text, Done) and kept (the warning, the failure under its
// step's title, Close).
TEST_F(PageSnapshotTest, TheUninstallSheetShowsEachStep) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Step {
    const char* name;
    QJsonObject uninstall;
    std::vector<const char*> shown;
    std::vector<const char*> hidden;
  };
  auto state = [](bool running, bool report, bool kept, QString summary, QStringList failures) {
    return QJsonObject{{QStringLiteral("isConfirming"), true},
                       {QStringLiteral("deletesUserData"), true},
                       {QStringLiteral("isRunning"), running},
                       {QStringLiteral("hasReport"), report},
                       {QStringLiteral("networkRemovalFailed"), kept},
                       {QStringLiteral("needsRestart"), false},
                       {QStringLiteral("summaryText"), summary},
                       {QStringLiteral("failureRows"), QJsonArray::fromStringList(failures)},
                       {QStringLiteral("finishTitle"), kept ? QStringLiteral("Close") : QStringLiteral("Done")}};
  };
  // A quit came while the run goes on.
  auto quitting = [](QJsonObject running) {
    running.insert(QStringLiteral("quitsWhenFinished"), true);
    return running;
  };
  const Step steps[] = {
      {"asking", state(false, false, false, {}, {}), {"uninstall-delete-data-toggle", "uninstall-note", "uninstall-confirm", "uninstall-cancel"},
       {"uninstall-result", "uninstall-finish"}},
      {"running", state(true, false, false, {}, {}), {"uninstall-confirm", "progress-label-spinner"},
       {"uninstall-result", "uninstall-quitting"}},
      {"quitting", quitting(state(true, false, false, {}, {})), {"uninstall-quitting", "progress-label-spinner"},
       {"uninstall-result"}},
      {"done",
       state(false, true, false, QStringLiteral("Corvane has been uninstalled. Click Done to close and remove the app."), {}),
       {"uninstall-result", "uninstall-summary", "uninstall-finish"},
       {"uninstall-confirm", "uninstall-delete-data-toggle", "uninstall-kept"}},
      {"kept",
       state(false, true, true, {}, {QStringLiteral("• Transparent proxy extension: Operation not permitted")}),
       {"uninstall-result", "uninstall-kept", "uninstall-failure", "uninstall-finish"},
       {"uninstall-summary", "uninstall-confirm"}},
  };
  const QDir screenshots(QStringLiteral(CORVANE_SCREENSHOTS "/settings"));
  for (const Step& step : steps) {
    QFile base(QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/settings.json"));
    ASSERT_TRUE(base.open(QIODevice::ReadOnly));
    QJsonObject fixture = QJsonDocument::fromJson(base.readAll()).object();
    fixture.insert(QStringLiteral("settingsInitialTab"), QStringLiteral("about"));
    fixture.insert(QStringLiteral("uninstall"), step.uninstall);
    QFile out(dir.filePath(QStringLiteral("uninstall-%1.json").arg(QLatin1String(step.name))));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(fixture).toJson());
    out.close();
    for (const bool dark : {false, true}) {
      SnapshotRequest request;
      request.view = QStringLiteral("settings");
      request.fixture_path = out.fileName();
      request.size = QSize(960, 680);
      request.dark = dark;
      request.settle_ms = 400;
      const QString name = QStringLiteral("uninstall-%1-%2.png")
                               .arg(QLatin1String(step.name), dark ? QStringLiteral("dark") : QStringLiteral("light"));
      SCOPED_TRACE(name.toStdString());
      const Snapshot snapshot = render_reviewed(request, screenshots.filePath(name));
      ASSERT_FALSE(snapshot.image.isNull());
      if (dark) continue;
      for (const char* item : step.shown) EXPECT_NE(find(snapshot, QLatin1String(item)), nullptr) << item;
      for (const char* item : step.hidden) EXPECT_EQ(find(snapshot, QLatin1String(item)), nullptr) << item;
      if (QLatin1String(step.name) == QLatin1String("running") || QLatin1String(step.name) == QLatin1String("quitting")) {
        EXPECT_FALSE(find(snapshot, QStringLiteral("uninstall-confirm"))->enabled);
        EXPECT_FALSE(find(snapshot, QStringLiteral("uninstall-cancel"))->enabled);
      }
      if (const ItemFacts* finish = find(snapshot, QStringLiteral("uninstall-finish")))
        EXPECT_EQ(finish->text, QLatin1String(QLatin1String(step.name) == QLatin1String("kept") ? "Close" : "Done"));
    }
  }
}

// The first-run drawings: the privacy page's three mini windows (the
// front one's text lines 0.62 and 0.44 of its 156-point width, the longer
// first) and the network page's fanned tiles, each fully shown once it
// has appeared.
TEST_F(PageSnapshotTest, TheFirstRunDrawingsShowTheirWindowsAndTiles) {
  SnapshotRequest request;
  request.view = QStringLiteral("window-privacy-required");
  request.settle_ms = 800;
  const Snapshot privacy = render(request);
  ASSERT_FALSE(privacy.image.isNull());
  std::vector<double> widths;
  int windows = 0;
  for (const ItemFacts& facts : privacy.items) {
    if (!facts.visible) continue;
    if (facts.object_name == QLatin1String("onboarding-mini-window-line") &&
        facts.path.contains(QLatin1String("onboarding-privacy-front-window")))
      widths.push_back(facts.scene_rect.width());
    if (facts.object_name == QLatin1String("onboarding-privacy-front-window")) ++windows;
  }
  EXPECT_EQ(windows, 1);
  ASSERT_EQ(widths.size(), 4u);
  for (std::size_t i = 0; i < widths.size(); ++i) EXPECT_NEAR(widths[i], i % 2 == 0 ? 96.72 : 68.64, 0.5) << i;
  EXPECT_NE(find(privacy, QStringLiteral("onboarding-privacy-illustration")), nullptr);

  request.view = QStringLiteral("window-setup-required");
  const Snapshot setup = render(request);
  ASSERT_FALSE(setup.image.isNull());
  EXPECT_NE(find(setup, QStringLiteral("onboarding-network-illustration")), nullptr);
}

// Where key grabs reach only some apps (a Wayland session) the automation
// section says so under the shortcuts; elsewhere it says nothing.
TEST_F(PageSnapshotTest, TheShortcutsSayWhenTheSessionKeepsThemFromOtherApps) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile base(QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/settings.json"));
  ASSERT_TRUE(base.open(QIODevice::ReadOnly));
  QJsonObject automation = QJsonDocument::fromJson(base.readAll()).object().value(QStringLiteral("automation")).toObject();
  for (const bool reaches : {true, false}) {
    SCOPED_TRACE(reaches);
    automation.insert(QStringLiteral("shortcutsReachEveryApp"), reaches);
    const Snapshot snapshot = render_settings(dir, {{QStringLiteral("automation"), automation}}, QSize(960, 1600));
    const ItemFacts* note = find(snapshot, QStringLiteral("global-shortcuts-session-note-text"));
    EXPECT_EQ(note != nullptr && note->visible, !reaches);
    if (!reaches && note) {
      EXPECT_EQ(note->text.toStdString(),
                "In a Wayland session these shortcuts work only while an X11 app is in front. Log in with an X11 "
                "session to use them everywhere.");
      EXPECT_FALSE(note->truncated);
    }
  }
}

// A form row that is hidden takes no room: with LAN sharing off the
// local proxy section has no empty row where the LAN address would be,
// and a bypass section without rules or message is the field's row and
// the line that says there are none, without an empty status row.
TEST_F(PageSnapshotTest, HiddenFormRowsTakeNoRoom) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QJsonObject proxy{{QStringLiteral("allowLAN"), false}, {QStringLiteral("mixedPort"), 7890},
                          {QStringLiteral("socksPort"), 7891}, {QStringLiteral("loopbackProxyEnabled"), true}};
  const Snapshot snapshot = render_settings(dir,
                                            {{QStringLiteral("settingsInitialTab"), QStringLiteral("network")},
                                             {QStringLiteral("localProxySettings"), proxy},
                                             {QStringLiteral("bypassRules"), QJsonArray()},
                                             {QStringLiteral("bypassRuleMessage"), QString()}},
                                            QSize(960, 1560));
  ASSERT_FALSE(snapshot.image.isNull());
  auto top = [&](const char* name) {
    const ItemFacts* facts = find(snapshot, QLatin1String(name));
    EXPECT_NE(facts, nullptr) << name;
    return facts ? facts->scene_rect.center().y() : 0.0;
  };
  // Toggle to toggle, and toggle to the port row that follows the hidden
  // LAN row: the same pitch.
  const double pitch = top("local-proxy-allow-lan-toggle") - top("local-proxy-toggle");
  EXPECT_GT(pitch, 30);
  EXPECT_NEAR(top("local-proxy-http-port") - top("local-proxy-allow-lan-toggle"), pitch, 1.0);
  const ItemFacts* panel = nullptr;
  for (const ItemFacts& facts : snapshot.items) {
    if (facts.visible && facts.path.endsWith(QStringLiteral("settings-bypass-section/form-section-panel"))) panel = &facts;
  }
  ASSERT_NE(panel, nullptr);
  EXPECT_LT(panel->scene_rect.height(), 2 * pitch + 20) << "the bypass panel is " << panel->scene_rect.height() << " tall";
  EXPECT_NE(find(snapshot, QStringLiteral("bypass-rules-empty")), nullptr);
  EXPECT_EQ(find(snapshot, QStringLiteral("bypass-rule-status")), nullptr);
}

// The bypass rules section, light and dark: the rules with their kinds'
// tags, the count, the outcome line and the TUN explanation; and, with the
// transparent engine, no rules and a refused change, its explanation, the
// empty line and the refusal in red.
TEST_F(PageSnapshotTest, TheBypassRulesSectionStatesMatchTheirReviewedImages) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct State {
    const char* name;
    QJsonObject changes;
  };
  const State states[] = {
      {"bypass-rules", {{QStringLiteral("settingsInitialTab"), QStringLiteral("network")}}},
      {"bypass-refused",
       {{QStringLiteral("settingsInitialTab"), QStringLiteral("network")},
        {QStringLiteral("networkEngineMode"), QStringLiteral("transparent")},
        {QStringLiteral("bypassRules"), QJsonArray()},
        {QStringLiteral("canEditBypassRules"), false},
        {QStringLiteral("bypassRuleMessage"), QStringLiteral("Disconnect before changing bypass rules.")},
        {QStringLiteral("bypassRuleMessageIsError"), true}}},
  };
  QFile base(QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/settings.json"));
  ASSERT_TRUE(base.open(QIODevice::ReadOnly));
  const QJsonObject fixture = QJsonDocument::fromJson(base.readAll()).object();
  for (const State& state : states) {
    QJsonObject merged = fixture;
    for (auto it = state.changes.begin(); it != state.changes.end(); ++it) merged.insert(it.key(), it.value());
    QFile out(dir.filePath(QLatin1String(state.name) + QStringLiteral(".json")));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(merged).toJson());
    out.close();
    for (const bool dark : {false, true}) {
      SnapshotRequest request;
      request.view = QStringLiteral("settings");
      request.fixture_path = out.fileName();
      request.size = QSize(960, 1560);
      request.dark = dark;
      request.settle_ms = 200;
      const QString name = QLatin1String(state.name) + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"));
      SCOPED_TRACE(name.toStdString());
      render_reviewed(request, QStringLiteral(CORVANE_SCREENSHOTS "/settings/") + name);
    }
  }
}

// The command palette over the window, light and dark: opaque, one
// header per group of entries (not one per entry), the first entry
// highlighted.
TEST_F(PageSnapshotTest, TheCommandPaletteHeadsEachGroupOnce) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString fixture = all_pages_fixture(dir, "connected");
  for (const bool dark : {false, true}) {
    SnapshotRequest request;
    request.view = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/window/CommandPaletteOpen.qml");
    request.fixture_path = fixture;
    request.dark = dark;
    request.settle_ms = 400;
    const QString name = dark ? QStringLiteral("command-palette-dark.png") : QStringLiteral("command-palette-light.png");
    SCOPED_TRACE(name.toStdString());
    const Snapshot snapshot = render_reviewed(request, QStringLiteral(CORVANE_SCREENSHOTS "/window/") + name);
    ASSERT_FALSE(snapshot.image.isNull());
    QStringList headers;
    for (const ItemFacts& facts : snapshot.items) {
      if (facts.object_name == QLatin1String("command-palette-group-header") && facts.visible) headers.append(facts.text);
    }
    EXPECT_EQ(headers.join(QLatin1Char(',')).toStdString(), "Actions,Pages");
  }
}

// The window's content over the real window model and a model connected
// to a fake engine: every section shows its page, a connection list the
// engine reports reaches the Connections table, and a click on a node
// switches the group in the engine; the exit row shows the node's latency.
TEST_F(PageSnapshotTest, TheWindowShowsItsPagesOverTheRealModel) {
  app::testing::ModelFixture f;
  f.make();
  kit::ProfileConfigurationSummary summary;
  summary.proxyGroups = {{0, "Proxy", "select", 2, {"A", "B"}, {}}};
  summary.proxies = {{0, "A", "ss", kit::ProxyCoreStatus::recognized}, {1, "B", "trojan", kit::ProxyCoreStatus::recognized}};
  f.model->setActiveProfileSummary(summary);
  app::testing::FakeEngine fakeEngine;
  fakeEngine.groups = {{"Proxy", {"A", {"A", "B"}}}};
  fakeEngine.delays = {{"A", 50}, {"B", 80}};
  fakeEngine.attach(*f.transparentSession);
  f.model->selection().checkConnectionQuality = []() -> Task<kit::Result<void>> { co_return kit::ok(); };
  f.model->selection().checkConnectionQualityStatus = [](Duration) -> Task<kit::Result<int>> { co_return 204; };
  f.connect();
  ASSERT_TRUE(f.model->state().is(TunnelState::Kind::connected));

  MainWindowModel window(*f.model, QStringLiteral("1.0"));
  // The exit row's latency is the selected member's reading: untested,
  // testing, then what the test found (the summary gives the node no
  // server to reach: timed out).
  f.run(f.model->selection().refreshProxySelectionIfStale("Proxy", f.scheduler.now()));
  ASSERT_EQ(window.activeOutletName().toStdString(), "A");
  EXPECT_TRUE(window.activeOutletLatency().isNull());
  window.testMemberLatency(QStringLiteral("A"), QStringLiteral("Proxy"));
  EXPECT_EQ(window.activeOutletLatency().toDouble(), -2.0);
  f.scheduler.run_until_idle();
  EXPECT_EQ(window.activeOutletLatency().toDouble(), -1.0);

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.rootContext()->setContextProperty(QStringLiteral("tunnelManager"), &window);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Window/ContentView.qml")));
  std::unique_ptr<QObject> root(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  QQuickItem* host = find_item(qobject_cast<QQuickItem*>(root.get()), QStringLiteral("page-host"));
  ASSERT_NE(host, nullptr);
  auto page = [&] { return host->property("page").value<QObject*>(); };
  for (const auto& [section, name] : {std::pair{"proxies", "proxies-page"}, std::pair{"connections", "connections-page"},
                                      std::pair{"profiles", "profiles-page"}, std::pair{"rules", "rules-page"}}) {
    root->setProperty("selectedSection", QLatin1String(section));
    ASSERT_NE(page(), nullptr) << section;
    EXPECT_EQ(page()->objectName().toStdString(), name);
  }

  // The engine reports two connections: the table lists them.
  root->setProperty("selectedSection", QStringLiteral("connections"));
  auto* table = page()->findChild<QObject*>(QStringLiteral("connections-table-model"));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->property("sourceCount").toInt(), 0);
  kit::ConnectionTelemetry first;
  first.destination = "example.com";
  first.destinationPort = 443;
  first.chain = "Proxy → A";
  kit::ConnectionTelemetry second = first;
  second.destination = "example.org";
  fakeEngine.telemetry.connections = {first, second};
  auto refresh = f.model->telemetry().refreshTelemetry();
  std::move(refresh).detach();
  f.scheduler.advance(std::chrono::milliseconds(10));
  EXPECT_EQ(table->property("sourceCount").toInt(), 2);

  // A click on node B of the group chosen by hand switches it.
  root->setProperty("selectedSection", QStringLiteral("proxies"));
  QQuickItem* node = find_item(qobject_cast<QQuickItem*>(page()), QStringLiteral("proxy-node-select-B"));
  ASSERT_NE(node, nullptr);
  fakeEngine.requests.clear();
  QMetaObject::invokeMethod(node, "clicked");
  f.scheduler.advance(std::chrono::milliseconds(10));
  // The primary route also moves the global mode; the group's connections close.
  EXPECT_EQ(fakeEngine.transcript(), (std::vector<std::string>{"snapshot Proxy", "select Proxy B", "activeLatency Proxy",
                                                               "select GLOBAL Proxy", "close"}));
  EXPECT_EQ(fakeEngine.groups["Proxy"].selected, "B");
  EXPECT_EQ(window.proxySelections().value(QStringLiteral("Proxy")).toMap().value(QStringLiteral("selected")).toString(),
            QStringLiteral("B"));
  root.reset();
}

// The app's window and tray models over one tunnel model, in an engine
// whose views bind to them as the app's do.
struct BoundViews {
  template <typename Model>
  explicit BoundViews(Model& m) : window(m, QStringLiteral("1.0.0")), panel(PanelModel::Inputs{m}) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("tunnelManager"), &window);
    engine.rootContext()->setContextProperty(QStringLiteral("panelModel"), &panel);
  }
  std::unique_ptr<QObject> create(const QUrl& url) {
    QQmlComponent component(&engine, url);
    std::unique_ptr<QObject> root(component.create());
    EXPECT_NE(root, nullptr) << url.toString().toStdString() << ": " << component.errorString().toStdString();
    return root;
  }
  MainWindowModel window;
  PanelModel panel;
  QQmlEngine engine;
};

// Every control that shows or changes the engine or the connection (the
// Overview, the tray panel, Settings, the window menu, the command
// palette) over the real model, through a TUN connect the provider ends
// with a cause, a switch to Transparent in the tray, a "Use" of another
// profile and a switch back in Settings: after each step all of them show
// what the model holds, and the failure is told where the user acted.
TEST_F(PageSnapshotTest, TheConnectionControlsFollowTheModelThroughEachStep) {
  app::testing::LibraryFixture f;
  f.importFile("Work.yaml", app::testing::kProfileA);
  f.importFile("Home.yaml", app::testing::kProfileB);
  const std::string first = *f.lib().activeProfileID();
  const std::string second = f.lib().profiles()[0].id == first ? f.lib().profiles()[1].id : f.lib().profiles()[0].id;
  auto& m = *f.model;
  ASSERT_EQ(m.state(), TunnelState::of(TunnelState::Kind::disconnected));

  BoundViews views(m);
  auto& window = views.window;
  auto& panel = views.panel;
  auto& engine = views.engine;
  auto create = [&](const QUrl& url) { return views.create(url); };
  auto content = create(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Window/ContentView.qml")));
  auto tray = create(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Panel/MenuBarContent.qml")));
  auto settings = create(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Settings/SettingsView.qml")));
  auto menu = create(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Window/MainMenuBar.qml")));
  QQmlComponent paletteComponent(&engine);
  paletteComponent.setData("import QtQuick\nimport Corvane.Window\n"
                           "QtObject { property var items: CommandPaletteItems.build(tunnelManager) }",
                           QUrl(QStringLiteral("qrc:/palette-probe.qml")));
  std::unique_ptr<QObject> palette(paletteComponent.create());
  ASSERT_TRUE(content && tray && settings && menu && palette) << paletteComponent.errorString().toStdString();
  settings->setProperty("selectedTab", QStringLiteral("network"));
  QQuickItem* networkTab = find_item(qobject_cast<QQuickItem*>(settings.get()), QStringLiteral("settings-network-form"));
  ASSERT_NE(networkTab, nullptr);

  auto item = [](const std::unique_ptr<QObject>& root, const char* name) {
    // Among the items shown: a tab that was replaced waits for its deletion
    // as an object child with no parent item, and its bindings are gone.
    QQuickItem* found = find_item(qobject_cast<QQuickItem*>(root.get()), QLatin1String(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  };
  auto paletteEntry = [&](const char* id) {
    for (const QVariant& entry : palette->property("items").toList()) {
      if (entry.toMap().value(QStringLiteral("id")).toString() == QLatin1String(id)) return entry.toMap();
    }
    ADD_FAILURE() << "no palette entry " << id;
    return QVariantMap();
  };
  QObject* menuToggle = menu->findChild<QObject*>(QStringLiteral("menu-tunnel-toggle"));
  ASSERT_NE(menuToggle, nullptr);
  const std::pair<const std::unique_ptr<QObject>*, const char*> enginePickers[] = {
      {&content, "network-engine-picker"},
      {&tray, "menu-engine-picker"},
      {&settings, "settings-network-engine-picker"}};

  // Each control shows the model's engine and whether it may connect.
  auto expectFollowing = [&](const char* step) {
    SCOPED_TRACE(step);
    const QString engineName = window.networkEngineMode();
    // Settings stays on its Network tab, the one loaded at the start.
    EXPECT_EQ(settings->property("selectedTab").toString(), QStringLiteral("network"));
    EXPECT_EQ(item(settings, "settings-network-form"), networkTab);
    for (const auto& [root, name] : enginePickers) {
      if (QQuickItem* picker = item(*root, name)) EXPECT_EQ(picker->property("current").toString(), engineName) << name;
    }
    EXPECT_TRUE(paletteEntry(engineName == QLatin1String("tun") ? "action.engine.tun" : "action.engine.transparent")
                    .value(QStringLiteral("current"))
                    .toBool());
    const bool canToggle = m.canToggleConnection();
    EXPECT_TRUE(canToggle);
    if (QQuickItem* button = item(content, "primary-connection-button"))
      EXPECT_EQ(button->property("enabled").toBool(), canToggle);
    if (QQuickItem* toggle = item(tray, "menu-connection-toggle"))
      EXPECT_EQ(toggle->property("enabled").toBool(), canToggle);
    EXPECT_EQ(menuToggle->property("enabled").toBool(), canToggle);
    EXPECT_EQ(paletteEntry("action.power").value(QStringLiteral("enabled")).toBool(), canToggle);
  };
  auto pick = [&](const std::unique_ptr<QObject>& root, const char* name, int index) {
    QQuickItem* picker = item(root, name);
    ASSERT_NE(picker, nullptr);
    QMetaObject::invokeMethod(picker, "pick", Q_ARG(QVariant, QVariant(index)));
    f.scheduler.run_until_idle();
  };

  // The Overview's picker chooses TUN.
  pick(content, "network-engine-picker", 1);
  ASSERT_EQ(m.networkEngineMode(), kit::NetworkEngineMode::tun);
  expectFollowing("TUN chosen in the Overview");

  // A connect from the Overview's switch that the provider ends because it
  // may not create its device: the cause is told in the hero and the tray.
  f.tunSession->connectAfter = std::nullopt;
  QQuickItem* button = item(content, "primary-connection-button");
  ASSERT_NE(button, nullptr);
  QMetaObject::invokeMethod(button, "clicked");
  f.scheduler.advance(std::chrono::seconds(1));
  ASSERT_EQ(m.state(), TunnelState::of(TunnelState::Kind::connecting));
  f.tunSession->lastDisconnectError =
      kit::make_error("tunPermissionDenied", "The TUN device cannot be created: Operation not permitted");
  f.tunSession->set_status(ProviderStatus::disconnected);
  f.scheduler.run_until_idle();
  ASSERT_TRUE(m.state().is(TunnelState::Kind::failed));
  const QString cause = QStringLiteral("The TUN engine is not allowed to create its network device on this computer.");
  QQuickItem* heroText = item(content, "overview-status-subtitle");
  ASSERT_NE(heroText, nullptr);
  EXPECT_TRUE(heroText->property("text").toString().startsWith(cause))
      << heroText->property("text").toString().toStdString();
  // Its next step: setting the permissions up again.
  QQuickItem* setUpAgain = item(content, "recovery-networkSetup");
  ASSERT_NE(setUpAgain, nullptr);
  EXPECT_TRUE(setUpAgain->isVisible());
  // The panel keeps its keyring notice beside this one; take the failure's.
  QQuickItem* trayNotice = item(tray, "menu-connection-failure");
  ASSERT_NE(trayNotice, nullptr);
  QQuickItem* trayMessage = trayNotice->findChild<QQuickItem*>(QStringLiteral("menu-notice-message"));
  ASSERT_NE(trayMessage, nullptr);
  EXPECT_TRUE(trayMessage->property("text").toString().startsWith(cause))
      << trayMessage->property("text").toString().toStdString();
  EXPECT_EQ(f.tunSession->starts, 1);
  expectFollowing("after the failed TUN connect");

  // The tray's picker chooses Transparent: an engine switch, no connect.
  pick(tray, "menu-engine-picker", 0);
  ASSERT_EQ(m.networkEngineMode(), kit::NetworkEngineMode::transparent);
  EXPECT_EQ(f.transparentSession->starts, 0);
  EXPECT_EQ(m.state(), TunnelState::of(TunnelState::Kind::disconnected));
  expectFollowing("Transparent chosen in the tray");

  // "Use" on the other profile.
  f.run(f.lib().activateProfile(second));
  ASSERT_EQ(f.lib().activeProfileID(), second);
  EXPECT_EQ(f.transparentSession->starts, 0);
  expectFollowing("after Use on another profile");

  // And TUN again from Settings.
  pick(settings, "settings-network-engine-picker", 1);
  ASSERT_EQ(m.networkEngineMode(), kit::NetworkEngineMode::tun);
  expectFollowing("TUN chosen in Settings");
  palette.reset();
  menu.reset();
  settings.reset();
  tray.reset();
  content.reset();
}

// Connected in Transparent, TUN chosen in the Overview, and the packet
// tunnel's provider ends with a cause: the previous engine comes back, and
// the hero and the tray say what stopped TUN, its next step and that
// Corvane went back to Transparent.
TEST_F(PageSnapshotTest, AnEngineSwitchThatWentBackIsExplainedInTheHeroAndTheTray) {
  app::testing::LibraryFixture f;
  f.importFile("Work.yaml", app::testing::kProfileA);
  auto& m = *f.model;
  f.connect();
  ASSERT_TRUE(m.state().is(TunnelState::Kind::connected));
  ASSERT_EQ(m.networkEngineMode(), kit::NetworkEngineMode::transparent);

  BoundViews views(m);
  auto& window = views.window;
  auto& panel = views.panel;
  auto& engine = views.engine;
  auto create = [&](const QUrl& url) { return views.create(url); };
  auto content = create(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Window/ContentView.qml")));
  auto tray = create(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Panel/MenuBarContent.qml")));
  ASSERT_TRUE(content && tray);
  QQuickItem* picker = find_item(qobject_cast<QQuickItem*>(content.get()), QStringLiteral("network-engine-picker"));
  ASSERT_NE(picker, nullptr);

  f.tunSession->connectAfter = std::nullopt;
  QMetaObject::invokeMethod(picker, "pick", Q_ARG(QVariant, QVariant(1)));
  for (int i = 0; i < 1000 && f.tunSession->starts == 0; ++i) f.scheduler.advance(std::chrono::milliseconds(10));
  ASSERT_EQ(f.tunSession->starts, 1);
  f.tunSession->lastDisconnectError =
      kit::make_error("tunPermissionDenied", "The TUN device cannot be created: Operation not permitted");
  f.tunSession->set_status(ProviderStatus::disconnected);
  f.scheduler.run_until_idle();
  ASSERT_TRUE(m.state().is(TunnelState::Kind::connected));
  ASSERT_EQ(m.networkEngineMode(), kit::NetworkEngineMode::transparent);

  const QString expected = QString::fromStdString(*m.networkEngineMessage());
  EXPECT_TRUE(expected.startsWith(QStringLiteral("TUN could not start: The TUN engine is not allowed")))
      << expected.toStdString();
  EXPECT_TRUE(expected.endsWith(QStringLiteral(" Corvane went back to Transparent."))) << expected.toStdString();
  // Transparent runs again: the text does not advise switching to it.
  EXPECT_FALSE(expected.contains(QStringLiteral("switch the network engine to Transparent"))) << expected.toStdString();
  QQuickItem* heroMessage = find_item(qobject_cast<QQuickItem*>(content.get()), QStringLiteral("overview-hero-message"));
  ASSERT_NE(heroMessage, nullptr);
  EXPECT_TRUE(heroMessage->isVisible());
  QQuickItem* heroText =
      find_item(qobject_cast<QQuickItem*>(content.get()), QStringLiteral("overview-hero-message-text"));
  ASSERT_NE(heroText, nullptr);
  EXPECT_EQ(heroText->property("text").toString(), expected);
  QQuickItem* trayNotice = find_item(qobject_cast<QQuickItem*>(tray.get()), QStringLiteral("menu-engine-switch-failure"));
  ASSERT_NE(trayNotice, nullptr);
  QQuickItem* trayMessage = trayNotice->findChild<QQuickItem*>(QStringLiteral("menu-notice-message"));
  ASSERT_NE(trayMessage, nullptr);
  EXPECT_EQ(trayMessage->property("text").toString(), expected);
  tray.reset();
  content.reset();
}

// The engine reports a local-proxy port it could not open while the
// connection runs: the hero, the tray and the port's field in Settings ›
// Network say which port, why and what to do; the connection stays up, and
// the notices go with it.
TEST_F(PageSnapshotTest, AListenerThatCouldNotOpenItsPortIsToldWhereTheUserActed) {
  app::testing::ModelFixture f;
  f.make();
  app::testing::FakeEngine fakeEngine;
  fakeEngine.attach(*f.transparentSession);
  f.model->selection().checkConnectionQuality = []() -> Task<kit::Result<void>> { co_return kit::ok(); };
  f.model->selection().checkConnectionQualityStatus = [](Duration) -> Task<kit::Result<int>> { co_return 204; };
  // The answer to the last change tells what the saved settings will do.
  const QString willStart = QStringLiteral("The loopback proxy will start with the next TUN connection.");
  f.run(f.model->prepare());
  f.model->setLocalProxyEnabled(true);
  ASSERT_EQ(f.model->localProxySettingsMessage(), willStart.toStdString());
  (void)f.transparentSession->startTunnel({}, std::nullopt);
  f.scheduler.run_until_idle();
  ASSERT_TRUE(f.model->state().is(TunnelState::Kind::connected));
  const std::uint16_t port = f.model->localProxySettings().mixedPort;

  BoundViews views(*f.model);
  auto content = views.create(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Window/ContentView.qml")));
  auto tray = views.create(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Panel/MenuBarContent.qml")));
  auto settings = views.create(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Settings/SettingsView.qml")));
  ASSERT_TRUE(content && tray && settings);
  settings->setProperty("selectedTab", QStringLiteral("network"));
  auto item = [](const std::unique_ptr<QObject>& root, const char* name) {
    return find_item(qobject_cast<QQuickItem*>(root.get()), QLatin1String(name));
  };
  auto poll = [&] {
    auto refresh = f.model->telemetry().refreshTelemetry();
    std::move(refresh).detach();
    f.scheduler.advance(std::chrono::milliseconds(10));
  };
  poll();
  EXPECT_EQ(item(tray, "menu-listener-failure"), nullptr);
  ASSERT_NE(item(settings, "local-proxy-http-port-failure"), nullptr);
  EXPECT_FALSE(item(settings, "local-proxy-http-port-failure")->isVisible());
  QQuickItem* status = item(settings, "local-proxy-status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->property("text").toString(), willStart);

  fakeEngine.telemetry.failedListeners = {{"VESK-MIXED-IN", "127.0.0.1", port, EADDRINUSE, "Address already in use"}};
  poll();
  ASSERT_TRUE(f.model->state().is(TunnelState::Kind::connected));
  const QString expected = views.window.listenerFailureText();
  EXPECT_TRUE(expected.startsWith(QStringLiteral("Port %1 is in use by another program").arg(port)))
      << expected.toStdString();
  EXPECT_TRUE(expected.contains(QStringLiteral("Settings › Network"))) << expected.toStdString();
  QQuickItem* heroText = item(content, "overview-hero-message-text");
  ASSERT_NE(heroText, nullptr);
  EXPECT_EQ(heroText->property("text").toString(), expected);
  QQuickItem* trayNotice = item(tray, "menu-listener-failure");
  ASSERT_NE(trayNotice, nullptr);
  QQuickItem* trayMessage = trayNotice->findChild<QQuickItem*>(QStringLiteral("menu-notice-message"));
  ASSERT_NE(trayMessage, nullptr);
  EXPECT_EQ(trayMessage->property("text").toString(), expected);
  QQuickItem* note = item(settings, "local-proxy-http-port-failure");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->property("text").toString(),
            QStringLiteral("Port %1 is in use by another program. Disconnect to choose another.").arg(port));
  EXPECT_FALSE(item(settings, "local-proxy-socks-port-failure")->isVisible());
  // The port's note says what holds: no line beside it promises a start.
  EXPECT_EQ(status->property("text").toString(), QString());

  // Another cause keeps the engine's words and the same next step.
  fakeEngine.telemetry.failedListeners = {{"VESK-MIXED-IN", "127.0.0.1", port, 0, "no such device"}};
  poll();
  EXPECT_TRUE(views.window.listenerFailureText().contains(QStringLiteral("(no such device)")));

  // Disconnected, nothing is down any more.
  f.transparentSession->set_status(ProviderStatus::disconnected);
  f.scheduler.run_until_idle();
  ASSERT_FALSE(f.model->state().is(TunnelState::Kind::connected));
  EXPECT_TRUE(views.window.listenerFailureText().isEmpty());
  EXPECT_EQ(views.window.listenerFailurePort(), 0);
  EXPECT_FALSE(note->isVisible());
  EXPECT_EQ(item(tray, "menu-listener-failure"), nullptr);
  EXPECT_EQ(status->property("text").toString(), willStart);
  settings.reset();
  tray.reset();
  content.reset();
}

// The tray and the main window over the real model and an updater that
// reads a feed served by the test, wired as the application wires them:
// the telemetry's rates reach the tray's traffic display; a newer signed
// version puts the dot on the tray and in the sidebar and the banner over
// the page; dismissing the banner holds for that version across a new
// window model (a restart), and a later version shows it again.
TEST_F(PageSnapshotTest, TheTrayAndTheWindowFollowTheTelemetryAndTheUpdater) {
  kit::testing::HttpsTestServer server;
  if (!server.start()) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  app::testing::ModelFixture f;
  f.connect();
  ASSERT_TRUE(f.model->state().is(TunnelState::Kind::connected));

  kit::InMemoryDefaults shellDefaults;
  MenuBarTrafficController traffic(shellDefaults);
  traffic.setEnabled(true);
  UpdaterKeys keys;
  const std::string package = "package bytes";
  UpdateEntry release{"2.0.0", server.url("corvane_2.0.0_amd64.deb"), updater_sha256(package), ""};
  keys.sign(release);
  server.write("feed.json", updater_feed({release}));
  server.write("corvane_2.0.0_amd64.deb", package);
  FakeUserNotifier notifier;
  std::vector<std::vector<std::string>> handedOver;
  SoftwareUpdater updater({f.scheduler, f.defaults, notifier, std::make_shared<kit::CurlHttpsGetter>(server.caFile()),
                           server.url("feed.json"), keys.key(), "1.0.0", f.dir.path() / "updates",
                           // The package tool is only recorded here.
                           [&](const std::vector<std::string>& command, std::function<void(PackageToolResult)> done) {
                             handedOver.push_back(command);
                             done(PackageToolResult{PackageToolResult::Kind::exited, 0, "", command.front()});
                           },
                           [] { return false; }});
  QObject tray;
  int redraws = 0;
  feed_tray_from_model(f.model->telemetry(), traffic, &updater, &tray, [&] { ++redraws; });
  // The display on: telemetry keeps coming with no window or panel open.
  EXPECT_TRUE(f.model->telemetry().isBackgroundTelemetryPreferred());
  traffic.setEnabled(false);
  EXPECT_FALSE(f.model->telemetry().isBackgroundTelemetryPreferred());
  EXPECT_FALSE(f.model->telemetry().isRealtimeTelemetryPreferred());
  traffic.setEnabled(true);
  EXPECT_TRUE(f.model->telemetry().isBackgroundTelemetryPreferred());

  // Every applied snapshot's rates; zeros once polling stops.
  kit::NetworkTelemetrySnapshot snapshot;
  snapshot.uploadRate = 2048;
  snapshot.downloadRate = 1048576;
  f.model->telemetry().applyTelemetrySnapshot(snapshot);
  EXPECT_EQ(traffic.uploadBytesPerSecond(), 2048u);
  EXPECT_EQ(traffic.downloadBytesPerSecond(), 1048576u);
  f.model->stopTelemetryPolling();
  EXPECT_EQ(traffic.uploadBytesPerSecond(), 0u);
  EXPECT_EQ(traffic.downloadBytesPerSecond(), 0u);

  MainWindowModel window(*f.model, QStringLiteral("1.0.0"));
  window.setSoftwareUpdater(&updater);
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.rootContext()->setContextProperty(QStringLiteral("tunnelManager"), &window);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Window/ContentView.qml")));
  std::unique_ptr<QObject> root(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  auto* content = qobject_cast<QQuickItem*>(root.get());
  auto shown = [&](const char* name) {
    QQuickItem* item = find_item(content, QLatin1String(name));
    return item && item->isVisible() ? item : nullptr;
  };
  EXPECT_FALSE(shown("update-available-banner"));
  EXPECT_FALSE(shown("sidebar-update-dot"));
  EXPECT_FALSE(tray_state_with_update({}, &updater).hasUpdate);

  auto check = [&] {
    QMetaObject::invokeMethod(find_item(content, QStringLiteral("sidebar-version-button")), "clicked");
    for (int i = 0; i < 200 && updater.isChecking(); ++i) f.scheduler.wait_for_posted(std::chrono::milliseconds(50));
  };
  // The sidebar's version line is the user's update check.
  check();
  EXPECT_EQ(window.availableUpdateVersion().toStdString(), "2.0.0");
  EXPECT_TRUE(tray_state_with_update({}, &updater).hasUpdate);
  EXPECT_GT(redraws, 0);
  ASSERT_TRUE(shown("update-available-banner"));
  EXPECT_EQ(shown("update-available-title")->property("text").toString().toStdString(), "Corvane v2.0.0 is available");
  EXPECT_TRUE(shown("sidebar-update-dot"));
  QMetaObject::invokeMethod(shown("update-available-dismiss"), "clicked");
  EXPECT_FALSE(shown("update-available-banner"));
  EXPECT_TRUE(shown("sidebar-update-dot")) << "the dot follows the availability alone";
  const auto stored = f.defaults.object("Corvane.DismissedUpdateVersion");
  ASSERT_TRUE(stored && std::holds_alternative<std::string>(*stored));
  EXPECT_EQ(std::get<std::string>(*stored), "2.0.0");
  root.reset();

  // A restart: a new window model over the same settings shows no banner.
  MainWindowModel again(*f.model, QStringLiteral("1.0.0"));
  again.setSoftwareUpdater(&updater);
  engine.rootContext()->setContextProperty(QStringLiteral("tunnelManager"), &again);
  root.reset(component.create());
  content = qobject_cast<QQuickItem*>(root.get());
  EXPECT_FALSE(shown("update-available-banner"));
  EXPECT_TRUE(shown("sidebar-update-dot"));
  // A later version brings it back; "Update Now" installs it.
  UpdateEntry later{"2.1.0", server.url("corvane_2.0.0_amd64.deb"), updater_sha256(package), ""};
  keys.sign(later);
  server.write("feed.json", updater_feed({release, later}));
  check();
  ASSERT_TRUE(shown("update-available-banner"));
  EXPECT_EQ(shown("update-available-title")->property("text").toString().toStdString(), "Corvane v2.1.0 is available");
  QMetaObject::invokeMethod(shown("update-available-update-now"), "clicked");
  EXPECT_TRUE(updater.isInstalling());
  EXPECT_FALSE(shown("update-available-update-now")->property("enabled").toBool());
  for (int i = 0; i < 200 && updater.isInstalling(); ++i) f.scheduler.wait_for_posted(std::chrono::milliseconds(50));
  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_EQ(shown("update-available-detail")->property("text").toString().toStdString(),
            "Corvane 2.1.0 is installed. Quit and reopen Corvane to use it.");
  root.reset();
  for (int i = 0; i < 200 && pool_work_in_flight() > 0; ++i) f.scheduler.wait_for_posted(std::chrono::milliseconds(25));
}

// The statistics sheet's reading of the recorded ledger through the
// window model: the days asked for, both breakdowns largest first with
// executable paths named as the system names them, and clearing.
TEST_F(PageSnapshotTest, TheStatisticsSummaryReadsTheRecordedLedger) {
  app::testing::ModelFixture f;
  f.make();
  const kit::Date now = f.scheduler.wall_now();
  auto& statistics = f.model->statistics();
  kit::TrafficStatisticsLedger ledger;
  const std::string today = kit::TrafficStatisticsLedger::dayKey(now, statistics.calendar);
  const std::string earlier = kit::TrafficStatisticsLedger::dayKey(now - std::chrono::hours(24 * 3), statistics.calendar);
  ledger.add({{100, 1000}, "/usr/bin/curl", "Tokyo"}, today);
  ledger.add({{10, 5000}, "org.example.browser", "Osaka"}, today);
  ledger.add({{0, 900000}, "/usr/bin/apt", "Tokyo"}, earlier);
  auto store = kit::TrafficStatisticsStore::applicationSupport(kit::AppGroupRoot::open(f.dir.path() / "group").value());
  ASSERT_TRUE(store.save(ledger).ok());
  statistics.attachStore(kit::TrafficStatisticsStore::applicationSupport(
      kit::AppGroupRoot::open(f.dir.path() / "group").value()));
  MainWindowModel window(*f.model, QStringLiteral("1.0.0"));
  EXPECT_FALSE(window.hasRecordedTrafficStatistics());
  window.loadTrafficStatistics();
  EXPECT_TRUE(window.hasRecordedTrafficStatistics());

  auto names = [](const QVariant& list) {
    std::vector<std::string> out;
    for (const QVariant& entry : list.toList()) out.push_back(entry.toMap().value(QStringLiteral("name")).toString().toStdString());
    return out;
  };
  const QVariantMap day = window.trafficStatisticsSummary(1);
  EXPECT_EQ(day.value(QStringLiteral("download")).toDouble(), 6000);
  EXPECT_EQ(day.value(QStringLiteral("upload")).toDouble(), 110);
  EXPECT_EQ(names(day.value(QStringLiteral("apps"))), (std::vector<std::string>{"org.example.browser", "curl"}));
  EXPECT_EQ(names(day.value(QStringLiteral("nodes"))), (std::vector<std::string>{"Osaka", "Tokyo"}));
  EXPECT_EQ(day.value(QStringLiteral("apps")).toList().at(1).toMap().value(QStringLiteral("id")).toString().toStdString(),
            "/usr/bin/curl");
  const QVariantMap week = window.trafficStatisticsSummary(7);
  EXPECT_EQ(week.value(QStringLiteral("download")).toDouble(), 906000);
  EXPECT_EQ(names(week.value(QStringLiteral("apps"))).front(), "apt");
  EXPECT_EQ(names(week.value(QStringLiteral("nodes"))), (std::vector<std::string>{"Tokyo", "Osaka"}));

  window.clearTrafficStatistics();
  EXPECT_FALSE(window.hasRecordedTrafficStatistics());
  EXPECT_TRUE(window.trafficStatisticsSummary(30).value(QStringLiteral("apps")).toList().isEmpty());
  window.setTrafficStatisticsEnabled(true);
  EXPECT_TRUE(window.isTrafficStatisticsEnabled());
}

// The texts of a fixture: its model state is the profile's and the
// user's own data, shown as it is, never looked up.
void collect_fixture_texts(const QJsonValue& value, QSet<QString>* out) {
  if (value.isString()) {
    out->insert(value.toString());
  } else if (value.isArray()) {
    for (const QJsonValue& item : value.toArray()) collect_fixture_texts(item, out);
  } else if (value.isObject()) {
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) collect_fixture_texts(it.value(), out);
  }
}

QSet<QString> fixture_texts(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QSet<QString> texts;
  collect_fixture_texts(QJsonDocument::fromJson(file.readAll()).object(), &texts);
  return texts;
}

// Every key looked up while it is installed that the Simplified Chinese
// table lacks, with where it was first seen.
class MissingKeyRecorder {
 public:
  MissingKeyRecorder() {
    AppLanguageController::setMissingKeyObserver([this](const QString& key) { note(key); });
  }
  ~MissingKeyRecorder() { AppLanguageController::setMissingKeyObserver(nullptr); }
  MissingKeyRecorder(const MissingKeyRecorder&) = delete;
  MissingKeyRecorder& operator=(const MissingKeyRecorder&) = delete;

  // What is rendered next, and the fixture texts it shows as they are.
  void rendering(const QString& where, QSet<QString> data) {
    std::lock_guard guard(lock_);
    where_ = where;
    ignored_ = std::move(data);
  }
  void note(const QString& key) {
    static const QRegularExpression letter(QStringLiteral("[A-Za-z]"));
    std::lock_guard guard(lock_);
    if (!key.contains(letter) || ignored_.contains(key) || seen_.contains(key)) return;
    seen_.insert(key, where_);
  }
  // One line per missing key, sorted: the key as a JSON string (ready for
  // the tables), then where it was first seen.
  QString report() const {
    std::lock_guard guard(lock_);
    QStringList lines;
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      const QByteArray quoted = QJsonDocument(QJsonArray{it.key()}).toJson(QJsonDocument::Compact);
      lines.append(QString::fromUtf8(quoted.mid(1, quoted.size() - 2)) + QStringLiteral("  (") + it.value() +
                   QLatin1Char(')'));
    }
    lines.sort();
    return lines.join(QLatin1Char('\n'));
  }
  qsizetype size() const {
    std::lock_guard guard(lock_);
    return seen_.size();
  }

 private:
  mutable std::mutex lock_;
  QString where_;
  QSet<QString> ignored_;
  QMap<QString, QString> seen_;
};


// The user's data a rendering is given besides its fixture: the texts of
// a fixture view's own file (its nodes, its profile) and of the
// properties set on the view (the fields typed into the node editor).
void collect_variant_texts(const QVariant& value, QSet<QString>* out) {
  if (value.typeId() == QMetaType::QString) {
    out->insert(value.toString());
  } else if (value.typeId() == QMetaType::QVariantMap) {
    for (const QVariant& item : value.toMap()) collect_variant_texts(item, out);
  } else if (value.typeId() == QMetaType::QVariantList) {
    for (const QVariant& item : value.toList()) collect_variant_texts(item, out);
  }
}
QSet<QString> rendering_data(const SnapshotRequest& request) {
  QSet<QString> out;
  for (const QVariant& value : request.root_properties) collect_variant_texts(value, &out);
  const QString view = snapshot_view_url(request.view).toLocalFile();
  if (view.startsWith(QLatin1String(CORVANE_SNAPSHOT_FIXTURES))) {
    QFile file(view);
    if (file.open(QIODevice::ReadOnly)) {
      static const QRegularExpression literal(QStringLiteral("\"([^\"\\n]*)\""));
      for (const auto& m : literal.globalMatch(QString::fromUtf8(file.readAll()))) out.insert(m.captured(1));
    }
  }
  return out;
}

// What of a shown text is English once the words that are the same in
// every language are taken out: the product's name, protocol and
// transport names, units, rule keywords and the user's own data (the
// fixture's texts). Empty when nothing English is left.
QString english_left(QString text, const QSet<QString>& data) {
  // The data's parts count as data too: the nodes of a chain ("Proxy →
  // Singapore"), the program of a path ("/usr/bin/git").
  // Log lines are the system's own text, in every language.
  static const QRegularExpression log_line(QStringLiteral("^\\[\\w+\\] stage="));
  if (log_line.match(text).hasMatch()) return QString();
  static const QRegularExpression parts(QStringLiteral(" → | · "));
  for (const QString& datum : data) {
    QStringList pieces = datum.split(parts, Qt::SkipEmptyParts);
    pieces.append(datum);
    if (datum.startsWith(QLatin1Char('/'))) pieces.append(datum.section(QLatin1Char('/'), -1));
    for (const QString& part : pieces) {
      if (part.size() > 1 && text.contains(part)) text.replace(part, QStringLiteral(" "));
    }
  }
  // Host names, file names and example values ("e.g. example.com").
  static const QRegularExpression names(QStringLiteral("[\\w*-]+(\\.[\\w-]+)+(:\\d+)?"));
  text.replace(names, QStringLiteral(" "));
  static const QRegularExpression same_everywhere(QStringLiteral(
      "\\b(Corvane|Skarn|Tailscale|tailnet|Argon2id|XChaCha20-Poly1305|Ed25519|MaxMind|DB-IP Lite|V2Fly|Tarnwick|"
      "GeoSite\\.dat|GeoIP|Wi-Fi|iPhone|iPad|VPN|CDN|ASCII|AAAA|YAML|Shell|Hosts|Redir-host|FILE|IPCIDR|"
      "PROCESS-PATH(-REGEX)?|Alter ID|Android|hosts|game|SS|VMESS|HY2|TROJAN|SNELL|[A-Z]{2}|Linux|English|HTTPS?|SOCKS5?|Shadowsocks|VMess|VLESS|Trojan|Hysteria2|TUIC|AnyTLS|WireGuard|SSH|"
      "OpenSSH|ShadowQUIC|QUIC|REALITY|Salamander|TLS|SNI|UUID|CIDR|IPv4|IPv6|IPs?|DNS|DoH|TCP|UDP|TUN|LAN|URL|"
      "WebSocket|gRPC|HTTP/2|CONNECT|SHA-256|Base64URL|Short ID|Host|Mbps|GiB|MiB|KiB|GB|MB|KB|B/s|ms|"
      "DOMAIN(-SUFFIX|-KEYWORD)?|GEOIP|GEOSITE|IP-CIDR6?|PROCESS-NAME|MATCH|FINAL|DIRECT|REJECT|GLOBAL|"
      "chrome|localhost|esc|Ctrl|Shift|Alt|PID|ID|UTC|JSON|YAML|QR|Fake-IP|fake-ip)\\b"));
  text.replace(same_everywhere, QStringLiteral(" "));
  static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
  return word.match(text).hasMatch() ? text.simplified() : QString();
}

// The node editor's states rendered in another language: every protocol
// empty with its advanced options open, each reason Save refuses, and a
// node that saves.
std::vector<std::pair<QString, QVariantMap>> node_editor_states() {
  std::vector<std::pair<QString, QVariantMap>> states;
  auto state = [](int protocol, QVariantMap fields, bool submit, QVariantMap texts = {}) {
    return QVariantMap{{QStringLiteral("protocol"), protocol},
                       {QStringLiteral("fields"), fields},
                       {QStringLiteral("texts"), texts},
                       {QStringLiteral("submit"), submit}};
  };
  for (int protocol = 0; protocol < 12; ++protocol) {
    states.emplace_back(QStringLiteral("empty-%1").arg(protocol), state(protocol, {}, false));
  }
  const QVariantMap named{{QStringLiteral("name"), QStringLiteral("Tokyo 01")},
                          {QStringLiteral("server"), QStringLiteral("tokyo.example.net")}};
  auto with = [](QVariantMap base, const QVariantMap& more) {
    for (auto it = more.begin(); it != more.end(); ++it) base.insert(it.key(), it.value());
    return base;
  };
  const QString uuid = QStringLiteral("1B5F3C2A-6D4E-4F10-9A8B-7C6D5E4F3A2B");
  const QString reality_key = QStringLiteral("SHOWfn1sUbxBm1TXEgJAjAEYQAm0F2X7hPZcQkaLbAE");
  const QVariantMap vless = with(named, {{QStringLiteral("uuid"), uuid}});
  for (const auto& [name, fields, protocol, texts] :
       std::vector<std::tuple<const char*, QVariantMap, int, QVariantMap>>{
           {"invalid-name", {}, 4, {}},
           {"invalid-server", {{QStringLiteral("name"), QStringLiteral("Tokyo 01")}}, 4, {}},
           {"invalid-uuid", named, 4, {}},
           {"invalid-password", named, 5, {}},
           {"invalid-cipher", with(named, {{QStringLiteral("password"), QStringLiteral("p")},
                                           {QStringLiteral("cipher"), QString()}}), 2, {}},
           {"invalid-wireguard-keys", named, 9, {}},
           {"invalid-wireguard-address", with(named, {{QStringLiteral("privateKey"), QStringLiteral("k")},
                                                      {QStringLiteral("publicKey"), QStringLiteral("k")}}), 9, {}},
           {"invalid-username", named, 10, {}},
           {"invalid-ssh-secret", with(named, {{QStringLiteral("username"), QStringLiteral("root")}}), 10, {}},
           {"invalid-fingerprint", with(named, {{QStringLiteral("tls.certificateFingerprint"), QStringLiteral("zz")}}),
            0, {}},
           {"invalid-reality-sni", with(vless, {{QStringLiteral("tls.realityPublicKey"), reality_key}}), 4, {}},
           {"invalid-reality-key", with(vless, {{QStringLiteral("tls.serverName"), QStringLiteral("a.example")},
                                                {QStringLiteral("tls.realityPublicKey"), QStringLiteral("short")}}), 4, {}},
           {"invalid-reality-fingerprint", with(vless, {{QStringLiteral("tls.serverName"), QStringLiteral("a.example")},
                                                        {QStringLiteral("tls.realityPublicKey"), reality_key},
                                                        {QStringLiteral("tls.clientFingerprint"), QString()}}), 4, {}},
           {"invalid-reality-short-id", with(vless, {{QStringLiteral("tls.serverName"), QStringLiteral("a.example")},
                                                     {QStringLiteral("tls.realityPublicKey"), reality_key},
                                                     {QStringLiteral("tls.realityShortID"), QStringLiteral("abc")}}), 4, {}},
           {"invalid-port", vless, 4, {{QStringLiteral("portText"), QStringLiteral("0")}}},
           {"invalid-upload", with(named, {{QStringLiteral("password"), QStringLiteral("p")}}), 6,
            {{QStringLiteral("uploadText"), QStringLiteral("fast")}}},
           {"filled", with(vless, {{QStringLiteral("tls.serverName"), QStringLiteral("a.example")}}), 4, {}},
       }) {
    states.emplace_back(QLatin1String(name), state(protocol, fields, true, texts));
  }
  return states;
}

// Under Simplified Chinese every text a view shows comes from the table:
// each named view and sheet, every page of the main window and tab of the
// settings window, every help popover and the tray panel in each of its
// states are rendered with a lookup hook that records each key the table
// lacks, so keys put together at run time count as well as literal ones.
// The pages, the panel and the help popovers are written, light and dark,
// to docs/screenshots/zh-Hans under UI_SNAPSHOT_UPDATE=1.
TEST_F(PageSnapshotTest, EveryViewInSimplifiedChineseFindsEachOfItsTextsInTheTable) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString connected = all_pages_fixture(dir, "connected");
  const QString disconnected = all_pages_fixture(dir, "disconnected");
  struct Rendering {
    QString name;  // the screenshot's name; empty: none is kept
    SnapshotRequest request;
  };
  std::vector<Rendering> renderings;
  for (const QString& view : snapshot_view_names()) {
    if (view == QLatin1String("gallery")) continue;  // the components' catalogue, not the application's
    SnapshotRequest request;
    request.view = view;
    request.settle_ms = 400;
    // Of the views alone only the help popovers are kept as pictures.
    renderings.push_back({view == QLatin1String("help-topics") ? view : QString(), request});
  }
  struct Page {
    const char* name;
    const char* view;
    const char* property;
    const char* value;
  };
  for (const Page& page : {Page{"overview", "window-connected", "selectedSection", "overview"},
                           Page{"overview-disconnected", "window-disconnected", "selectedSection", "overview"},
                           Page{"proxies", "window-connected", "selectedSection", "proxies"},
                           Page{"connections", "window-connected", "selectedSection", "connections"},
                           Page{"profiles", "window-connected", "selectedSection", "profiles"},
                           Page{"rules", "window-connected", "selectedSection", "rules"},
                           Page{"dns", "window-connected", "selectedSection", "dns"},
                           Page{"settings-general", "settings", "selectedTab", "general"},
                           Page{"settings-network", "settings", "selectedTab", "network"},
                           Page{"settings-privacy", "settings", "selectedTab", "privacy"},
                           Page{"settings-about", "settings", "selectedTab", "about"}}) {
    SnapshotRequest request;
    request.view = QLatin1String(page.view);
    if (request.view == QLatin1String("window-connected")) request.fixture_path = connected;
    if (request.view == QLatin1String("window-disconnected")) request.fixture_path = disconnected;
    request.root_properties.insert(QLatin1String(page.property), QLatin1String(page.value));
    request.size = kWindowSizes[0].size;
    request.settle_ms = 400;
    renderings.push_back({QStringLiteral("page-") + QLatin1String(page.name), request});
  }
  for (const char* state : {"connected", "disconnected", "failure", "locked", "setup-required", "subscription",
                            "switch-refused"}) {
    SnapshotRequest request;
    request.view = QStringLiteral("panel");
    request.fixture_path = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/panel-") + QLatin1String(state) +
                           QStringLiteral(".json");
    request.settle_ms = 400;
    renderings.push_back({QStringLiteral("panel-") + QLatin1String(state), request});
  }
  for (const char* open : {"PanelMoreMenuOpen", "PanelNodesOpen"}) {
    SnapshotRequest request;
    request.view = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/") + QLatin1String(open) + QStringLiteral(".qml");
    request.fixture_path = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/panel-connected.json");
    request.settle_ms = 400;
    renderings.push_back({QString(), request});
  }

  for (const auto& [name, state] : node_editor_states()) {
    SnapshotRequest request;
    request.view = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/ManualNodeEditorState.qml");
    request.fixture_path = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/profiles-empty.json");
    request.root_properties.insert(QStringLiteral("editorState"), state);
    request.settle_ms = 100;
    // The three kinds of state are kept as pictures.
    const bool kept = name == QLatin1String("empty-4") || name == QLatin1String("invalid-reality-key") ||
                      name == QLatin1String("filled");
    renderings.push_back({kept ? QStringLiteral("manual-node-") + name : QString(), request});
  }

  MissingKeyRecorder missing;
  // Every shown text with English left in it, by rendering: what a
  // Simplified Chinese user meets in English.
  QStringList in_english;
  // The node editor says why it refused Save in every invalid state.
  QStringList unexplained;
  const bool update = qEnvironmentVariableIntValue("UI_SNAPSHOT_UPDATE") == 1;
  const QDir screenshots(QStringLiteral(CORVANE_SCREENSHOTS "/zh-Hans"));
  for (Rendering& rendering : renderings) {
    SnapshotRequest& request = rendering.request;
    request.language = QStringLiteral("zh-Hans");
    const QString where = rendering.name.isEmpty() ? QFileInfo(request.view).completeBaseName() : rendering.name;
    SCOPED_TRACE(where.toStdString());
    const QString fixture = request.fixture_path.isEmpty() ? snapshot_default_fixture(request.view) : request.fixture_path;
    missing.rendering(where, fixture_texts(fixture));
    for (const bool dark : {false, true}) {
      if (dark && (rendering.name.isEmpty() || !update)) continue;
      request.dark = dark;
      const Snapshot snapshot = render(request);
      ASSERT_FALSE(snapshot.image.isNull());
      EXPECT_TRUE(snapshot.warnings.isEmpty()) << snapshot.warnings.join(QLatin1Char('\n')).toStdString();
      if (!dark) {
        QSet<QString> data = fixture_texts(fixture);
        data.unite(rendering_data(request));
        for (const QString& text : snapshot.shown_texts) {
          const QString left = english_left(text, data);
          if (!left.isEmpty()) in_english.append(where + QStringLiteral(": ") + text);
        }
        const QVariantMap state = request.root_properties.value(QStringLiteral("editorState")).toMap();
        if (state.value(QStringLiteral("submit")).toBool() && !where.endsWith(QLatin1String("filled"))) {
          const auto error = std::find_if(snapshot.items.begin(), snapshot.items.end(), [](const ItemFacts& item) {
            return item.object_name == QLatin1String("manual-node-error");
          });
          if (error == snapshot.items.end() || !error->visible) unexplained.append(where);
        }
      }
      if (update && !rendering.name.isEmpty()) {
        const QString path =
            screenshots.filePath(rendering.name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
        EXPECT_TRUE(QDir().mkpath(screenshots.path()) && snapshot.image.save(path, "PNG", 9)) << path.toStdString();
      }
    }
  }

  // Keys made at run time from an outcome, each of which some state shows.
  AppLanguageController::apply(kit::AppLanguagePreference::simplifiedChinese);
  missing.rendering(QStringLiteral("diagnostic verdicts"), {});
  for (const DiagnosticVerdict verdict :
       {DiagnosticVerdict::allHealthy, DiagnosticVerdict::proxyDegraded, DiagnosticVerdict::proxyBlocked,
        DiagnosticVerdict::offlineOrCaptive, DiagnosticVerdict::tunnelDisconnected, DiagnosticVerdict::dnsFailed,
        DiagnosticVerdict::unknown, DiagnosticVerdict::tlsIntercepted}) {
    for (const std::string_view key : {diagnostic_verdict_title(verdict), diagnostic_verdict_explanation(verdict)}) {
      if (!key.empty()) (void)AppLanguageController::localized(key);
    }
  }
  SnapshotRequest english;
  english.view = QStringLiteral("profiles-page");
  render(english);  // the later tests read the usual table again
  EXPECT_EQ(missing.size(), 0) << "the Simplified Chinese table lacks these shown texts (key, where first seen):\n"
                               << missing.report().toStdString();
  in_english.removeDuplicates();
  // The count over every view is reported; the node editor's states,
  // which show no fixture data of their own, must have none.
  std::printf("Texts shown in English under Simplified Chinese: %lld in %zu renderings\n%s\n",
              static_cast<long long>(in_english.size()), renderings.size(),
              in_english.join(QLatin1Char('\n')).toUtf8().constData());
  const QStringList node_editor = in_english.filter(QRegularExpression(QStringLiteral("^(manual-node|ManualNodeEditorState)")));
  EXPECT_TRUE(node_editor.isEmpty()) << "the node editor shows in English under Simplified Chinese:\n"
                                     << node_editor.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(unexplained.isEmpty()) << "the node editor refused Save without a reason in: "
                                     << unexplained.join(QStringLiteral(", ")).toStdString();
}

// The settings window is titled with the application, the window and the
// tab, in the language of the moment, so a taskbar or window switcher
// tells it from the main window; Ctrl+Q quits from it, also while one of
// its sheets is open.
TEST_F(PageSnapshotTest, TheSettingsWindowNamesTheAppAndQuitsOnCtrlQWithOrWithoutASheet) {
  kit::InMemoryDefaults defaults;
  AppLanguageController language(defaults);
  language.setPreference(kit::AppLanguagePreference::english);
  DesignEnvironment::instance()->followLanguage(&language);
  QQmlEngine engine;
  QObject::connect(&language, &AppLanguageController::preferenceChanged, &engine, &QQmlEngine::retranslate);
  RecordingPageModel model;
  QString error;
  auto fixture = FixtureModel::fromFile(snapshot_default_fixture(QStringLiteral("settings")), &error);
  ASSERT_NE(fixture, nullptr) << error.toStdString();
  for (const QString& key : fixture->keys()) model.insert(key, fixture->value(key));
  QuitRecorder shell;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.rootContext()->setContextProperty(QStringLiteral("tunnelManager"), &model);
  engine.rootContext()->setContextProperty(QStringLiteral("shell"), &shell);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Settings/SettingsWindow.qml")));
  std::unique_ptr<QObject> root(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  ASSERT_NE(window, nullptr);
  window->show();
  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_EQ(window->title().toStdString(), "Corvane Settings \u2014 General");
  QMetaObject::invokeMethod(window, "navigate", Q_ARG(QVariant, QStringLiteral("bypass")));
  EXPECT_EQ(window->title().toStdString(), "Corvane Settings \u2014 Network");
  language.setPreference(kit::AppLanguagePreference::simplifiedChinese);
  QCoreApplication::processEvents();
  EXPECT_EQ(window->title().toStdString(), "Corvane \u8bbe\u7f6e \u2014 \u7f51\u7edc");
  language.setPreference(kit::AppLanguagePreference::english);

  QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(shell.quits, 1);
  // A modal sheet of the window open: the licences of the About tab.
  QMetaObject::invokeMethod(window, "navigate", Q_ARG(QVariant, QStringLiteral("licenses")));
  QObject* sheet = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return (sheet = root->findChild<QObject*>(QStringLiteral("about-licenses-sheet"))) != nullptr;
  }));
  sheet->setProperty("visible", true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->property("opened").toBool(); }));
  QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(shell.quits, 2);
  window->hide();
}

// The named texts an open view shows, by their item's path.
QMap<QString, QString> shown_texts(QQuickItem* item, const QString& path = {}) {
  QMap<QString, QString> out;
  if (!item || !item->isVisible()) return out;
  const QString here = item->objectName().isEmpty() ? path
                       : path.isEmpty()              ? item->objectName()
                                                     : path + QLatin1Char('/') + item->objectName();
  const QVariant text = item->property("text");
  if (!item->objectName().isEmpty() && text.isValid() && !text.toString().isEmpty()) out.insert(here, text.toString());
  for (QQuickItem* child : item->childItems()) out.insert(shown_texts(child, here));
  return out;
}

// A language switch while the settings window and the tray panel are open
// redraws them at once, wired as the application wires its views; a window
// hidden and shown again afterwards shows the language of that moment.
// Every named text of the view's own whose English has a Chinese entry
// must show it.
TEST_F(PageSnapshotTest, TheSettingsWindowAndTheTrayPanelFollowALiveLanguageSwitch) {
  kit::InMemoryDefaults defaults;
  AppLanguageController language(defaults);
  language.setPreference(kit::AppLanguagePreference::english);
  DesignEnvironment::instance()->followLanguage(&language);
  const auto chinese = StringTable::open(QStringLiteral("zh-Hans"));
  ASSERT_NE(chinese, nullptr);
  for (const char* view : {"settings", "panel"}) {
    SCOPED_TRACE(view);
    language.setPreference(kit::AppLanguagePreference::english);
    QQmlEngine engine;
    QObject::connect(&language, &AppLanguageController::preferenceChanged, &engine, &QQmlEngine::retranslate);
    RecordingPageModel model;
    auto root = load(engine, model, QLatin1String(view));
    auto* item = qobject_cast<QQuickItem*>(root.get());
    ASSERT_NE(item, nullptr);
    QQuickWindow window;
    item->setParentItem(window.contentItem());
    window.resize(qMax(1, qRound(item->width())), qMax(1, qRound(item->height())));
    window.show();
    QCoreApplication::processEvents();
    const QMap<QString, QString> english = shown_texts(item);
    const QSet<QString> data = fixture_texts(snapshot_default_fixture(QLatin1String(view)));

    language.setPreference(kit::AppLanguagePreference::simplifiedChinese);
    QCoreApplication::processEvents();
    const QMap<QString, QString> switched = shown_texts(item);
    int translated = 0;
    for (auto it = english.begin(); it != english.end(); ++it) {
      // The model's own texts follow through the model (its refresh).
      if (data.contains(it.value())) continue;
      if (!chinese->contains(it.value()) || chinese->lookup(it.value()) == it.value()) continue;
      ++translated;
      EXPECT_EQ(switched.value(it.key()).toStdString(), chinese->lookup(it.value()).toStdString())
          << it.key().toStdString() << " still shows " << it.value().toStdString();
    }
    EXPECT_GE(translated, 5) << "too few named texts to tell a switch";

    window.hide();
    language.setPreference(kit::AppLanguagePreference::english);
    window.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(shown_texts(item), english);
    item->setParentItem(nullptr);
  }
}

}  // namespace
}  // namespace app::ui

#include "page_snapshot_test.moc"
