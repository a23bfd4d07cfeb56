#include "desktop/model/language/language_translator.h"

#include <QCoreApplication>

#include "desktop/model/language/app_language_controller.h"

namespace app {

QString LanguageTranslator::translate(const char* context, const char* sourceText, const char*, int) const {
  if (!sourceText) return QString();
  // Qt's own texts (contexts named after its classes: "QGuiApplication",
  // "QQmlImportDatabase" ...) are not keys of the application's tables.
  if (context && context[0] == 'Q' && context[1] >= 'A' && context[1] <= 'Z') return QString();
  const QString key = QString::fromUtf8(sourceText);
  QString text = AppLanguageController::localized(key);
  // Qt takes an empty answer as "not translated here".
  return text == key ? QString() : text;
}

void LanguageTranslator::installOnce() {
  static LanguageTranslator* installed = nullptr;
  if (installed) return;
  installed = new LanguageTranslator();
  QCoreApplication::installTranslator(installed);
}

}  // namespace app
