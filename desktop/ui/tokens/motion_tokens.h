#pragma once

#include <QEasingCurve>

#include <span>
#include <string_view>

namespace app::ui {

enum class MotionCurve { easeOut, easeInOut, spring };

// One named animation of the views. Curves carry a duration; springs a
// response (the period of the undamped oscillation) and a damping
// fraction (1 is critically damped).
struct MotionToken {
  std::string_view name;
  MotionCurve curve;
  double durationSeconds = 0;
  double responseSeconds = 0;
  double dampingFraction = 1;
  double blendDurationSeconds = 0;
  // Plays forever, reversing at each end (a pulse).
  bool repeatsReversing = false;
};

// The one motion table of the application: every name once.
namespace motion {
inline constexpr MotionToken standardEaseOut{"standardEaseOut", MotionCurve::easeOut, 0.18};
inline constexpr MotionToken quickEaseOut{"quickEaseOut", MotionCurve::easeOut, 0.16};
inline constexpr MotionToken standardSpring{"standardSpring", MotionCurve::spring, 0, 0.32, 0.86, 0};
inline constexpr MotionToken gentleSpring{"gentleSpring", MotionCurve::spring, 0, 0.42, 0.88, 0};
inline constexpr MotionToken press{"press", MotionCurve::easeOut, 0.12};
inline constexpr MotionToken numeric{"numeric", MotionCurve::spring, 0, 0.36, 0.9, 0};
inline constexpr MotionToken disclosure{"disclosure", MotionCurve::spring, 0, 0.3, 0.88, 0};
inline constexpr MotionToken toggle{"toggle", MotionCurve::spring, 0, 0.3, 0.72, 0};
inline constexpr MotionToken pulse{"pulse", MotionCurve::easeInOut, 1.2, 0, 1, 0, true};
}  // namespace motion

std::span<const MotionToken> all_motion_tokens();
const MotionToken* find_motion_token(std::string_view name);

// What a Qt animation plays for a token: its length, easing and loop
// count (-1: forever). With reduce motion on, every animation is none:
// zero length, one loop.
struct QtMotion {
  int durationMs = 0;
  QEasingCurve easing;
  int loops = 1;
};
QtMotion qt_motion(const MotionToken& token, bool reduceMotion);

// A spring's time to settle within 0.1% of its target, in seconds.
double spring_settling_seconds(double responseSeconds, double dampingFraction);
// The peak overshoot of a spring released at rest, as a fraction of the
// distance travelled (0 when critically damped or over).
double spring_overshoot(double dampingFraction);

}  // namespace app::ui
