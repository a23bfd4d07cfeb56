#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

#include "kit/values/local_proxy_settings.h"

namespace app::ui {

// The decisions of the tray panel that do not depend on how it is drawn:
// which notice shows, what the LAN and terminal commands offer, which group
// the node selector acts on, how the node list filters and colours its
// rows. Texts come back as lookup keys (English), the view localises them.

// The text without the spaces and tabs at both ends (other white space
// stays): what a search query and a port field are read as.
QString trimmed_spaces_and_tabs(const QString& text);

// ----- notices -----

enum class PanelNoticeKind {
  none,
  noProfile,
  connectionFailure,
  subscriptionSevere,
  subscriptionWarning,
  engineSwitchFailure,
  listenerFailure
};

struct PanelNoticeInputs {
  int profileCount = 0;
  bool failed = false;
  QString failureText;  // the failed state's own text, shown unchanged
  // "trafficLow", "expiringSoon", "trafficUsedUp", "expired"; anything
  // else (empty, "normal") is no alert.
  QString subscriptionAlert;
  QString subscriptionUsageText;
  // Why the last engine switch went back to the previous engine (while
  // connected), shown unchanged; empty for none.
  QString engineSwitchFailureText;
  // A local-proxy port the engine could not open (while connected): its
  // sentence, shown unchanged; empty for none.
  QString listenerFailureText;
};

struct PanelNotice {
  PanelNoticeKind kind = PanelNoticeKind::none;
  QString symbol;
  QString colour;  // a signal colour name of the palette
  QString title;   // a lookup key, except the failure's
  QString message;
  bool messageIsKey = false;
  QString button;
  // The main window's page the button opens, or "settings:<tab>" for a
  // tab of the settings window.
  QString section;
  QString identifier;
};

// First match wins: no profile, a failed connection, a rolled-back engine
// switch, a listener that is down, a subscription alert.
PanelNotice choose_panel_notice(const PanelNoticeInputs& in);

// ----- LAN sharing and the terminal commands -----

struct PanelLocalProxyInputs {
  bool tunEngine = false;
  kit::LocalProxySettings settings;
  QString currentLANIP;
};

struct PanelLocalProxyRows {
  bool isLocalProxyAvailable = false;
  bool copyProxyCommandEnabled = false;
  // Why "Copy Proxy Command" is disabled (a lookup key), empty while it is
  // enabled.
  QString copyProxyCommandHint;
  // "Copy Clear Command": with the local proxy off there is nothing its
  // exports would clear.
  bool clearProxyCommandEnabled = false;
  bool lanDetailsVisible = false;
  QString lanAddress;  // "192.168.1.20:7890"
};

PanelLocalProxyRows panel_local_proxy_rows(const PanelLocalProxyInputs& in);

// The text "Copy Proxy Command" copies: the settings' own shell command,
// or, when the settings cannot give one, the panel's single line of
// exports for the two loopback ports.
QString panel_terminal_proxy_command(const kit::LocalProxySettings& settings);
QString panel_fallback_proxy_command(std::uint16_t httpPort, std::uint16_t socksPort);

// ----- node selector and list -----

struct PanelGroup {
  QString name;
  QString type;
};

// The first group of type "select" (any letter case), else the first
// group; -1 without groups.
int panel_primary_group_index(const QList<PanelGroup>& groups);

// The members in the engine's order, later duplicates dropped.
QStringList panel_unique_members(const QStringList& members);
// Members whose name contains the query (trimmed of spaces and tabs at
// both ends, compared ignoring case); all of them for an empty query.
QStringList panel_filter_members(const QStringList& members, const QString& query);
// 30 points a row, at most seven rows.
int panel_node_list_height(int rows);
inline bool panel_node_list_has_search(int members) { return members >= 9; }

enum class PanelLatencyKind { responded, untested, testing, timedOut, refused };
// A badge's colour name: green up to 200 ms, orange to 500, red above and
// when timed out or refused, secondary while untested or testing.
QString panel_latency_tone(PanelLatencyKind kind, int milliseconds);
// "%lld ms", "Untested", "Testing", "Timed out", "Refused" (localised).
QString panel_latency_text(PanelLatencyKind kind, int milliseconds);

// The selector's title: the leaf, else the member, else "Select Node";
// the "· member" line only when both are known.
struct PanelSelectorTitle {
  QString title;
  QString regionName;
  QString memberLine;
};
PanelSelectorTitle panel_selector_title(const QString& member, const QString& leaf);

}  // namespace app::ui
