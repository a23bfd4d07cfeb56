/*
 * Turns connection records into the rows of a Qt table, with one row per connection or one per
 * application. Setters store a choice, emit their signal and call rebuild(), which numbers,
 * classifies, filters, sorts and optionally groups the records before swapping the finished rows
 * in. Views then read those rows through data() and the row accessors, which format texts on
 * demand. While the list is paused, new records are stored but the rows stay as they are. Signals
 * such as filtersChanged go out before the rebuild, so a listener that needs the new rows has to
 * wait for the model signals or summaryChanged.
 */
#include "desktop/model/statistics/connection_table_model.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "desktop/model/language/app_language_controller.h"

namespace app {
namespace {

// The two counts must differ: rebuild() recognises a switch between the layouts by the changed
// column count and resets the model only then.
constexpr int kConnectionColumnCount = 6;
constexpr int kAppColumnCount = 4;

// Column titles and ideal widths of the two tables.
struct TableColumn {
  const char* title;
  int idealWidth;
};
// The position in the array is the section number, so the order has to agree with the column
// constants that connectionData() switches on. The same holds for the application table and
// appData().
constexpr TableColumn kConnectionTableColumns[kConnectionColumnCount] = {
    {"App", 150}, {"Destination", 230}, {"Matched rule", 200}, {"Outlet", 150}, {"Traffic", 100}, {"Duration", 80}};
constexpr TableColumn kAppTableColumns[kAppColumnCount] = {
    {"App", 260}, {"Connections", 110}, {"Outlet", 240}, {"Traffic", 120}};

// The number of a size the language's way.
std::string shown_number(double value, int decimals) {
  return AppLanguageController::localizedNumber(value, decimals).toStdString();
}

// The shared rule of rates and counts: plain below 1 KiB, one decimal in
// KB and MB (none when it would be ".0"), two in GB.
std::string scaled_bytes(std::uint64_t value, std::string_view suffix) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (value < kKiB) return shown_number(static_cast<double>(value), 0) + " B" + std::string(suffix);
  // Gigabytes are handled before the rest, so below this point the unit can only be KB or MB.
  if (value >= kGiB)
    return shown_number(static_cast<double>(value) / static_cast<double>(kGiB), 2) + " GB" + std::string(suffix);
  const bool kilobytes = value < kMiB;
  const double scaled = static_cast<double>(value) / static_cast<double>(kilobytes ? kKiB : kMiB);
  // Compares the value rounded to one decimal with the value rounded to an integer. 1.96 gives 20
  // and 20, so it shows as 2 rather than 2.0; 1.5 gives 15 and 20, so it keeps its decimal.
  const bool whole = std::round(scaled * 10.0) == std::round(scaled) * 10.0;
  return shown_number(scaled, whole ? 0 : 1) + (kilobytes ? " KB" : " MB") + std::string(suffix);
}

// Direct and rejected are translated words, while a proxied connection shows the last hop's name
// exactly as it was classified.
std::string outlet_text(const ConnectionOutlet& outlet) {
  switch (outlet.kind) {
    case ConnectionOutlet::Kind::direct: return AppLanguageController::localized(std::string_view("Direct"));
    case ConnectionOutlet::Kind::rejected: return AppLanguageController::localized(std::string_view("Rejected"));
    case ConnectionOutlet::Kind::proxied: return outlet.lastHop;
  }
  return {};
}

// These names are identifiers for the outletKind role and are not translated, unlike the result of
// outlet_text().
const char* outlet_kind_name(ConnectionOutlet::Kind kind) {
  switch (kind) {
    case ConnectionOutlet::Kind::direct: return "direct";
    case ConnectionOutlet::Kind::rejected: return "rejected";
    case ConnectionOutlet::Kind::proxied: return "proxied";
  }
  return "direct";
}

// rebuild() uses the result as an index into its four counters. Slot 0 there already holds the
// total, so the three filter values have to lie between 1 and 3.
int outlet_filter_index(const ConnectionOutlet& outlet) {
  switch (outlet.kind) {
    case ConnectionOutlet::Kind::proxied: return static_cast<int>(ConnectionOutletFilter::proxied);
    case ConnectionOutlet::Kind::direct: return static_cast<int>(ConnectionOutletFilter::direct);
    case ConnectionOutlet::Kind::rejected: return static_cast<int>(ConnectionOutletFilter::rejected);
  }
  return 0;
}

QString qtext(const std::string& s) { return QString::fromStdString(s); }

// The occurrence is left out of the hash. Equal identities still hash alike, as a hash map
// requires, and number_connections() looks keys up with occurrence 0 anyway.
struct IdentityHash {
  std::size_t operator()(const ConnectionRowIdentity& id) const {
    std::size_t h = std::hash<std::string>{}(id.destination);
    h ^= std::hash<std::uint64_t>{}(id.startedAtUnixMilliseconds) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    // Shifting the port by 8 bits leaves the low byte free for the transport, so the two never
    // overlap.
    h ^= (static_cast<std::size_t>(id.destinationPort) << 8) | id.transport;
    return h;
  }
};

// A missing or non-numeric value reads as 0.
std::uint64_t variant_u64(const QVariant& v) { return v.toULongLong(); }

}  // namespace

// Gives each record an identity built from transport, destination, port and start time. Traffic,
// rule and chain are left out, so a growing byte count does not change it. Records that agree in
// those four fields are told apart by their position among the equals: three identical ones get
// occurrences 0, 1 and 2.
std::vector<ConnectionRowIdentity> number_connections(const std::vector<kit::ConnectionTelemetry>& records) {
  std::vector<ConnectionRowIdentity> out;
  out.reserve(records.size());
  std::unordered_map<ConnectionRowIdentity, int, IdentityHash> seen;
  seen.reserve(records.size());
  for (const auto& r : records) {
    ConnectionRowIdentity key{static_cast<std::uint8_t>(r.transport), r.destination, r.destinationPort,
                              r.startedAtUnixMilliseconds, 0};
    // The lookup has to come before the occurrence is set, because the map counts keys whose
    // occurrence is 0. A new key starts with a count of 0.
    int& count = seen[key];
    key.occurrence = count++;
    out.push_back(std::move(key));
  }
  return out;
}

std::string endpoint_text(const kit::ConnectionTelemetry& connection) {
  std::string host = connection.destination;
  // A colon in the host means an IPv6 address, which needs brackets to keep the port separate:
  // "::1" with port 443 becomes "[::1]:443". A host that already has brackets is left alone.
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) host = "[" + host + "]";
  return host + ":" + std::to_string(connection.destinationPort);
}

std::string format_byte_rate(std::uint64_t bytesPerSecond) { return scaled_bytes(bytesPerSecond, "/s"); }

std::string format_byte_count(std::uint64_t bytes) { return scaled_bytes(bytes, ""); }

// Without a session a dash is shown, so that it does not look like a measured rate of zero.
std::string session_rate_text(bool connected, std::uint64_t bytesPerSecond) {
  return connected ? format_byte_rate(bytesPerSecond) : std::string("\u2014");
}

// Lists each distinct outlet once, the most frequent first, without showing the counts: "Node B",
// "Direct", "Node B" gives "Node B, Direct".
std::string outlet_summary(const std::vector<std::string>& outlets) {
  std::map<std::string, int> counts;
  for (const auto& o : outlets) ++counts[o];
  std::vector<std::pair<std::string, int>> ordered(counts.begin(), counts.end());  // code-point order
  // The sort must be stable so that outlets with equal counts keep the text order they got from
  // the map; otherwise the summary could change between rebuilds.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [text, count] : ordered) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

ConnectionTableModel::ConnectionTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void ConnectionTableModel::setConnections(std::vector<kit::ConnectionTelemetry> live) {
  live_ = std::move(live);
  if (paused_) {
    emit summaryChanged();  // the live count moves; the rows stay
    return;
  }
  rebuild();
}

// Reads the maps that connection_record_list() writes, so the keys of the two must stay the same.
// A key missing from an entry becomes an empty text or 0.
void ConnectionTableModel::setConnectionList(const QVariantList& list) {
  std::vector<kit::ConnectionTelemetry> records;
  records.reserve(static_cast<std::size_t>(list.size()));
  for (const QVariant& entry : list) {
    const QVariantMap m = entry.toMap();
    kit::ConnectionTelemetry c;
    c.transport = connection_transport_from_text(m.value(QStringLiteral("transport")).toString());
    c.destination = m.value(QStringLiteral("destination")).toString().toStdString();
    c.destinationPort = static_cast<std::uint16_t>(m.value(QStringLiteral("destinationPort")).toUInt());
    c.uploadBytes = variant_u64(m.value(QStringLiteral("uploadBytes")));
    c.downloadBytes = variant_u64(m.value(QStringLiteral("downloadBytes")));
    c.startedAtUnixMilliseconds = variant_u64(m.value(QStringLiteral("startedAtUnixMilliseconds")));
    c.rule = m.value(QStringLiteral("rule")).toString().toStdString();
    c.rulePayload = m.value(QStringLiteral("rulePayload")).toString().toStdString();
    c.chain = m.value(QStringLiteral("chain")).toString().toStdString();
    c.sourceSigningIdentifier = m.value(QStringLiteral("sourceSigningIdentifier")).toString().toStdString();
    c.sourceExecutablePath = m.value(QStringLiteral("sourceExecutablePath")).toString().toStdString();
    records.push_back(std::move(c));
  }
  setConnections(std::move(records));
}

QVariantList connection_record_list(const std::vector<kit::ConnectionTelemetry>& records) {
  QVariantList out;
  out.reserve(static_cast<qsizetype>(records.size()));
  for (const auto& c : records) {
    // Any transport other than TCP is written as "udp". The 64-bit counters go in through
    // fromValue() and are read back by variant_u64() at full width.
    out.append(QVariantMap{{QStringLiteral("transport"), c.transport == kit::NetworkTelemetryTransport::tcp
                                                              ? QStringLiteral("tcp")
                                                              : QStringLiteral("udp")},
                           {QStringLiteral("destination"), qtext(c.destination)},
                           {QStringLiteral("destinationPort"), c.destinationPort},
                           {QStringLiteral("uploadBytes"), QVariant::fromValue(c.uploadBytes)},
                           {QStringLiteral("downloadBytes"), QVariant::fromValue(c.downloadBytes)},
                           {QStringLiteral("startedAtUnixMilliseconds"), QVariant::fromValue(c.startedAtUnixMilliseconds)},
                           {QStringLiteral("rule"), qtext(c.rule)},
                           {QStringLiteral("rulePayload"), qtext(c.rulePayload)},
                           {QStringLiteral("chain"), qtext(c.chain)},
                           {QStringLiteral("sourceSigningIdentifier"), qtext(c.sourceSigningIdentifier)},
                           {QStringLiteral("sourceExecutablePath"), qtext(c.sourceExecutablePath)}});
  }
  return out;
}

// Anything not recognised as UDP becomes TCP, including an empty text, so an entry without a
// transport is listed as TCP.
kit::NetworkTelemetryTransport connection_transport_from_text(const QString& text) {
  return text.compare(QStringLiteral("udp"), Qt::CaseInsensitive) == 0 || text == QStringLiteral("2")
             ? kit::NetworkTelemetryTransport::udp
             : kit::NetworkTelemetryTransport::tcp;
}

// Returns the live records even while the table is paused, so the result can differ from the rows
// shown.
QVariantList ConnectionTableModel::connectionList() const { return connection_record_list(live_); }

void ConnectionTableModel::setConnected(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  emit connectedChanged();
  // A new connection needs no rebuild here; rows change with the next setConnections().
  if (connected) return;
  // The session ended: the list is live again and shows every app.
  const bool changed = paused_.has_value() || filter_.app.has_value();
  // Both flags are taken before the resets below, which would erase what they report. Pause and
  // application filter are cleared before any signal goes out, so listeners see them gone
  // together. Outlet filter, search text, sort and grouping survive the end of a session.
  const bool wasPaused = paused_.has_value();
  paused_.reset();
  filter_.app.reset();
  if (wasPaused) emit pausedChanged();
  if (changed) {
    emit filtersChanged();
    rebuild();
  }
}

void ConnectionTableModel::setOutletFilter(int filter) {
  // Out-of-range values are pulled to the nearest choice, so 7 becomes 3 and -2 becomes 0, and the
  // cast below gets a value from 0 to 3.
  filter = std::clamp(filter, 0, 3);
  if (filter == outletFilter()) return;
  filter_.outlet = static_cast<ConnectionOutletFilter>(filter);
  emit filtersChanged();
  rebuild();
}

// The text is stored untrimmed, so a single space is a real search and not an empty one.
void ConnectionTableModel::setSearchText(const QString& text) {
  std::string s = text.toStdString();
  if (s == filter_.searchText) return;
  filter_.searchText = std::move(s);
  emit filtersChanged();
  rebuild();
}

void ConnectionTableModel::setSort(int sort) {
  // Only 1 selects the destination order; any other number means traffic.
  const auto value = sort == 1 ? ConnectionSort::destination : ConnectionSort::traffic;
  if (value == filter_.sort) return;
  filter_.sort = value;
  emit filtersChanged();
  rebuild();
}

void ConnectionTableModel::setGroupsByApp(bool groups) {
  if (groups == groupsByApp_) return;
  groupsByApp_ = groups;
  emit filtersChanged();
  rebuild();
}

QString ConnectionTableModel::appFilterName() const {
  return filter_.app ? qtext(filter_.app->name) : QString();
}

// Accepts a row of either layout and takes the application from it. A row outside the table does
// nothing.
void ConnectionTableModel::showOnlyApp(int row) {
  if (groupsByApp_) {
    if (const ConnectionAppRow* app = appRowAt(row)) showOnly(app->app.key(), app->app.displayName);
  } else if (row >= 0 && row < static_cast<int>(items_.size())) {
    showOnly(items_[static_cast<std::size_t>(row)].app.key(), items_[static_cast<std::size_t>(row)].app.displayName);
  }
}

// The name may refer to a string inside a current row, which rebuild() replaces, so it is copied
// into the filter first. Grouping is switched off as well, because the result is meant to be read
// as that application's single connections. There is no check for an unchanged filter, so each
// call rebuilds.
void ConnectionTableModel::showOnly(const std::string& key, const std::string& name) {
  filter_.app = ConnectionFilter::AppFilter{key, name};
  groupsByApp_ = false;
  emit filtersChanged();
  rebuild();
}

void ConnectionTableModel::clearAppFilter() {
  if (!filter_.app) return;
  filter_.app.reset();
  emit filtersChanged();
  rebuild();
}

void ConnectionTableModel::setPaused(bool paused) {
  if (paused == this->paused()) return;
  if (paused) {
    // The copy freezes the list: later setConnections() calls replace live_ and leave this one as
    // it was.
    paused_ = live_;
  } else {
    paused_.reset();
  }
  emit pausedChanged();
  rebuild();
}

// Durations are computed when data() is called, so a new time needs only a repaint of that column
// and no rebuild. The application table has no duration column, and an empty table has no last row
// to name in the signal.
void ConnectionTableModel::setNowUnixMs(qint64 now) {
  if (now == nowUnixMs_) return;
  nowUnixMs_ = now;
  emit nowChanged();
  if (!groupsByApp_ && !items_.empty()) {
    emit dataChanged(index(0, durationColumn), index(static_cast<int>(items_.size()) - 1, durationColumn));
  }
}

// The first number is the total and the others follow the values of ConnectionOutletFilter. They
// are counted before filtering, so choosing a filter does not change them.
QVariantList ConnectionTableModel::outletCountList() const {
  return {outletCounts_[0], outletCounts_[1], outletCounts_[2], outletCounts_[3]};
}

// items_ is filled in both layouts, so the first number counts connections and not application
// rows, even when grouped.
QString ConnectionTableModel::countText() const {
  if (source().empty()) return {};
  // Counted by all the connections, the second number.
  const auto total = static_cast<qint64>(source().size());
  return AppLanguageController::localizedCount(QStringLiteral("Showing %lld of %lld connections"), total,
                                               {static_cast<qint64>(items_.size()), total});
}

// In the application layout items_ still has entries, but row numbers mean applications there,
// hence the check of the layout first. The pointer is good only until the next rebuild().
const kit::ConnectionTelemetry* ConnectionTableModel::connectionAt(int row) const {
  if (groupsByApp_ || row < 0 || row >= static_cast<int>(items_.size())) return nullptr;
  return &items_[static_cast<std::size_t>(row)].connection;
}

const ConnectionAppRow* ConnectionTableModel::appRowAt(int row) const {
  if (!groupsByApp_ || row < 0 || row >= static_cast<int>(appRows_.size())) return nullptr;
  return &appRows_[static_cast<std::size_t>(row)].row;
}

const ConnectionRowIdentity* ConnectionTableModel::identityAt(int row) const {
  if (groupsByApp_ || row < 0 || row >= static_cast<int>(items_.size())) return nullptr;
  return &items_[static_cast<std::size_t>(row)].id;
}

// Copies a row's values into a map, which a later rebuild() does not touch. appRowAt() returns
// null both for the other layout and for a bad row, so the layout is checked again before items_
// is read. A bad row gives an empty map.
QVariantMap ConnectionTableModel::rowDetails(int row) const {
  QVariantMap out;
  if (const ConnectionAppRow* app = appRowAt(row)) {
    out.insert(QStringLiteral("appKey"), qtext(app->app.key()));
    out.insert(QStringLiteral("appName"), qtext(app->app.displayName));
    out.insert(QStringLiteral("appUnknown"), !app->app.groupingKey.has_value());
    // A group can hold connections with different identifiers or paths; these two come from the
    // first connection in the current sort order.
    const AppRow& first = appRows_[static_cast<std::size_t>(row)];
    out.insert(QStringLiteral("sourceSigningIdentifier"), qtext(first.signingIdentifier));
    out.insert(QStringLiteral("sourceExecutablePath"), qtext(first.executablePath));
    return out;
  }
  if (groupsByApp_ || row < 0 || row >= static_cast<int>(items_.size())) return out;
  const Item& item = items_[static_cast<std::size_t>(row)];
  out.insert(QStringLiteral("appKey"), qtext(item.app.key()));
  out.insert(QStringLiteral("appName"), qtext(item.app.displayName));
  out.insert(QStringLiteral("appUnknown"), !item.app.groupingKey.has_value());
  out.insert(QStringLiteral("destination"), qtext(item.connection.destination));
  out.insert(QStringLiteral("destinationPort"), item.connection.destinationPort);
  out.insert(QStringLiteral("endpoint"), qtext(endpoint_text(item.connection)));
  out.insert(QStringLiteral("occurrence"), item.id.occurrence);
  out.insert(QStringLiteral("startedAtUnixMilliseconds"), QVariant::fromValue(item.connection.startedAtUnixMilliseconds));
  out.insert(QStringLiteral("transport"), item.connection.transport == kit::NetworkTelemetryTransport::tcp
                                              ? QStringLiteral("TCP")
                                              : QStringLiteral("UDP"));
  out.insert(QStringLiteral("ruleText"), qtext(matched_rule_text(item.connection)));
  out.insert(QStringLiteral("chain"), qtext(item.connection.chain));
  out.insert(QStringLiteral("sourceSigningIdentifier"), qtext(item.connection.sourceSigningIdentifier));
  out.insert(QStringLiteral("sourceExecutablePath"), qtext(item.connection.sourceExecutablePath));
  out.insert(QStringLiteral("downloadText"), qtext(format_byte_count(item.connection.downloadBytes)));
  out.insert(QStringLiteral("uploadText"), qtext(format_byte_count(item.connection.uploadBytes)));
  return out;
}

QString ConnectionTableModel::columnTitle(int column) const {
  return headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
}

int ConnectionTableModel::columnWidthHint(int column) const {
  if (groupsByApp_) return column >= 0 && column < kAppColumnCount ? kAppTableColumns[column].idealWidth : 0;
  return column >= 0 && column < kConnectionColumnCount ? kConnectionTableColumns[column].idealWidth : 0;
}

// Collects the distinct combinations of texts that the rows show for the given roles, in order of
// first appearance. For the role "appName" and rows A, B, A the result has two entries, A and B.
QVariantList ConnectionTableModel::roleTexts(const QStringList& roles) const {
  QVariantList out;
  const auto names = roleNames();
  QList<int> ids;
  // Looks a role up by its name. An unknown name becomes -1 and then yields an empty text, so the
  // positions in each entry still match the requested roles.
  for (const QString& role : roles) ids.append(names.key(role.toUtf8(), -1));
  QSet<QStringList> seen;
  for (int row = 0, rows = rowCount(); row < rows; ++row) {
    QStringList texts;
    for (int id : ids) texts.append(id < 0 ? QString() : data(index(row, 0), id).toString());
    if (!seen.contains(texts)) {
      seen.insert(texts);
      out.append(texts);
    }
  }
  return out;
}

int ConnectionTableModel::rowCount(const QModelIndex& parent) const {
  // A table has no child rows, so a valid parent has to report none; columnCount() does the same.
  if (parent.isValid()) return 0;
  return static_cast<int>(groupsByApp_ ? appRows_.size() : items_.size());
}

int ConnectionTableModel::columnCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return groupsByApp_ ? kAppColumnCount : kConnectionColumnCount;
}

QVariant ConnectionTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0) return {};
  if (groupsByApp_) {
    return section < kAppColumnCount ? AppLanguageController::localized(QString::fromLatin1(kAppTableColumns[section].title))
                                     : QVariant();
  }
  return section < kConnectionColumnCount
             ? AppLanguageController::localized(QString::fromLatin1(kConnectionTableColumns[section].title))
             : QVariant();
}

// roleTexts() searches these names too. Some roles belong to one layout only, such as "host" for
// connections and "connectionCount" for applications; in the other layout they give an empty
// value.
QHash<int, QByteArray> ConnectionTableModel::roleNames() const {
  return {{Qt::DisplayRole, "display"},
          {appNameRole, "appName"},
          {appUnknownRole, "appUnknown"},
          {appDetailRole, "appDetail"},
          {appIconRole, "appIcon"},
          {hostRole, "host"},
          {portTextRole, "portText"},
          {transportTextRole, "transportText"},
          {rejectedRole, "rejected"},
          {outletKindRole, "outletKind"},
          {outletTextRole, "outletText"},
          {ruleKindRole, "ruleKind"},
          {rulePayloadRole, "rulePayload"},
          {ruleTextRole, "ruleText"},
          {downloadTextRole, "downloadText"},
          {uploadTextRole, "uploadText"},
          {durationTextRole, "durationText"},
          {endpointRole, "endpoint"},
          {connectionCountRole, "connectionCount"},
          {rowKeyRole, "rowKey"}};
}

QVariant ConnectionTableModel::data(const QModelIndex& index, int role) const {
  // The sign is checked before the cast, since a negative row would turn into a huge unsigned
  // number.
  if (!index.isValid() || index.row() < 0) return {};
  const auto row = static_cast<std::size_t>(index.row());
  if (groupsByApp_) return row < appRows_.size() ? appData(appRows_[row], index.column(), role) : QVariant();
  return row < items_.size() ? connectionData(items_[row], index.column(), role) : QVariant();
}

// Named roles ignore the column. Only DisplayRole depends on it, and it calls this method again
// with the role that belongs to the column, so the cell text and the named role cannot drift
// apart.
QVariant ConnectionTableModel::connectionData(const Item& item, int column, int role) const {
  const auto& c = item.connection;
  switch (role) {
    case appNameRole: return qtext(item.app.displayName);
    case appUnknownRole: return !item.app.groupingKey.has_value();
    case appDetailRole: return qtext(item.app.detail);
    case appIconRole: return qtext(item.app.icon);
    case hostRole: {
      const std::string endpoint = endpoint_text(c);
      // Cuts at the last colon because an IPv6 host has colons of its own: "[::1]:443" gives
      // "[::1]". endpoint_text() always appends a port, so there is a colon to find.
      return qtext(endpoint.substr(0, endpoint.rfind(':')));
    }
    case portTextRole: return QStringLiteral(":") + QString::number(c.destinationPort);
    case transportTextRole:
      return c.transport == kit::NetworkTelemetryTransport::tcp ? QStringLiteral("TCP") : QStringLiteral("UDP");
    case rejectedRole: return item.outlet.kind == ConnectionOutlet::Kind::rejected;
    case outletKindRole: return QString::fromLatin1(outlet_kind_name(item.outlet.kind));
    case outletTextRole: return qtext(outlet_text(item.outlet));
    case ruleKindRole: return qtext(rule_kind_display(c.rule));
    case rulePayloadRole: return qtext(c.rulePayload);
    case ruleTextRole: return qtext(matched_rule_text(c));
    case downloadTextRole: return QStringLiteral("\u2193 ") + qtext(format_byte_count(c.downloadBytes));
    case uploadTextRole: return QStringLiteral("\u2191 ") + qtext(format_byte_count(c.uploadBytes));
    case durationTextRole: {
      // Until setNowUnixMs() has supplied a time, the system clock is used.
      const qint64 now = nowUnixMs_ != 0 ? nowUnixMs_ : QDateTime::currentMSecsSinceEpoch();
      const auto text = connection_duration_text(c, kit::date_from_unix_ms(now));
      return text ? qtext(*text) : QString();
    }
    case endpointRole: return qtext(endpoint_text(c));
    // The key is that of the application, so rows of the same application share it; it does not
    // identify a single connection.
    case rowKeyRole: return qtext(item.app.key());
    case Qt::DisplayRole:
      switch (column) {
        case appColumn: return connectionData(item, column, appNameRole);
        case destinationColumn: return connectionData(item, column, endpointRole);
        case ruleColumn: return connectionData(item, column, ruleTextRole);
        case outletColumn: return connectionData(item, column, outletTextRole);
        case trafficColumn: return qtext(format_byte_count(c.downloadBytes + c.uploadBytes));
        case durationColumn: return connectionData(item, column, durationTextRole);
        default: return {};
      }
    default: return {};
  }
}

QVariant ConnectionTableModel::appData(const AppRow& row, int column, int role) const {
  switch (role) {
    case appNameRole: return qtext(row.row.app.displayName);
    case appUnknownRole: return !row.row.app.groupingKey.has_value();
    case appDetailRole: return qtext(row.row.app.detail);
    case appIconRole: return qtext(row.row.app.icon);
    // The summary is put together on each read from the outlet texts that rebuild() collected, one
    // per connection.
    case outletTextRole: return qtext(outlet_summary(row.outlets));
    case downloadTextRole: return QStringLiteral("\u2193 ") + qtext(format_byte_count(row.row.downloadTotal));
    case uploadTextRole: return QStringLiteral("\u2191 ") + qtext(format_byte_count(row.row.uploadTotal));
    case connectionCountRole: return row.connectionCount;
    case rowKeyRole: return qtext(row.row.app.key());
    case Qt::DisplayRole:
      switch (column) {
        case appNameColumn: return appData(row, column, appNameRole);
        case appConnectionsColumn: return QString::number(row.connectionCount);
        case appOutletColumn: return appData(row, column, outletTextRole);
        case appTrafficColumn: return qtext(format_byte_count(row.row.downloadTotal + row.row.uploadTotal));
        default: return {};
      }
    default: return {};
  }
}

SourceAppPresentation source_app_presentation(SourceAppDirectory& directory, const std::string& signingIdentifier,
                                              const std::string& executablePath) {
  const auto& shown = directory.presentation(signingIdentifier, executablePath);
  SourceAppPresentation out;
  // The grouping key stays unset here, so key() gives "unknown" and connections without a known
  // application end up in one group. The identity is dereferenced only past this branch.
  if (shown.isUnknown()) {
    out.displayName = AppLanguageController::localized(std::string_view("Unknown app"));
    out.detail = AppLanguageController::localized(
        std::string_view("The system did not report which app opened this connection."));
    return out;
  }
  out.groupingKey = shown.identity->groupingKey;
  out.displayName = shown.displayName;
  out.detail = shown.detail;
  out.icon = shown.icon;
  return out;
}

// The pointer is kept for later lookups, so the directory has to live as long as this model uses
// it; null selects the shared one. The cache is emptied because its entries came from the previous
// directory.
void ConnectionTableModel::setSourceApps(SourceAppDirectory* directory) {
  sourceApps_ = directory;
  presentations_.clear();
  rebuild();
}

const SourceAppPresentation& ConnectionTableModel::presentation(const std::string& identifier,
                                                               const std::string& path) {
  // One reused key buffer: a cache hit allocates nothing.
  presentationKey_.assign(identifier);
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  presentationKey_.push_back('\0');
  presentationKey_.append(path);
  auto found = presentations_.find(presentationKey_);
  if (found != presentations_.end()) return found->second;
  // At the limit the whole cache is dropped, which also ends references returned earlier. A caller
  // has to finish with one result before asking for the next, as rebuild() does.
  if (presentations_.size() >= kPresentationCacheLimit) presentations_.clear();
  SourceAppPresentation p =
      source_app_presentation(sourceApps_ ? *sourceApps_ : SourceAppDirectory::shared(), identifier, path);
  return presentations_.emplace(presentationKey_, std::move(p)).first->second;
}

// Prepares the new rows in local variables and leaves items_ and appRows_ alone until assign()
// runs, so that the swap happens between the begin and end calls Qt requires.
void ConnectionTableModel::rebuild() {
  const auto& records = source();
  std::vector<ConnectionRowIdentity> ids = number_connections(records);

  int counts[4] = {static_cast<int>(records.size()), 0, 0, 0};
  std::vector<ConnectionOutlet> outlets(records.size());
  // Holds indexes into the records, so that sorting moves small numbers and not whole records.
  std::vector<std::size_t> kept;
  kept.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& c = records[i];
    outlets[i] = classify_outlet(c.chain);
    ++counts[outlet_filter_index(outlets[i])];
    if (filter_.matches(c, presentation(c.sourceSigningIdentifier, c.sourceExecutablePath))) kept.push_back(i);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    return filter_.connectionOrder(records[a], records[b]);
  });
  std::vector<Item> items;
  items.reserve(kept.size());
  for (std::size_t i : kept) {
    const auto& c = records[i];
    // An index occurs only once in kept, so no identity or outlet is moved from twice. The record
    // itself is copied because the source list is needed again for the next rebuild.
    items.push_back(Item{std::move(ids[i]), c, presentation(c.sourceSigningIdentifier, c.sourceExecutablePath),
                         std::move(outlets[i])});
  }

  std::vector<AppRow> apps;
  // Groups are built from the filtered and sorted items, so their totals cover only the listed
  // connections and the first item of a group supplies its identifier and path.
  if (groupsByApp_) {
    std::unordered_map<std::string, std::size_t> byKey;
    for (const Item& item : items) {
      // Offers the index that the next pushed row will get; a known key returns its old index
      // instead. Indexes stay valid when the vector grows, which pointers to its rows would not.
      auto [it, inserted] = byKey.try_emplace(item.app.key(), apps.size());
      if (inserted) {
        apps.push_back(AppRow{ConnectionAppRow{item.app, 0, 0}, 0, {}, item.connection.sourceSigningIdentifier,
                              item.connection.sourceExecutablePath});
      }
      AppRow& row = apps[it->second];
      ++row.connectionCount;
      row.row.uploadTotal += item.connection.uploadBytes;
      row.row.downloadTotal += item.connection.downloadBytes;
      row.outlets.push_back(outlet_text(item.outlet));
    }
    // Sorting has to wait until the grouping loop is done, because it makes the indexes in byKey
    // wrong.
    std::stable_sort(apps.begin(), apps.end(),
                     [this](const AppRow& a, const AppRow& b) { return filter_.appRowOrder(a.row, b.row); });
  }
  // The counts are stored before the model signals go out, so a listener that asks for them during
  // the update gets the new ones.
  std::copy(std::begin(counts), std::end(counts), std::begin(outletCounts_));

  // The same table: rows beyond the new count go, new ones come at the
  // end, and every kept row's cells change. Another table resets.
  const int columns = groupsByApp_ ? kAppColumnCount : kConnectionColumnCount;
  // Must be read before assign() replaces the rows. After a layout switch this counts the rows of
  // the new layout's old container, but then the column counts differ and the reset branch does
  // not use it.
  const int oldRows = rowCount();
  const int newRows = static_cast<int>(groupsByApp_ ? apps.size() : items.size());
  auto assign = [&] {
    items_ = std::move(items);
    appRows_ = std::move(apps);
  };
  if (columns != columnCountCache_) {
    beginResetModel();
    assign();
    columnCountCache_ = columns;
    endResetModel();
  } else {
    if (newRows < oldRows) {
      // Going from 5 rows to 3 announces the removal of rows 3 to 4; going from 3 to 5 announces
      // the insertion of the same two. The rows are swapped only after the begin call.
      beginRemoveRows({}, newRows, oldRows - 1);
      assign();
      endRemoveRows();
    } else if (newRows > oldRows) {
      beginInsertRows({}, oldRows, newRows - 1);
      assign();
      endInsertRows();
    } else {
      assign();
    }
    // Only rows present both before and after need a change signal: 5 to 3 rows reports rows 0 to
    // 2. With none left there is no valid index to report.
    const int changed = std::min(oldRows, newRows);
    if (changed > 0) emit dataChanged(index(0, 0), index(changed - 1, columns - 1));
  }
  // Sent even when no row changed, since the total and the outlet counts can move while the filter
  // hides the connections behind them.
  emit summaryChanged();
}

}  // namespace app
