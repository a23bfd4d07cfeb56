/*
 * Decides what the tray panel shows, as free functions that take plain values and return plain
 * values. PanelLogic feeds them from QML and the tests call them directly. Notice and proxy rows
 * come back with untranslated lookup keys, whereas the latency text and the selector's placeholder
 * are localised here through AppLanguageController, so those two depend on the current language.
 * Nothing is stored between calls. Where several conditions hold at once, the order of the checks
 * decides, so moving a check changes what the user sees.
 */
#include "desktop/ui/panel/panel_rules.h"

#include <QSet>

#include <algorithm>

#include "desktop/model/language/app_language_controller.h"

namespace app::ui {

// Each matching check returns at once, so later conditions are hidden, not combined. With no
// profile and a failed connection, only the no-profile notice appears. If nothing matches, the
// untouched default notice goes back with kind none and empty strings.
PanelNotice choose_panel_notice(const PanelNoticeInputs& in) {
  PanelNotice notice;
  if (in.profileCount == 0) {
    notice.kind = PanelNoticeKind::noProfile;
    notice.symbol = QStringLiteral("doc.badge.plus");
    notice.colour = QStringLiteral("secondary");
    notice.title = QStringLiteral("No profile yet");
    notice.message = QStringLiteral("Import a profile or add a subscription to connect.");
    // This is the one notice whose message is a lookup key. The others carry text supplied by the
    // caller and leave the flag false, so that text is not looked up.
    notice.messageIsKey = true;
    notice.button = QStringLiteral("Add Profile");
    notice.section = QStringLiteral("profiles");
    notice.identifier = QStringLiteral("menu-no-profile");
    return notice;
  }
  if (in.failed) {
    notice.kind = PanelNoticeKind::connectionFailure;
    notice.symbol = QStringLiteral("exclamationmark.triangle.fill");
    notice.colour = QStringLiteral("red");
    notice.title = QStringLiteral("Could not connect");
    notice.message = in.failureText;
    notice.button = QStringLiteral("Details");
    notice.section = QStringLiteral("overview");
    notice.identifier = QStringLiteral("menu-connection-failure");
    return notice;
  }
  // A warning while connected, in the model's own words.
  auto connectedWarning = [](PanelNoticeKind kind, const char* title, const QString& message, const char* button,
                    const char* section, const char* identifier) {
    PanelNotice w;
    w.kind = kind;
    w.symbol = QStringLiteral("exclamationmark.triangle.fill");
    w.colour = QStringLiteral("orange");
    w.title = QLatin1String(title);
    w.message = message;
    w.button = QLatin1String(button);
    w.section = QLatin1String(section);
    w.identifier = QLatin1String(identifier);
    return w;
  };
  if (!in.engineSwitchFailureText.isEmpty()) {
    return connectedWarning(PanelNoticeKind::engineSwitchFailure, "Network engine not switched", in.engineSwitchFailureText,
                   "Details", "overview", "menu-engine-switch-failure");
  }
  if (!in.listenerFailureText.isEmpty()) {
    return connectedWarning(PanelNoticeKind::listenerFailure, "Local proxy is off", in.listenerFailureText, "Settings",
                   "settings:network", "menu-listener-failure");
  }
  // Both failures above outrank a subscription alert: an expired subscription together with a busy
  // listener port shows the listener notice.
  const QString& alert = in.subscriptionAlert;
  const bool severe = alert == QLatin1String("trafficUsedUp") || alert == QLatin1String("expired");
  const bool warning = alert == QLatin1String("trafficLow") || alert == QLatin1String("expiringSoon");
  // An unknown or empty alert word ends here as no notice. A new alert word has to join severe or
  // warning above and also get a title below, or the notice would have no title.
  if (!severe && !warning) return notice;
  notice.kind = severe ? PanelNoticeKind::subscriptionSevere : PanelNoticeKind::subscriptionWarning;
  notice.symbol = severe ? QStringLiteral("exclamationmark.octagon.fill") : QStringLiteral("exclamationmark.triangle.fill");
  notice.colour = severe ? QStringLiteral("red") : QStringLiteral("orange");
  if (alert == QLatin1String("trafficUsedUp")) notice.title = QStringLiteral("Subscription traffic is used up");
  if (alert == QLatin1String("expired")) notice.title = QStringLiteral("Subscription has expired");
  if (alert == QLatin1String("trafficLow")) notice.title = QStringLiteral("Subscription traffic is running low");
  if (alert == QLatin1String("expiringSoon")) notice.title = QStringLiteral("Subscription expires soon");
  notice.message = in.subscriptionUsageText;
  notice.button = QStringLiteral("Profiles");
  notice.section = QStringLiteral("profiles");
  notice.identifier = QStringLiteral("menu-subscription-notice");
  return notice;
}

PanelLocalProxyRows panel_local_proxy_rows(const PanelLocalProxyInputs& in) {
  PanelLocalProxyRows rows;
  // LAN sharing makes the proxy available with any engine, while the loopback switch counts only
  // under TUN. Loopback on, LAN off and another engine therefore gives false.
  rows.isLocalProxyAvailable = (in.tunEngine && in.settings.loopbackProxyEnabled) || in.settings.allowLAN;
  rows.copyProxyCommandEnabled = rows.isLocalProxyAvailable;
  rows.clearProxyCommandEnabled = rows.isLocalProxyAvailable;
  if (!rows.isLocalProxyAvailable) {
    // This branch is reached only with LAN sharing off. Under TUN the missing piece must then be
    // the loopback switch; otherwise it is the engine, even if the loopback switch is already on.
    rows.copyProxyCommandHint = in.tunEngine ? QStringLiteral("Turn on the local proxy in Settings › Network.")
                                             : QStringLiteral("Switch to TUN to use the local proxy.");
  }
  rows.lanDetailsVisible = in.settings.allowLAN;
  // Filled in even when the LAN details are hidden, so callers must check lanDetailsVisible before
  // showing it. An empty IP leaves just a colon and the port.
  rows.lanAddress = in.currentLANIP + QLatin1Char(':') + QString::number(in.settings.mixedPort);
  return rows;
}

// Ports go in unchecked, since this line serves settings that could not produce their own command.
// Ports 80 and 81 put 80 in both HTTP variables and 81 in ALL_PROXY.
QString panel_fallback_proxy_command(std::uint16_t httpPort, std::uint16_t socksPort) {
  const QString http = QString::number(httpPort);
  const QString socks = QString::number(socksPort);
  // Order matters: the lower-case variables are copied from the upper-case ones when the shell
  // runs the line, so the upper-case exports must come first. The socks5h scheme leaves host name
  // lookup to the proxy, and NO_PROXY keeps loopback addresses direct.
  const QStringList statements = {
      QStringLiteral("export HTTP_PROXY=http://127.0.0.1:") + http,
      QStringLiteral("export HTTPS_PROXY=http://127.0.0.1:") + http,
      QStringLiteral("export ALL_PROXY=socks5h://127.0.0.1:") + socks,
      QStringLiteral("export http_proxy=\"$HTTP_PROXY\""),
      QStringLiteral("export https_proxy=\"$HTTPS_PROXY\""),
      QStringLiteral("export all_proxy=\"$ALL_PROXY\""),
      QStringLiteral("export NO_PROXY=localhost,127.0.0.1,::1"),
      QStringLiteral("export no_proxy=\"$NO_PROXY\""),
  };
  return statements.join(QStringLiteral("; "));
}

QString panel_terminal_proxy_command(const kit::LocalProxySettings& settings) {
  auto command = settings.shellEnvironmentCommand();
  // The result may hold an error instead of a string, so it is dereferenced only after ok().
  if (command.ok()) return QString::fromStdString(*command);
  return panel_fallback_proxy_command(settings.mixedPort, settings.socksPort);
}

int panel_primary_group_index(const QList<PanelGroup>& groups) {
  // Returns the first match in list order. Types "url-test" and "Select" give index 1; with no
  // selectable group the first entry stands in.
  for (int i = 0; i < groups.size(); ++i) {
    if (groups[i].type.compare(QLatin1String("select"), Qt::CaseInsensitive) == 0) return i;
  }
  return groups.isEmpty() ? -1 : 0;
}

QStringList panel_unique_members(const QStringList& members) {
  QStringList unique;
  QSet<QString> seen;
  for (const QString& member : members) {
    // The set makes the duplicate test cheap, while the list keeps the order of first appearance.
    // The comparison is exact, so "Tokyo" and "tokyo" both stay.
    if (seen.contains(member)) continue;
    seen.insert(member);
    unique.append(member);
  }
  return unique;
}

// Moves two bounds inwards and copies what lies between. For two spaces, "TOK" and a tab, begin
// stops at 2 and end at 5, leaving three characters. Blank text brings the bounds together and
// gives an empty string, because neither loop lets them cross.
QString trimmed_spaces_and_tabs(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

QStringList panel_filter_members(const QStringList& members, const QString& query) {
  const QString needle = trimmed_spaces_and_tabs(query);
  // A query of blanks alone counts as no query, so the full list stays visible.
  if (needle.isEmpty()) return members;
  QStringList matches;
  for (const QString& member : members) {
    if (member.contains(needle, Qt::CaseInsensitive)) matches.append(member);
  }
  return matches;
}

// The inner max turns a negative row count into 0 before the cap applies: -1 gives 0, 3 gives 90
// and 12 gives 210.
int panel_node_list_height(int rows) { return std::min(std::max(rows, 0), 7) * 30; }

// The milliseconds matter only for kind responded; for other kinds the value is ignored.
QString panel_latency_tone(PanelLatencyKind kind, int milliseconds) {
  switch (kind) {
    case PanelLatencyKind::responded:
      // Both limits are inclusive: 200 is green, 201 and 500 are orange, 501 is red.
      if (milliseconds <= 200) return QStringLiteral("green");
      if (milliseconds <= 500) return QStringLiteral("orange");
      return QStringLiteral("red");
    case PanelLatencyKind::timedOut:
    case PanelLatencyKind::refused:
      return QStringLiteral("red");
    case PanelLatencyKind::untested:
    case PanelLatencyKind::testing:
      break;
  }
  return QStringLiteral("secondary");
}

QString panel_latency_text(PanelLatencyKind kind, int milliseconds) {
  switch (kind) {
    case PanelLatencyKind::responded:
      // The cast matches the argument to the 64-bit integer that %lld stands for.
      return AppLanguageController::localizedFormat(QStringLiteral("%lld ms"), static_cast<qlonglong>(milliseconds));
    case PanelLatencyKind::untested:
      return AppLanguageController::localized(QStringLiteral("Untested"));
    case PanelLatencyKind::testing:
      return AppLanguageController::localized(QStringLiteral("Testing"));
    case PanelLatencyKind::refused:
      return AppLanguageController::localized(QStringLiteral("Refused"));
    case PanelLatencyKind::timedOut:
      // Leaves the switch for the shared return below, so the function still returns a text if it
      // is given a value outside the enum.
      break;
  }
  return AppLanguageController::localized(QStringLiteral("Timed out"));
}

PanelSelectorTitle panel_selector_title(const QString& member, const QString& leaf) {
  PanelSelectorTitle title;
  if (!leaf.isEmpty()) {
    title.title = leaf;
    title.regionName = leaf;
  } else if (!member.isEmpty()) {
    title.title = member;
    title.regionName = member;
  } else {
    // regionName stays empty here, so the placeholder is not mistaken for a region.
    title.title = AppLanguageController::localized(QStringLiteral("Select Node"));
  }
  // Uses a UTF-16 literal because the dot is not ASCII. Member "Auto" with leaf "Tokyo 2" gives
  // the title "Tokyo 2" and the line "· Auto"; with only one of them known, the line stays empty.
  if (!leaf.isEmpty() && !member.isEmpty()) title.memberLine = QStringLiteral("· ") + member;
  return title;
}

}  // namespace app::ui
