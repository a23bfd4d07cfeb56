/*
 * Registers a fixed set of font files from one directory and sets the default font only once all
 * of them have loaded. It needs a running QGuiApplication, as the font database does.
 */
#include "desktop/ui/design/design_fonts.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

namespace app::ui {
namespace {

const char* const kDesignFontFiles[] = {
    "DejaVuSans.ttf",     "DejaVuSans-Bold.ttf",     "DejaVuSans-Oblique.ttf",
    "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf",
};

}  // namespace

bool install_design_fonts(QString* missing) {
  QString directory = qEnvironmentVariable("CORVANE_FONT_DIR", QStringLiteral("/usr/share/fonts/truetype/dejavu"));
  for (const char* name : kDesignFontFiles) {
    const QString path = directory + QLatin1Char('/') + QLatin1String(name);
    if (!QFile::exists(path) || QFontDatabase::addApplicationFont(path) < 0) {
      // Also reached when a file exists but cannot be loaded; fonts registered before it stay
      // registered.
      if (missing) *missing = path;
      return false;
    }
  }
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  font.setHintingPreference(QFont::PreferNoHinting);
  QGuiApplication::setFont(font);
  return true;
}

}  // namespace app::ui
