/*
 * Tests the Linux desktop services against temporary folders and private D-Bus daemons, so the
 * user's own files and session stay out of it. The file tests write entries, run the class and
 * compare the text on disk. The D-Bus tests start a daemon, let one connection play the desktop's
 * service and give the other to the class under test. The bus tests skip themselves when the
 * daemon cannot be started. Slots and replies need the Qt event loop, so results that arrive later
 * are waited for and not read at once.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/model/platform/startup_controller.h"
#include "desktop/model/runtime/qt_test_support.h"
#include "desktop/platform/desktop_entry.h"
#include "desktop/platform/desktop_settings.h"
#include "desktop/platform/freedesktop_notifier.h"
#include "desktop/platform/journald_log_sink.h"
#include "desktop/platform/logind_sleep_wake.h"
#include "desktop/platform/netlink_path_source.h"
#include "desktop/platform/xdg_autostart.h"
#include "kit/core/testing.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string, so a test then fails on the
// text it compares and not here.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Drives the switch through the controller and checks the file on disk after each turn, so the
// controller's answer and the folder's state are held to agree.
TEST(XdgAutostart, TheEntryAppearsAndDisappearsWithTheSwitch) {
  kit::testing::TempDir dir;
  XdgAutostart autostart(dir.path() / "autostart", "/opt/My \"Apps\"/corvane");
  AppStartupController startup(autostart);
  EXPECT_FALSE(startup.isLaunchAtLoginEnabled());
  startup.setLaunchAtLoginEnabled(true);
  ASSERT_TRUE(fs::exists(autostart.entryPath()));
  EXPECT_TRUE(startup.isLaunchAtLoginEnabled());
  const auto text = read_text(autostart.entryPath());
  // The quotes inside the path must arrive escaped with a backslash within the outer quotes, and
  // the --autostart argument stands outside them.
  EXPECT_NE(text.find("Exec=\"/opt/My \\\"Apps\\\"/corvane\" --autostart\n"), std::string::npos) << text;
  startup.setLaunchAtLoginEnabled(false);
  EXPECT_FALSE(fs::exists(autostart.entryPath()));
  EXPECT_FALSE(startup.isLaunchAtLoginEnabled());

  // A desktop that switched the entry off, or someone else's entry, is
  // not ours to count as on; turning on writes ours over it.
  fs::create_directories(dir.path() / "autostart");
  // The first file is our own text with Hidden=true added, the second a foreign Exec line. Both
  // exist under our file name, so the existence of the file alone must not count as enabled.
  std::ofstream(autostart.entryPath()) << autostart.entryText() << "Hidden=true\n";
  EXPECT_EQ(autostart.status(), LoginItemStatus::notRegistered);
  std::ofstream(autostart.entryPath()) << "[Desktop Entry]\nExec=other\n";
  EXPECT_EQ(autostart.status(), LoginItemStatus::notRegistered);
  startup.setLaunchAtLoginEnabled(true);
  EXPECT_EQ(autostart.status(), LoginItemStatus::enabled);
}

TEST(XdgAutostart, AnUnwritableFolderIsAnError) {
  // /proc accepts no new folders, not even from root, so creating the folder fails whoever runs
  // the test.
  XdgAutostart autostart("/proc/corvane-no-such/autostart", "/usr/bin/corvane");
  AppStartupController startup(autostart);
  startup.setLaunchAtLoginEnabled(true);
  ASSERT_TRUE(startup.errorMessage().has_value());
  EXPECT_NE(startup.errorMessage()->find("cannot be created"), std::string::npos);
  EXPECT_FALSE(startup.isLaunchAtLoginEnabled());
}

// Starts from a list that already has another group and another default handler, to show that
// install() adds its line without losing theirs.
TEST(DesktopEntry, RegistersTheSchemeOnceAndKeepsTheUsersOtherHandlers) {
  kit::testing::TempDir dir;
  DesktopEntry entry(dir.path() / "data", dir.path() / "config", "/opt/corvane 1/corvane");
  fs::create_directories(dir.path() / "config");
  std::ofstream(entry.mimeAppsPath()) << "[Added Associations]\ntext/html=firefox.desktop;\n\n"
                                      << "[Default Applications]\nx-scheme-handler/https=firefox.desktop\n";
  auto first = entry.install();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  const auto text = read_text(entry.entryPath());
  EXPECT_NE(text.find("Exec=\"/opt/corvane 1/corvane\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MimeType=x-scheme-handler/corvane;application/x-corvane-archive;\n"), std::string::npos);
  EXPECT_NE(read_text(entry.mimePackagePath()).find("*.corvanearchive"), std::string::npos);
  // The new line goes directly under the group's header, above the https handler that was there;
  // the group before it is unchanged to the letter.
  EXPECT_EQ(read_text(entry.mimeAppsPath()),
            "[Added Associations]\ntext/html=firefox.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/corvane=corvane.desktop\nx-scheme-handler/https=firefox.desktop\n");
  // With the files already as wanted, the second run has nothing to write and answers false.
  auto again = entry.install();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);

  // The two edge cases of the list: an empty text gains the group, and a default set to another
  // entry is replaced in place while the group after it stays.
  EXPECT_EQ(mime_apps_with_default("", "x-scheme-handler/corvane", "corvane.desktop"),
            "[Default Applications]\nx-scheme-handler/corvane=corvane.desktop\n");
  EXPECT_EQ(mime_apps_with_default("[Default Applications]\nx-scheme-handler/corvane=other.desktop\n[X]\na=b\n",
                                   "x-scheme-handler/corvane", "corvane.desktop"),
            "[Default Applications]\nx-scheme-handler/corvane=corvane.desktop\n[X]\na=b\n");
}

// Goes through the life of a user copy: an earlier run writes it, entries in a system folder are
// judged, and the copy goes once one of them starts this very program. A user's own entry for
// another program must outlast this.
TEST(DesktopEntry, AnInstalledEntryForThisProgramTakesThePlaceOfTheUsersCopy) {
  kit::testing::TempDir dir;
  const auto system = dir.path() / "system";
  fs::create_directories(system / "applications");
  const fs::path program = "/opt/corvane 1/bin/corvane";
  // An earlier run wrote the user's copy, and a user's own entry for
  // another copy is theirs.
  DesktopEntry before(dir.path() / "data", dir.path() / "config", program);
  // No system folders are given here, so install() writes the user copy that the later steps
  // expect to see removed.
  ASSERT_TRUE(before.install().ok());
  ASSERT_TRUE(fs::exists(before.entryPath()));

  struct Case {
    std::string exec;
    bool installed;
  } cases[] = {
      {"Exec=\"/opt/corvane 1/bin/corvane\" %u", true},
      {"Exec=\"/opt/corvane 1/bin/corvane\"", true},
      {"Exec=/usr/bin/corvane %u", false},
      {"Exec=\"/opt/corvane 1/bin/corvane", false},  // no closing quote
      {"Exec=", false},
  };
  // Each case overwrites the same system entry and asks again with a new object. The first folder
  // in the list does not exist, which must not stop the search before the second.
  for (const auto& c : cases) {
    std::ofstream(system / "applications" / "corvane.desktop") << "[Desktop Entry]\nType=Application\n" << c.exec << "\n";
    DesktopEntry entry(dir.path() / "data", dir.path() / "config", program, {dir.path() / "none", system});
    EXPECT_EQ(entry.installedSystemWide(), c.installed) << c.exec;
  }
  // An Exec line of another group is not the entry's.
  std::ofstream(system / "applications" / "corvane.desktop")
      << "[Desktop Action x]\nExec=\"/opt/corvane 1/bin/corvane\"\n[Desktop Entry]\nExec=other\n";
  // The matching Exec stands in an action's group, while the main group starts something else, so
  // the answer must be false.
  EXPECT_FALSE(DesktopEntry(dir.path() / "data", dir.path() / "config", program, {system}).installedSystemWide());

  std::ofstream(system / "applications" / "corvane.desktop") << "[Desktop Entry]\nExec=\"" << program.string()
                                                              << "\" %u\n";
  DesktopEntry installed(dir.path() / "data", dir.path() / "config", program, {system});
  auto done = installed.install();
  ASSERT_TRUE(done.ok());
  // Removing the earlier copy counts as a change, so the first run answers true. The second finds
  // nothing left to remove and answers false.
  EXPECT_TRUE(*done);
  EXPECT_FALSE(fs::exists(installed.entryPath()));
  EXPECT_FALSE(fs::exists(installed.mimePackagePath()));
  // The default handler stays set: it names the entry by its file name, which the system folder
  // now provides.
  EXPECT_NE(read_text(installed.mimeAppsPath()).find("x-scheme-handler/corvane=corvane.desktop\n"), std::string::npos);
  auto again = installed.install();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  // A user's own entry stays.
  std::ofstream(installed.entryPath()) << "[Desktop Entry]\nExec=/home/me/corvane %u\n";
  // The entry has our file name, but its Exec starts /home/me/corvane and not this program, so
  // install() must leave it alone.
  ASSERT_TRUE(installed.install().ok());
  EXPECT_TRUE(fs::exists(installed.entryPath()));

  // Undoes both kinds of escaping: \" becomes a quote and %% becomes a single percent sign. The %u
  // after the closing quote is a further argument and is dropped. The next check shows that
  // leading spaces are skipped and that an unquoted program ends at the space.
  EXPECT_EQ(desktop_exec_program("\"/a \\\"b\\\"/c%%d\" %u"), "/a \"b\"/c%d");
  EXPECT_EQ(desktop_exec_program("  /usr/bin/corvane %u"), "/usr/bin/corvane");
}

TEST(JournaldLogSink, EveryLineAlsoReachesTheNextSink) {
  std::vector<kit::LogRecord> seen;
  // set_sink hands back the sink that was in place. It is restored before the assertions, because
  // the test's sink refers to the local vector and must not stay installed when an assertion
  // leaves the test early.
  auto previous = kit::AppLog::set_sink(journald_log_sink([&](const kit::LogRecord& r) { seen.push_back(r); }));
  kit::AppLog::logger(kit::LogCategory::appLifecycle).info("stage=platformTest journal line");
  kit::AppLog::set_sink(std::move(previous));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "stage=platformTest journal line");
}

// Uses a made-up reader, so the fingerprint is known in advance and does not depend on the
// machine's network.
TEST(NetlinkPathSource, TheFirstFingerprintArrivesAtStart) {
  (void)testing::qt_app();
  int reads = 0;
  NetlinkPathSource source([&] {
    ++reads;
    NetworkPathFingerprint f;
    f.physicalSignature = "eth0#2|10.0.0.2";
    return f;
  });
  std::vector<NetworkPathFingerprint> delivered;
  source.start([&](NetworkPathFingerprint f) { delivered.push_back(std::move(f)); });
  // No events are processed since start(), so the one fingerprint must have come directly from
  // that call. A change seen by the monitor meanwhile would still be waiting in the queue.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].physicalSignature, "eth0#2|10.0.0.2");
  // The machine's own path reads without failing.
  auto here = NetlinkPathSource::currentFingerprint();
  // The content differs from machine to machine, so only its presence is checked.
  EXPECT_FALSE(here.physicalSignature.empty());
}

// A private session bus from Debian's dbus-daemon, gone with the object.
class PrivateBus {
 public:
  // Each early return leaves the address empty, which ready() reports as false; the tests check
  // that before they connect.
  PrivateBus() {
    const auto program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) return;
    // --nofork keeps the daemon as this process's child, so killing it in the destructor really
    // ends it. --print-address writes the address to standard output, where one line is read.
    daemon_.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) return;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    // Connection names are shared across the process. Dropping them here lets the next test
    // connect to its own daemon under the same names and not get the old connection back.
    QDBusConnection::disconnectFromBus(QStringLiteral("corvane-test-client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("corvane-test-peer"));
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
  bool ready() const { return !address_.isEmpty(); }
  QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(address_, name); }

 private:
  QProcess daemon_;
  QString address_;
};

// Plays the desktop's notification server.
class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QStringList titles;
  // Raised before use, so the first notification gets the id 41.
  uint next = 40;
  std::vector<uint> replaced;

 public slots:
  // The parameter types form the D-Bus signature of the call, so they must match what the notifier
  // sends. A call that replaces a notification gets the same id back, as a real server does.
  uint Notify(const QString&, uint replaces, const QString&, const QString& summary, const QString&,
              const QStringList&, const QVariantMap&, int) {
    titles << summary;
    replaced.push_back(replaces);
    return replaces ? replaces : ++next;
  }
};

// One bus carries both services in turn: a notification is posted, replaced and clicked, and then
// a suspend and a resume are signalled.
TEST(FreedesktopServices, NotificationsPostAndClicksComeBackAndLogindSleepIsSeen) {
  (void)testing::qt_app();
  PrivateBus bus;
  if (!bus.ready()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps.sh --with-test-peers)";
  auto peer = bus.connect(QStringLiteral("corvane-test-peer"));
  auto client = bus.connect(QStringLiteral("corvane-test-client"));
  ASSERT_TRUE(peer.isConnected() && client.isConnected());
  NotificationServer server;
  // The object is exported before the name is claimed, so a caller that finds the name also finds
  // the object.
  ASSERT_TRUE(peer.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                  QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(peer.registerService(QStringLiteral("org.freedesktop.Notifications")));

  FreedesktopNotifier notifier(client);
  std::vector<std::string> clicked;
  notifier.setResponseHandler([&](const std::string& id) { clicked.push_back(id); });
  notifier.post({"connection", "Connection lost", "The tunnel disconnected unexpectedly."});
  ASSERT_TRUE(testing::wait_until([&] { return server.titles.size() == 1; }));
  // Let the reply land before the server sends its signal.
  QDBusMessage ping = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
  client.call(ping);
  // Runs the handler that stores the server's id. Without that id the repeat below would go out
  // with 0 and not 41.
  QCoreApplication::processEvents();
  // A repeat of the same identifier replaces the shown one.
  notifier.post({"connection", "Connected", ""});
  ASSERT_TRUE(testing::wait_until([&] { return server.titles.size() == 2; }));
  // The first post knows no id and sends 0; the second sends the 41 it was given.
  EXPECT_EQ(server.replaced, (std::vector<uint>{0, 41}));

  auto action = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                           QStringLiteral("org.freedesktop.Notifications"),
                                           QStringLiteral("ActionInvoked"));
  action << uint(41) << QStringLiteral("default");
  // Sent from the connection that owns the notification service's name, because the notifier
  // subscribed to signals from that name.
  peer.send(action);
  ASSERT_TRUE(testing::wait_until([&] { return clicked.size() == 1; }));
  EXPECT_EQ(clicked[0], "connection");

  // The peer does not own logind's name here; the subscription takes any sender, so path,
  // interface and signal name are enough.
  LogindSleepWake logind(client);
  std::vector<SleepWakeEvent> events;
  logind.start([&](SleepWakeEvent e) { events.push_back(e); });
  ASSERT_TRUE(logind.connected());
  // Sent as true and then false, so the expected order is a sleep followed by a wake.
  for (bool sleeping : {true, false}) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                             QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    peer.send(signal);
  }
  ASSERT_TRUE(testing::wait_until([&] { return events.size() == 2; }));
  EXPECT_EQ(events, (std::vector<SleepWakeEvent>{SleepWakeEvent::willSleep, SleepWakeEvent::didWake}));
}

// Plays the desktop portal's settings.
class PortalSettings : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public slots:
  // Wraps the value in two variants, as the portal does for Read, so that the unwrapping is tested
  // too. The colour scheme is 1, which means dark; other keys answer true, so animations are on.
  QDBusVariant Read(const QString& group, const QString& key) {
    if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
      return QDBusVariant(QVariant::fromValue(QDBusVariant(uint(1))));
    return QDBusVariant(QVariant::fromValue(QDBusVariant(true)));
  }
};

// Checks the values read at construction first and then a change that arrives as a signal.
TEST(FreedesktopServices, ThePortalsDarkPreferenceAndAnimationSwitchAreFollowed) {
  (void)testing::qt_app();
  PrivateBus bus;
  if (!bus.ready()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps.sh --with-test-peers)";
  auto peer = bus.connect(QStringLiteral("corvane-test-peer"));
  auto client = bus.connect(QStringLiteral("corvane-test-client"));
  PortalSettings portal;
  ASSERT_TRUE(peer.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                  QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(peer.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  // The client's calls block, so the portal answers from a thread of its own.
  QThread portalThread;
  // Calls to an exported object run in the thread the object lives in. Were that the test's own
  // thread, the constructor below would block it and the read would time out without an answer.
  portal.moveToThread(&portalThread);
  portalThread.start();
  DesktopSettings settings(client);
  // The blocking reads end with the constructor, and the signal below is sent by the connection
  // itself, so the portal's thread is no longer needed.
  portalThread.quit();
  portalThread.wait();
  EXPECT_EQ(settings.prefersDark(), true);
  EXPECT_FALSE(settings.reduceMotion());

  int changes = 0;
  QObject::connect(&settings, &DesktopSettings::changed, [&] { ++changes; });
  auto changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                            QStringLiteral("org.freedesktop.portal.Settings"),
                                            QStringLiteral("SettingChanged"));
  // A signal carries the value in one variant, unlike the two of a Read reply. Animations turned
  // to false must come out as reduced motion.
  changed << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations")
          << QVariant::fromValue(QDBusVariant(false));
  peer.send(changed);
  ASSERT_TRUE(testing::wait_until([&] { return changes == 1; }));
  EXPECT_TRUE(settings.reduceMotion());

  // Without a portal both stay unknown, and quickly.
  PrivateBus empty;
  DesktopSettings none(empty.connect(QStringLiteral("corvane-test-lonely")));
  // PrivateBus drops only the client and peer names, so this third one is dropped by hand.
  QDBusConnection::disconnectFromBus(QStringLiteral("corvane-test-lonely"));
  EXPECT_FALSE(none.prefersDark().has_value());
}

}  // namespace
}  // namespace app

#include "platform_linux_test.moc"
