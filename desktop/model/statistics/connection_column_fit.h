#pragma once

#include <vector>

namespace app {

// What one table column asks for: it never goes below `minimum` (the part
// that must stay whole, such as a rule's kind badge), shows its rows
// uncut at `need` (measured from their texts) and takes no more than
// `maximum`. Columns of a lower `rank` reach their need first.
struct ColumnDemand {
  double minimum = 0;
  double need = 0;
  double maximum = 0;
  int rank = 0;
};

// Splits `available` among the columns: each gets its minimum; then rank
// by rank (lowest first) the columns grow towards their need by equal
// shares of what is left (a column whose need is met hands the rest of its
// share to the others of its rank); what remains once every
// need is met goes to all columns in proportion to their need, each up to
// its maximum. When even the minimums do not fit, the columns keep their
// minimums (the table is then wider than `available`).
std::vector<double> fit_columns(double available, const std::vector<ColumnDemand>& columns);

}  // namespace app
