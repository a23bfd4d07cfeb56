#include "desktop/app/corvane/corvane_app.h"

#include <QApplication>
#include <QClipboard>
#include <QPalette>
#include <QCursor>
#include <QScreen>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QStyleHints>
#include <QThread>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "desktop/app/corvane/profile_services.h"
#include "desktop/app/corvane/shell_actions.h"
#include "desktop/app/corvane/tunnel_termination.h"
#include "desktop/app/corvane/ui_probe.h"
#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/platform/dock_visibility_controller.h"
#include "desktop/model/platform/keyring_notice.h"
#include "desktop/model/platform/runtime_environment_controller.h"
#include "desktop/model/platform/startup_controller.h"
#include "desktop/model/platform/tailscale_presence_monitor.h"
#include "desktop/model/provider/json_provider_preferences.h"
#include "desktop/model/runtime/qt_scheduler.h"
#include "desktop/model/support/automation_controller.h"
#include "desktop/model/support/automation_notifications.h"
#include "desktop/model/support/connectivity_diagnostics.h"
#include "desktop/model/support/data_folder_problem.h"
#include "desktop/model/support/diagnostic_log_viewer.h"
#include "desktop/model/support/diagnostics_controller.h"
#include "desktop/model/support/global_shortcuts.h"
#include "desktop/model/support/lan_proxy_server.h"
#include "desktop/model/support/notification_senders.h"
#include "desktop/model/support/panel_model.h"
#include "desktop/model/support/software_updater.h"
#include "desktop/model/support/uninstall_controller.h"
#include "desktop/model/support/uninstall_performer.h"
#include "desktop/model/tunnel/kit_runtime_resources.h"
#include "desktop/model/statistics/traffic_statistics_model.h"
#include "desktop/model/telemetry/menu_bar_presence.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "desktop/platform/desktop_entry.h"
#include "desktop/platform/desktop_settings.h"
#include "desktop/platform/freedesktop_notifier.h"
#include "desktop/platform/journald_log_sink.h"
#include "desktop/platform/logind_sleep_wake.h"
#include "desktop/platform/netlink_path_source.h"
#include "desktop/platform/x11_display_loss.h"
#include "desktop/platform/x11_hot_keys.h"
#include "desktop/platform/xdg_autostart.h"
#include "desktop/ui/shell/app_window_manager.h"
#include "desktop/ui/shell/appearance_controller.h"
#include "desktop/ui/shell/application_delegate.h"
#include "desktop/ui/shell/single_instance.h"
#include "desktop/ui/shell/termination_signal_source.h"
#include "desktop/ui/shell/window_presence.h"
#include "desktop/ui/design/design_environment.h"
#include "desktop/ui/window/main_window_model.h"
#include "desktop/ui/window/window_navigation.h"
#include "desktop/ui/tray/menu_bar_controllers.h"
#include "desktop/ui/tray/tray_model_feed.h"
#include "desktop/ui/tray/tray_status_item.h"
#include "kit/core/defaults.h"
#include "kit/net/https_client.h"
#include "kit/stores/active_profile_store.h"
#include "kit/codecs/diagnostic_log.h"
#include "kit/stores/runtime_policy_stores.h"
#include "kit/values/app_constants.h"

Q_IMPORT_QML_PLUGIN(Corvane_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_DesignCorePlugin)
Q_IMPORT_QML_PLUGIN(Corvane_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_PanelPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_ProxiesPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_ConnectionsPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_ProfilesPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_RulesPlugin)

namespace app {

namespace fs = std::filesystem;

// Installing a provider with its capability is the package's step; the
// application takes an installed provider as activated.
class InstalledProviders final : public SystemExtensionActivating {
 public:
  Task<kit::Result<void>> activate(std::string, std::function<void()>) override { co_return kit::ok(); }
};

namespace {

// What About shows of this build. An installed build carries its release
// data beside it (written when the package was made); the build tree has
// the configured channel and date ("development", unreleased by default).
QVariantMap build_info() {
  QVariantMap info{{QStringLiteral("displayName"), QStringLiteral("Corvane")},
                   {QStringLiteral("version"), QCoreApplication::applicationVersion()},
                   {QStringLiteral("build"), QStringLiteral(CORVANE_BUILD_NUMBER)},
                   {QStringLiteral("releaseChannel"), QStringLiteral(CORVANE_RELEASE_CHANNEL)},
                   {QStringLiteral("releaseTimestamp"), QStringLiteral(CORVANE_RELEASE_TIMESTAMP)}};
  QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/corvane/release.json"));
  if (!file.open(QIODevice::ReadOnly)) return info;
  const QJsonObject release = QJsonDocument::fromJson(file.read(4096)).object();
  for (const QString key : {QStringLiteral("releaseChannel"), QStringLiteral("releaseTimestamp")}) {
    if (release.value(key).isString()) info.insert(key, release.value(key).toString());
  }
  return info;
}

const kit::Logger& app_log() {
  static const kit::Logger logger = kit::AppLog::logger(kit::LogCategory::appLifecycle);
  return logger;
}

std::string_view runtime_event_name(RuntimeEnvironmentEvent event) {
  switch (event) {
    case RuntimeEnvironmentEvent::systemWillSleep:
      return "systemWillSleep";
    case RuntimeEnvironmentEvent::systemDidWake:
      return "systemDidWake";
    case RuntimeEnvironmentEvent::networkPathChanged:
      return "networkPathChanged";
  }
  return "unknown";
}

fs::path channel_directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return fs::path(runtime) / "corvane";
  return fs::temp_directory_path() / ("corvane-" + std::to_string(::getuid()));
}

// A light or dark palette forced on every window; none restores the
// desktop's own.
void apply_palette(std::optional<ui::Appearance> appearance, const QPalette& desktop) {
  if (!appearance) {
    QApplication::setPalette(desktop);
    return;
  }
  QPalette p;
  if (*appearance == ui::Appearance::dark) {
    p.setColor(QPalette::Window, QColor(30, 30, 32));
    p.setColor(QPalette::WindowText, QColor(235, 235, 245));
    p.setColor(QPalette::Base, QColor(22, 22, 24));
    p.setColor(QPalette::AlternateBase, QColor(40, 40, 44));
    p.setColor(QPalette::Text, QColor(235, 235, 245));
    p.setColor(QPalette::Button, QColor(44, 44, 48));
    p.setColor(QPalette::ButtonText, QColor(235, 235, 245));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
  } else {
    p.setColor(QPalette::Window, QColor(246, 246, 248));
    p.setColor(QPalette::WindowText, QColor(28, 28, 30));
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(240, 240, 242));
    p.setColor(QPalette::Text, QColor(28, 28, 30));
    p.setColor(QPalette::Button, QColor(236, 236, 240));
    p.setColor(QPalette::ButtonText, QColor(28, 28, 30));
    p.setColor(QPalette::Highlight, QColor(0, 122, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
  }
  QApplication::setPalette(p);
}

bool palette_is_dark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

// The data folder, or, when the guard refuses it, a window that says what
// is wrong and offers a way out until the folder opens or the user quits:
// started from the desktop's menu, the user would otherwise see nothing.
std::optional<kit::AppGroupRoot> open_data_folder(const std::filesystem::path& path) {
  auto group = kit::AppGroupRoot::open(path);
  if (group.ok()) return std::move(*group);
  app_log().error("stage=startup appGroup unavailable error=" + group.error().description);
  // The language preference lives in the folder: the desktop's language.
  AppLanguageController::apply(kit::AppLanguagePreference::system);
  DataFolderProblem problem(path, group.error());
  for (;;) {
    QMessageBox box;
    box.setObjectName(QStringLiteral("data-folder-problem"));
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Corvane"));
    box.setText(problem.title());
    box.setInformativeText(problem.message());
    QAbstractButton* moveAside = box.addButton(DataFolderProblem::moveAsideTitle(), QMessageBox::AcceptRole);
    QAbstractButton* use =
        problem.canUse() ? box.addButton(DataFolderProblem::useTitle(), QMessageBox::ActionRole) : nullptr;
    box.addButton(DataFolderProblem::quitTitle(), QMessageBox::RejectRole);
    box.setDefaultButton(qobject_cast<QPushButton*>(moveAside));
    box.exec();
    const bool moving = box.clickedButton() == moveAside;
    if (!moving && (use == nullptr || box.clickedButton() != use)) {
      app_log().info("stage=startup appGroup unavailable choice=quit");
      return std::nullopt;
    }
    auto opened = problem.resolve(moving ? DataFolderProblem::Choice::moveAside : DataFolderProblem::Choice::useIt);
    const std::string choice = moving ? "moveAside" : "useIt";
    if (opened.ok()) {
      app_log().info("stage=startup appGroup recovered choice=" + choice);
      return std::move(*opened);
    }
    app_log().error("stage=startup appGroup recovery failed choice=" + choice + " error=" + opened.error().description);
  }
}

}  // namespace

CorvaneApp::CorvaneApp(QApplication& application, CorvaneOptions options, SingleInstance& instance)
    : application_(application), options_(std::move(options)), instance_(instance) {}

CorvaneApp::~CorvaneApp() {
  // The window goes before the objects it binds to.
  engine_.reset();
}

bool CorvaneApp::build() {
  kit::AppLog::set_sink(journald_log_sink({}));
  scheduler_ = std::make_unique<QtScheduler>();

  auto groupPath = kit::AppGroupRoot::standard_path();
  if (!groupPath.ok()) {
    app_log().error("stage=startup appGroup unavailable error=" + groupPath.error().description);
    return false;
  }
  auto group = open_data_folder(*groupPath);
  if (!group) return false;
  auto defaults = kit::JsonFileDefaults::open(*group, std::string(kit::AppConstants::appIdentifier));
  if (!defaults.ok()) {
    app_log().error("stage=startup defaults unavailable error=" + defaults.error().description);
    return false;
  }
  defaults_ = std::move(*defaults);
  // The key stores reach the keyring only when a key is first kept; the
  // windows say why the desktop's prompt comes then, and Settings where
  // the keys rest when the keyring does not keep them.
  keyringNotice_ = std::make_unique<KeyringNotice>(*defaults_);
  keyringNotice_->listenToKeyStores();
  keyringNotice_->watchKeyStores(*group);
  // The application's own lines of the diagnostic log, beside the
  // providers' under the application group, at the level the user chose
  // (the log viewer shows and changes it).
  {
    auto level = kit::DiagnosticLogLevelStore::applicationGroup(*group).load().value_or(kit::DiagnosticLogLevel::standard);
    auto center = std::make_shared<kit::DiagnosticLogCenter>(*group, "app", level);
    kit::DiagnosticLogCenter::set_current(center);
    kit::AppLog::set_sink(journald_log_sink(kit::diagnostic_log_sink(center)));
  }

  // The language first, so every text from here on is in it.
  language_ = std::make_unique<AppLanguageController>(*defaults_);
  AppLanguageController::apply(language_->preference());

  // The desktop's dark preference and animation switch, when it has a
  // settings portal; else the palette tells dark from light.
  desktopSettings_ = std::make_unique<DesktopSettings>();
  // One design environment for every view: the design system's
  // components and the shell's own windows read the same switches.
  auto* design = ui::DesignEnvironment::instance();
  design->followLanguage(language_.get());
  design->setReduceMotion(desktopSettings_->reduceMotion());
  const QPalette desktopPalette = QApplication::palette();
  appearance_ = std::make_unique<AppAppearanceController>(
      *defaults_, [this, design, desktopPalette](std::optional<ui::Appearance> appearance) {
        if (!appearance && desktopSettings_->prefersDark())
          appearance = *desktopSettings_->prefersDark() ? ui::Appearance::dark : ui::Appearance::light;
        apply_palette(appearance, desktopPalette);
        design->setDark(appearance ? *appearance == ui::Appearance::dark : palette_is_dark(desktopPalette));
      });
  QObject::connect(desktopSettings_.get(), &DesktopSettings::changed, this, [this, design] {
    design->setReduceMotion(desktopSettings_->reduceMotion());
    appearance_->apply();
  });

  windows_ = std::make_unique<AppWindowManager>();
  presence_ = std::make_unique<WindowPresence>(*windows_);
  dock_ = std::make_unique<AppDockVisibilityController>(*defaults_, *presence_);
  windows_->setDockController(dock_.get());
  autostart_ = std::make_unique<XdgAutostart>(XdgAutostart::forCurrentUser());
  startup_ = std::make_unique<AppStartupController>(*autostart_);

  // The model with its providers, stores and clients.
  const auto channels = channel_directory();
  supervisor_ = std::make_unique<ProviderSupervisor>(*scheduler_, channels, group->path());
  if (options_.provider) supervisor_->setProgram(kit::ProviderKind::packetTunnel, *options_.provider);
  auto sessions = [this](ProviderManagerClass cls, const std::string&) -> std::shared_ptr<ProviderConnection> {
    return supervisor_->connection(cls == ProviderManagerClass::tunnelProvider ? kit::ProviderKind::packetTunnel
                                                                               : kit::ProviderKind::transparentProxy);
  };
  auto preferences = JsonProviderPreferences::open(JsonProviderPreferences::default_directory(), sessions, *scheduler_);
  if (!preferences.ok()) {
    app_log().error("stage=startup providerPreferences unavailable error=" + preferences.error().description);
    return false;
  }
  providerPreferences_ = *preferences;
  activator_ = std::make_unique<InstalledProviders>();
  // One tooling for connects and reloads, over the remote rule lists kept
  // under the application group.
  profileTooling_ = std::make_shared<KitProfileTextCompiler>(
      std::make_shared<kit::RuleProviderEngine>(std::make_shared<kit::CurlHttpsGetter>(), *group));
  TunnelManager::Inputs inputs{*scheduler_,
                               *defaults_,
                               providerPreferences_,
                               *activator_,
                               profileTooling_,
                               std::make_shared<KitRuntimeResourceServices>(
                                   *group, std::nullopt,
                                   std::make_shared<kit::RoutingResourceDownloadClient>(
                                       std::make_shared<kit::CurlHttpsGetter>())),
                               nullptr};
  tunnel_ = std::make_unique<TunnelManager>(std::move(inputs));
  // The support report names the version it was made by.
  tunnel_->setApplicationVersion(QCoreApplication::applicationVersion().toStdString());
  tunnel_->setBuildNumber(CORVANE_BUILD_NUMBER);
  // The traffic ledger is kept under the application group, beside the profiles.
  tunnel_->statistics().attachStore(kit::TrafficStatisticsStore::applicationSupport(*group));
  QObject::connect(tunnel_.get(), &TunnelManager::stateChanged, [this] {
    app_log().info("stage=shell state=" + std::string(state_name(tunnel_->state().kind)));
  });
  // LAN sharing follows the local-proxy settings (its ports are then the
  // application's, not the provider's).
  lanProxy_ = std::make_unique<LanProxyServer>(*scheduler_);
  auto applyLanSharing = [this] { lanProxy_->apply(tunnel_->localProxySettings()); };
  QObject::connect(tunnel_.get(), &TunnelManager::preferencesChanged, lanProxy_.get(), applyLanSharing);
  applyLanSharing();
  if (options_.profile) {
    std::ifstream in(*options_.profile);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || !kit::check_profile_text(text.str()).ok()) {
      app_log().error("stage=startup profile unreadable path=" + options_.profile->string());
      return false;
    }
    tunnel_->setActiveProfile(kit::ActiveProfile{options_.profile->stem().string(), text.str(), kit::now_date(),
                                                 std::nullopt, std::nullopt, std::nullopt});
    // No library projection brings this profile's DNS overrides: read the
    // ones saved for its text, or a choice made in the last run is gone.
    tunnel_->loadDNSRuntimePolicy().detach();
  }

  ApplicationDelegate::Hooks hooks;
  // Every end (Quit, Ctrl+Q, another launch's --quit, SIGTERM) waits for
  // a running uninstall: its steps use the tunnel, the key stores and the
  // settings this object tears down after the loop.
  // The settings come forward, so the uninstall sheet says why the
  // application is still there.
  const auto afterUninstall = [this](std::function<void()> exit) {
    if (!uninstaller_) return exit();
    if (uninstaller_->isRunning()) {
      app_log().info("stage=applicationTermination waitingFor=uninstall");
      showSettings();
    }
    uninstaller_->whenIdle(std::move(exit));
  };
  hooks.exitProcess = [afterUninstall](int status) { afterUninstall([status] { QCoreApplication::exit(status); }); };
  hooks.finishTermination = [this, afterUninstall] {
    afterUninstall([this] {
      delegate_->applicationWillTerminate();
      QCoreApplication::exit(0);
    });
  };
  hooks.armSignalSource = [this](std::function<void()> received) {
    signalSource_ = std::make_unique<TerminationSignalSource>(std::move(received));
  };
  hooks.activate = [this] { presence_->activate(); };
  delegate_ = std::make_unique<ApplicationDelegate>(*dock_, *windows_, std::move(hooks));

  // Sleep, wake and path changes reach the model as runtime events.
  sleepWake_ = std::make_unique<LogindSleepWake>();
  paths_ = std::make_unique<NetlinkPathSource>();
  runtimeEnvironment_ = std::make_unique<AppRuntimeEnvironmentController>(
      [this](RuntimeEnvironmentEvent event) {
        app_log().info("stage=runtimeEnvironment event=" + std::string(runtime_event_name(event)));
        tunnel_->telemetry().handleRuntimeEnvironmentEvent(event);
        lanProxy_->refreshAddress();
      },
      *sleepWake_, *paths_);
  notifier_ = std::make_unique<FreedesktopNotifier>();
  notifier_->setResponseHandler([this](const std::string& id) {
    delegate_->notificationClicked(id);
    // Only the update's own notification leads to a check; the others
    // (the keyring's, a connection's) just bring the window forward.
    if (updater_ && id.starts_with(SoftwareUpdater::kNotificationPrefix)) updater_->checkForUpdates();
  });
  // A key kept while none of our windows is on screen (a connect or import
  // from the tray) is explained in a notification; a shown window or the
  // tray panel says it itself.
  keyringNotice_->explainElsewhere(
      {[] {
         const auto windows = QGuiApplication::topLevelWindows();
         return std::any_of(windows.begin(), windows.end(), [](const QWindow* w) { return w->isVisible(); });
       },
       notifier_.get(), [](std::string_view key) { return AppLanguageController::localized(key); }});
  startAutomation();

  const bool connectAtLaunch = options_.connect;
  auto afterPrepare = [connectAtLaunch](TunnelManager& tunnel) -> Task<void> {
    if (connectAtLaunch) co_await tunnel.setEnabled(true, false);
  };
  // The profile library, its rules and resources, and the pages' object;
  // incoming links go to the library. A profile given on the command line
  // runs alone: the stored library is not loaded over it.
  AppLinkActions linkActions;
  linkActions.setRoutingMode = [this](kit::RoutingMode mode) { return tunnel_->setRoutingMode(mode); };
  linkActions.checkForUpdates = [this] {
    if (updater_) updater_->checkForUpdates();
  };
  // corvane://navigate opens the window at its section; the window itself
  // shows the privacy disclosure while consent is missing.
  linkActions.navigate = [this](const std::string& section) {
    if (actions_) actions_->showMainWindow();
    ui::WindowNavigation::instance()->requestSection(QString::fromStdString(section));
  };
  linkActions.showPrivacyDisclosure = [this] {
    if (actions_) actions_->showMainWindow();
  };
  profiles_ = std::make_unique<ProfileServices>(*tunnel_, *group, profileTooling_, std::move(linkActions));
  profiles_->start(!options_.profile);
  auto links = [this](const std::string& url) {
    // The link's address may carry a subscription token: only its action
    // is logged.
    app_log().info("stage=externalURL received action=" + QUrl(QString::fromStdString(url)).host().toStdString());
    profiles_->library->handleExternalURL(url);
  };
  delegate_->setTunnel(std::make_shared<TunnelTermination>(*tunnel_, afterPrepare, links));
  actions_ = std::make_unique<ShellActions>(*tunnel_, *delegate_, *windows_);
  QObject::connect(language_.get(), &AppLanguageController::preferenceChanged, actions_.get(), &ShellActions::refresh);
  // The TUN-mode DNS overrides of each profile come with the library's
  // projection and are saved by the model.
  windowModel_ = std::make_unique<MainWindowModel>(*tunnel_, QCoreApplication::applicationVersion());
  QObject::connect(language_.get(), &AppLanguageController::preferenceChanged, windowModel_.get(),
                   &MainWindowModel::refresh);
  windowModel_->setProfileLibrary(profiles_->pages.get());
  windowModel_->setSoftwareUpdater(updater_.get());
  // The connection rows' rule actions store their rules with the library's.
  windowModel_->setCustomRules(profiles_->customRules.get());
  QObject::connect(language_.get(), &AppLanguageController::preferenceChanged, profiles_->pages.get(),
                   &ProfileLibraryModel::refresh);

  buildPanelModel(*group);

  icons_ = std::make_unique<AppMenuBarIconController>(*defaults_);
  traffic_ = std::make_unique<MenuBarTrafficController>(*defaults_);
  tray_ = std::make_unique<TrayStatusItem>(*icons_, *traffic_, [this] {
    TrayStatusItem::State state;
    state.isConnected = actions_->isConnected();
    state.statusTitle = actions_->statusTitle();
    state.primaryActionTitle = actions_->primaryActionTitle();
    state.canToggleConnection = actions_->canToggleConnection();
    return tray_state_with_update(state, updater_.get());
  });
  QObject::connect(actions_.get(), &ShellActions::changed, tray_.get(), &TrayStatusItem::refresh);
  // The live rates and the update dot.
  feed_tray_from_model(tunnel_->telemetry(), *traffic_, updater_.get(), tray_.get(),
                       [tray = tray_.get()] { tray->refresh(); });
  QObject::connect(tray_.get(), &TrayStatusItem::panelRequested, this, &CorvaneApp::showPanel);
  QObject::connect(tray_.get(), &TrayStatusItem::openMainWindowRequested, actions_.get(), &ShellActions::showMainWindow);
  QObject::connect(tray_.get(), &TrayStatusItem::settingsRequested, this, &CorvaneApp::showSettings);
  // The panel asks for realtime telemetry only while it is on screen.
  menuBarPresence_ = std::make_unique<MenuBarPresence>(tunnel_->telemetry());
  QObject::connect(menuBarPresence_.get(), &MenuBarPresence::menuVisibilityChanged, this, [this] {
    app_log().info(std::string("stage=menuBarPanel visible=") + (menuBarPresence_->isMenuVisible() ? "1" : "0"));
  });
  QObject::connect(tray_.get(), &TrayStatusItem::toggleConnectionRequested, actions_.get(),
                   &ShellActions::toggleConnection);
  QObject::connect(tray_.get(), &TrayStatusItem::quitRequested, actions_.get(), &ShellActions::quit);

  // Later launches: their links, a reopen, or a quit asked from outside.
  QObject::connect(&instance_, &SingleInstance::openRequested, this,
                   [this](const QString& url) { delegate_->openURLs({url.toStdString()}); });
  QObject::connect(&instance_, &SingleInstance::showRequested, this, [this] {
    const auto* window = windows_->mainWindow();
    delegate_->applicationShouldHandleReopen(window && window->isVisible());
  });
  QObject::connect(&instance_, &SingleInstance::quitRequested, this, [this] { delegate_->handleQuitRequest(); });
  // The desktop learns how to start the application for its links.
  auto entry = DesktopEntry::forCurrentUser().install();
  if (!entry.ok()) {
    app_log().warning("stage=desktopEntry installFailed error=" + entry.error().description);
  } else if (*entry) {
    app_log().info("stage=desktopEntry installed");
  }
  return true;
}

void CorvaneApp::startAutomation() {
  // The connection, subscription and node-switch notifications.
  automation_ = std::make_unique<AutomationNotifications>(AutomationNotifications::Inputs{
      *scheduler_, *defaults_, *notifier_,
      [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, tunnel_->state().kind});
  senders_ = std::make_unique<NotificationSenders>(*tunnel_, *automation_);

  // The four shortcuts as X11 grabs (none without an X display).
  GlobalShortcuts::Actions actions;
  actions.canToggleConnection = [this] { return tunnel_->canToggleConnection(); };
  actions.toggleConnection = [this] {
    const auto kind = tunnel_->state().kind;
    const bool up = kind == TunnelState::Kind::connecting || kind == TunnelState::Kind::connected ||
                    kind == TunnelState::Kind::recovering;
    tunnel_->setEnabled(!up, false).detach();
  };
  actions.canChangeRoutingMode = [this] { return tunnel_->canChangeRoutingMode(); };
  actions.setRoutingMode = [this](kit::RoutingMode mode) { tunnel_->setRoutingMode(mode).detach(); };
  shortcuts_ = std::make_unique<GlobalShortcuts>(*defaults_, X11HotKeyRegistrar::open(), std::move(actions));
  // The settings' automation section over both.
  automationController_ = std::make_unique<AutomationController>(shortcuts_.get(), automation_.get(), [this] {
    const auto& profile = tunnel_->activeProfile();
    std::pair<std::optional<std::string>, std::optional<kit::SubscriptionUsage>> current;
    if (profile) current.first = profile->name;
    if (profile && profile->subscription) current.second = profile->subscription->usage;
    return current;
  });
  automationController_->setShortcutsReachEveryApp(X11HotKeyRegistrar::reachesEveryApp());

  // Software updates from the feed this build names (a packager sets it)
  // or the one the user's settings name; none when neither gives an https
  // feed with its signing key.
  const auto source = update_feed_source(*defaults_, CORVANE_UPDATE_FEED_URL, CORVANE_UPDATE_PUBLIC_KEY);
  if (source) {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::filesystem::path downloads = (cache && *cache == '/' ? std::filesystem::path(cache)
                                                                    : std::filesystem::path(home ? home : "/tmp") / ".cache") /
                                            "corvane" / "updates";
    // A feed signed for a private certificate authority (curl's own
    // variable names its bundle); the entries are checked against the
    // signing key whatever the transport.
    const char* authorities = std::getenv("CURL_CA_BUNDLE");
    auto getter = authorities && *authorities ? std::make_shared<kit::CurlHttpsGetter>(std::string(authorities))
                                              : std::make_shared<kit::CurlHttpsGetter>();
    updater_ = std::make_unique<SoftwareUpdater>(SoftwareUpdater::Inputs{
        *scheduler_, *defaults_, *notifier_, std::move(getter), source->feedURL, source->publicKey,
        QCoreApplication::applicationVersion().toStdString(), downloads, &run_package_tool,
        [] {
          return std::getenv("CORVANE_UI_REVIEW_WINDOW") || std::getenv("CORVANE_UI_REVIEW") ||
                 std::getenv("CORVANE_UI_RESPONSIVENESS");
        }});
  } else {
    app_log().info("stage=updateCheck notConfigured");
  }
}

void CorvaneApp::buildPanelModel(const kit::AppGroupRoot& group) {
  panelModel_ = std::make_unique<PanelModel>(PanelModel::Inputs{
      *tunnel_, lanProxy_.get(), updater_.get(), QCoreApplication::applicationVersion(),
      [this](const QString& section) {
        actions_->showMainWindow();
        if (!section.isEmpty()) ui::WindowNavigation::instance()->requestSection(section);
      }});
  QObject::connect(language_.get(), &AppLanguageController::preferenceChanged, panelModel_.get(), &PanelModel::refresh);
  // The report goes where the user chooses, the downloads folder first.
  diagnosticsController_ = std::make_unique<DiagnosticsController>(
      *tunnel_, [this] { return std::make_shared<ConnectivityDiagnostics>(*scheduler_); },
      [](const std::string& fileName, std::function<void(std::optional<std::filesystem::path>)> answer) {
        QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (downloads.isEmpty()) downloads = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
        auto* dialog = new QFileDialog(nullptr, AppLanguageController::localized(QStringLiteral("Export Diagnostic Report")),
                                       downloads);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setNameFilters({QStringLiteral("JSON (*.json)")});
        dialog->setDefaultSuffix(QStringLiteral("json"));
        dialog->selectFile(QString::fromStdString(fileName));
        auto answered = std::make_shared<bool>(false);
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer, answered](const QString& file) {
          if (std::exchange(*answered, true)) return;
          answer(std::filesystem::path(file.toStdString()));
        });
        QObject::connect(dialog, &QDialog::rejected, dialog, [answer, answered] {
          if (std::exchange(*answered, true)) return;
          answer(std::nullopt);
        });
        dialog->open();
      });
  logViewer_ = std::make_unique<DiagnosticLogViewerModel>(DiagnosticLogViewerModel::Inputs{
      [this] { return fetch_recent_log(*tunnel_); },
      [this](kit::DiagnosticLogLevel level) { tunnel_->setDiagnosticLogLevel(level); },
      [this]() -> std::optional<kit::DiagnosticLogLevel> {
        auto level = tunnel_->runtimeResources().diagnosticLogLevel();
        return level.ok() ? std::optional(*level) : std::nullopt;
      },
      [](const QString& text) { QGuiApplication::clipboard()->setText(text); }});
  // The uninstall: the connection ends, the configurations, login item and
  // (when asked) the user data with the key stores' secrets go; the
  // package stays for the package tool.
  // The steps run on a thread of their own; what touches the model runs
  // on the main thread, which the run waits for.
  const auto onMainThread = [this](std::function<void()> work) {
    if (QThread::currentThread() == thread()) return work();
    QMetaObject::invokeMethod(this, std::move(work), Qt::BlockingQueuedConnection);
  };
  AppUninstallPerformer::Services services;
  services.disconnect = [this, onMainThread] {
    onMainThread([this] {
      tunnel_->cancelStartupRestore("uninstall");
      using Kind = TunnelState::Kind;
      const auto kind = tunnel_->state().kind;
      if (kind == Kind::connecting || kind == Kind::connected || kind == Kind::recovering)
        tunnel_->setEnabled(false, false).detach();
    });
  };
  services.unregisterLoginItem = [this] { return autostart_->unregisterItem(); };
  services.stopRecording = [onMainThread] {
    onMainThread([] {
      if (auto center = kit::DiagnosticLogCenter::current()) center->applyLevelOverride(kit::DiagnosticLogLevel::off);
    });
  };
  // The settings the user chose to delete do not come back from this
  // still running application (its consent, its wish to be connected).
  services.forgetUserData = [this, onMainThread] { onMainThread([this] { defaults_->stopWriting(); }); };
  services.keyServices = AppUninstallPerformer::keyStoreServices(
      group, [](std::string service) { return kit::connect_secret_service(std::move(service)); });
  uninstallPerformer_ = std::make_unique<AppUninstallPerformer>(std::move(services), UninstallLocations::forCurrentUser());
  uninstaller_ = std::make_unique<UninstallController>(
      *uninstallPerformer_,
      std::vector<std::string>{std::string(bundle_identifier(kit::NetworkEngineMode::tun)),
                               std::string(bundle_identifier(kit::NetworkEngineMode::transparent))});
  QObject::connect(uninstaller_.get(), &UninstallController::finished, actions_.get(), &ShellActions::quit);
  // A settings destination from any view opens the settings window there.
  QObject::connect(ui::WindowNavigation::instance(), &ui::WindowNavigation::settingsRequested, this,
                   [this](const QVariant& destination) { panelModel_->openSettings(destination.toString()); });
  // The tray's notices open a settings tab through the panel model.
  QObject::connect(panelModel_.get(), &PanelModel::navigateToSettings, this, [this] { showSettings(); });
}

void CorvaneApp::loadWindow() {
  engine_ = std::make_unique<QQmlApplicationEngine>();
  engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  auto* context = engine_->rootContext();
  context->setContextProperty(QStringLiteral("shell"), actions_.get());
  context->setContextProperty(QStringLiteral("language"), language_.get());
  context->setContextProperty(QStringLiteral("tokens"), ui::DesignEnvironment::instance()->tokens());
  context->setContextProperty(QStringLiteral("tunnelManager"), windowModel_.get());
  context->setContextProperty(QStringLiteral("panelModel"), panelModel_.get());
  context->setContextProperty(QStringLiteral("supportDiagnostics"), diagnosticsController_.get());
  context->setContextProperty(QStringLiteral("diagnosticLogViewer"), logViewer_.get());
  tailscale_ = std::make_unique<TailscalePresenceMonitor>();
  context->setContextProperty(QStringLiteral("tailscalePresence"), tailscale_.get());
  context->setContextProperty(QStringLiteral("uninstaller"), uninstaller_.get());
  context->setContextProperty(QStringLiteral("keyringNotice"), keyringNotice_.get());
  context->setContextProperty(QStringLiteral("corvaneBuild"), build_info());
  context->setContextProperty(QStringLiteral("appearance"), appearance_.get());
  context->setContextProperty(QStringLiteral("dock"), dock_.get());
  context->setContextProperty(QStringLiteral("startup"), startup_.get());
  context->setContextProperty(QStringLiteral("menuBarIcons"), icons_.get());
  context->setContextProperty(QStringLiteral("menuBarTraffic"), traffic_.get());
  context->setContextProperty(QStringLiteral("lanProxy"), lanProxy_.get());
  context->setContextProperty(QStringLiteral("shortcuts"), shortcuts_.get());
  context->setContextProperty(QStringLiteral("automation"), automationController_.get());
  context->setContextProperty(QStringLiteral("softwareUpdater"), updater_.get());
  context->setContextProperty(QStringLiteral("menuBarPresence"), menuBarPresence_.get());
  // Marked texts follow a language change at once.
  QObject::connect(language_.get(), &AppLanguageController::preferenceChanged, engine_.get(),
                   &QQmlApplicationEngine::retranslate);
  engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Window/MainWindow.qml")));
  for (QObject* root : engine_->rootObjects()) {
    if (auto* window = qobject_cast<QQuickWindow*>(root)) {
      windows_->registerMainWindow(window);
      presence_->applyTo(window);
      // Scripted tests read where the named controls are and what they show.
      const QString probed = qEnvironmentVariable("CORVANE_UI_PROBE");
      if (!probed.isEmpty()) {
        probe_ = std::make_unique<UIProbe>(window, probed.split(QLatin1Char(' '), Qt::SkipEmptyParts));
        QObject::connect(windowModel_.get(), &MainWindowModel::changed, probe_.get(), &UIProbe::schedule);
        probe_->schedule();
      }
      if (!options_.autostart) window->show();
      break;
    }
  }
  windows_->openWindowAction = [this] {
    if (engine_->rootObjects().isEmpty()) loadWindow();
  };
}

std::function<void()> CorvaneApp::exitSweep() const {
  if (!uninstaller_ || !uninstaller_->hasUninstalled()) return {};
  return [deleted = uninstaller_->deletedUserData()] {
    AppUninstallPerformer({}, UninstallLocations::forCurrentUser()).sweepAfterExit(deleted);
  };
}

void CorvaneApp::showPanel() {
  if (!panel_) {
    const int before = engine_->rootObjects().size();
    engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Panel/MenuBarPanelWindow.qml")));
    if (engine_->rootObjects().size() > before) panel_ = qobject_cast<QWindow*>(engine_->rootObjects().last());
    if (!panel_) return;
  }
  // Beside the tray icon, kept on its screen.
  const QRect icon = tray_->geometry();
  if (!icon.isEmpty()) {
    QRect area = panel_->screen() ? panel_->screen()->availableGeometry() : QRect();
    int x = icon.center().x() - panel_->width() / 2;
    int y = icon.bottom() + 4;
    if (!area.isEmpty()) {
      if (y + panel_->height() > area.bottom()) y = icon.top() - 4 - panel_->height();
      x = std::clamp(x, area.left(), std::max(area.left(), area.right() - panel_->width()));
    }
    panel_->setPosition(x, y);
  }
  panel_->show();
  panel_->raise();
  panel_->requestActivate();
  app_log().info("stage=menuBarPanel shown");
}

void CorvaneApp::showSettings() {
  if (!settings_) {
    const int before = engine_->rootObjects().size();
    engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Settings/SettingsWindow.qml")));
    if (engine_->rootObjects().size() > before) settings_ = qobject_cast<QWindow*>(engine_->rootObjects().last());
    if (!settings_) return;
    // Centred on the screen under the pointer, title bar included, and
    // never past its edges: left to the window manager it may be
    // cascaded off the bottom of a small screen.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
      const QRect area = screen->availableGeometry();
      constexpr int kTitleBar = 32;  // the frame is known only once shown
      const int x = area.left() + std::max(0, (area.width() - settings_->width()) / 2);
      const int y = area.top() + kTitleBar + std::max(0, (area.height() - kTitleBar - settings_->height()) / 2);
      settings_->setPosition(x, y);
    }
  }
  AppWindowManager::present(settings_);
  app_log().info("stage=settingsWindow shown");
}

int CorvaneApp::run() {
  if (!build()) return 1;
  // The X server gone: the loop ends and the application ends in order,
  // with the status of a lost display.
  constexpr auto noteLost = [] { app_log().info("stage=shell displayLost"); };
  displayLoss_ = X11DisplayLossWatch::forApplication(
      [noteLost] {
        noteLost();
        QCoreApplication::exit(1);
      },
      noteLost);
  if (displayLoss_ && displayLoss_->lost()) {
    noteLost();
    return 1;
  }
  application_.setQuitOnLastWindowClosed(false);
  delegate_->applicationWillFinishLaunching();
  loadWindow();
  delegate_->applicationDidFinishLaunching();
  tray_->show();
  if (!options_.urls.empty()) delegate_->openURLs(options_.urls);
  const int status = application_.exec();
  app_log().info("stage=shell exit status=" + std::to_string(status));
  // The termination stopped the tunnel; no engine mode uses a provider now.
  if (supervisor_) supervisor_->retireIdleProviders();
  return status;
}

}  // namespace app
