#pragma once

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "desktop/model/language/string_table.h"
#include "kit/stores/preference_stores.h"

namespace app {

enum class DateTextStyle { none, shortStyle, mediumStyle, longStyle, fullStyle };

// The in-app language: follow the system, Simplified Chinese or English.
// The controller owns the choice (one per process, on the main thread);
// the lookups are static and may be called from any thread. They read a
// small process-wide state (the installed language identifier and its
// string table), written only by apply() and copied under one short lock
// by every reader, so an identifier and its table always go together.
//
// Keys are the English texts exactly as the application writes them,
// placeholders included ("Connected for %@"); a key missing from the
// table is its own text.
class AppLanguageController : public QObject {
  Q_OBJECT
  // 0 follows the system, 1 Simplified Chinese, 2 English.
  Q_PROPERTY(int preference READ preferenceIndex WRITE setPreferenceIndex NOTIFY preferenceChanged)
  // "zh-Hans", "en", or empty while the system language is followed.
  Q_PROPERTY(QString languageIdentifier READ languageIdentifierText NOTIFY preferenceChanged)
  // Changes whenever the language does; views that look texts up through
  // the invokable calls below bind to it so they redraw at once.
  Q_PROPERTY(int revision READ revision NOTIFY preferenceChanged)

 public:
  // Loads the stored choice as the initial preference; the caller applies
  // it (the application entry does so at once, before any view exists).
  explicit AppLanguageController(kit::Defaults& defaults, QObject* parent = nullptr);

  kit::AppLanguagePreference preference() const { return preference_; }
  // Same value: nothing. Otherwise installs the new language, saves it,
  // then tells observers, so every text they draw is already the new one.
  void setPreference(kit::AppLanguagePreference preference);
  int preferenceIndex() const { return static_cast<int>(preference_); }
  void setPreferenceIndex(int index);
  QString languageIdentifierText() const { return installedIdentifier().value_or(QString()); }
  int revision() const { return revision_; }

  // The system's locale when following the system, else the chosen one.
  QLocale locale() const;

  // ----- process-wide lookups (any thread) -----
  static QString localized(const QString& key);
  static std::string localized(std::string_view key);
  // Looks the key up, then fills its placeholders from `arguments` in
  // order: "%@" takes a text, "%lld" ("%ld", "%d", "%llu", "%lu", "%u")
  // a whole number, "%1$@"/"%2$lld" pick by position, "%%" is a percent
  // sign. A placeholder without its argument is left out. A counted text
  // takes its form from its first whole number, as localizedCount does.
  static QString localizedFormat(const QString& key, const QVariantList& arguments);
  // The values one by one; a list of them, const or not, is the list
  // above (taken here it would be one value, the list, and fill nothing).
  template <typename... Args>
    requires(!(sizeof...(Args) == 1 && (std::is_same_v<std::remove_cvref_t<Args>, QVariantList> && ...)))
  static QString localizedFormat(const QString& key, Args&&... arguments) {
    const QVariantList list{QVariant::fromValue(std::forward<Args>(arguments))...};
    return localizedFormat(key, list);
  }
  // A counted text: the form of the key for the plural category `count`
  // takes in the lookup language ("%lld rule" for 1 in English), filled
  // from `arguments` (the count among them where the text shows it; empty
  // arguments show the count alone). Its whole numbers are counts, so
  // they are written the locale's way ("1,200").
  static QString localizedCount(const QString& key, qint64 count, const QVariantList& arguments = {});
  // A size or rate shown to the user: the lookup locale's digits and
  // decimal sign, `decimals` digits after it, no group separators.
  static QString localizedNumber(double value, int decimals);
  // The plural category of a count in the lookup language.
  static QString pluralCategory(qint64 count);
  // Short unit symbols ("1h 5m"), at most two units, zero units dropped.
  // With seconds: days to seconds, negative counts as 0; without: days to
  // minutes, anything below a minute counts as one minute.
  static QString formattedDuration(double seconds, bool includesSeconds);
  // How long a connection made at `sinceMs` has been up at `nowMs` (Unix
  // milliseconds), in whole seconds: the one source of "Connected for %@"
  // for the tray panel and the main window, and of the session's elapsed
  // time on the connections page.
  static QString connectedElapsedText(double sinceMs, double nowMs);
  static QString formattedDate(const QDateTime& date, DateTextStyle dateStyle, DateTextStyle timeStyle);
  // The region's name in the lookup language ("UK" means "GB"); the code
  // exactly as given when there is no name for it.
  static QString localizedRegionName(const QString& code);
  // The locale every lookup and formatter uses, made fresh on each call.
  static QLocale lookupLocale();

  // ----- installing a language -----
  // The folder of the string table a preference uses: "zh-Hans" or "en";
  // for the system case the first of `preferredLanguages` (the user's
  // languages, in order) that begins with "zh" or "en", else "en".
  static QString folderFor(kit::AppLanguagePreference preference, const QStringList& preferredLanguages);
  // The table to install: the folder's, or the application's own (keys
  // only) when the folder is missing.
  static std::shared_ptr<const StringTable> bundleFor(kit::AppLanguagePreference preference,
                                                      const QStringList& preferredLanguages);
  // Installs the identifier and table of `preference`; the system case
  // reads the user's languages from the system locale.
  static void apply(kit::AppLanguagePreference preference);
  static void apply(kit::AppLanguagePreference preference, const QStringList& preferredLanguages);
  static std::optional<QString> installedIdentifier();

  // ----- for tests -----
  // Called with every key a language folder's table lacks, on the thread
  // that looked it up (the application's own table lacks every key by
  // design and reports none). Empty: nothing is reported. A harness sets
  // it to collect what a rendering would show untranslated.
  using MissingKeyObserver = std::function<void(const QString& key)>;
  static void setMissingKeyObserver(MissingKeyObserver observer);

  // ----- for QML (bind to `revision` to follow a change) -----
  Q_INVOKABLE QString text(const QString& key) const { return localized(key); }
  Q_INVOKABLE QString format(const QString& key, const QVariantList& arguments) const {
    return localizedFormat(key, arguments);
  }
  Q_INVOKABLE QString count(const QString& key, qint64 count, const QVariantList& arguments) const {
    return localizedCount(key, count, arguments);
  }
  Q_INVOKABLE QString number(double value, int decimals) const { return localizedNumber(value, decimals); }
  Q_INVOKABLE QString duration(double seconds, bool includesSeconds) const {
    return formattedDuration(seconds, includesSeconds);
  }
  Q_INVOKABLE QString regionName(const QString& code) const { return localizedRegionName(code); }

 signals:
  void preferenceChanged();

 private:
  kit::AppLanguagePreferenceStore store_;
  kit::AppLanguagePreference preference_;
  int revision_ = 0;
};

}  // namespace app
