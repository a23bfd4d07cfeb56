#pragma once

#include <QColor>
#include <QObject>
#include <QVariantMap>

#include "desktop/ui/tokens/colour_tokens.h"
#include "desktop/ui/tokens/motion_tokens.h"

namespace app::ui {

// The shared colours and animations as one object for the views: both
// maps change together when the appearance or the reduce-motion setting
// does, so bindings follow at once.
//
//   colours: name -> colour ("subtleFill" -> #0f3c3c43 ...)
//   motion:  name -> { duration (ms), easingType (QEasingCurve::Type),
//                      overshoot, loops (-1 forever) }
class DesignTokens : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY tokensChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY tokensChanged)
  Q_PROPERTY(QVariantMap colours READ colours NOTIFY tokensChanged)
  Q_PROPERTY(QVariantMap motion READ motion NOTIFY tokensChanged)

 public:
  explicit DesignTokens(QObject* parent = nullptr);

  bool dark() const { return appearance_ == Appearance::dark; }
  void setDark(bool dark);
  Appearance appearance() const { return appearance_; }
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool reduceMotion);

  QVariantMap colours() const { return colours_; }
  QVariantMap motion() const { return motion_; }
  // One colour by name; an invalid colour for an unknown name.
  Q_INVOKABLE QColor colour(const QString& name) const;

 signals:
  void tokensChanged();

 private:
  void rebuild();

  Appearance appearance_ = Appearance::light;
  bool reduceMotion_ = false;
  QVariantMap colours_;
  QVariantMap motion_;
};

}  // namespace app::ui
