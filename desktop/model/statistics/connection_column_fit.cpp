#include "desktop/model/statistics/connection_column_fit.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace app {
namespace {

// Grows the chosen columns towards their targets by equal shares of
// `left`, a column that reaches its target handing the rest of its share
// to the others (so short texts show whole first); returns what is left.
double grow(std::vector<double>& widths, const std::vector<double>& targets, std::vector<std::size_t> chosen,
            double left) {
  while (left > 1e-6) {
    std::erase_if(chosen, [&](std::size_t i) { return widths[i] >= targets[i]; });
    if (chosen.empty()) break;
    const double share = left / static_cast<double>(chosen.size());
    for (auto i : chosen) {
      const double add = std::min(share, targets[i] - widths[i]);
      widths[i] += add;
      left -= add;
    }
  }
  return std::max(0.0, left);
}

}  // namespace

std::vector<double> fit_columns(double available, const std::vector<ColumnDemand>& columns) {
  const std::size_t n = columns.size();
  std::vector<double> widths(n), needs(n), maxima(n);
  double left = available;
  std::set<int> ranks;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = columns[i];
    widths[i] = std::max(0.0, c.minimum);
    maxima[i] = std::max(widths[i], c.maximum);
    needs[i] = std::clamp(c.need, widths[i], maxima[i]);
    left -= widths[i];
    ranks.insert(c.rank);
  }
  if (left > 0) {
    for (int rank : ranks) {
      std::vector<std::size_t> chosen;
      for (std::size_t i = 0; i < n; ++i)
        if (columns[i].rank == rank) chosen.push_back(i);
      left = grow(widths, needs, chosen, left);
    }
  }
  // Every need met: the rest in proportion to the needs, up to the maxima;
  // a column that reaches its maximum hands its share to the others.
  while (left > 0.5) {
    std::vector<std::size_t> open;
    double weight = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (widths[i] < maxima[i]) {
        open.push_back(i);
        weight += std::max(1.0, needs[i]);
      }
    }
    if (open.empty()) break;
    const double before = left;
    for (auto i : open) {
      const double add = std::min(maxima[i] - widths[i], before * std::max(1.0, needs[i]) / weight);
      widths[i] += add;
      left -= add;
    }
    if (before - left < 0.5) break;
  }
  // Whole pixels that add up to the total of the fractional widths.
  double carried = 0;
  for (auto& w : widths) {
    const double exact = w + carried;
    w = std::floor(exact);
    carried = exact - w;
  }
  return widths;
}

}  // namespace app
