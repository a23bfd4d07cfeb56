#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "desktop/ui/tokens/design_tokens.h"

class QQmlEngine;
class QJSEngine;

namespace app {
class AppLanguageController;
}

namespace app::ui {

// What every component reads of its surroundings: the appearance (light
// or dark) and the reduce-motion option, kept in the shell's shared
// DesignTokens so the shell's views and the components follow one switch,
// and the language its own fixed labels are looked up in. One instance
// per process; the application sets it from the platform, the screenshot
// harness and the tests set it directly. Components never cache a
// resolved colour, so flipping `dark` repaints everything at once.
class DesignEnvironment : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskEnvironment)
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
  Q_PROPERTY(bool stillEndlessAnimations READ stillEndlessAnimations WRITE setStillEndlessAnimations NOTIFY
                 stillEndlessAnimationsChanged)
  // The shell's shared colours and animations, by name.
  Q_PROPERTY(app::ui::DesignTokens* tokens READ tokens CONSTANT)
  // Changes whenever the language does; texts looked up through
  // `localized` bind to it so they are read again.
  Q_PROPERTY(int languageRevision READ languageRevision NOTIFY languageChanged)

 public:
  static DesignEnvironment* instance();
  static DesignEnvironment* create(QQmlEngine*, QJSEngine*);

  bool dark() const { return tokens_.dark(); }
  void setDark(bool dark) { tokens_.setDark(dark); }
  bool reduceMotion() const { return tokens_.reduceMotion(); }
  void setReduceMotion(bool reduce) { tokens_.setReduceMotion(reduce); }
  DesignTokens* tokens() { return &tokens_; }

  // Endless animations (spinners, the sweeping bar, the connecting arc)
  // stand at their first frame: for pictures that must come out the same
  // on every run. Finite animations are not affected.
  bool stillEndlessAnimations() const { return still_endless_; }
  void setStillEndlessAnimations(bool still);

  // The components' own fixed labels ("Clear", "Help: %@", the help
  // topics) in the application's language.
  Q_INVOKABLE QString localized(const QString& key) const;
  Q_INVOKABLE QString localizedFormat(const QString& key, const QVariantList& arguments) const;
  // A counted text in the form `count` takes in the language.
  // A size or amount the language's way ("1,536", "1.5").
  Q_INVOKABLE QString localizedNumber(double value, int decimals) const;
  Q_INVOKABLE QString localizedCount(const QString& key, qint64 count, const QVariantList& arguments) const;
  // A region's name in the language ("JP": "Japan", "日本"); the code
  // itself where the language has none.
  Q_INVOKABLE QString regionName(const QString& code) const;
  // The day of an ISO 8601 date-time as the language writes it
  // ("Dec 1, 2026", "2026年12月1日"); empty for an unreadable text.
  Q_INVOKABLE QString mediumDate(const QString& iso) const;
  // The date and the time of day in one text the language's way ("Dec 1,
  // 2026, 14:05", "2026年12月1日 14:05"); empty for an unreadable date.
  Q_INVOKABLE QString mediumDateTime(const QString& iso) const;
  // "1h 5m" ("1小时5分钟"): the language's short units, seconds included.
  Q_INVOKABLE QString duration(double seconds) const;
  // Reads the texts again whenever `controller` changes the language.
  void followLanguage(AppLanguageController* controller);
  int languageRevision() const { return language_revision_; }

 signals:
  void darkChanged();
  void reduceMotionChanged();
  void stillEndlessAnimationsChanged();
  void languageChanged();

 private:
  DesignEnvironment();
  void tokensChanged();

  DesignTokens tokens_;
  bool last_dark_ = false;
  bool last_reduce_motion_ = false;
  bool still_endless_ = false;
  int language_revision_ = 0;
};

}  // namespace app::ui
