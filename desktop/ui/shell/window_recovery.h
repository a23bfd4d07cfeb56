#pragma once

#include <QRectF>

#include <optional>
#include <vector>

namespace app {

// Where to move a window that lies mostly off every screen, or whose
// title bar does. Screen coordinates with the origin at the top left, y
// downwards; the size is never changed.
struct WindowRecovery {
  // The frame to move to, or none when the window is fine where it is (or
  // nothing valid is known).
  static std::optional<QRectF> recoveryFrame(const QRectF& frame, const std::vector<QRectF>& visibleFrames);
  // The area of the parts of `rect` on the screens, overlaps counted once.
  static double coveredArea(const QRectF& rect, const std::vector<QRectF>& visibleFrames);
};

}  // namespace app
