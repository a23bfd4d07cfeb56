#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// Mixes `color` toward white (weight `white_weight`) or black in the OKLab
// space, so the result keeps the tint's hue while its lightness moves the
// way a perceptual gradient would. The alpha of `color` is kept.
QColor mix_perceptual(const QColor& color, const QColor& toward, double weight);

// The legible form of a signal colour on the window background: 60 % white
// on dark appearances, 55 % black on light ones.
QColor readable_tint(const QColor& color, bool dark);

// The colour maths behind the palette, for QML.
class ColorMath : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskColorMath)
  QML_SINGLETON

 public:
  Q_INVOKABLE QColor readable(const QColor& color, bool dark) const { return readable_tint(color, dark); }
  Q_INVOKABLE QColor mix(const QColor& color, const QColor& toward, double weight) const {
    return mix_perceptual(color, toward, weight);
  }
  // A shared colour of the shell by name ("subtleFill", "accentTeal" ...)
  // in the appearance; invalid for an unknown name.
  Q_INVOKABLE QColor token(const QString& name, bool dark) const;
  // A base colour of the shared table ("secondary", "accent", "blue",
  // "teal", "indigo", "orange", "quaternaryFill", "black", "white").
  Q_INVOKABLE QColor base(const QString& name, bool dark) const;
  // An opaque sRGB grey of the given white level (0 black, 1 white).
  Q_INVOKABLE QColor grey(double level) const { return QColor::fromRgbF(level, level, level, 1.0); }
};

}  // namespace app::ui
