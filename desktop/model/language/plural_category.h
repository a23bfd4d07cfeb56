#pragma once

#include <QLocale>
#include <QString>

namespace app {

// The plural category ("zero", "one", "two", "few", "many", "other") a
// count takes in a locale's language, by the language's own plural rules
// (ICU's data), so that no language's rule is written out here. "other"
// when the language has no rules.
QString plural_category(const QLocale& locale, qint64 count);

}  // namespace app
