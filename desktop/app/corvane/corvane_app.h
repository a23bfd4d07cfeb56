#pragma once

#include <QObject>
#include <QWindow>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model/provider/provider_supervisor.h"

class QApplication;
class QQmlApplicationEngine;

namespace kit {
class AppGroupRoot;
class JsonFileDefaults;
}

namespace app {

class AppAppearanceController;
class AppMenuBarIconController;
class MenuBarTrafficController;
class MenuBarPresence;
class TrayStatusItem;
class X11DisplayLossWatch;
class AppDockVisibilityController;
class KeyringNotice;
class AppLanguageController;
class AppRuntimeEnvironmentController;
class AppStartupController;
class AppWindowManager;
class DesktopSettings;
class ApplicationDelegate;
class FreedesktopNotifier;
class JsonProviderPreferences;
class AutomationNotifications;
class NotificationSenders;
class AutomationController;
class GlobalShortcuts;
class LanProxyServer;
class SoftwareUpdater;
class LogindSleepWake;
class MainWindowModel;
struct ProfileServices;
class PanelModel;
class ProfileTextCompiler;
class ConnectivityDiagnostics;
class DiagnosticsController;
class DiagnosticLogViewerModel;
class TailscalePresenceMonitor;
class AppUninstallPerformer;
class UninstallController;
class NetlinkPathSource;
class QtScheduler;
class ShellActions;
class SingleInstance;
class TerminationSignalSource;
class TunnelManager;
class TunnelTermination;
class UIProbe;
class WindowPresence;
class XdgAutostart;

// What a launch was asked on its command line.
struct CorvaneOptions {
  // A profile used as the active one for this run (it is not stored).
  std::optional<std::filesystem::path> profile;
  // Connect once the model is prepared.
  bool connect = false;
  // Started at login: stay in the tray, no window.
  bool autostart = false;
  // How to run the packet-tunnel provider (tests: the scripted one).
  std::optional<ProviderProgram> provider;
  // corvane:// links to open.
  std::vector<std::string> urls;
  // Ask the running instance to quit.
  bool quit = false;
};

// The application: creates the long-lived controllers in their order,
// the model, the delegate and the window, and runs the event loop.
class CorvaneApp : public QObject {
  Q_OBJECT

 public:
  // `instance` listens for later launches' requests.
  CorvaneApp(QApplication& application, CorvaneOptions options, SingleInstance& instance);
  ~CorvaneApp() override;

  // 0 on an orderly end; 1 when the application could not start.
  int run();
  // What runs once this object is gone, after an uninstall: removes again
  // what the application wrote while it ended. None otherwise.
  std::function<void()> exitSweep() const;

 private:
  bool build();
  void loadWindow();
  // Shortcuts, notifications and software updates over the model.
  void startAutomation();
  void showPanel();
  void showSettings();
  // The panel's and settings' own names over the model, LAN sharing and
  // updates, the diagnostics; the main window's sections and settings
  // destinations.
  void buildPanelModel(const kit::AppGroupRoot& group);

  QApplication& application_;
  CorvaneOptions options_;
  SingleInstance& instance_;
  std::unique_ptr<QtScheduler> scheduler_;
  std::unique_ptr<kit::JsonFileDefaults> defaults_;
  std::unique_ptr<KeyringNotice> keyringNotice_;
  std::unique_ptr<AppLanguageController> language_;
  std::unique_ptr<DesktopSettings> desktopSettings_;
  std::unique_ptr<AppAppearanceController> appearance_;
  std::unique_ptr<AppWindowManager> windows_;
  std::unique_ptr<WindowPresence> presence_;
  std::unique_ptr<AppDockVisibilityController> dock_;
  std::unique_ptr<XdgAutostart> autostart_;
  std::unique_ptr<AppStartupController> startup_;
  std::unique_ptr<ProviderSupervisor> supervisor_;
  std::shared_ptr<JsonProviderPreferences> providerPreferences_;
  std::unique_ptr<class InstalledProviders> activator_;
  std::shared_ptr<ProfileTextCompiler> profileTooling_;
  std::unique_ptr<TunnelManager> tunnel_;
  std::unique_ptr<LanProxyServer> lanProxy_;
  std::unique_ptr<ApplicationDelegate> delegate_;
  std::unique_ptr<TerminationSignalSource> signalSource_;
  std::unique_ptr<LogindSleepWake> sleepWake_;
  std::unique_ptr<NetlinkPathSource> paths_;
  std::unique_ptr<AppRuntimeEnvironmentController> runtimeEnvironment_;
  std::unique_ptr<FreedesktopNotifier> notifier_;
  std::unique_ptr<AutomationNotifications> automation_;
  std::unique_ptr<NotificationSenders> senders_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::unique_ptr<X11DisplayLossWatch> displayLoss_;
  std::unique_ptr<AutomationController> automationController_;
  std::unique_ptr<SoftwareUpdater> updater_;
  std::unique_ptr<ShellActions> actions_;
  std::unique_ptr<MainWindowModel> windowModel_;
  std::unique_ptr<ProfileServices> profiles_;
  std::unique_ptr<PanelModel> panelModel_;
  std::unique_ptr<DiagnosticsController> diagnosticsController_;
  std::unique_ptr<DiagnosticLogViewerModel> logViewer_;
  std::unique_ptr<TailscalePresenceMonitor> tailscale_;
  std::unique_ptr<AppUninstallPerformer> uninstallPerformer_;
  std::unique_ptr<UninstallController> uninstaller_;
  std::unique_ptr<AppMenuBarIconController> icons_;
  std::unique_ptr<MenuBarTrafficController> traffic_;
  std::unique_ptr<TrayStatusItem> tray_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  std::unique_ptr<UIProbe> probe_;
  std::unique_ptr<MenuBarPresence> menuBarPresence_;
  QWindow* panel_ = nullptr;
  QWindow* settings_ = nullptr;
};

}  // namespace app
