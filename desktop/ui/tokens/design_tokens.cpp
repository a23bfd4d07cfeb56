/*
 * Builds two name-keyed maps from the token tables and keeps them in step with the appearance and
 * the reduce-motion flag. A setter stores its flag, has rebuild() refill both maps, and then emits
 * tokensChanged(), so a slot reading them during the signal gets the new values.
 */
#include "desktop/ui/tokens/design_tokens.h"

namespace app::ui {

DesignTokens::DesignTokens(QObject* parent) : QObject(parent) { rebuild(); }

void DesignTokens::setDark(bool dark) {
  auto appearance = dark ? Appearance::dark : Appearance::light;
  // An unchanged value stops here, sparing bindings a rebuild and a signal.
  if (appearance == appearance_) return;
  appearance_ = appearance;
  rebuild();
  emit tokensChanged();
}

void DesignTokens::setReduceMotion(bool reduceMotion) {
  if (reduceMotion == reduceMotion_) return;
  reduceMotion_ = reduceMotion;
  rebuild();
  emit tokensChanged();
}

QColor DesignTokens::colour(const QString& name) const { return colours_.value(name).value<QColor>(); }

void DesignTokens::rebuild() {
  colours_.clear();
  for (const auto& token : all_colour_tokens())
    colours_.insert(QString::fromLatin1(token.name.data(), static_cast<qsizetype>(token.name.size())),
                    resolve(token, appearance_));
  motion_.clear();
  for (const auto& token : all_motion_tokens()) {
    // The entry depends on the flag as well as the token: standardEaseOut gives 180 ms, or 0 with
    // motion reduced.
    auto played = qt_motion(token, reduceMotion_);
    motion_.insert(QString::fromLatin1(token.name.data(), static_cast<qsizetype>(token.name.size())),
                   QVariantMap{{QStringLiteral("duration"), played.durationMs},
                               {QStringLiteral("easingType"), static_cast<int>(played.easing.type())},
                               {QStringLiteral("overshoot"), played.easing.overshoot()},
                               {QStringLiteral("loops"), played.loops}});
  }
}

}  // namespace app::ui
