#pragma once

#include <QString>

namespace app::ui {

// Registers the application's face (DejaVu Sans and Sans Mono, from the
// fonts-dejavu-core package) with the font database and makes it the
// application's default, unhinted so that text lays out the same at any
// resolution. Answers false, with the missing file in `missing`, when the
// face is not installed.
bool install_design_fonts(QString* missing = nullptr);

}  // namespace app::ui
