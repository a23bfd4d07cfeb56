#include "desktop/ui/snapshot/snapshot_renderer.h"

#include <QAnimationDriver>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <ctime>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/ui/design/design_environment.h"
#include "desktop/ui/snapshot/fixture_model.h"

Q_IMPORT_QML_PLUGIN(Corvane_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_DesignCorePlugin)
Q_IMPORT_QML_PLUGIN(Corvane_ConnectionsPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_ProxiesPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_ProfilesPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_RulesPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_PanelPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_SettingsPlugin)

namespace app::ui {
namespace {

constexpr int kSnapshotFrameMs = 16;
// Longer than the platform's delay (5 ms) before it delivers an update
// request.
constexpr int kUpdateDeliveryMs = 8;

// The animation clock of a rendering: time moves only when the harness
// steps it, so every animation stands at the same place in every run. The
// driver runs from its installation on and never stops: were it stopped
// between renderings, the animation timer would take its next start time
// from the wall clock.
class SteppedAnimationDriver : public QAnimationDriver {
 public:
  void begin() {
    install();
    QAnimationDriver::start();
  }
  void end() { uninstall(); }
  void step(int ms) {
    elapsed_ += ms;
    advance();
  }
  qint64 elapsed() const override { return elapsed_; }

 protected:
  void start() override {}
  void stop() override {}

 private:
  qint64 elapsed_ = 0;
};

struct SnapshotView {
  const char* name;
  const char* url;
  const char* fixture;  // relative to the harness's fixture directory
};

constexpr SnapshotView kSnapshotViews[] = {
    {"gallery", "qrc:/qt/qml/Corvane/Design/ComponentGallery.qml", "gallery.json"},
    {"connections", "qrc:/qt/qml/Corvane/Connections/ConnectionsView.qml", "connections.json"},
    {"connections-row-menu", "file://" CORVANE_SNAPSHOT_FIXTURES "/ConnectionsRowMenuOpen.qml", "connections.json"},
    {"proxies-manual", "qrc:/qt/qml/Corvane/Proxies/ProxiesView.qml", "proxies-manual.json"},
    {"proxies-fastest", "qrc:/qt/qml/Corvane/Proxies/ProxiesView.qml", "proxies-fastest.json"},
    {"proxies-failover", "qrc:/qt/qml/Corvane/Proxies/ProxiesView.qml", "proxies-failover.json"},
    {"proxies-node-menu", "file://" CORVANE_SNAPSHOT_FIXTURES "/ProxiesNodeMenuOpen.qml", "proxies-manual.json"},
    {"proxy-inventory", "qrc:/qt/qml/Corvane/Proxies/ProxyInventorySheet.qml", "inventory.json"},
    {"proxy-inventory-empty", "qrc:/qt/qml/Corvane/Proxies/ProxyInventorySheet.qml", "inventory-empty.json"},
    {"profiles-page", "qrc:/qt/qml/Corvane/Profiles/ProfilesPage.qml", "profiles.json"},
    {"profiles-empty", "qrc:/qt/qml/Corvane/Profiles/ProfilesPage.qml", "profiles-empty.json"},
    {"subscription-editor", "qrc:/qt/qml/Corvane/Profiles/SubscriptionEditorSheet.qml", "profiles.json"},
    {"external-subscription", "qrc:/qt/qml/Corvane/Profiles/ExternalSubscriptionSheet.qml", "profiles-external.json"},
    {"profile-rename", "qrc:/qt/qml/Corvane/Profiles/ProfileRenameSheet.qml", "profiles.json"},
    {"manual-node", "qrc:/qt/qml/Corvane/Profiles/ManualNodeEditorSheet.qml", "profiles-empty.json"},
    {"manual-node-wireguard", "qrc:/qt/qml/Corvane/Profiles/ManualNodeEditorSheet.qml", "node-wireguard.json"},
    {"native-profile-editor", "file://" CORVANE_SNAPSHOT_FIXTURES "/NativeProfileEditor.qml", "profiles.json"},
    {"native-profile-editor-empty", "file://" CORVANE_SNAPSHOT_FIXTURES "/NativeProfileEditorEmpty.qml", "profiles.json"},
    {"cloud-sync", "qrc:/qt/qml/Corvane/Profiles/CloudSyncSheet.qml", "cloud-sync.json"},
    {"cloud-sync-off", "qrc:/qt/qml/Corvane/Profiles/CloudSyncSheet.qml", "cloud-sync-off.json"},
    {"share-link-import", "qrc:/qt/qml/Corvane/Profiles/ShareLinkImportSheet.qml", "profiles.json"},
    {"archive-export", "qrc:/qt/qml/Corvane/Profiles/ArchivePasswordSheet.qml", "profiles.json"},
    // The page opens the same sheet in import mode for a chosen archive.
    {"archive-import", "file://" CORVANE_SNAPSHOT_FIXTURES "/ArchiveImport.qml", "profiles.json"},
    {"profile-remove", "qrc:/qt/qml/Corvane/Profiles/RemoveProfileSheet.qml", "profiles.json"},
    {"custom-group", "qrc:/qt/qml/Corvane/Profiles/CustomGroupSheet.qml", "overrides-group.json"},
    {"custom-group-new", "qrc:/qt/qml/Corvane/Profiles/CustomGroupSheet.qml", "overrides.json"},
    {"region-groups", "qrc:/qt/qml/Corvane/Profiles/RegionGroupsSheet.qml", "overrides.json"},
    {"hidden-nodes", "qrc:/qt/qml/Corvane/Profiles/HiddenNodesSheet.qml", "overrides.json"},
    {"rules-page", "qrc:/qt/qml/Corvane/Rules/RulesPage.qml", "rules.json"},
    {"rules-empty", "qrc:/qt/qml/Corvane/Rules/RulesPage.qml", "profiles-empty.json"},
    {"custom-rule-editor", "qrc:/qt/qml/Corvane/Rules/CustomRuleEditorSheet.qml", "rules.json"},
    {"custom-rule-editor-raw", "file://" CORVANE_SNAPSHOT_FIXTURES "/CustomRuleEditorRaw.qml", "rules.json"},
    {"custom-rule-editor-tested", "file://" CORVANE_SNAPSHOT_FIXTURES "/CustomRuleEditorTested.qml", "rules.json"},
    {"rules-preview-match", "file://" CORVANE_SNAPSHOT_FIXTURES "/RulesPreviewMatch.qml", "rules.json"},
    {"rules-filtered-global", "file://" CORVANE_SNAPSHOT_FIXTURES "/RulesFilteredGlobal.qml", "rules-global.json"},
    {"routing-resources-expiring", "file://" CORVANE_SNAPSHOT_FIXTURES "/RoutingResourcesCardOpen.qml",
     "routing-resources-expiring.json"},
    {"rules-no-explicit", "qrc:/qt/qml/Corvane/Rules/RulesPage.qml", "rules-no-explicit.json"},
    {"window-disconnected", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/disconnected.json"},
    {"window-connecting", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/connecting.json"},
    {"window-connected", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/connected.json"},
    {"window-failed", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/failed.json"},
    {"window-privacy-required", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/privacy-required.json"},
    {"window-setup-required", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/setup-required.json"},
    {"window-setup-approval", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/setup-approval.json"},
    {"window-setup-ask-again", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/setup-ask-again.json"},
    {"window-link-sheet", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/link-sheet.json"},
    {"window-link-error", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/link-error.json"},
    {"window-dns", "qrc:/qt/qml/Corvane/Window/DnsPage.qml", "window/dns.json"},
    {"window-update-banner", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/update-banner.json"},
    {"window-graph-collecting", "qrc:/qt/qml/Corvane/Window/ContentView.qml", "window/graph-collecting.json"},
    {"window-statistics", "file://" CORVANE_SNAPSHOT_FIXTURES "/window/StatisticsSheet.qml", "window/connected.json"},
    {"window-statistics-off", "file://" CORVANE_SNAPSHOT_FIXTURES "/window/StatisticsOff.qml", "window/connected.json"},
    {"window-menu-tunnel", "file://" CORVANE_SNAPSHOT_FIXTURES "/window/MenuTunnel.qml", "window/connected.json"},
    {"window-menu-navigate", "file://" CORVANE_SNAPSHOT_FIXTURES "/window/MenuNavigate.qml", "window/connected.json"},
    {"window-dns-tailscale", "qrc:/qt/qml/Corvane/Window/DnsPage.qml", "window/dns-tailscale.json"},
    {"panel", "qrc:/qt/qml/Corvane/Panel/MenuBarContent.qml", "panel-connected.json"},
    {"settings", "qrc:/qt/qml/Corvane/Settings/SettingsView.qml", "settings.json"},
    {"support-diagnostics", "file://" CORVANE_SNAPSHOT_FIXTURES "/SupportDiagnosticsStandalone.qml", "settings.json"},
    {"log-viewer", "qrc:/qt/qml/Corvane/Settings/DiagnosticLogViewer.qml", "log-viewer.json"},
    {"log-viewer-empty", "qrc:/qt/qml/Corvane/Settings/DiagnosticLogViewer.qml", "log-viewer-empty.json"},
    {"help-topics", "file://" CORVANE_SNAPSHOT_FIXTURES "/HelpTopicsAll.qml", "gallery.json"},
};

QStringList* active_warnings = nullptr;

void collect_warnings(const QList<QQmlError>& errors) {
  if (!active_warnings) return;
  for (const QQmlError& error : errors) active_warnings->append(error.toString());
}

// A symbol the design system lacks draws nothing and says so in the log
// (once per name): that counts as a warning of the rendering too.
QtMessageHandler previous_handler = nullptr;
void collect_symbol_warnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (active_warnings && context.category && qstrcmp(context.category, "corvane.design.symbol") == 0) {
    active_warnings->append(message);
  }
  if (previous_handler) previous_handler(type, context, message);
}

bool is_control(const QQuickItem* item) {
  return item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput") ||
         (item->inherits("QQuickTextEdit") && !item->property("readOnly").toBool());
}

void describe_items(QQuickItem* item, const QString& named_ancestor, const QRectF& visible_area, Snapshot* out) {
  const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  if (item->objectName().isEmpty() && is_control(item)) {
    out->unnamed_controls.append(QString::fromLatin1(item->metaObject()->className()) + QStringLiteral(" in ") +
                                 named_ancestor);
  }
  // Labels only: what a field holds was typed (or pasted) by the user.
  if (item->isVisible() && item->opacity() > 0 &&
      (item->inherits("QQuickText") || (item->inherits("QQuickTextEdit") && item->property("readOnly").toBool()))) {
    const QString text = item->property("text").toString();
    if (!text.isEmpty()) out->shown_texts.append(text);
  }
  if (!item->objectName().isEmpty()) {
    ItemFacts facts;
    facts.object_name = item->objectName();
    facts.path = named_ancestor.isEmpty() ? item->objectName() : named_ancestor + QLatin1Char('/') + item->objectName();
    facts.visible = item->isVisible();
    facts.enabled = item->isEnabled();
    const QVariant text = item->property("text");
    facts.has_text = text.isValid();
    facts.text = text.toString();
    facts.truncated = item->property("truncated").toBool();
    facts.scene_rect = scene;
    facts.shown_rect = scene.intersected(visible_area);
    out->items.append(facts);
  }
  const QRectF children_area = item->clip() ? visible_area.intersected(scene) : visible_area;
  const QString ancestor = item->objectName().isEmpty() ? named_ancestor
                           : named_ancestor.isEmpty()  ? item->objectName()
                                                       : named_ancestor + QLatin1Char('/') + item->objectName();
  for (QQuickItem* child : item->childItems()) describe_items(child, ancestor, children_area, out);
}

// The model looks its status lines up when it makes them; a fixture keeps
// them as their English keys. Rendered in another language, the fixture's
// status lines (texts named ...title, ...text, ...reason, ...message or
// ...explanation, at the top and in its objects) are looked up as the
// model would; names, details and the profile's data stay as they are.
bool is_status_line(const QString& name) {
  static const QRegularExpression status_line(QStringLiteral("(title|text|reason|message|explanation)$"),
                                              QRegularExpression::CaseInsensitiveOption);
  return status_line.match(name).hasMatch();
}

// `nested`: inside one of the fixture's objects (the diagnostics' stage
// rows are status lines); the top level's lists are rows of the profile's
// and the user's things (apps, rules, nodes) whose titles are their names.
QVariant looked_up(const QVariant& value, bool status_line, bool nested) {
  if (value.typeId() == QMetaType::QString) {
    return status_line ? QVariant(AppLanguageController::localized(value.toString())) : value;
  }
  if (value.typeId() == QMetaType::QVariantMap) {
    QVariantMap map = value.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) it.value() = looked_up(it.value(), is_status_line(it.key()), true);
    return map;
  }
  if (value.typeId() == QMetaType::QVariantList && nested) {
    QVariantList list = value.toList();
    for (QVariant& item : list) {
      if (item.typeId() == QMetaType::QVariantMap) item = looked_up(item, false, true);
    }
    return list;
  }
  return value;
}

void look_up_status_texts(FixtureModel& fixture) {
  for (const QString& key : fixture.keys()) fixture.insert(key, looked_up(fixture.value(key), is_status_line(key), false));
}

}  // namespace

struct SnapshotRenderer::State {
  SteppedAnimationDriver driver;
};

QStringList snapshot_view_names() {
  QStringList names;
  for (const SnapshotView& view : kSnapshotViews) names.append(QLatin1String(view.name));
  return names;
}

QUrl snapshot_view_url(const QString& view) {
  for (const SnapshotView& known : kSnapshotViews) {
    if (view == QLatin1String(known.name)) return QUrl(QLatin1String(known.url));
  }
  return QUrl::fromLocalFile(QFileInfo(view).absoluteFilePath());
}

QString snapshot_default_fixture(const QString& view) {
  for (const SnapshotView& known : kSnapshotViews) {
    if (view == QLatin1String(known.name)) {
      return QStringLiteral(CORVANE_SNAPSHOT_FIXTURES) + QLatin1Char('/') + QLatin1String(known.fixture);
    }
  }
  return {};
}

QString snapshot_file_name(const SnapshotRequest& request) {
  QString name = QFileInfo(request.view).completeBaseName();
  name += request.dark ? QStringLiteral("-dark") : QStringLiteral("-light");
  if (request.reduce_motion) name += QStringLiteral("-reduced-motion");
  if (!request.language.isEmpty()) name += QLatin1Char('-') + request.language;
  return name + QStringLiteral(".png");
}

bool prepare_snapshot_environment(QString* reason) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  qputenv("QSG_RENDER_LOOP", "basic");
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  qputenv("QT_SCALE_FACTOR", "1");
  qputenv("QT_FONT_DPI", "96");
  // Times of day print the same wherever the rendering runs.
  qputenv("TZ", "UTC");
  tzset();
  // Apps are named from the fixture alone, never from the desktop entries
  // of the machine the rendering runs on.
  qputenv("XDG_DATA_HOME", "/nonexistent/corvane-snapshot");
  qputenv("XDG_DATA_DIRS", "/nonexistent/corvane-snapshot");
  const QDir plugins(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
  if (plugins.entryList({QStringLiteral("libqoffscreen*")}).isEmpty()) {
    *reason = QStringLiteral("Qt's offscreen platform plugin is not installed (%1)").arg(plugins.path());
    return false;
  }
  return true;
}

SnapshotRenderer::SnapshotRenderer() : state_(std::make_unique<State>()) { state_->driver.begin(); }

SnapshotRenderer::~SnapshotRenderer() { state_->driver.end(); }

Snapshot SnapshotRenderer::render(const SnapshotRequest& request, QString* error) {
  return render_once(request, error);
}

Snapshot SnapshotRenderer::render_once(const SnapshotRequest& request, QString* error) {
  Snapshot snapshot;
  // The tray panel and the settings window (with its diagnostics page)
  // are reviewed with the English
  // table (keys with a note, "Engine (menu bar panel row)", show the
  // table's text); the other views with the untranslated keys.
  const bool englishTable = request.view == QLatin1String("panel") || request.view == QLatin1String("settings") ||
                            request.view == QLatin1String("support-diagnostics");
  if (request.language == QLatin1String("zh-Hans")) {
    AppLanguageController::apply(kit::AppLanguagePreference::simplifiedChinese);
  } else {
    AppLanguageController::apply(englishTable ? kit::AppLanguagePreference::english
                                              : kit::AppLanguagePreference::system);
  }
  QString fixture_path = request.fixture_path.isEmpty() ? snapshot_default_fixture(request.view) : request.fixture_path;
  std::unique_ptr<FixtureModel> fixture;
  if (!fixture_path.isEmpty()) {
    fixture = FixtureModel::fromFile(fixture_path, error);
    if (!fixture) return snapshot;
  } else {
    fixture = std::make_unique<FixtureModel>();
  }

  if (request.language == QLatin1String("zh-Hans")) look_up_status_texts(*fixture);

  DesignEnvironment* environment = DesignEnvironment::instance();
  environment->setDark(request.dark);
  environment->setReduceMotion(request.reduce_motion);
  // Endless animations stand still: where they stand after a given time
  // depends on when the animation timers last ticked before the view
  // was made, which differs between runs of the same rendering.
  environment->setStillEndlessAnimations(request.still_endless_animations);

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.rootContext()->setContextProperty(QStringLiteral("tunnelManager"), fixture.get());
  active_warnings = &snapshot.warnings;
  QObject::connect(&engine, &QQmlEngine::warnings, &collect_warnings);
  static const bool handler_installed = [] {
    previous_handler = qInstallMessageHandler(&collect_symbol_warnings);
    return true;
  }();
  (void)handler_installed;

  QQmlComponent component(&engine, snapshot_view_url(request.view));
  std::unique_ptr<QObject> root(component.create());
  if (!root) {
    *error = QStringLiteral("cannot load the view %1: %2").arg(request.view, component.errorString());
    active_warnings = nullptr;
    return snapshot;
  }
  auto* item = qobject_cast<QQuickItem*>(root.get());
  if (!item) {
    *error = QStringLiteral("the view %1 is not a visual item").arg(request.view);
    active_warnings = nullptr;
    return snapshot;
  }

  for (auto it = request.root_properties.constBegin(); it != request.root_properties.constEnd(); ++it) {
    if (!root->setProperty(it.key().toUtf8().constData(), it.value())) {
      *error = QStringLiteral("the view %1 has no property %2").arg(request.view, it.key());
      active_warnings = nullptr;
      return snapshot;
    }
  }

  QQuickWindow window;
  window.setColor(Qt::transparent);
  item->setParentItem(window.contentItem());
  const QSize size = request.size.isEmpty() ? QSize(qRound(item->width()), qRound(item->height())) : request.size;
  item->setSize(size);
  window.resize(size);
  window.show();
  for (int elapsed = 0; elapsed < request.settle_ms; elapsed += kSnapshotFrameMs) {
    state_->driver.step(kSnapshotFrameMs);
    QCoreApplication::processEvents();
  }
  snapshot.image = window.grabWindow().convertToFormat(QImage::Format_ARGB32);
  describe_items(item, QString(), QRectF(QPointF(0, 0), QSizeF(size)), &snapshot);
  // Open popups and menus draw in the window's overlay, beside the view.
  for (QQuickItem* layer : window.contentItem()->childItems()) {
    if (layer != item && layer->isVisible()) describe_items(layer, QString(), QRectF(QPointF(0, 0), QSizeF(size)), &snapshot);
  }
  if (request.count_frames_ms > 0) {
    // What the window draws on its own once nothing changes: each frame
    // it renders (after the grab's own) counts.
    // A frame asked for while settling is drawn first, uncounted.
    {
      QEventLoop delivery;
      QTimer::singleShot(2 * kUpdateDeliveryMs, &delivery, &QEventLoop::quit);
      delivery.exec();
    }
    int frames = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&window, &QQuickWindow::afterRendering, &window, [&frames] { ++frames; }, Qt::DirectConnection);
    // The platform delivers a window's update request a few milliseconds
    // of wall time after it was made, so each virtual step waits that
    // long for the frame it may have asked for.
    for (int elapsed = 0; elapsed < request.count_frames_ms; elapsed += kSnapshotFrameMs) {
      state_->driver.step(kSnapshotFrameMs);
      QEventLoop delivery;
      QTimer::singleShot(kUpdateDeliveryMs, &delivery, &QEventLoop::quit);
      delivery.exec();
    }
    QObject::disconnect(counting);
    snapshot.counted_frames = frames;
  }
  item->setParentItem(nullptr);
  root.reset();
  active_warnings = nullptr;
  if (snapshot.image.isNull()) *error = QStringLiteral("the window could not be grabbed");
  return snapshot;
}

}  // namespace app::ui
