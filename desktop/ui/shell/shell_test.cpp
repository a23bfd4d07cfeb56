/*
 * Exercises the shell classes against in-memory defaults, a scripted model, offscreen windows and
 * real local sockets. The delegate tests hold a disconnect open through ScriptedTermination, send
 * further requests while it waits, then complete it with success or failure. The remaining tests
 * cover window hiding and recovery geometry, the hand-over between launches, and theme storage.
 * Tests that need Qt's application object call gui_app() first, and that one object serves the
 * whole process.
 */
#include <gtest/gtest.h>

#include <thread>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QWindow>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "desktop/model/platform/dock_visibility_controller.h"
#include "desktop/model/platform/fake_platform_services.h"
#include "desktop/model/runtime/one_shot.h"
#include "desktop/ui/shell/app_window_manager.h"
#include "desktop/ui/shell/appearance_controller.h"
#include "desktop/ui/shell/application_delegate.h"
#include "desktop/ui/shell/single_instance.h"
#include "desktop/ui/shell/window_recovery.h"
#include "kit/core/testing.h"

namespace app {
namespace {

// QGuiApplication keeps references to argc and argv, so they have static storage and outlive this
// call. The object is created on the first call and never deleted.
QGuiApplication& gui_app() {
  static int argc = 1;
  static char name[] = "app_shell_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    // Must be set before the constructor, which picks the platform plugin; offscreen lets the
    // windows exist without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

// A model whose disconnect ends when the test says so.
class ScriptedTermination final : public TerminationModel {
 public:
  Task<void> prepare() override {
    ++prepares;
    co_return;
  }
  bool isProviderActive() const override { return active; }
  bool hasUnsavedTrafficSamples() const override { return unsavedSamples; }
  bool hasPendingStatisticsWrites() const override { return false; }
  void prepareForApplicationTermination() override { ++preparations; }
  // Counts the call before suspending, so a test can see that a disconnect has started while its
  // answer is still open.
  Task<bool> disconnectForApplicationTermination() override {
    ++disconnects;
    auto wait = answer.wait();
    co_return co_await wait;
  }
  void handleExternalURL(const std::string& url) override { urls.push_back(url); }

  bool active = false;
  bool unsavedSamples = false;
  int prepares = 0;
  int preparations = 0;
  int disconnects = 0;
  std::vector<std::string> urls;
  OneShot<bool> answer;
};

// Wires a delegate to fakes and records what its hooks do. Members initialise in declaration
// order, so dock and windows stand before the delegate that refers to them. The hooks are given by
// position: exitProcess, finishTermination and armSignalSource are filled, while activate and
// checkForUpdates stay empty.
struct DelegateFixture {
  DelegateFixture() {
    (void)gui_app();
    delegate.setTunnel(model);
  }
  kit::InMemoryDefaults defaults;
  FakeApplicationPresence presence;
  AppDockVisibilityController dock{defaults, presence};
  AppWindowManager windows;
  std::shared_ptr<ScriptedTermination> model = std::make_shared<ScriptedTermination>();
  std::vector<int> exits;
  int finished = 0;
  std::function<void()> signal;
  ApplicationDelegate delegate{dock, windows,
                               ApplicationDelegate::Hooks{
                                   [this](int status) { exits.push_back(status); },
                                   [this] {
                                     // Follows the contract of the hook, which runs will-terminate
                                     // before the loop ends, so a finished quit also clears the
                                     // delegate's model.
                                     delegate.applicationWillTerminate();
                                     ++finished;
                                   },
                                   [this](std::function<void()> s) { signal = std::move(s); },
                                   {},
                                   {}}};
};

// Follows a deferred quit from request to finish and checks that three further requests, through
// three different entry points, start no second disconnect.
TEST(ApplicationDelegate, AQuitWhileConnectedIsAnsweredLateAndCompletes) {
  DelegateFixture f;
  kit::testing::CapturedLog log;
  f.delegate.applicationDidFinishLaunching();
  EXPECT_EQ(f.model->prepares, 1);
  // The callback arrived through armSignalSource; the delegate handed it over during launch.
  ASSERT_TRUE(f.signal);
  EXPECT_TRUE(log.contains("stage=applicationTermination signal=SIGTERM armed"));

  // Set after launch because the delegate reads it only when a quit is asked.
  f.model->active = true;
  f.delegate.terminate();
  EXPECT_TRUE(f.windows.isTerminating());
  EXPECT_TRUE(f.delegate.terminationReplyPending());
  // The coroutine has already run up to its await by the time terminate() returns, so no event
  // loop is needed here.
  EXPECT_EQ(f.model->disconnects, 1);
  EXPECT_EQ(f.finished, 0);
  // Asked again meanwhile: the earlier reply stands, nothing new starts.
  EXPECT_EQ(f.delegate.applicationShouldTerminate(), ApplicationDelegate::TerminateReply::later);
  EXPECT_TRUE(log.contains("stage=applicationTermination source=application requested pending=1"));
  f.delegate.terminate();
  f.delegate.handleQuitRequest();
  EXPECT_TRUE(log.contains("stage=applicationTermination terminateAction ignored reason=pending"));
  EXPECT_TRUE(log.contains("stage=applicationTermination quitRequest ignored reason=pending"));
  EXPECT_EQ(f.model->disconnects, 1);

  // Completing the answer resumes replyLater() within this call, so the results can be checked on
  // the next line.
  f.model->answer.complete(true);
  EXPECT_EQ(f.finished, 1);
  EXPECT_FALSE(f.delegate.terminationReplyPending());
  EXPECT_TRUE(log.contains("stage=applicationTermination willTerminate"));
  // Only the delegate's reference is dropped; the fixture still holds the model.
  EXPECT_EQ(f.delegate.tunnel(), nullptr);
  EXPECT_TRUE(f.exits.empty());
}

// Covers the two ways out of a quit that the previous test leaves open: an immediate finish with
// no disconnect, and a deferred quit whose disconnect reports false.
TEST(ApplicationDelegate, AQuitWithNothingPendingEndsAtOnceAndAFailedDisconnectCancels) {
  DelegateFixture f;
  f.delegate.terminate();
  EXPECT_EQ(f.finished, 1);
  EXPECT_EQ(f.model->disconnects, 0);

  DelegateFixture g;
  int cancelled = 0;
  QObject::connect(&g.delegate, &ApplicationDelegate::terminationCancelled, [&] { ++cancelled; });
  // Unsaved samples alone count as pending work, even with the provider inactive.
  g.model->unsavedSamples = true;
  EXPECT_EQ(g.delegate.applicationShouldTerminate(), ApplicationDelegate::TerminateReply::later);
  g.model->answer.complete(false);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(g.finished, 0);
  EXPECT_FALSE(g.delegate.terminationReplyPending());
  // The window manager stays terminating after a cancelled quit.
  EXPECT_TRUE(g.windows.isTerminating());
}

// Drives the signal path twice, once to success and once to failure. A second signal and an
// outside quit both arrive while the first disconnect waits, and neither may start another.
TEST(ApplicationDelegate, SigtermDisconnectsOnceAndExitsZero) {
  DelegateFixture f;
  kit::testing::CapturedLog log;
  f.delegate.applicationDidFinishLaunching();
  f.model->active = true;
  f.signal();
  f.signal();
  EXPECT_TRUE(log.contains("stage=applicationTermination signal=SIGTERM received"));
  EXPECT_TRUE(log.contains("stage=applicationTermination signal=SIGTERM ignored reason=pending"));
  EXPECT_EQ(f.model->disconnects, 1);
  // A quit is refused while the signal path runs, because handleQuitRequest() tests both pending
  // flags.
  f.delegate.handleQuitRequest();
  EXPECT_TRUE(log.contains("stage=applicationTermination quitRequest ignored reason=pending"));
  f.model->answer.complete(true);
  EXPECT_EQ(f.exits, std::vector<int>{0});
  EXPECT_TRUE(log.contains("stage=applicationTermination signal=SIGTERM exit"));
  // The signal path does not run will-terminate.
  EXPECT_FALSE(log.contains("willTerminate"));

  DelegateFixture g;
  kit::testing::CapturedLog failed;
  g.delegate.applicationDidFinishLaunching();
  // The provider is inactive here, yet a disconnect still starts: the signal path does not ask
  // whether work is pending.
  g.signal();
  g.model->answer.complete(false);
  EXPECT_TRUE(g.exits.empty());
  EXPECT_FALSE(g.delegate.signalTerminationPending());
  EXPECT_TRUE(failed.contains("stage=applicationTermination signal=SIGTERM cancelled reason=networkRecoveryFailed"));
}

// Checks the order of forwarded links, then that links arriving after will-terminate are dropped
// because the delegate no longer has a model.
TEST(ApplicationDelegate, LinksGoToTheModelInOrder) {
  DelegateFixture f;
  f.delegate.openURLs({"corvane://install-config?url=a", "corvane://install-config?url=b"});
  EXPECT_EQ(f.model->urls, (std::vector<std::string>{"corvane://install-config?url=a", "corvane://install-config?url=b"}));
  f.delegate.applicationWillTerminate();
  f.delegate.openURLs({"corvane://dropped"});
  // Still the two earlier links; the fixture's own reference is what makes the model readable
  // here.
  EXPECT_EQ(f.model->urls.size(), 2u);
}

// Walks one window through show, close and show again. While the application runs, close() reports
// false and the window is only hidden; once terminating is set, the same call is accepted.
TEST(AppWindowManager, ClosingHidesTheSameWindowUntilTerminating) {
  (void)gui_app();
  AppWindowManager windows;
  bool opened = false;
  windows.openWindowAction = [&] { opened = true; };
  windows.showMainWindow();  // nothing to show: opens one
  EXPECT_TRUE(opened);

  QWindow window;
  window.resize(320, 200);
  windows.showMainWindow();  // finds the first window that can be main
  EXPECT_EQ(windows.mainWindow(), &window);
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.close());
  EXPECT_FALSE(window.isVisible());
  windows.showMainWindow();
  EXPECT_TRUE(window.isVisible());
  windows.setTerminating(true);
  EXPECT_TRUE(window.close());
}

// Each case gives a window frame, the available screens and the expected new frame, with nullopt
// meaning that the window stays where it is. Sizes never change in the expected frames, even for a
// window larger than the screen.
TEST(WindowRecovery, MovesBackWhatIsOffScreenAndLeavesTheRest) {
  const QRectF screen(0, 0, 1440, 900);
  const QRectF right(1440, 0, 1920, 1080);
  struct Case {
    const char* name;
    QRectF frame;
    std::vector<QRectF> screens;
    std::optional<QRectF> expected;
  };
  // The 95% case spans x 680 to 1480 against an edge at 1440, so 760 of 800 columns remain and it
  // stays; at x -80 only 720 of 800, or 90%, remain and it moves. In the two-screen case the
  // overlaps are 140 by 100 = 14000 on the first and 660 by 100 = 66000 on the second, so the
  // second is chosen.
  const Case cases[] = {
      {"mostly on screen with its title bar", QRectF(100, 100, 800, 600), {screen}, std::nullopt},
      {"95% on screen, title visible", QRectF(680, 100, 800, 600), {screen}, std::nullopt},
      // The title strip above the top edge: the top goes to the screen's top.
      {"title bar above the screen", QRectF(100, -300, 800, 600), {screen}, QRectF(100, 0, 800, 600)},
      {"half the title strip off screen", QRectF(-80, 100, 800, 600), {screen}, QRectF(0, 100, 800, 600)},
      {"wider than every screen", QRectF(-3000, 100, 5000, 600), {screen}, QRectF(0, 100, 5000, 600)},
      {"taller than the screen", QRectF(100, -50, 800, 2000), {screen}, QRectF(100, 0, 800, 2000)},
      {"overlaps the larger share of the second screen", QRectF(1300, -500, 800, 600), {screen, right},
       QRectF(1440, 0, 800, 600)},
      {"invalid frame", QRectF(0, 0, 0, 100), {screen}, std::nullopt},
      {"no valid screen", QRectF(5000, 5000, 100, 100), {QRectF(0, 0, -1, 5)}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowRecovery::recoveryFrame(c.frame, c.screens), c.expected) << c.name;
  // Equal overlaps: the nearer centre wins.
  const QRectF left(0, 0, 1000, 1000), far(1000, 0, 1000, 3000);
  // The frame overlaps each screen by 100 by 10 = 1000. Its centre is (1000, -495), which is
  // nearer to (500, 500), the centre of left, than to (1500, 1500), the centre of far.
  auto moved = WindowRecovery::recoveryFrame(QRectF(900, -1000, 200, 1010), {left, far});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->top(), 0);
  // The two strips share 20 columns, x 40 to 60. Adding their areas would give 12000, so the
  // expected 10000 shows that shared ground counts once.
  EXPECT_DOUBLE_EQ(WindowRecovery::coveredArea(QRectF(0, 0, 100, 100), {QRectF(0, 0, 60, 100), QRectF(40, 0, 60, 100)}),
                   10000);
}

// Uses real sockets in a temporary folder to cover a launch with nobody listening, a refused
// second listener, a hand-over of two requests, and the replacement of a leftover socket file.
TEST(SingleInstance, ALaterLaunchHandsItsRequestsToTheFirstAndAStaleSocketIsReplaced) {
  (void)gui_app();
  kit::testing::TempDir dir;
  const auto path = dir.path() / "corvane" / "app.sock";
  SingleInstance first(path);
  EXPECT_FALSE(first.forward({QStringLiteral("show")}));  // nobody runs yet
  ASSERT_TRUE(first.listen());
  std::vector<QString> opened;
  int quits = 0;
  QObject::connect(&first, &SingleInstance::openRequested, [&](const QString& url) { opened.push_back(url); });
  QObject::connect(&first, &SingleInstance::quitRequested, [&] { ++quits; });
  SingleInstance second(path);
  // The kernel completes a connection to a listening socket before the server accepts it, so the
  // probe succeeds although the first instance's event loop is not running.
  EXPECT_FALSE(second.listen());
  // The first instance answers on this thread's event loop, so the second
  // writes from a helper thread.
  bool forwarded = false;
  std::thread launch([&] {
    SingleInstance later(path);
    forwarded = later.forward({QStringLiteral("open corvane://connect"), QStringLiteral("quit")});
  });
  // Turns the event loop in steps of up to 20 ms until both requests have arrived, and gives up
  // after 5 seconds so that a lost request fails the test instead of hanging it.
  QElapsedTimer waited;
  waited.start();
  while ((opened.empty() || quits == 0) && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Joined before forwarded is read, since the helper thread writes it.
  launch.join();
  EXPECT_TRUE(forwarded);
  EXPECT_EQ(opened, std::vector<QString>{QStringLiteral("corvane://connect")});
  EXPECT_EQ(quits, 1);

  // A socket left by a crashed launch: nobody answers, so it is replaced.
  const auto stale = dir.path() / "stale" / "app.sock";
  std::filesystem::create_directories(stale.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
  // Binding creates the socket file and closing the descriptor does not remove it. Nothing ever
  // listens on it, so a later connection is refused, as after a crash.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  SingleInstance restarted(stale);
  EXPECT_TRUE(restarted.listen());
}

// Each controller shares one defaults store, so what one leaves behind is what the next one reads.
// The applied list records every call of the applier, and its last entry is the theme in force.
TEST(AppearanceController, ReadsOnlyExactThemesAndWritesOnlyChanges) {
  kit::InMemoryDefaults defaults;
  std::vector<std::optional<ui::Appearance>> applied;
  auto applier = [&](std::optional<ui::Appearance> a) { applied.push_back(a); };
  {
    AppAppearanceController fresh(defaults, applier);
    EXPECT_EQ(fresh.preference(), AppAppearancePreference::system);
    EXPECT_EQ(applied.back(), std::nullopt);
    // Applying the default at construction must not store it.
    EXPECT_FALSE(defaults.object(AppAppearanceController::kAppearanceKey));
    fresh.setPreference(AppAppearancePreference::system);  // already chosen: nothing written
    EXPECT_FALSE(defaults.object(AppAppearanceController::kAppearanceKey));
    fresh.setPreference(AppAppearancePreference::dark);
    EXPECT_EQ(applied.back(), ui::Appearance::dark);
    EXPECT_EQ(defaults.text(AppAppearanceController::kAppearanceKey)->value_or(""), "dark");
    fresh.setPreference(AppAppearancePreference::system);  // the forced theme is cleared
    EXPECT_EQ(applied.back(), std::nullopt);
  }
  (void)defaults.set(AppAppearanceController::kAppearanceKey, std::string("Dark"));
  // A capital letter makes the text unknown, so the theme falls back to system while the stored
  // text stays untouched.
  AppAppearanceController capital(defaults, applier);
  EXPECT_EQ(capital.preference(), AppAppearancePreference::system);
  EXPECT_EQ(defaults.text(AppAppearanceController::kAppearanceKey)->value_or(""), "Dark");  // left as stored
  (void)defaults.set(AppAppearanceController::kAppearanceKey, std::string("light"));
  AppAppearanceController light(defaults, applier);
  EXPECT_EQ(applied.back(), ui::Appearance::light);
}

}  // namespace
}  // namespace app
