#include <poll.h>
#include <cstring>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include "desktop/model/runtime/qt_test_support.h"
#include "desktop/platform/x11_hot_keys.h"

namespace app {
namespace {

// An Xvfb server of its own; the display number comes back through
// -displayfd (a bounded wait on the pipe, no sleep).
struct HotKeyXvfb {
  pid_t pid = -1;
  std::string display;
  HotKeyXvfb() {
    const auto program = QStandardPaths::findExecutable("Xvfb");
    if (program.isEmpty()) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      std::freopen("/dev/null", "w", stderr);
      ::execl(program.toLocal8Bit().constData(), "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char buf[16] = {};
    if (::poll(&p, 1, 10000) == 1 && ::read(fds[0], buf, sizeof buf - 1) > 0) display = ":" + std::string(buf, std::strcspn(buf, "\n"));
    ::close(fds[0]);
  }
  ~HotKeyXvfb() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(X11HotKeyRegistrar, RegistersUnderXvfbAndReportsATakenKey) {
  app::testing::qt_app();
  HotKeyXvfb xvfb;
  if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh --with-test-peers)";
  // Under a loaded machine the new server may still be settling: a few
  // short, bounded attempts.
  std::unique_ptr<X11HotKeyRegistrar> first, second;
  for (int i = 0; i < 40 && !(first && second); ++i) {
    if (!first) first = X11HotKeyRegistrar::open(xvfb.display.c_str());
    if (!second) second = X11HotKeyRegistrar::open(xvfb.display.c_str());
    if (!(first && second)) ::poll(nullptr, 0, 50);
  }
  if (!(first && second)) GTEST_SKIP() << "Xvfb on " << xvfb.display << " accepted no connection";
  kit::GlobalShortcutPreferences preferences;
  preferences.enabled = true;
  std::vector<kit::GlobalShortcutAction> fired;
  EXPECT_EQ(first->registerAll(preferences, [&](kit::GlobalShortcutAction a) { fired.push_back(a); }), std::nullopt);

  // Another client wants the same keys: refused at the first one.
  EXPECT_EQ(second->registerAll(preferences, [](kit::GlobalShortcutAction) {}), kit::GlobalShortcutKey::c);
  // With toggle moved to a free key, the third action's key (global, G)
  // is the one refused, and the keys before it are let go again.
  auto moved = preferences;
  moved.keys[kit::GlobalShortcutAction::toggleConnection] = kit::GlobalShortcutKey::k;
  moved.keys[kit::GlobalShortcutAction::ruleMode] = kit::GlobalShortcutKey::l;
  EXPECT_EQ(second->registerAll(moved, [](kit::GlobalShortcutAction) {}), kit::GlobalShortcutKey::g);
  first->unregisterAll();
  EXPECT_EQ(second->registerAll(moved, [](kit::GlobalShortcutAction) {}), std::nullopt);  // K and L were released
  second->unregisterAll();

  // A key press reaches the action (xdotool as the typing peer).
  const auto xdotool = QStandardPaths::findExecutable("xdotool");
  if (xdotool.isEmpty()) GTEST_SKIP() << "xdotool is not installed: the key press is not tried";
  ASSERT_EQ(first->registerAll(preferences, [&](kit::GlobalShortcutAction a) { fired.push_back(a); }), std::nullopt);
  QProcess typing;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromStdString(xvfb.display));
  typing.setProcessEnvironment(env);
  typing.start(xdotool, {"key", "ctrl+alt+g"});
  EXPECT_TRUE(app::testing::wait_until([&] { return !fired.empty(); }));
  EXPECT_EQ(fired, std::vector<kit::GlobalShortcutAction>{kit::GlobalShortcutAction::globalMode});
  typing.waitForFinished();
}

}  // namespace
}  // namespace app

// Grabs reach every app in an X11 session; in a Wayland session (named,
// or known only by its display) they reach only XWayland's own clients.
TEST(X11HotKeyRegistrar, ReachesEveryAppOnlyOutsideAWaylandSession) {
  struct Case {
    const char* sessionType;
    const char* waylandDisplay;
    bool reaches;
  };
  for (const Case& c : {Case{"x11", nullptr, true}, Case{"x11", "wayland-0", true}, Case{"wayland", nullptr, false},
                        Case{"wayland", "wayland-0", false}, Case{nullptr, "wayland-0", false}, Case{"", "", true},
                        Case{nullptr, nullptr, true}, Case{"tty", nullptr, true}}) {
    EXPECT_EQ(app::X11HotKeyRegistrar::reachesEveryApp(c.sessionType, c.waylandDisplay), c.reaches)
        << (c.sessionType ? c.sessionType : "(none)") << " " << (c.waylandDisplay ? c.waylandDisplay : "(none)");
  }
}
