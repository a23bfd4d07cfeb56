/*
 * Turns shortcut choices into key grabs on the X root window and calls back when one is pressed.
 * open makes a connection of its own and finds the screen's root window; registerAll then replaces
 * the whole set of grabs, or ends with none if one is refused. The connection's socket wakes
 * readEvents through Qt's event loop, where presses are matched against the same grab list that
 * unregisterAll releases.
 */
#include "desktop/platform/x11_hot_keys.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QSocketNotifier>

#include <cstdlib>
#include <string_view>

namespace app {
namespace {

constexpr std::uint16_t kHotKeyModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;  // Ctrl+Alt
// Caps Lock and Num Lock (Mod2 on the usual keymaps) ride along.
constexpr std::uint16_t kHotKeyLockMasks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// The lower-case Latin keysym of a key choice's letter.
xcb_keysym_t hot_key_keysym(kit::GlobalShortcutKey key) {
  // The title must end in the key's letter. For "Ctrl+Alt+C" that is 'C': 67 - 65 + 97 = 99, the
  // code of 'c', and Latin keysyms equal their character codes.
  const std::string title = kit::display_title(key);  // "Ctrl+Alt+C"
  const char letter = title.back();
  return static_cast<xcb_keysym_t>(letter >= 'A' && letter <= 'Z' ? letter - 'A' + 'a' : letter);
}

}  // namespace

bool X11HotKeyRegistrar::reachesEveryApp(const char* sessionType, const char* waylandDisplay) {
  // A non-empty session type decides alone: "x11" gives true even with a Wayland display set. That
  // display counts only when the type is null or empty.
  if (sessionType && *sessionType) return std::string_view(sessionType) != "wayland";
  return !(waylandDisplay && *waylandDisplay);
}

bool X11HotKeyRegistrar::reachesEveryApp() {
  return reachesEveryApp(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

std::unique_ptr<X11HotKeyRegistrar> X11HotKeyRegistrar::open(const char* display) {
  int screenNumber = 0;
  // xcb_connect hands back an object even when it fails, so the error is asked for separately and
  // the object still has to be disconnected. screenNumber comes from the display name: ":0.1"
  // gives 1.
  xcb_connection_t* c = xcb_connect(display, &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::unique_ptr<X11HotKeyRegistrar>(new X11HotKeyRegistrar(c, it.data->root));
}

X11HotKeyRegistrar::X11HotKeyRegistrar(xcb_connection_t* connection, unsigned root)
    : connection_(connection), root_(root), symbols_(xcb_key_symbols_alloc(connection)) {
  notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &X11HotKeyRegistrar::readEvents);
}

X11HotKeyRegistrar::~X11HotKeyRegistrar() {
  unregisterAll();
  // The notifier watches the connection's descriptor, so it goes before xcb_disconnect closes
  // that.
  notifier_.reset();
  xcb_key_symbols_free(symbols_);
  xcb_disconnect(connection_);
}

std::optional<kit::GlobalShortcutKey> X11HotKeyRegistrar::registerAll(const kit::GlobalShortcutPreferences& preferences,
                                                                       Fired fired) {
  // The old grabs and callback go first, so a refusal below leaves nothing registered, not the
  // previous set.
  unregisterAll();
  for (const auto action : kit::kAllGlobalShortcutActions) {
    const auto key = preferences.keys.at(action);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, hot_key_keysym(key));
    // Only the first keycode is used. 0 means that the keymap has no key for the letter, which is
    // reported like a refused grab.
    const xcb_keycode_t code = codes ? codes[0] : 0;
    std::free(codes);
    bool refused = code == 0;
    for (const auto lock : kHotKeyLockMasks) {
      if (refused) break;
      // A grab matches the exact modifier state, hence one per lock combination. The check waits
      // for the server's answer to each.
      auto cookie = xcb_grab_key_checked(connection_, 1, root_, kHotKeyModifiers | lock, code, XCB_GRAB_MODE_ASYNC,
                                         XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        std::free(error);
        refused = true;
      }
    }
    if (refused) {
      // Ungrab this key's variants that did succeed, then every earlier key.
      if (code != 0) grabs_.push_back({code, action});
      // Ungrabbing a combination this client does not hold has no effect, so a partly grabbed key
      // can be released like a whole one.
      unregisterAll();
      return key;
    }
    grabs_.push_back({code, action});
  }
  fired_ = std::move(fired);
  return std::nullopt;
}

void X11HotKeyRegistrar::unregisterAll() {
  for (const auto& grab : grabs_)
    for (const auto lock : kHotKeyLockMasks) xcb_ungrab_key(connection_, grab.keycode, root_, kHotKeyModifiers | lock);
  // A round trip: the server has released the keys before this returns,
  // so another client (or a new registration) can take them at once.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  grabs_.clear();
  fired_ = nullptr;
}

void X11HotKeyRegistrar::readEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    // The mask drops the top bit, which marks events sent by another client.
    if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
      const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
      // Without the lock bits the four grabs look alike: Ctrl (4) + Alt (8) + Caps Lock (2) is 14
      // and becomes 12.
      const std::uint16_t mods = press->state & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
      for (const auto& grab : grabs_)
        if (grab.keycode == press->detail && mods == kHotKeyModifiers && fired_) {
          // The callback may register or unregister, which resets fired_ and clears grabs_: hence
          // the copy, and the break before the list is touched again.
          auto fired = fired_;
          fired(grab.action);
          break;
        }
    }
    std::free(event);
  }
}

}  // namespace app
