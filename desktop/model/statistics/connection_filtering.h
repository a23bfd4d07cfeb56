#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/model/selection/proxy_view_values.h"
#include "kit/values/date.h"
#include "kit/values/proxy_selection.h"
#include "kit/values/telemetry.h"

namespace app {

// One row of the connections table: a number and the engine's record.
struct ConnectionTableItem {
  std::int64_t id = 0;
  kit::ConnectionTelemetry connection;
};

// How an application is shown: its grouping key (none for a connection
// without a reported source), its name, the detail its tooltip shows and
// the icon of its desktop entry (empty without one).
struct SourceAppPresentation {
  std::optional<std::string> groupingKey;
  std::string displayName;
  std::string detail;
  std::string icon;
  std::string key() const { return groupingKey.value_or("unknown"); }
};
using SourceAppLookup =
    std::function<SourceAppPresentation(const std::string& signingIdentifier, const std::string& executablePath)>;
// The key and name of the framework's `SourceAppIdentity` of the pair; no
// key when the pair names no application.
SourceAppPresentation plain_source_app_presentation(const std::string& signingIdentifier,
                                                    const std::string& executablePath);

// One application row: its traffic over the listed connections.
struct ConnectionAppRow {
  SourceAppPresentation app;
  std::uint64_t uploadTotal = 0;
  std::uint64_t downloadTotal = 0;
};

enum class ConnectionSort : std::uint8_t { traffic, destination };

// The profile's own spelling of an engine rule kind ("DomainSuffix" is
// "DOMAIN-SUFFIX"); an unknown kind as reported.
std::string rule_kind_display(std::string_view kind);
// The rule kind's display name and the payload, trimmed of blanks, after
// one space.
std::string matched_rule_text(const kit::ConnectionTelemetry& connection);

// The connections page's choices and the decisions they make.
struct ConnectionFilter {
  struct AppFilter {
    std::string key;
    std::string name;
  };
  ConnectionOutletFilter outlet = ConnectionOutletFilter::all;
  std::optional<AppFilter> app;
  std::string searchText;
  ConnectionSort sort = ConnectionSort::traffic;

  // Outlet class, then application, then the search text (ignoring case)
  // in the application's name, the destination, the rule kind, the rule
  // text, the payload and the chain.
  bool matches(const ConnectionTableItem& item, const SourceAppLookup& lookup) const;
  bool matches(const kit::ConnectionTelemetry& connection, const SourceAppPresentation& presentation) const;
  // Strict orders for a stable sort: busiest first, or destinations as a
  // file browser orders names.
  bool connectionOrder(const ConnectionTableItem& a, const ConnectionTableItem& b) const;
  bool connectionOrder(const kit::ConnectionTelemetry& a, const kit::ConnectionTelemetry& b) const;
  bool appRowOrder(const ConnectionAppRow& a, const ConnectionAppRow& b) const;
};

// How long something has lasted, in at most two abbreviated units; none
// for a start in the future (by a second or more), before 31 days ago, or
// at the epoch.
inline constexpr std::int64_t kLongestElapsedSeconds = 2'678'400;
std::optional<std::string> elapsed_text(double nowSeconds, double startSeconds);
std::optional<std::string> connection_duration_text(const kit::ConnectionTelemetry& connection, kit::Date now);
// The session bar: only while connected.
std::optional<std::string> session_elapsed_text(bool connected, const std::optional<kit::Date>& connectedSince,
                                                kit::Date now);
std::optional<std::string> session_active_member_name(bool connected,
                                                      const std::map<std::string, kit::ProxySelectionState>& selections);

}  // namespace app
