/*
 * Replaces the clipboard's contents with non-empty text; false means nothing was written and the
 * old contents stay.
 */
#include "desktop/ui/window/window_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace app::ui {

bool WindowClipboard::copyText(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard || text.isEmpty()) return false;
  clipboard->clear();
  clipboard->setText(text);
  return true;
}

}  // namespace app::ui
