/*
 * Turns motion tokens into values QML can animate with, and asks DesignEnvironment for the
 * reduce-motion option at each call.
 */
#include "desktop/ui/design/motion.h"

#include "desktop/ui/design/design_environment.h"

namespace app::ui {

MotionSpec MotionSpec::of(const MotionToken& token) {
  const QtMotion played = qt_motion(token, false);
  MotionSpec spec;
  spec.duration = played.durationMs;
  spec.easing = played.easing;
  // A negative loop count is Qt's way of saying endless.
  spec.repeats = played.loops < 0;
  return spec;
}

bool Motion::animates() const { return !DesignEnvironment::instance()->reduceMotion(); }

int Motion::durationFor(const MotionSpec& spec) const { return animates() ? spec.duration : 0; }

}  // namespace app::ui
