#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "desktop/ui/tokens/motion_tokens.h"

namespace app::ui {

// One named animation of the motion table as QML reads it: how long it
// runs, its curve, and whether it repeats for ever (reversing).
class MotionSpec {
  Q_GADGET
  QML_VALUE_TYPE(veskMotionSpec)
  Q_PROPERTY(int duration MEMBER duration)
  Q_PROPERTY(QEasingCurve easing MEMBER easing)
  Q_PROPERTY(bool repeats MEMBER repeats)

 public:
  int duration = 0;  // milliseconds
  QEasingCurve easing;
  bool repeats = false;

  static MotionSpec of(const MotionToken& token);
};

// The application's motion table (one entry per name, shared with the
// shell's views) for the components. Every animation has a reduce-motion
// variant, no animation at all: declarative users disable their Behavior
// while VeskEnvironment.reduceMotion is on, imperative ones ask
// `animates()` at the moment of the change.
class Motion : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskMotion)
  QML_SINGLETON
  Q_PROPERTY(app::ui::MotionSpec press READ press CONSTANT)
  Q_PROPERTY(app::ui::MotionSpec numeric READ numeric CONSTANT)
  Q_PROPERTY(app::ui::MotionSpec disclosure READ disclosure CONSTANT)
  Q_PROPERTY(app::ui::MotionSpec toggle READ toggle CONSTANT)
  Q_PROPERTY(app::ui::MotionSpec pulse READ pulse CONSTANT)
  Q_PROPERTY(app::ui::MotionSpec standardEaseOut READ standardEaseOut CONSTANT)
  Q_PROPERTY(app::ui::MotionSpec quickEaseOut READ quickEaseOut CONSTANT)
  Q_PROPERTY(app::ui::MotionSpec standardSpring READ standardSpring CONSTANT)
  Q_PROPERTY(app::ui::MotionSpec gentleSpring READ gentleSpring CONSTANT)

 public:
  static MotionSpec press() { return MotionSpec::of(motion::press); }
  static MotionSpec numeric() { return MotionSpec::of(motion::numeric); }
  static MotionSpec disclosure() { return MotionSpec::of(motion::disclosure); }
  static MotionSpec toggle() { return MotionSpec::of(motion::toggle); }
  static MotionSpec pulse() { return MotionSpec::of(motion::pulse); }
  static MotionSpec standardEaseOut() { return MotionSpec::of(motion::standardEaseOut); }
  static MotionSpec quickEaseOut() { return MotionSpec::of(motion::quickEaseOut); }
  static MotionSpec standardSpring() { return MotionSpec::of(motion::standardSpring); }
  static MotionSpec gentleSpring() { return MotionSpec::of(motion::gentleSpring); }

  // False while the reduce-motion option is on, read now.
  Q_INVOKABLE bool animates() const;
  // The duration to use for `spec` now: its own, or 0 under reduce motion.
  Q_INVOKABLE int durationFor(const app::ui::MotionSpec& spec) const;
};

}  // namespace app::ui
