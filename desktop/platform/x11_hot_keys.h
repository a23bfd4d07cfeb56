#pragma once

#include <QObject>

#include <memory>
#include <string>
#include <vector>

#include "desktop/model/platform/hot_key_registrar.h"

struct xcb_connection_t;
struct _XCBKeySymbols;
class QSocketNotifier;

namespace app {

// The shortcuts as passive key grabs on the X11 root window: each key is
// Ctrl+Alt with its letter, grabbed also with Caps Lock and Num Lock on so
// the lock keys do not disable it. A grab another client already holds is
// refused by the server (BadAccess): that is the conflict.
class X11HotKeyRegistrar final : public QObject, public HotKeyRegistrar {
  Q_OBJECT

 public:
  // None when no X display can be reached (Wayland without XWayland, no
  // DISPLAY); `display` none means $DISPLAY.
  static std::unique_ptr<X11HotKeyRegistrar> open(const char* display = nullptr);
  // Whether a grab sees the keys whatever app is in front. In a Wayland
  // session the X server is the compositor's XWayland, which gets keys
  // only while one of its own clients has the focus. Reads the session
  // type and the Wayland display as given (the environment's when none).
  static bool reachesEveryApp(const char* sessionType, const char* waylandDisplay);
  static bool reachesEveryApp();
  ~X11HotKeyRegistrar() override;

  std::optional<kit::GlobalShortcutKey> registerAll(const kit::GlobalShortcutPreferences& preferences,
                                                    Fired fired) override;
  void unregisterAll() override;

 private:
  struct Grab {
    unsigned char keycode;
    kit::GlobalShortcutAction action;
  };
  X11HotKeyRegistrar(xcb_connection_t* connection, unsigned root);
  void readEvents();

  xcb_connection_t* connection_;
  unsigned root_;
  _XCBKeySymbols* symbols_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<Grab> grabs_;
  Fired fired_;
};

}  // namespace app
