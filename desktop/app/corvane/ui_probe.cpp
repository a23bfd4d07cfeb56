/*
 * Logs where named items sit in a window, paced by the window's frame signal. A call to schedule()
 * only sets a flag and asks for a repaint. The handler of the next swapped frame clears the flag
 * and reports, so several calls share one report.
 */
#include "desktop/app/corvane/ui_probe.h"

#include <QQuickItem>

#include "kit/core/app_log.h"

namespace app {
namespace {

// Depth first, an item before its children: with duplicate names the first one met wins.
QQuickItem* find_named_item(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = find_named_item(child, name)) return found;
  }
  return nullptr;
}

}  // namespace

UIProbe::UIProbe(QQuickWindow* window, QStringList names, QObject* parent)
    : QObject(parent), window_(window), names_(std::move(names)) {
  // Queued to this thread when the window renders on its own.
  connect(window_, &QQuickWindow::frameSwapped, this, [this] {
    if (!window_) return;
    // This frame reports even with nothing scheduled; once ready_ is set, later frames need
    // schedule().
    const bool first_exposed = !ready_ && window_->isExposed();
    if (!scheduled_ && !first_exposed) return;
    scheduled_ = false;
    if (first_exposed) {
      ready_ = true;
      static const kit::Logger logger = kit::AppLog::logger(kit::LogCategory::appLifecycle);
      logger.info(std::string("stage=uiProbe window ready active=") + (window_->isActive() ? "1" : "0"));
    }
    report();
  });
}

void UIProbe::schedule() {
  if (!window_ || names_.isEmpty()) return;
  scheduled_ = true;
  // An idle window may draw no new frame by itself, and the report would wait.
  window_->update();
}

void UIProbe::report() {
  static const kit::Logger logger = kit::AppLog::logger(kit::LogCategory::appLifecycle);
  for (const QString& name : names_) {
    QQuickItem* item = find_named_item(window_->contentItem(), name);
    // A name absent from the item tree is skipped without a log line.
    if (!item) continue;
    const QPointF at = item->mapToScene(QPointF(0, 0));
    logger.info("stage=uiProbe object=" + name.toStdString() + " x=" + std::to_string(qRound(at.x())) +
                " y=" + std::to_string(qRound(at.y())) + " width=" + std::to_string(qRound(item->width())) +
                " height=" + std::to_string(qRound(item->height())) + " visible=" + (item->isVisible() ? "1" : "0") +
                " enabled=" + (item->isEnabled() ? "1" : "0") +
                " text=" + item->property("text").toString().toStdString());
  }
}

}  // namespace app
