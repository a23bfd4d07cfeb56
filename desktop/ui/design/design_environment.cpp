/*
 * Gives QML one process-wide object for appearance, motion and language. The dark and
 * reduce-motion values live in tokens_, whose single change signal is split here into one signal
 * per property. Text methods forward to AppLanguageController, and language changes reach bindings
 * only after followLanguage() has connected a controller.
 */
#include "desktop/ui/design/design_environment.h"

#include <QJSEngine>

#include "desktop/model/language/app_language_controller.h"

namespace app::ui {

DesignEnvironment::DesignEnvironment() {
  connect(&tokens_, &DesignTokens::tokensChanged, this, &DesignEnvironment::tokensChanged);
}

DesignEnvironment* DesignEnvironment::instance() {
  // Built on the first call and not destroyed afterwards, so pointers handed out earlier stay
  // valid.
  static DesignEnvironment* environment = new DesignEnvironment;
  return environment;
}

DesignEnvironment* DesignEnvironment::create(QQmlEngine*, QJSEngine*) {
  DesignEnvironment* environment = instance();
  // Shared by every engine of the process: no engine may delete it.
  QJSEngine::setObjectOwnership(environment, QJSEngine::CppOwnership);
  return environment;
}

// The tokens' signal does not say what changed, so the values are compared with those last
// announced: if only dark differs, only darkChanged is emitted. The new value is stored before the
// signal, so a handler that changes the tokens again is compared with the current state.
void DesignEnvironment::tokensChanged() {
  if (tokens_.dark() != last_dark_) {
    last_dark_ = tokens_.dark();
    emit darkChanged();
  }
  if (tokens_.reduceMotion() != last_reduce_motion_) {
    last_reduce_motion_ = tokens_.reduceMotion();
    emit reduceMotionChanged();
  }
}

void DesignEnvironment::setStillEndlessAnimations(bool still) {
  if (still_endless_ == still) return;
  still_endless_ = still;
  emit stillEndlessAnimationsChanged();
}

QString DesignEnvironment::localized(const QString& key) const { return AppLanguageController::localized(key); }

QString DesignEnvironment::localizedFormat(const QString& key, const QVariantList& arguments) const {
  return AppLanguageController::localizedFormat(key, arguments);
}

QString DesignEnvironment::localizedNumber(double value, int decimals) const {
  return AppLanguageController::localizedNumber(value, decimals);
}

QString DesignEnvironment::regionName(const QString& code) const {
  return AppLanguageController::localizedRegionName(code);
}

QString DesignEnvironment::localizedCount(const QString& key, qint64 count, const QVariantList& arguments) const {
  return AppLanguageController::localizedCount(key, count, arguments);
}

QString DesignEnvironment::mediumDate(const QString& iso) const {
  const QDateTime date = QDateTime::fromString(iso, Qt::ISODate);
  if (!date.isValid()) return QString();
  return AppLanguageController::formattedDate(date, DateTextStyle::mediumStyle, DateTextStyle::none);
}

QString DesignEnvironment::mediumDateTime(const QString& iso) const {
  const QDateTime date = QDateTime::fromString(iso, Qt::ISODate);
  if (!date.isValid()) return QString();
  return AppLanguageController::formattedDate(date, DateTextStyle::mediumStyle, DateTextStyle::shortStyle);
}

QString DesignEnvironment::duration(double seconds) const {
  return AppLanguageController::formattedDuration(seconds, true);
}

void DesignEnvironment::followLanguage(AppLanguageController* controller) {
  // Passing this as the context ends the connection when either object is destroyed.
  connect(controller, &AppLanguageController::preferenceChanged, this, [this] {
    // Only the change matters, not the number: a binding cannot watch a method call such as
    // localized(), but it is evaluated again when a property it reads is notified.
    ++language_revision_;
    emit languageChanged();
  });
}

}  // namespace app::ui
