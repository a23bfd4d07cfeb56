#pragma once

#include <QTranslator>

namespace app {

// Answers Qt's translation requests (qsTr in QML, tr in C++) from the
// installed language's table, so marked texts follow the in-app language
// like every other lookup. The context is not used: keys are the English
// texts themselves.
class LanguageTranslator final : public QTranslator {
 public:
  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override;
  bool isEmpty() const override { return false; }

  // Installs one bridge on the application (main thread, once).
  static void installOnce();
};

}  // namespace app
