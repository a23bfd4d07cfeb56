#include "desktop/model/language/plural_category.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <map>
#include <memory>
#include <mutex>

namespace app {
namespace {

// Rules are read from ICU's data once per language and shared: select()
// is const and safe to call from several threads.
const icu::PluralRules* rules_for(const QString& language) {
  static std::mutex lock;
  static std::map<QString, std::unique_ptr<icu::PluralRules>> cache;
  std::lock_guard guard(lock);
  auto it = cache.find(language);
  if (it != cache.end()) return it->second.get();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(
      icu::PluralRules::forLocale(icu::Locale::forLanguageTag(language.toStdString(), status), status));
  if (U_FAILURE(status)) rules.reset();
  return cache.emplace(language, std::move(rules)).first->second.get();
}

}  // namespace

QString plural_category(const QLocale& locale, qint64 count) {
  const auto* rules = rules_for(locale.bcp47Name());
  if (!rules) return QStringLiteral("other");
  // A whole count as a double keeps its category up to 2^53, far beyond
  // any count shown.
  const icu::UnicodeString keyword = rules->select(static_cast<double>(count));
  std::string out;
  keyword.toUTF8String(out);
  return QString::fromStdString(out);
}

}  // namespace app
