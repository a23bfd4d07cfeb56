#pragma once

#include <functional>
#include <memory>

namespace app {

// Notices that the application's X server went away, before the X11
// platform does. Left to itself, Qt's X11 platform ends the process with
// exit(1) from inside the event loop: the exit handlers and static
// destructors then run while the windows, the scene-graph render thread
// and the application's objects are still alive, and a render thread
// drawing into a destroyed static crashes the process. With this watch the
// loss is seen first (a GLib source of higher priority than the
// platform's), so `lost` can end the event loop and the application ends
// in order. A loss seen first by Xlib (the GL driver's calls, often on the
// render thread, while the loop is elsewhere) cannot wait for the loop:
// there `lostNow` is told and the process ends at once with status 1,
// without the exit handlers that would race the threads still running.
class X11DisplayLossWatch {
 public:
  // Watches the application's X connection; null when the application is
  // not on X11 or its event loop is not GLib's (then the platform's own
  // exit stays).
  static std::unique_ptr<X11DisplayLossWatch> forApplication(std::function<void()> lost, void (*lostNow)());
  ~X11DisplayLossWatch();
  // Whether the connection is already broken (a window created now would
  // draw on a server that is gone).
  bool lost() const;
  X11DisplayLossWatch(const X11DisplayLossWatch&) = delete;
  X11DisplayLossWatch& operator=(const X11DisplayLossWatch&) = delete;

  struct Source;

 private:
  explicit X11DisplayLossWatch(Source* source) : source_(source) {}
  Source* source_;
};

}  // namespace app
