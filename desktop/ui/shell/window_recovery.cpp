/*
 * Decides whether a window frame has to be brought back onto the screens, and to where.
 * recoveryFrame drops unusable rectangles, asks coveredArea how much of the title strip and of the
 * whole frame shows, and when either is too little clamps the frame into the screen it overlaps
 * most. Nothing is kept between calls.
 */
#include "desktop/ui/shell/window_recovery.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app {
namespace {

bool valid_rect(const QRectF& r) {
  return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height()) &&
         r.width() > 0 && r.height() > 0;
}

double rect_area(const QRectF& r) { return r.isEmpty() ? 0.0 : r.width() * r.height(); }

double squared_centre_distance(const QRectF& a, const QRectF& b) {
  const auto d = a.center() - b.center();
  return d.x() * d.x() + d.y() * d.y();
}

}  // namespace

// Cuts the visible pieces into columns at their left and right edges, so inside a column a piece
// spans the full width and only heights need merging. For a 100x100 rect on screens covering x
// 0-60 and 40-100, the columns are 40, 20 and 40 wide and total 10000, not 12000.
double WindowRecovery::coveredArea(const QRectF& rect, const std::vector<QRectF>& visibleFrames) {
  std::vector<QRectF> pieces;
  for (const auto& screen : visibleFrames) {
    auto piece = rect.intersected(screen);
    if (!piece.isNull() && !piece.isEmpty()) pieces.push_back(piece);
  }
  std::vector<double> xs;
  for (const auto& p : pieces) {
    xs.push_back(p.left());
    xs.push_back(p.right());
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  double total = 0;
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    const double x0 = xs[i], x1 = xs[i + 1];
    std::vector<QRectF> column;
    for (const auto& p : pieces)
      if (p.left() < x1 && p.right() > x0) column.push_back(p);
    std::sort(column.begin(), column.end(), [](const QRectF& a, const QRectF& b) { return a.top() < b.top(); });
    double covered = 0;
    double reach = -std::numeric_limits<double>::infinity();
    for (const auto& p : column) {
      // Pieces come sorted by top, so only the part below the lowest bottom so far is new: 0-50
      // then 30-80 adds 50, then 30.
      covered += std::max(0.0, p.bottom() - std::max(p.top(), reach));
      reach = std::max(reach, p.bottom());
    }
    total += (x1 - x0) * covered;
  }
  return total;
}

std::optional<QRectF> WindowRecovery::recoveryFrame(const QRectF& frame, const std::vector<QRectF>& visibleFrames) {
  if (!valid_rect(frame)) return std::nullopt;
  std::vector<QRectF> screens;
  for (const auto& s : visibleFrames)
    if (valid_rect(s)) screens.push_back(s);
  if (screens.empty()) return std::nullopt;

  // The left part of the title bar, along the window's top edge.
  const QRectF strip(frame.left(), frame.top(), std::min(frame.width(), 160.0), std::min(frame.height(), 22.0));
  // The most a single screen could show of a frame this size. A 3000x1000 frame on a 1920x1080
  // screen is measured against 1920x1000, not against its own area, which could never fit.
  double best = 0;
  for (const auto& s : screens)
    best = std::max(best, std::min(frame.width(), s.width()) * std::min(frame.height(), s.height()));
  if (coveredArea(strip, screens) >= rect_area(strip) - 1 && coveredArea(frame, screens) >= best / 2)
    return std::nullopt;

  const QRectF* target = &screens.front();
  for (std::size_t i = 1; i < screens.size(); ++i) {
    const double candidate = rect_area(frame.intersected(screens[i]));
    const double current = rect_area(frame.intersected(*target));
    // When the frame touches no screen, all the overlaps are 0 and the nearest centre decides.
    if (candidate > current ||
        (candidate == current && squared_centre_distance(frame, screens[i]) < squared_centre_distance(frame, *target)))
      target = &screens[i];
  }
  double x = target->left();
  // Clamps to the screen's sides: left 1800 with width 400 on a screen 0 to 1920 becomes 1520. A
  // frame too wide keeps the screen's left edge.
  if (frame.width() <= target->width()) x = std::min(std::max(frame.left(), target->left()), target->right() - frame.width());
  // Too tall: the top, with the title bar, goes to the screen's top.
  double y = target->top();
  if (frame.height() <= target->height())
    y = std::min(std::max(frame.top(), target->top()), target->bottom() - frame.height());
  const QRectF moved(x, y, frame.width(), frame.height());
  if (moved == frame) return std::nullopt;
  return moved;
}

}  // namespace app
