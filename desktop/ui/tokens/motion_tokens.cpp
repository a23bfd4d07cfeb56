/*
 * Keeps the named animations in one fixed table and converts them to what a Qt animation takes:
 * milliseconds, an easing curve and a loop count. Eased tokens carry their own duration. A spring
 * gets its length from spring_settling_seconds() and its curve from spring_overshoot(), with the
 * out-back parameter fitted numerically.
 */
#include "desktop/ui/tokens/motion_tokens.h"

#include <array>
#include <cmath>
#include <numbers>

namespace app::ui {
namespace {

constexpr std::array kMotionTokens = {
    motion::standardEaseOut, motion::quickEaseOut, motion::standardSpring, motion::gentleSpring, motion::press,
    motion::numeric,         motion::disclosure,   motion::toggle,         motion::pulse,
};

// The largest overshoot of Qt's out-back curve for a given overshoot
// parameter, sampled.
double out_back_peak(double s) {
  QEasingCurve curve(QEasingCurve::OutBack);
  curve.setOvershoot(s);
  double peak = 0;
  for (int i = 1; i < 200; ++i) peak = std::max(peak, curve.valueForProgress(i / 200.0) - 1.0);
  return peak;
}

// The out-back parameter whose peak matches a spring's overshoot.
double out_back_parameter_for(double overshoot) {
  // Bisection relies on the peak growing with the parameter. Thirty halvings narrow 0 to 4 down to
  // about 4e-9; an overshoot of 0.038 lands near 1.02, and one above the peak at 4, about 0.38,
  // ends at the upper bound.
  double low = 0, high = 4;
  for (int i = 0; i < 30; ++i) {
    double mid = (low + high) / 2;
    (out_back_peak(mid) < overshoot ? low : high) = mid;
  }
  return (low + high) / 2;
}

}  // namespace

std::span<const MotionToken> all_motion_tokens() { return kMotionTokens; }

const MotionToken* find_motion_token(std::string_view name) {
  for (const auto& token : kMotionTokens)
    if (token.name == name) return &token;
  return nullptr;
}

double spring_settling_seconds(double responseSeconds, double dampingFraction) {
  if (responseSeconds <= 0 || dampingFraction <= 0) return 0;
  const double omega = 2 * std::numbers::pi / responseSeconds;
  // The oscillation's envelope is exp(-damping × omega × t), which falls to 1/1000 at this time.
  // Response 0.32 and damping 0.86 give 6.91 / (0.86 × 19.63), about 0.409 s. Damping above 1
  // counts as 1.
  return std::log(1000.0) / (std::min(dampingFraction, 1.0) * omega);
}

double spring_overshoot(double dampingFraction) {
  if (dampingFraction >= 1 || dampingFraction <= 0) return 0;
  return std::exp(-dampingFraction * std::numbers::pi / std::sqrt(1 - dampingFraction * dampingFraction));
}

QtMotion qt_motion(const MotionToken& token, bool reduceMotion) {
  QtMotion out;
  // Returning first leaves the struct's zero length and single loop, so a repeating token stops
  // too.
  if (reduceMotion) {
    out.easing = QEasingCurve(QEasingCurve::Linear);
    return out;
  }
  switch (token.curve) {
    case MotionCurve::easeOut:
      out.durationMs = static_cast<int>(std::lround(token.durationSeconds * 1000));
      out.easing = QEasingCurve(QEasingCurve::OutCubic);
      break;
    case MotionCurve::easeInOut:
      out.durationMs = static_cast<int>(std::lround(token.durationSeconds * 1000));
      out.easing = QEasingCurve(QEasingCurve::InOutSine);
      break;
    case MotionCurve::spring: {
      out.durationMs =
          static_cast<int>(std::lround(spring_settling_seconds(token.responseSeconds, token.dampingFraction) * 1000));
      // A visible overshoot plays as out-back of the same peak; a spring
      // that barely overshoots glides in.
      const double overshoot = spring_overshoot(token.dampingFraction);
      // Damping 0.86 overshoots by about 0.005 and glides; 0.72, at about 0.038, takes the
      // out-back curve.
      if (overshoot >= 0.01) {
        out.easing = QEasingCurve(QEasingCurve::OutBack);
        out.easing.setOvershoot(out_back_parameter_for(overshoot));
      } else {
        out.easing = QEasingCurve(QEasingCurve::OutQuart);
      }
      break;
    }
  }
  if (token.repeatsReversing) out.loops = -1;
  return out;
}

}  // namespace app::ui
