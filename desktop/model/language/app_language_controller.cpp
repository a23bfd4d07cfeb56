/*
 * Switches the application's language and renders keys, numbers, durations, dates and region names
 * in it. apply() puts an identifier and a string table into one mutex-guarded process-wide state;
 * lookups copy what they need from it under the lock and work on the copy after releasing it.
 * Formatting takes two steps: the table gives the text for a key, then a small placeholder parser
 * puts the arguments in, with a count choosing the form first when the key has plural forms. The
 * controller object holds the user's choice, and constructing it installs nothing, so apply() must
 * run before lookups follow the stored choice.
 */
#include "desktop/model/language/app_language_controller.h"

#include <QCoreApplication>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "desktop/model/language/language_translator.h"
#include "desktop/model/language/plural_category.h"

namespace app {
namespace {

// The process-wide lookup state: created on first use, never destroyed.
struct LanguageLookupState {
  std::mutex lock;
  std::optional<QString> identifier;
  std::shared_ptr<const StringTable> table = StringTable::application();
  std::shared_ptr<const AppLanguageController::MissingKeyObserver> missing_key_observer;
};

LanguageLookupState& language_lookup_state() {
  // Held by pointer so that no destructor runs at exit: a thread or static object still looking
  // texts up then finds the state intact. The language makes this first initialization
  // thread-safe.
  static auto* state = new LanguageLookupState();
  return *state;
}

// A snapshot of the state without its mutex. The shared pointers keep the old table and observer
// alive for a lookup in progress while another thread installs new ones.
struct LanguageLookupCopy {
  std::optional<QString> identifier;
  std::shared_ptr<const StringTable> table;
  std::shared_ptr<const AppLanguageController::MissingKeyObserver> missing_key_observer;
};

LanguageLookupCopy copy_language_lookup() {
  auto& state = language_lookup_state();
  std::lock_guard guard(state.lock);
  // The returned copy is built before the guard is released, so its three members come from the
  // same moment.
  return {state.identifier, state.table, state.missing_key_observer};
}

std::optional<QString> copy_language_identifier() {
  auto& state = language_lookup_state();
  std::lock_guard guard(state.lock);
  return state.identifier;
}

// Empty stands for following the system, which callers turn into QLocale::system().
std::optional<QString> identifier_of(kit::AppLanguagePreference preference) {
  switch (preference) {
    case kit::AppLanguagePreference::simplifiedChinese:
      return QStringLiteral("zh-Hans");
    case kit::AppLanguagePreference::english:
      return QStringLiteral("en");
    case kit::AppLanguagePreference::system:
      break;
  }
  return std::nullopt;
}

// Whether texts of the lookup locale are Chinese (the one non-English
// language the application carries).
bool lookup_is_chinese(const QLocale& locale) { return locale.language() == QLocale::Chinese; }

// Fills one placeholder starting at `format[at]` (just after the '%');
// returns how many characters it took, 0 when it is not a placeholder.
// `counts`: whole numbers are counts, written the locale's way; otherwise
// they are plain digits (ports, identifiers, years).
qsizetype fill_placeholder(QStringView format, qsizetype at, const QVariantList& arguments, qsizetype& next,
                           const QLocale* counts, QString& out) {
  qsizetype i = at;
  std::optional<qsizetype> position;
  // "%2$@": a one-based argument position.
  qsizetype digits = i;
  while (digits < format.size() && format[digits].isDigit()) ++digits;
  // Digits count as a position only when '$' follows. In "%5d" they are not consumed, the '5'
  // matches no conversion below, and the result is 0.
  if (digits > i && digits < format.size() && format[digits] == u'$') {
    position = format.mid(i, digits - i).toLongLong() - 1;
    i = digits + 1;
  }
  // Only an unpositioned placeholder advances `next`, and it does so even when the argument is
  // missing. "%0$@" gives index -1, which the range check turns into no value.
  auto take = [&]() -> std::optional<QVariant> {
    qsizetype index = position ? *position : next++;
    if (index < 0 || index >= arguments.size()) return std::nullopt;
    return arguments[index];
  };
  if (i < format.size() && format[i] == u'@') {
    // A missing argument adds nothing, yet the placeholder's length is still returned, so it
    // vanishes from the text instead of being shown raw.
    if (auto value = take()) out += value->toString();
    return i + 1 - at;
  }
  qsizetype j = i;
  while (j < format.size() && format[j] == u'l') ++j;
  // At most two 'l's are accepted. The unsigned case is kept apart because values above the signed
  // 64-bit maximum would not survive toLongLong().
  if (j - i <= 2 && j < format.size() && (format[j] == u'd' || format[j] == u'u' || format[j] == u'i')) {
    if (auto value = take()) {
      if (format[j] == u'u')
        out += counts ? counts->toString(value->toULongLong()) : QString::number(value->toULongLong());
      else
        out += counts ? counts->toString(value->toLongLong()) : QString::number(value->toLongLong());
    }
    return j + 1 - at;
  }
  return 0;
}

QString format_filled(const QString& format, const QVariantList& arguments, const QLocale* counts = nullptr) {
  QString out;
  out.reserve(format.size() + 16);
  qsizetype next = 0;
  for (qsizetype i = 0; i < format.size(); ++i) {
    if (format[i] != u'%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    if (format[i + 1] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    qsizetype taken = fill_placeholder(format, i + 1, arguments, next, counts, out);
    // Not a placeholder: only the '%' is written here, and the characters after it are copied by
    // the following rounds, so "%x" stays "%x".
    if (taken == 0) {
      out += format[i];
    } else {
      // `taken` counts from the character after '%', so this lands on the placeholder's last
      // character and the loop's ++i steps past it.
      i += taken;
    }
  }
  return out;
}

// The argument the first whole-number placeholder of `format` takes: the
// count a counted text is written for.
std::optional<qint64> first_whole_number(const QString& format, const QVariantList& arguments) {
  qsizetype next = 0;
  for (qsizetype i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != u'%') continue;
    if (format[i + 1] == u'%') {
      ++i;
      continue;
    }
    // Filling it into a scratch text says what it is and which argument
    // it took: a positional one ("%2$lld") leaves the order alone.
    QString scratch;
    const qsizetype before = next;
    const qsizetype taken = fill_placeholder(format, i + 1, arguments, next, nullptr, scratch);
    if (taken == 0) continue;
    // i + taken is the conversion letter. '@' means a text, which is passed over, though it has
    // already advanced `next`: in "Expires %@ (%lld days)" the number is therefore argument 1.
    if (format[i + taken] != u'@') {
      // An advanced `next` shows that the placeholder was unpositioned and took argument `before`.
      // Otherwise the position is read from the text: "2$lld" gives "2", hence index 1.
      const qsizetype index =
          next > before ? before : format.mid(i + 1, taken).section(u'$', 0, 0).toLongLong() - 1;
      if (index < 0 || index >= arguments.size()) return std::nullopt;
      return arguments[index].toLongLong();
    }
    i += taken;
  }
  return std::nullopt;
}

// A table lookup that reports a key the installed language folder lacks.
QString looked_up(const LanguageLookupCopy& lookup, const QString& key, const QString* category = nullptr) {
  // The observer runs on the copy, outside the lock, so it may itself call the lookups without
  // deadlocking.
  if (lookup.missing_key_observer && !lookup.table->folder().isEmpty() && !lookup.table->contains(key)) {
    (*lookup.missing_key_observer)(key);
  }
  return category ? lookup.table->lookup(key, *category) : lookup.table->lookup(key);
}

struct DurationUnit {
  qint64 seconds;
  const char* english;
  const char* chinese;
};

// Must stay in descending order with seconds last: formattedDuration carries the remainder from
// one entry to the next and leaves out seconds by stopping one entry early.
constexpr DurationUnit kDurationUnits[] = {
    {86400, "d", "天"}, {3600, "h", "小时"}, {60, "m", "分钟"}, {1, "s", "秒"}};

}  // namespace

AppLanguageController::AppLanguageController(kit::Defaults& defaults, QObject* parent)
    : QObject(parent), store_(defaults), preference_(store_.load()) {}

void AppLanguageController::setPreference(kit::AppLanguagePreference preference) {
  if (preference == preference_) return;
  apply(preference);
  (void)store_.save(preference);
  preference_ = preference;
  // Raised before the signal because bindings on `revision` read it again when preferenceChanged
  // arrives; an unchanged number would not make them look their texts up again.
  ++revision_;
  emit preferenceChanged();
}

void AppLanguageController::setPreferenceIndex(int index) {
  // The bounds and the cast rely on the enumerators having the values 0 to 2; a further choice
  // needs the upper bound raised.
  if (index < 0 || index > 2) return;
  setPreference(static_cast<kit::AppLanguagePreference>(index));
}

// Follows this object's own preference, whereas lookupLocale() follows what apply() installed. The
// two can differ between construction and the first apply().
QLocale AppLanguageController::locale() const {
  if (auto identifier = identifier_of(preference_)) return QLocale(*identifier);
  return QLocale::system();
}

QLocale AppLanguageController::lookupLocale() {
  if (auto identifier = copy_language_identifier()) return QLocale(*identifier);
  return QLocale::system();
}

QString AppLanguageController::localized(const QString& key) { return looked_up(copy_language_lookup(), key); }

void AppLanguageController::setMissingKeyObserver(MissingKeyObserver observer) {
  auto& state = language_lookup_state();
  std::lock_guard guard(state.lock);
  state.missing_key_observer =
      observer ? std::make_shared<const MissingKeyObserver>(std::move(observer)) : nullptr;
}

std::string AppLanguageController::localized(std::string_view key) {
  return localized(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()))).toStdString();
}

QString AppLanguageController::localizedFormat(const QString& key, const QVariantList& arguments) {
  const LanguageLookupCopy lookup = copy_language_lookup();
  // The key, not the translation, decides which argument is the count. A key with plural forms but
  // no usable whole number falls through to the plain lookup, where numbers stay bare digits.
  if (lookup.table->hasPluralForms(key)) {
    if (auto count = first_whole_number(key, arguments)) return localizedCount(key, *count, arguments);
  }
  return format_filled(looked_up(lookup, key), arguments);
}

QString AppLanguageController::localizedNumber(double value, int decimals) {
  // Sizes and rates read as one short figure ("1023 B/s", "1024 KB"): no
  // group separators, and the shortest correctly rounded digits (1.25 KB
  // reads "1.2", the value's nearest one-decimal figure) with the
  // locale's decimal sign put in.
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, std::max(0, decimals));
  // The buffer holds 64 characters. A value whose fixed notation is longer, such as 1e100 with its
  // 101 digits, ends up here.
  if (ec != std::errc{}) return QStringLiteral("0");
  // std::to_chars ignores the C locale and writes '.', so this is the one character to replace.
  return QString::fromLatin1(text, end - text).replace(u'.', lookupLocale().decimalPoint());
}

QString AppLanguageController::pluralCategory(qint64 count) { return plural_category(lookupLocale(), count); }

QString AppLanguageController::localizedCount(const QString& key, qint64 count, const QVariantList& arguments) {
  const LanguageLookupCopy lookup = copy_language_lookup();
  // The locale of the copied identifier, so the form and its table agree.
  const QLocale locale = lookup.identifier ? QLocale(*lookup.identifier) : QLocale::system();
  const QString category = plural_category(locale, count);
  // Without arguments the count fills the text itself: "%lld rules" with 2 becomes "2 rules".
  const QVariantList filled = arguments.isEmpty() ? QVariantList{QVariant::fromValue(count)} : arguments;
  return format_filled(looked_up(lookup, key, &category), filled, &locale);
}

QString AppLanguageController::connectedElapsedText(double sinceMs, double nowMs) {
  // A clock set back gives a negative difference, which counts as 0. From 1000 ms to 66500 ms is
  // 65.5 s, cut to 65 and shown as "1m 5s" in English.
  return formattedDuration(std::trunc(std::max(0.0, nowMs - sinceMs) / 1000.0), true);
}

QString AppLanguageController::formattedDuration(double seconds, bool includesSeconds) {
  if (!std::isfinite(seconds)) return QString();
  if (includesSeconds && seconds < 0) seconds = 0;
  if (!includesSeconds && seconds < 60) seconds = 60;
  // Keeps the cast below within qint64; up to this bound a double also still represents each whole
  // second exactly.
  if (seconds > 9.0e15) return QString();
  auto whole = static_cast<qint64>(std::floor(seconds));
  const bool chinese = lookup_is_chinese(lookupLocale());
  const qsizetype allowed = includesSeconds ? 4 : 3;
  // The most significant non-zero unit and the one after it; zero units
  // are dropped wherever they stand.
  QStringList parts;
  qsizetype first = -1;
  // 90061 s gives 1 day with 3661 s left, then 1 hour with 61 s left; minutes lie beyond first +
  // 1, so the loop ends with "1d 1h". For 86430 s the zero hour still uses up the second place, so
  // the 30 s are not shown.
  for (qsizetype u = 0; u < allowed; ++u) {
    const auto& unit = kDurationUnits[u];
    qint64 count = whole / unit.seconds;
    whole %= unit.seconds;
    if (first < 0 && count == 0) continue;
    if (first < 0) first = u;
    if (u > first + 1) break;
    if (count != 0)
      parts << QString::number(count) + QString::fromUtf8(chinese ? unit.chinese : unit.english);
  }
  // Only reached with seconds included, because the other mode starts from at least 60 and so
  // always has a minute.
  if (parts.isEmpty()) {
    // Zero: the smallest allowed unit.
    const auto& unit = kDurationUnits[allowed - 1];
    return QStringLiteral("0") + QString::fromUtf8(chinese ? unit.chinese : unit.english);
  }
  return parts.join(chinese ? QString() : QStringLiteral(" "));
}

QString AppLanguageController::formattedDate(const QDateTime& date, DateTextStyle dateStyle, DateTextStyle timeStyle) {
  const QLocale locale = lookupLocale();
  const bool chinese = lookup_is_chinese(locale);
  const QDateTime local = date.toLocalTime();
  QString datePart;
  // The explicit patterns fix the order of day, month and year; a system locale other than Chinese
  // only supplies the month's name in its own language.
  switch (dateStyle) {
    case DateTextStyle::none:
      break;
    case DateTextStyle::shortStyle:
      datePart = locale.toString(local.date(), QLocale::ShortFormat);
      break;
    case DateTextStyle::mediumStyle:
      datePart = locale.toString(local.date(), chinese ? QStringLiteral("yyyy年M月d日") : QStringLiteral("MMM d, yyyy"));
      break;
    case DateTextStyle::longStyle:
      datePart = locale.toString(local.date(), chinese ? QStringLiteral("yyyy年M月d日") : QStringLiteral("MMMM d, yyyy"));
      break;
    case DateTextStyle::fullStyle:
      datePart = locale.toString(local.date(), QLocale::LongFormat);
      break;
  }
  QString timePart;
  // Medium, long and full all give the locale's long time format.
  if (timeStyle == DateTextStyle::shortStyle) {
    timePart = locale.toString(local.time(), QLocale::ShortFormat);
  } else if (timeStyle != DateTextStyle::none) {
    timePart = locale.toString(local.time(), QLocale::LongFormat);
  }
  if (datePart.isEmpty()) return timePart;
  if (timePart.isEmpty()) return datePart;
  return datePart + (chinese ? QStringLiteral(" ") : QStringLiteral(", ")) + timePart;
}

QString AppLanguageController::localizedRegionName(const QString& code) {
  QString upper = code.toUpper();
  if (upper == QLatin1String("UK")) upper = QStringLiteral("GB");
  // codeToTerritory also knows longer codes, so the length check limits this to two letters. The
  // early returns hand back `code`, not `upper`, to keep the caller's spelling.
  if (upper.size() != 2) return code;
  auto territory = QLocale::codeToTerritory(upper);
  if (territory == QLocale::AnyTerritory) return code;
  // The English name is the key of the region's name in the tables.
  return localized(QLocale::territoryToString(territory));
}

QString AppLanguageController::folderFor(kit::AppLanguagePreference preference, const QStringList& preferredLanguages) {
  switch (preference) {
    case kit::AppLanguagePreference::simplifiedChinese:
      return QStringLiteral("zh-Hans");
    case kit::AppLanguagePreference::english:
      return QStringLiteral("en");
    case kit::AppLanguagePreference::system:
      break;
  }
  // The tables on offer are "en" and "zh-Hans"; the user's first language
  // that one of them serves picks it.
  for (const auto& language : preferredLanguages) {
    if (language.startsWith(QLatin1String("zh"))) return QStringLiteral("zh-Hans");
    if (language.startsWith(QLatin1String("en"))) return QStringLiteral("en");
  }
  return QStringLiteral("en");
}

std::shared_ptr<const StringTable> AppLanguageController::bundleFor(kit::AppLanguagePreference preference,
                                                                    const QStringList& preferredLanguages) {
  if (auto table = StringTable::open(folderFor(preference, preferredLanguages))) return table;
  return StringTable::application();
}

void AppLanguageController::apply(kit::AppLanguagePreference preference) {
  apply(preference, QLocale::system().uiLanguages());
}

void AppLanguageController::apply(kit::AppLanguagePreference preference, const QStringList& preferredLanguages) {
  // Opened before the lock is taken, so readers are not held up by it. Identifier and table are
  // then replaced in one critical section.
  auto table = bundleFor(preference, preferredLanguages);
  {
    auto& state = language_lookup_state();
    std::lock_guard guard(state.lock);
    state.identifier = identifier_of(preference);
    state.table = std::move(table);
  }
  // Texts marked for translation in views (qsTr) answer from the same
  // tables once the application has the bridge installed.
  if (QCoreApplication::instance()) LanguageTranslator::installOnce();
}

std::optional<QString> AppLanguageController::installedIdentifier() { return copy_language_identifier(); }

}  // namespace app
