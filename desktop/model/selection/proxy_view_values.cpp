/*
 * Converts proxy latency states, sort orders, outlet filters and core statuses into fixed raw
 * strings and localized labels, and sorts and classifies by them. The parsers compare their input
 * with what raw_value returns, so a spelling is defined in one place for both directions.
 * classify_outlet reduces a chain to an outlet, which passes then tests against a filter, and
 * apply relies on standard_compare for its name order. No state is kept here; labels are looked up
 * anew at each call.
 */
#include "desktop/model/selection/proxy_view_values.h"

#include <QString>

#include <algorithm>

#include "desktop/model/language/app_language_controller.h"

namespace app {
namespace {

// Returns a view into the caller's text, so the result must not outlive it. Spaces and tabs alone
// are cut; text made up of them becomes empty.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // the bytes of UTF-8 names can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The last piece after a separator (the whole text without one).
std::string_view last_piece(std::string_view s, std::string_view separator) {
  auto at = s.rfind(separator);
  return at == std::string_view::npos ? s : s.substr(at + separator.size());
}

}  // namespace

std::string ProxyLatencyStatus::displayText() const {
  switch (kind) {
    case Kind::responded:
      // The cast widens the 32-bit figure to the long long that %lld expects. The milliseconds are
      // read for this kind alone.
      return AppLanguageController::localizedFormat(QStringLiteral("%lld ms"), static_cast<qlonglong>(milliseconds))
          .toStdString();
    case Kind::untested: return AppLanguageController::localized(std::string_view("Untested"));
    case Kind::testing: return AppLanguageController::localized(std::string_view("Testing"));
    case Kind::timedOut: return AppLanguageController::localized(std::string_view("Timed out"));
    case Kind::refused: return AppLanguageController::localized(std::string_view("Refused"));
  }
  return {};
}

// Matches exactly, letter case included: "latency" parses, "Latency" gives nullopt. A new sort
// order must be added to this list as well as to raw_value, or its string will not parse.
std::optional<ProxyNodeSort> proxy_node_sort_from(std::string_view raw) {
  for (auto sort : {ProxyNodeSort::byDefault, ProxyNodeSort::latency, ProxyNodeSort::name}) {
    if (raw_value(sort) == raw) return sort;
  }
  return std::nullopt;
}

std::string_view raw_value(ProxyNodeSort sort) {
  switch (sort) {
    case ProxyNodeSort::byDefault: return "default";
    case ProxyNodeSort::latency: return "latency";
    case ProxyNodeSort::name: return "name";
  }
  return {};
}

std::string title(ProxyNodeSort sort) {
  switch (sort) {
    case ProxyNodeSort::byDefault: return AppLanguageController::localized(std::string_view("Profile order"));
    case ProxyNodeSort::latency: return AppLanguageController::localized(std::string_view("By latency"));
    case ProxyNodeSort::name: return AppLanguageController::localized(std::string_view("By name"));
  }
  return {};
}

int standard_compare(std::string_view a, std::string_view b) {
  // Runs of digits compare by value (leading zeros aside), everything else
  // letter by letter ignoring case.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The two positions advance separately because equal numbers can differ in length: after "007"
  // against "7", i has moved three places and j one.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // The runs stay text and are never converted to integers, so a number of any length compares
      // without overflow. Stripping leaves at least one digit, so "000" becomes "0".
      auto na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // Without leading zeros the longer run is the larger number: "node 9" comes before "node 10"
      // because one digit is fewer than two. Runs of equal length compare correctly digit by
      // digit.
      if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
      if (int c = na.compare(nb); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const auto ca = std::tolower(static_cast<unsigned char>(a[i]));
    const auto cb = std::tolower(static_cast<unsigned char>(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // One text ran out while all before it matched, so the shorter sorts first: "HK" before "HK 1".
  // Zero does not mean identical texts, as "Node 07" and "node 7" also compare equal.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Works on its own copy of the names, and the default order returns it untouched. latencyKey is
// called anew for each comparison, so it must give the same name the same key throughout the sort.
std::vector<std::string> apply(ProxyNodeSort sort, std::vector<std::string> names,
                               const std::function<std::int64_t(const std::string&)>& latencyKey) {
  if (sort == ProxyNodeSort::latency) {
    std::stable_sort(names.begin(), names.end(),
                     [&](const std::string& x, const std::string& y) { return latencyKey(x) < latencyKey(y); });
  } else if (sort == ProxyNodeSort::name) {
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& x, const std::string& y) { return standard_compare(x, y) < 0; });
  }
  return names;
}

std::optional<ConnectionOutletFilter> outlet_filter_from(std::string_view raw) {
  for (auto filter : kAllOutletFilters) {
    if (raw_value(filter) == raw) return filter;
  }
  return std::nullopt;
}

std::string_view raw_value(ConnectionOutletFilter filter) {
  switch (filter) {
    case ConnectionOutletFilter::all: return "all";
    case ConnectionOutletFilter::proxied: return "proxied";
    case ConnectionOutletFilter::direct: return "direct";
    case ConnectionOutletFilter::rejected: return "rejected";
  }
  return {};
}

std::string title(ConnectionOutletFilter filter) {
  switch (filter) {
    case ConnectionOutletFilter::all: return AppLanguageController::localized(std::string_view("All"));
    case ConnectionOutletFilter::proxied: return AppLanguageController::localized(std::string_view("Proxied"));
    case ConnectionOutletFilter::direct: return AppLanguageController::localized(std::string_view("Direct"));
    case ConnectionOutletFilter::rejected: return AppLanguageController::localized(std::string_view("Rejected"));
  }
  return {};
}

ConnectionOutlet classify_outlet(std::string_view chain) {
  // The engine writes the chain from the rule's target to the outlet, so
  // the last hop is where the connection left: a group that ends in DIRECT
  // sent it direct.
  const auto trimmed = trim_blanks(chain);
  // Cutting at the last arrow and then at the last "->" copes with chains that mix both: "A → B ->
  // C" becomes "B -> C", then "C". The outer trim drops the blanks left around the separator.
  auto hop = trim_blanks(last_piece(last_piece(trimmed, "\u2192"), "->"));
  // The hop is empty when the chain is, or when it ends in a separator; the whole trimmed chain
  // then stands in for it.
  const auto upper = upper_ascii(hop.empty() ? trimmed : hop);
  if (upper == "REJECT" || upper == "REJECT-DROP") return {ConnectionOutlet::Kind::rejected, {}};
  if (trimmed.empty() || upper == "DIRECT") return {ConnectionOutlet::Kind::direct, {}};
  // The hop keeps its original letter case, since the upper-case copy serves the comparisons
  // alone. It is copied into a string because the views point into the caller's chain.
  return {ConnectionOutlet::Kind::proxied, std::string(hop.empty() ? trimmed : hop)};
}

bool passes(ConnectionOutletFilter filter, const ConnectionOutlet& outlet) {
  switch (filter) {
    case ConnectionOutletFilter::all: return true;
    case ConnectionOutletFilter::proxied: return outlet.kind == ConnectionOutlet::Kind::proxied;
    case ConnectionOutletFilter::direct: return outlet.kind == ConnectionOutlet::Kind::direct;
    case ConnectionOutletFilter::rejected: return outlet.kind == ConnectionOutlet::Kind::rejected;
  }
  return false;
}

// Any value other than 0 and 1, negative ones included, reads as unsupported.
std::string core_status_title(int coreStatus) {
  if (coreStatus == 0) return AppLanguageController::localized(std::string_view("Recognized"));
  if (coreStatus == 1) return AppLanguageController::localized(std::string_view("Pending core check"));
  return AppLanguageController::localized(std::string_view("Unsupported"));
}

}  // namespace app
