#include "desktop/platform/x11_display_loss.h"

#include <QAbstractEventDispatcher>
#include <QGuiApplication>

// After Qt's headers: Xlib's macros (Bool, Status) break them.
#include <X11/Xlib.h>
#include <glib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>

namespace app {

struct X11DisplayLossWatch::Source {
  GSource base;
  xcb_connection_t* connection;
  std::function<void()>* lost;
  bool reported;
};

namespace {

using Source = X11DisplayLossWatch::Source;

gboolean source_ready(Source* s) { return xcb_connection_has_error(s->connection) != 0; }

gboolean prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return source_ready(reinterpret_cast<Source*>(source));
}

gboolean check(GSource* source) { return source_ready(reinterpret_cast<Source*>(source)); }

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<Source*>(source);
  // Ready for as long as the connection is broken, so the platform's own
  // source (lower priority) is never dispatched again; told once.
  if (!s->reported) {
    s->reported = true;
    (*s->lost)();
  }
  return G_SOURCE_CONTINUE;
}

void finalize(GSource* source) { delete reinterpret_cast<Source*>(source)->lost; }

GSourceFuncs kFuncs = {prepare, check, dispatch, finalize, nullptr, nullptr};

// A plain pointer, not a std::function: another thread's exit may be
// running the static destructors already when the handler reads it.
std::atomic<void (*)()> lost_now{nullptr};

// Xlib's handler must not return. Told once even when several threads
// meet the broken connection at the same time.
int end_on_io_error(Display*) {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (!ending.test_and_set()) {
    if (auto* told = lost_now.load()) told();
    std::fflush(nullptr);
    ::_exit(1);
  }
  for (;;) ::pause();
}

}  // namespace

std::unique_ptr<X11DisplayLossWatch> X11DisplayLossWatch::forApplication(std::function<void()> lost, void (*lostNow)()) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  auto* dispatcher = QAbstractEventDispatcher::instance();
  if (!x11 || !x11->connection() || !dispatcher || !dispatcher->inherits("QEventDispatcherGlib")) return nullptr;
  auto* source = reinterpret_cast<Source*>(g_source_new(&kFuncs, sizeof(Source)));
  source->connection = x11->connection();
  source->lost = new std::function<void()>(std::move(lost));
  source->reported = false;
  // Above the platform's event source (default priority): when both are
  // ready only this one is dispatched.
  g_source_set_priority(&source->base, G_PRIORITY_HIGH);
  g_source_attach(&source->base, g_main_context_default());
  // In place of the platform's handler (installed with the application
  // object), which ends the process with exit(1).
  lost_now = lostNow;
  XSetIOErrorHandler(end_on_io_error);
  return std::unique_ptr<X11DisplayLossWatch>(new X11DisplayLossWatch(source));
}

bool X11DisplayLossWatch::lost() const { return source_ready(source_); }

X11DisplayLossWatch::~X11DisplayLossWatch() {
  g_source_destroy(&source_->base);
  g_source_unref(&source_->base);
}

}  // namespace app
