#include "desktop/ui/profiles/profile_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace app::ui {

QString ProfileClipboard::text() const {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? clipboard->text() : QString();
}

}  // namespace app::ui
