/*
 * Checks the connections page's table model from the outside: records go in as a list, and the
 * rows, cell texts, counts and change signals that come out are compared with values worked out by
 * hand. Small helpers build records that differ only where a check needs it, read back the shown
 * order, and count what a view would hear. The first test covers the free text functions. The
 * others each fill a fresh model and then change its filters, grouping, pause or connected state
 * step by step, so the expectations within one test depend on the order of the calls before them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/model/statistics/connection_table_model.h"

#include <filesystem>
#include <fstream>

#include "kit/core/testing.h"

namespace app {
namespace {

// Port, start time and rule are the same in every record, so two calls with one destination give
// records that agree in their whole identity. Without an app both source fields stay empty, which
// is what the model shows as "Unknown app".
kit::ConnectionTelemetry table_record(std::string destination, std::string chain, std::uint64_t up, std::uint64_t down,
                                      std::string app = {}) {
  kit::ConnectionTelemetry c;
  c.destination = std::move(destination);
  c.destinationPort = 443;
  c.chain = std::move(chain);
  c.uploadBytes = up;
  c.downloadBytes = down;
  c.startedAtUnixMilliseconds = 1'800'000'000'000;
  c.rule = "DomainSuffix";
  c.rulePayload = "example.com";
  if (!app.empty()) {
    c.sourceSigningIdentifier = "org.example." + app;
    c.sourceExecutablePath = "/usr/bin/" + app;
  }
  return c;
}

// Only for the connection table. connectionAt gives no record on app rows, and the result is
// dereferenced unchecked, so grouping by app must be off when this is called.
std::vector<std::string> shown_destinations(const ConnectionTableModel& model) {
  std::vector<std::string> out;
  for (int row = 0; row < model.rowCount(); ++row) out.push_back(model.connectionAt(row)->destination);
  return out;
}

// How the view hears of a new list: cells changed, rows added or removed
// at the end, or everything reset.
struct TableSignals {
  int resets = 0;
  int cellChanges = 0;
  int inserted = 0;
  int removed = 0;
  // The lambdas capture this and no context object is given, so the connections last as long as
  // the model. The counter must therefore keep its address (no copying or moving) and still be
  // alive at the model's last change; declaring it after the model in the same scope does that.
  explicit TableSignals(ConnectionTableModel& model) {
    QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [this] { ++cellChanges; });
    // Row signals carry an inclusive range, hence the + 1: first 2 and last 2 is one row. These
    // two counters add up rows, while resets and cellChanges add up signals.
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [this](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [this](const QModelIndex&, int first, int last) { removed += last - first + 1; });
  }
};

TEST(ConnectionTableTexts, RatesCountsEndpointsAndOutletSummaries) {
  struct Rate {
    std::uint64_t value;
    const char* rate;
    const char* count;
  };
  // The edges of each unit. The unit is picked before rounding: 1048575 is still below 1 MB, and
  // 1023.999 KB rounds to a whole 1024, so it shows as "1024 KB" with no decimal. 104858 bytes are
  // just over a tenth of a MB, giving 10.1. GB is the largest unit, so the greatest 64-bit value,
  // 2^64 - 1, comes out as 2^34 GB.
  for (const auto& r : {Rate{0, "0 B/s", "0 B"}, Rate{1023, "1023 B/s", "1023 B"}, Rate{1024, "1 KB/s", "1 KB"},
                        Rate{1536, "1.5 KB/s", "1.5 KB"}, Rate{1048575, "1024 KB/s", "1024 KB"},
                        Rate{1048576, "1 MB/s", "1 MB"}, Rate{10 * 1048576 + 104858, "10.1 MB/s", "10.1 MB"},
                        Rate{1073741824, "1.00 GB/s", "1.00 GB"}, Rate{1073741824ULL * 3 / 2, "1.50 GB/s", "1.50 GB"},
                        Rate{~0ULL, "17179869184.00 GB/s", "17179869184.00 GB"}}) {
    EXPECT_EQ(format_byte_rate(r.value), r.rate) << r.value;
    EXPECT_EQ(format_byte_count(r.value), r.count) << r.value;
  }
  EXPECT_EQ(session_rate_text(true, 1536), "1.5 KB/s");
  EXPECT_EQ(session_rate_text(false, 1536), "\u2014");  // recovering counts as not connected

  auto c = table_record("2001:db8::1", "", 0, 0);
  EXPECT_EQ(endpoint_text(c), "[2001:db8::1]:443");
  // A host that already has its brackets must not get a second pair.
  c.destination = "[2001:db8::1]";
  EXPECT_EQ(endpoint_text(c), "[2001:db8::1]:443");
  c.destination = "10.0.0.1";
  EXPECT_EQ(endpoint_text(c), "10.0.0.1:443");

  // A is used three times, B twice and C once. In the next case both outlets are used once, so
  // code-point order decides and Direct comes before Tokyo.
  EXPECT_EQ(outlet_summary({"B", "A", "C", "A", "B", "A"}), "A, B, C");
  EXPECT_EQ(outlet_summary({"Tokyo", "Direct"}), "Direct, Tokyo");
  EXPECT_EQ(outlet_summary({}), "");
}

TEST(ConnectionTable, RowsAreNumberedOverTheWholeListBeforeFiltering) {
  auto same = table_record("a.test", "DIRECT", 0, 0);
  auto otherPort = same;
  otherPort.destinationPort = 80;
  // The fourth record differs only in its port, which is part of the identity, so its numbering
  // starts again at 0.
  const auto ids = number_connections({same, same, same, otherPort});
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0].occurrence, 0);
  EXPECT_EQ(ids[1].occurrence, 1);
  EXPECT_EQ(ids[2].occurrence, 2);
  EXPECT_EQ(ids[3].occurrence, 0);

  // Filtering out the first of two equal records leaves the second as 1.
  auto rejected = same;
  // The chain is not part of the identity, so this record and the direct one still count as equal
  // and are numbered 0 and 1. Numbering after the filter would give the remaining row 0, and a
  // row's identity would change with the filter.
  rejected.chain = "REJECT";
  ConnectionTableModel model;
  model.setConnections({rejected, same});
  model.setOutletFilter(static_cast<int>(ConnectionOutletFilter::direct));
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.identityAt(0)->occurrence, 1);
}

TEST(ConnectionTable, FilterCountsSearchAndOrder) {
  ConnectionTableModel model;
  // Four records, two of them proxied with the two arrow spellings. Upload plus download is 100,
  // 2, 90 and 10 in list order, and the default sort shows them as 100, 90, 10, 2.
  model.setConnections({table_record("api.example.com", "Proxy → Tokyo", 10, 90, "browser"),
                        table_record("ads.test", "REJECT-DROP", 1, 1, "browser"),
                        table_record("host10.test", "DIRECT", 60, 30, "mail"),
                        table_record("host2.test", "Proxy -> Osaka", 5, 5)});
  EXPECT_EQ(model.columnCount(), 6);
  EXPECT_EQ(shown_destinations(model),
            (std::vector<std::string>{"api.example.com", "host10.test", "host2.test", "ads.test"}));
  // The order is all, proxied, direct, rejected. Both arrow spellings count as proxied and
  // REJECT-DROP counts as rejected.
  EXPECT_EQ(model.outletCountList(), (QVariantList{4, 2, 1, 1}));
  EXPECT_EQ(model.countText(), QStringLiteral("Showing 4 of 4 connections"));

  // Counts are over the whole list: a filter or a search does not move them.
  model.setOutletFilter(static_cast<int>(ConnectionOutletFilter::proxied));
  EXPECT_EQ(shown_destinations(model), (std::vector<std::string>{"api.example.com", "host2.test"}));
  // The outlet filter is still on proxied, so both conditions apply together. The text matches the
  // chain "Proxy -> Osaka", whatever the case, since no destination contains it.
  model.setSearchText(QStringLiteral("OSAKA"));
  EXPECT_EQ(shown_destinations(model), (std::vector<std::string>{"host2.test"}));
  EXPECT_EQ(model.outletCountList(), (QVariantList{4, 2, 1, 1}));
  EXPECT_EQ(model.countText(), QStringLiteral("Showing 1 of 4 connections"));
  // Every record has port 443, so a search that looked at ports would leave the two proxied rows
  // here.
  model.setSearchText(QStringLiteral("443"));  // ports are not searched
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_EQ(model.countText(), QStringLiteral("Showing 0 of 4 connections"));

  model.setSearchText({});
  model.setOutletFilter(static_cast<int>(ConnectionOutletFilter::all));
  // The cell checks below rely on this order: row 0 is the rejected record, row 1 goes through
  // Tokyo and row 2 is the one without an app. Comparing plain characters would put host10 before
  // host2.
  model.setSort(1);  // by destination, numbers by value
  EXPECT_EQ(shown_destinations(model),
            (std::vector<std::string>{"ads.test", "api.example.com", "host2.test", "host10.test"}));

  // The cells of a row.
  const QModelIndex rejected = model.index(0, ConnectionTableModel::outletColumn);
  EXPECT_EQ(model.data(rejected, ConnectionTableModel::outletTextRole).toString(), QStringLiteral("Rejected"));
  EXPECT_TRUE(model.data(rejected, ConnectionTableModel::rejectedRole).toBool());
  // The named roles answer for the whole row, so column 0 can be asked for the outlet or the
  // traffic. The outlet text is the last hop of the chain: "Proxy → Tokyo" gives "Tokyo".
  EXPECT_EQ(model.data(model.index(1, 0), ConnectionTableModel::outletTextRole).toString(), QStringLiteral("Tokyo"));
  EXPECT_EQ(model.data(model.index(1, 0), ConnectionTableModel::downloadTextRole).toString(), QStringLiteral("↓ 90 B"));
  EXPECT_EQ(model.data(model.index(2, 0), ConnectionTableModel::appNameRole).toString(), QStringLiteral("Unknown app"));
  EXPECT_TRUE(model.data(model.index(2, 0), ConnectionTableModel::appUnknownRole).toBool());
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Destination"));
}

// The apps of connections as the desktop names them: a program with a
// desktop entry by the entry's name and icon, one without by its file
// name, a connection without a reported app as "Unknown app"; the detail
// (the cell's tooltip) is what the system reported. The app rows show
// the same.
TEST(ConnectionTable, AppsAreNamedByTheirDesktopEntries) {
  kit::testing::TempDir root;
  const auto bin = root.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(root.path() / "share" / "applications");
  // Each temporary stream closes at the end of its statement, so the files are complete on disk
  // before the directory below is made.
  std::ofstream(bin / "curl-gui") << "#!/bin/sh\n";
  std::ofstream(bin / "plain-tool") << "#!/bin/sh\n";
  // The entry's Exec line carries a " %u" after the program, while the connections report the bare
  // path, so the match has to hold without that argument.
  std::ofstream(root.path() / "share" / "applications" / "curl-gui.desktop")
      << "[Desktop Entry]\nType=Application\nName=Transfer Tool\nIcon=network-transfer\nExec=" +
             (bin / "curl-gui").string() + " %u\n";
  // Takes the data root, with the entry lying in its applications folder. The model keeps a plain
  // pointer to the directory, so it is declared first and outlives the model.
  SourceAppDirectory directory({root.path() / "share"});

  auto record = [](std::string destination, std::string signing, std::string path) {
    auto c = table_record(std::move(destination), "DIRECT", 1, 1);
    c.sourceSigningIdentifier = std::move(signing);
    c.sourceExecutablePath = std::move(path);
    return c;
  };
  const std::string entry_path = (bin / "curl-gui").string();
  const std::string plain_path = (bin / "plain-tool").string();
  ConnectionTableModel model;
  // Set before the first list, so that the rows are made from this directory and not from the
  // shared one.
  model.setSourceApps(&directory);
  // All four records carry the same traffic, so sorting by destination is what ties each row to
  // its entry in the expected list.
  model.setSort(1);  // by destination: a, b, c, d
  model.setConnections({record("a.test", "", entry_path), record("b.test", "", plain_path),
                        record("c.test", "org.example.signed", entry_path), record("d.test", "", "")});
  struct Row {
    const char* name;
    std::string detail;
    const char* icon;
    bool unknown;
  };
  // The detail joins what was reported: the path alone for the first two, the signing identifier
  // and the path on two lines for the third. The signing identifier does not keep the third from
  // getting the desktop entry's name and icon.
  const std::vector<Row> rows{
      {"Transfer Tool", entry_path, "network-transfer", false},
      {"plain-tool", plain_path, "", false},
      {"Transfer Tool", "org.example.signed\n" + entry_path, "network-transfer", false},
      {"Unknown app", "The system did not report which app opened this connection.", "", true}};
  ASSERT_EQ(model.rowCount(), 4);
  for (int row = 0; row < 4; ++row) {
    const QModelIndex cell = model.index(row, ConnectionTableModel::appColumn);
    const Row& want = rows[static_cast<std::size_t>(row)];
    EXPECT_EQ(model.data(cell, Qt::DisplayRole).toString(), QString::fromUtf8(want.name)) << row;
    EXPECT_EQ(model.data(cell, ConnectionTableModel::appDetailRole).toString(), QString::fromStdString(want.detail))
        << row;
    EXPECT_EQ(model.data(cell, ConnectionTableModel::appIconRole).toString(), QString::fromUtf8(want.icon)) << row;
    EXPECT_EQ(model.data(cell, ConnectionTableModel::appUnknownRole).toBool(), want.unknown) << row;
  }
  EXPECT_EQ(model.roleNames().value(ConnectionTableModel::appIconRole), QByteArray("appIcon"));

  model.setGroupsByApp(true);
  // The loop skips rows with other names, so without this flag it would pass even if no app row
  // had the entry's name. It also avoids relying on the order of app rows with little traffic
  // between them.
  bool sawEntry = false;
  for (int row = 0; row < model.rowCount(); ++row) {
    const QModelIndex cell = model.index(row, ConnectionTableModel::appNameColumn);
    if (model.data(cell, ConnectionTableModel::appNameRole).toString() != QStringLiteral("Transfer Tool")) continue;
    sawEntry = true;
    EXPECT_EQ(model.data(cell, ConnectionTableModel::appIconRole).toString(), QStringLiteral("network-transfer"));
    EXPECT_FALSE(model.data(cell, ConnectionTableModel::appDetailRole).toString().isEmpty());
  }
  EXPECT_TRUE(sawEntry);
}

TEST(ConnectionTable, GroupingByAppAndShowingOneApp) {
  ConnectionTableModel model;
  model.setConnections({table_record("a.test", "Proxy → Tokyo", 100, 10, "browser"),
                        table_record("b.test", "Proxy → Tokyo", 50, 20, "browser"),
                        table_record("c.test", "DIRECT", 1, 1, "mail"), table_record("d.test", "", 500, 500)});
  model.setGroupsByApp(true);
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_EQ(model.columnCount(), 4);
  // Busiest first: the unknown app (1000), the browser (180), mail (2).
  EXPECT_EQ(model.data(model.index(0, 0), ConnectionTableModel::rowKeyRole).toString(), QStringLiteral("unknown"));
  // The pointer is read before the next change to the model, which makes its rows anew. The totals
  // are the sums over the browser's two connections: 100 + 50 up and 10 + 20 down.
  const ConnectionAppRow* browser = model.appRowAt(1);
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->uploadTotal, 150u);
  EXPECT_EQ(browser->downloadTotal, 30u);
  // Two connections, but both leave through Tokyo, so the outlet cell names it once.
  EXPECT_EQ(model.data(model.index(1, 1)).toString(), QStringLiteral("2"));
  EXPECT_EQ(model.data(model.index(1, 2)).toString(), QStringLiteral("Tokyo"));

  // Show only: the connection table of that app, with the chip's name.
  model.showOnlyApp(1);
  // The row passed to showOnlyApp counts in the app table, so the call has to come while grouping
  // is on; it then turns grouping off itself.
  EXPECT_FALSE(model.groupsByApp());
  EXPECT_EQ(model.appFilterName(), QStringLiteral("browser"));
  EXPECT_EQ(shown_destinations(model), (std::vector<std::string>{"a.test", "b.test"}));
  // The session ends: the app filter goes, the search text would stay.
  model.setSearchText(QStringLiteral("test"));
  model.setConnected(false);
  EXPECT_FALSE(model.hasAppFilter());
  // Each of the four destinations contains "test", so the search text that stays hides none of
  // them and the count shows that only the app filter went.
  EXPECT_EQ(model.rowCount(), 4);
  EXPECT_EQ(model.searchText(), QStringLiteral("test"));
}

TEST(ConnectionTable, PauseFreezesTheRowsWhileLiveListsKeepArriving) {
  ConnectionTableModel model;
  TableSignals heard(model);
  model.setConnections({table_record("a.test", "DIRECT", 10, 10), table_record("b.test", "DIRECT", 5, 5)});
  model.setPaused(true);
  // Taken after the pause, so that only resets caused by the lists arriving during it would show.
  const int resets = heard.resets;
  model.setConnections({table_record("c.test", "DIRECT", 1, 1)});
  model.setConnections({});
  EXPECT_EQ(shown_destinations(model), (std::vector<std::string>{"a.test", "b.test"}));
  // The source count and the outlet counts follow the frozen copy, while the live count follows
  // the newest list, which is empty by now.
  EXPECT_EQ(model.sourceCount(), 2);
  EXPECT_EQ(model.liveCount(), 0);  // what "Close All" reads
  EXPECT_EQ(model.outletCountList(), (QVariantList{2, 0, 2, 0}));
  EXPECT_EQ(heard.resets, resets);

  // Resume shows the newest live list; a disconnect ends a pause as well.
  model.setPaused(false);
  // The list with c.test was replaced by the empty one during the pause, so it is never shown;
  // lists that arrive while paused are not queued.
  EXPECT_EQ(model.rowCount(), 0);
  model.setConnections({table_record("d.test", "DIRECT", 1, 1)});
  model.setPaused(true);
  model.setConnected(false);
  EXPECT_FALSE(model.paused());
}

TEST(ConnectionTable, NewListsChangeCellsAndTheRowsAtTheEnd) {
  ConnectionTableModel model;
  model.setConnections({table_record("a.test", "DIRECT", 100, 0), table_record("b.test", "DIRECT", 50, 0)});
  TableSignals heard(model);
  // Traffic grows and the order changes: the cells only.
  model.setConnections({table_record("a.test", "DIRECT", 200, 0), table_record("b.test", "DIRECT", 300, 0)});
  // b.test overtakes a.test with 300 to 200, yet no row is moved: both rows get new contents in
  // place, reported by one signal.
  EXPECT_EQ(heard.cellChanges, 1);
  EXPECT_EQ(shown_destinations(model), (std::vector<std::string>{"b.test", "a.test"}));
  EXPECT_EQ(model.data(model.index(1, 0), ConnectionTableModel::uploadTextRole).toString(), QStringLiteral("↑ 200 B"));
  // One more, then one fewer than before.
  model.setConnections({table_record("a.test", "DIRECT", 1, 0), table_record("b.test", "DIRECT", 2, 0),
                        table_record("c.test", "DIRECT", 3, 0)});
  // c.test has the most traffic and belongs at the top, but the row is still added at the end and
  // the contents shift through changed cells.
  EXPECT_EQ(heard.inserted, 1);
  model.setConnections({table_record("c.test", "DIRECT", 3, 0)});
  EXPECT_EQ(heard.removed, 2);
  EXPECT_EQ(shown_destinations(model), (std::vector<std::string>{"c.test"}));
  EXPECT_EQ(heard.resets, 0);
  // The other table resets.
  model.setGroupsByApp(true);
  // The two tables have different columns, six against four, so changed cells and added rows
  // cannot describe the switch.
  EXPECT_EQ(heard.resets, 1);
  EXPECT_EQ(model.columnCount(), 4);
}

TEST(ConnectionTable, AViewOrAFixtureFeedsMaps) {
  ConnectionTableModel model;
  // Fields left out of the map, such as the upload and the app, need not be given.
  model.setConnectionList({QVariantMap{{QStringLiteral("transport"), QStringLiteral("udp")},
                                       {QStringLiteral("destination"), QStringLiteral("2001:db8::1")},
                                       {QStringLiteral("destinationPort"), 53},
                                       {QStringLiteral("downloadBytes"), 1536},
                                       {QStringLiteral("chain"), QStringLiteral("Proxy → Node")},
                                       {QStringLiteral("rule"), QStringLiteral("Match")},
                                       {QStringLiteral("startedAtUnixMilliseconds"), 1'799'999'990'000LL}}});
  // A fixed clock makes the duration exact: 1,800,000,000,000 less the start of 1,799,999,990,000
  // is 10,000 ms, shown as "10s". Left at 0, the model would read the wall clock and the text
  // would change from run to run.
  model.setNowUnixMs(1'800'000'000'000LL);
  ASSERT_EQ(model.rowCount(), 1);
  const QModelIndex cell = model.index(0, ConnectionTableModel::destinationColumn);
  // The host comes with its brackets and the port with its colon, so the two cell texts put
  // together are the same as the endpoint checked at the end.
  EXPECT_EQ(model.data(cell, ConnectionTableModel::hostRole).toString(), QStringLiteral("[2001:db8::1]"));
  EXPECT_EQ(model.data(cell, ConnectionTableModel::portTextRole).toString(), QStringLiteral(":53"));
  EXPECT_EQ(model.data(cell, ConnectionTableModel::transportTextRole).toString(), QStringLiteral("UDP"));
  EXPECT_EQ(model.data(cell, ConnectionTableModel::downloadTextRole).toString(), QStringLiteral("↓ 1.5 KB"));
  EXPECT_EQ(model.data(cell, ConnectionTableModel::durationTextRole).toString(), QStringLiteral("10s"));
  EXPECT_EQ(model.data(cell, ConnectionTableModel::ruleTextRole).toString(), QStringLiteral("MATCH"));
  EXPECT_EQ(model.rowDetails(0).value(QStringLiteral("endpoint")).toString(), QStringLiteral("[2001:db8::1]:53"));
}

}  // namespace
}  // namespace app
