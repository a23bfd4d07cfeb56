#pragma once

#include <QAbstractTableModel>
#include <QVariantList>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/model/profiles/source_app_directory.h"
#include "desktop/model/statistics/connection_filtering.h"
#include "kit/values/telemetry.h"

namespace app {

// Who a listed connection is: its transport, endpoint and start, and how
// many earlier records of the same list carry the same four (so two
// connections opened in the same millisecond stay two rows).
struct ConnectionRowIdentity {
  std::uint8_t transport = 0;
  std::string destination;
  std::uint16_t destinationPort = 0;
  std::uint64_t startedAtUnixMilliseconds = 0;
  int occurrence = 0;
  bool operator==(const ConnectionRowIdentity&) const = default;
};
// One identity per record, in list order, numbered over the whole list.
std::vector<ConnectionRowIdentity> number_connections(const std::vector<kit::ConnectionTelemetry>& records);

// How the directory shows an app in the connections page and the traffic
// statistics: its name, detail and icon, "Unknown app" with the text about
// the missing report (both localised) for a pair that names no app.
SourceAppPresentation source_app_presentation(SourceAppDirectory& directory, const std::string& signingIdentifier,
                                              const std::string& executablePath);

// "host:port", an IPv6 host in brackets.
std::string endpoint_text(const kit::ConnectionTelemetry& connection);
// 1023 B/s, 1 KB/s, 1.5 KB/s, 2.3 MB/s, 1.00 GB/s (powers of 1024; a
// whole KB or MB shows no decimal); the same forms without "/s" for counts.
std::string format_byte_rate(std::uint64_t bytesPerSecond);
std::string format_byte_count(std::uint64_t bytes);
// The session bar's rate: an em dash whenever the tunnel is not connected.
std::string session_rate_text(bool connected, std::uint64_t bytesPerSecond);
// An app's outlets, most used first (ties in code-point order), joined
// by ", ".
std::string outlet_summary(const std::vector<std::string>& outlets);
// The records as maps with the record's field names (transport "tcp" or
// "udp"), the form views and fixtures hand to the table.
QVariantList connection_record_list(const std::vector<kit::ConnectionTelemetry>& records);
// "udp" (any case) or "2" is UDP, anything else TCP.
kit::NetworkTelemetryTransport connection_transport_from_text(const QString& text);

// The connections page's table: the live (or frozen) records numbered,
// filtered and ordered, one row per connection, or one row per source
// application while grouping by app. Headless: the page binds its filter
// bar, search field and toolbar to the properties, the table to the rows.
//
// A new list changes the cells of the rows both lists have and adds or
// removes rows at the end, so the table keeps its scroll position and
// rebuilds no delegate; only switching between the two tables resets. Pausing freezes the rows on a copy of the live list; live
// lists keep arriving (the session's counters stay live) and show again on
// resume. Leaving the connected state ends a pause and the app filter.
class ConnectionTableModel : public QAbstractTableModel {
  Q_OBJECT
  Q_PROPERTY(QVariantList connections READ connectionList WRITE setConnectionList NOTIFY summaryChanged)
  Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY connectedChanged)
  Q_PROPERTY(int outletFilter READ outletFilter WRITE setOutletFilter NOTIFY filtersChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY filtersChanged)
  Q_PROPERTY(int sort READ sort WRITE setSort NOTIFY filtersChanged)
  Q_PROPERTY(bool groupsByApp READ groupsByApp WRITE setGroupsByApp NOTIFY filtersChanged)
  Q_PROPERTY(bool hasAppFilter READ hasAppFilter NOTIFY filtersChanged)
  Q_PROPERTY(QString appFilterName READ appFilterName NOTIFY filtersChanged)
  Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY pausedChanged)
  Q_PROPERTY(qint64 nowUnixMs READ nowUnixMs WRITE setNowUnixMs NOTIFY nowChanged)
  Q_PROPERTY(int sourceCount READ sourceCount NOTIFY summaryChanged)
  Q_PROPERTY(int liveCount READ liveCount NOTIFY summaryChanged)
  Q_PROPERTY(int displayedCount READ displayedCount NOTIFY summaryChanged)
  Q_PROPERTY(QVariantList outletCounts READ outletCountList NOTIFY summaryChanged)
  Q_PROPERTY(QString countText READ countText NOTIFY summaryChanged)

 public:
  enum Column { appColumn, destinationColumn, ruleColumn, outletColumn, trafficColumn, durationColumn };
  enum AppColumn { appNameColumn, appConnectionsColumn, appOutletColumn, appTrafficColumn };
  enum Role {
    appNameRole = Qt::UserRole + 1,
    appUnknownRole,
    appDetailRole,
    appIconRole,
    hostRole,
    portTextRole,
    transportTextRole,
    rejectedRole,
    outletKindRole,  // "proxied", "direct", "rejected"
    outletTextRole,
    ruleKindRole,
    rulePayloadRole,
    ruleTextRole,
    downloadTextRole,
    uploadTextRole,
    durationTextRole,
    endpointRole,
    connectionCountRole,
    rowKeyRole,  // the app's grouping key on app rows
  };

  explicit ConnectionTableModel(QObject* parent = nullptr);

  // ----- the live list -----
  void setConnections(std::vector<kit::ConnectionTelemetry> live);
  // From a view or a fixture: maps with the record's field names.
  void setConnectionList(const QVariantList& list);
  QVariantList connectionList() const;
  bool connected() const { return connected_; }
  void setConnected(bool connected);

  // ----- the page's choices -----
  int outletFilter() const { return static_cast<int>(filter_.outlet); }
  void setOutletFilter(int filter);
  QString searchText() const { return QString::fromStdString(filter_.searchText); }
  void setSearchText(const QString& text);
  int sort() const { return static_cast<int>(filter_.sort); }
  void setSort(int sort);
  bool groupsByApp() const { return groupsByApp_; }
  void setGroupsByApp(bool groups);
  bool hasAppFilter() const { return filter_.app.has_value(); }
  QString appFilterName() const;
  // Only the connections of the row's application, as connection rows.
  Q_INVOKABLE void showOnlyApp(int row);
  void showOnly(const std::string& key, const std::string& name);
  Q_INVOKABLE void clearAppFilter();
  bool paused() const { return paused_.has_value(); }
  void setPaused(bool paused);
  Q_INVOKABLE void togglePause() { setPaused(!paused()); }
  // The clock of the duration cells; 0 reads the wall clock.
  qint64 nowUnixMs() const { return nowUnixMs_; }
  void setNowUnixMs(qint64 now);

  // Where apps get their names and icons (the shared directory unless a
  // test hands its own); drops the presentations made so far.
  void setSourceApps(SourceAppDirectory* directory);

  // ----- what the page shows around the rows -----
  int sourceCount() const { return static_cast<int>(source().size()); }
  int liveCount() const { return static_cast<int>(live_.size()); }
  int displayedCount() const { return static_cast<int>(items_.size()); }
  // Over the whole source list, whatever the filters: all, proxied,
  // direct, rejected.
  int outletCount(ConnectionOutletFilter filter) const { return outletCounts_[static_cast<int>(filter)]; }
  QVariantList outletCountList() const;
  // "Showing 5 of 12 connections"; empty for an empty source list.
  QString countText() const;
  // The record of a connection row (none on app rows or out of range).
  const kit::ConnectionTelemetry* connectionAt(int row) const;
  const ConnectionAppRow* appRowAt(int row) const;
  const ConnectionRowIdentity* identityAt(int row) const;
  // For a view: the row's record with its identity and texts.
  Q_INVOKABLE QVariantMap rowDetails(int row) const;
  Q_INVOKABLE QString columnTitle(int column) const;
  Q_INVOKABLE int columnWidthHint(int column) const;
  // For each shown row, the texts of these roles (by their QML names), each
  // combination once, in row order: what the view measures to size its
  // columns.
  Q_INVOKABLE QVariantList roleTexts(const QStringList& roles) const;

  // ----- QAbstractTableModel -----
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void summaryChanged();
  void filtersChanged();
  void pausedChanged();
  void connectedChanged();
  void nowChanged();

 private:
  struct Item {
    ConnectionRowIdentity id;
    kit::ConnectionTelemetry connection;
    SourceAppPresentation app;
    ConnectionOutlet outlet;
  };
  struct AppRow {
    ConnectionAppRow row;
    int connectionCount = 0;
    std::vector<std::string> outlets;
    // What the first connection of the app reported (an app rule names it).
    std::string signingIdentifier;
    std::string executablePath;
  };

  const std::vector<kit::ConnectionTelemetry>& source() const { return paused_ ? *paused_ : live_; }
  const SourceAppPresentation& presentation(const std::string& identifier, const std::string& path);
  void rebuild();
  QVariant connectionData(const Item& item, int column, int role) const;
  QVariant appData(const AppRow& row, int column, int role) const;

  std::vector<kit::ConnectionTelemetry> live_;
  std::optional<std::vector<kit::ConnectionTelemetry>> paused_;
  bool connected_ = true;
  ConnectionFilter filter_;
  bool groupsByApp_ = false;
  qint64 nowUnixMs_ = 0;

  std::vector<Item> items_;
  std::vector<AppRow> appRows_;
  int outletCounts_[4] = {0, 0, 0, 0};
  int columnCountCache_ = 0;  // the columns the view last saw
  // At most kPresentationCacheLimit; emptied before an insert beyond it.
  std::unordered_map<std::string, SourceAppPresentation> presentations_;
  std::string presentationKey_;
  SourceAppDirectory* sourceApps_ = nullptr;
};

inline constexpr std::size_t kPresentationCacheLimit = 1024;

}  // namespace app
