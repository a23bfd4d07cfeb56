pragma Singleton
import QtQuick

// The main window's six sections in their order, with the texts, symbol
// and tile colour of each, and the page each one shows.
QtObject {
    readonly property var order: ["overview", "proxies", "connections", "profiles", "rules", "dns"]

    readonly property var table: ({
        "overview": { title: QT_TR_NOOP("Overview"), subtitle: QT_TR_NOOP("Connection health and the active route."),
                      symbol: "gauge.with.dots.needle.67percent", colour: "blue" },
        "proxies": { title: QT_TR_NOOP("Proxies"), subtitle: QT_TR_NOOP("Choose an exit node and see which one is fastest."),
                     symbol: "globe", colour: "indigo" },
        "connections": { title: QT_TR_NOOP("Connections"), subtitle: QT_TR_NOOP("Review the current session and available telemetry."),
                         symbol: "arrow.left.arrow.right", colour: "green" },
        "profiles": { title: QT_TR_NOOP("Profiles"), subtitle: QT_TR_NOOP("Manage local and subscribed configurations."),
                      symbol: "doc.text.fill", colour: "orange" },
        "rules": { title: QT_TR_NOOP("Rules"), subtitle: QT_TR_NOOP("Inspect ordered routing decisions and targets."),
                   symbol: "list.bullet", colour: "purple" },
        "dns": { title: "DNS", subtitle: QT_TR_NOOP("How domain names are turned into addresses."),
                 symbol: "server.rack", colour: "teal" }
    })

    // The page of each section, one line per page. A page reads the model
    // as `tunnelManager`; a section without a line shows the placeholder.
    readonly property var pages: ({
        "overview": "qrc:/qt/qml/Corvane/Window/OverviewPage.qml",
        "proxies": "qrc:/qt/qml/Corvane/Proxies/ProxiesView.qml",
        "connections": "qrc:/qt/qml/Corvane/Connections/ConnectionsView.qml",
        "profiles": "qrc:/qt/qml/Corvane/Profiles/ProfilesPage.qml",
        "rules": "qrc:/qt/qml/Corvane/Rules/RulesPage.qml",
        "dns": "qrc:/qt/qml/Corvane/Window/DnsPage.qml"
    })
    readonly property string placeholderPage: "qrc:/qt/qml/Corvane/Window/PagePlaceholder.qml"

    // Whether `raw` is exactly one section's raw value ("DNS" is not).
    function isSection(raw) {
        return typeof raw === "string" && order.indexOf(raw) >= 0
    }
    function pageUrl(section) {
        return pages[section] !== undefined ? pages[section] : placeholderPage
    }
    function hasPage(section) {
        return pages[section] !== undefined
    }
    function title(section) {
        return WindowText.get(table[section].title)
    }
    function subtitle(section) {
        return WindowText.get(table[section].subtitle)
    }
    function symbol(section) {
        return table[section].symbol
    }
    function colour(section) {
        return table[section].colour
    }
    // The routing modes' display texts.
    function routingModeTitle(mode) {
        return WindowText.get(mode === "global" ? "Global" : mode === "direct" ? "Direct" : "Rule")
    }
    function routingModeDetail(mode) {
        return WindowText.get(mode === "global" ? "Everything through the proxy"
                              : mode === "direct" ? "Everything connects directly" : "Split by rules")
    }
}
