#include "desktop/ui/profiles/profile_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace app::ui {

QString ProfileClipboard::text() const {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? clipboard->text() : QString();
}

bool ProfileClipboard::setText(const QString& text) const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->clear();
  clipboard->setText(text);
  return true;
}

}  // namespace app::ui
