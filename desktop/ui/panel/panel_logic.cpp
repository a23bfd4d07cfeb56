/*
 * Lets QML views ask for the tray panel's decisions with plain maps, lists and numbers. A typical
 * call turns QML's values into the typed input of a rule function, runs it, and spreads the result
 * into a map. Views read that map by string key, so a renamed key breaks them without a compile
 * error. notice() and localProxyRows() receive English lookup keys and localise them here, while
 * latency() and selectorTitle() pass on texts that the rules have already localised. The object
 * keeps no state, so calls can come in any order.
 */
#include "desktop/ui/panel/panel_logic.h"

#include <QClipboard>
#include <QGuiApplication>

#include <cmath>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/ui/panel/panel_rules.h"
#include "desktop/ui/tray/menu_bar_controllers.h"

namespace app::ui {
namespace {

QString panel_text(const QString& key) { return AppLanguageController::localized(key); }

// Reads a port that QML may have left out or filled with something else. A missing key or a
// non-number leaves ok false, and a number outside 0 to 65535 fails the range check; both give the
// fallback. So 70000 yields the fallback instead of being cut to 16 bits as 4464.
std::uint16_t panel_port(const QVariantMap& settings, const char* key, std::uint16_t fallback) {
  bool ok = false;
  const int port = settings.value(QLatin1String(key)).toInt(&ok);
  return ok && port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : fallback;
}

// Missing keys behave differently by type: a missing flag reads false whatever the struct's own
// default is, while a missing port keeps the default already in settings.
kit::LocalProxySettings panel_settings(const QVariantMap& map) {
  kit::LocalProxySettings settings;
  settings.allowLAN = map.value(QStringLiteral("allowLAN")).toBool();
  settings.loopbackProxyEnabled = map.value(QStringLiteral("loopbackProxyEnabled")).toBool();
  settings.mixedPort = panel_port(map, "mixedPort", settings.mixedPort);
  settings.socksPort = panel_port(map, "socksPort", settings.socksPort);
  return settings;
}

}  // namespace

QVariantMap PanelLogic::notice(int profileCount, bool failed, const QString& failureText,
                               const QString& subscriptionAlert, const QString& subscriptionUsageText,
                               const QString& engineSwitchFailureText, const QString& listenerFailureText) const {
  // The braces fill PanelNoticeInputs by position, so this order has to match the struct's field
  // order; several neighbours are strings, and a swap would still compile.
  const PanelNotice notice = choose_panel_notice({profileCount, failed, failureText, subscriptionAlert,
                                                  subscriptionUsageText, engineSwitchFailureText, listenerFailureText});
  // Indexed by the numeric value of PanelNoticeKind, so the names must stay in the enum's order,
  // with one entry per enumerator. Kind engineSwitchFailure has value 5 and picks the sixth name.
  static const char* const kinds[] = {"none",         "noProfile",           "connectionFailure",
                                      "subscriptionSevere", "subscriptionWarning", "engineSwitchFailure",
                                      "listenerFailure"};
  // Title and button are lookup keys and skip the lookup when empty, as they are for kind "none".
  // The message is looked up only if the rule marks it as a key; otherwise it is finished text and
  // passes through unchanged.
  return {{QStringLiteral("kind"), QLatin1String(kinds[static_cast<int>(notice.kind)])},
          {QStringLiteral("symbol"), notice.symbol},
          {QStringLiteral("colour"), notice.colour},
          {QStringLiteral("title"), notice.title.isEmpty() ? QString() : panel_text(notice.title)},
          {QStringLiteral("message"), notice.messageIsKey ? panel_text(notice.message) : notice.message},
          {QStringLiteral("button"), notice.button.isEmpty() ? QString() : panel_text(notice.button)},
          {QStringLiteral("section"), notice.section},
          {QStringLiteral("identifier"), notice.identifier}};
}

QVariantMap PanelLogic::localProxyRows(const QString& engine, const QVariantMap& settings,
                                       const QString& currentLANIP) const {
  // The engine name must match "tun" exactly, including case; any other name counts as not TUN.
  const PanelLocalProxyRows rows =
      panel_local_proxy_rows({engine == QLatin1String("tun"), panel_settings(settings), currentLANIP});
  return {{QStringLiteral("isLocalProxyAvailable"), rows.isLocalProxyAvailable},
          {QStringLiteral("copyProxyCommandEnabled"), rows.copyProxyCommandEnabled},
          {QStringLiteral("copyProxyCommandHint"),
           rows.copyProxyCommandHint.isEmpty() ? QString() : panel_text(rows.copyProxyCommandHint)},
          {QStringLiteral("clearProxyCommandEnabled"), rows.clearProxyCommandEnabled},
          {QStringLiteral("lanDetailsVisible"), rows.lanDetailsVisible},
          {QStringLiteral("lanAddress"), rows.lanAddress}};
}

QString PanelLogic::terminalProxyCommand(const QVariantMap& settings) const {
  return panel_terminal_proxy_command(panel_settings(settings));
}

QString PanelLogic::clearProxyCommand() const {
  // The length is passed explicitly, so the conversion does not rely on a terminating zero.
  return QString::fromUtf8(kit::LocalProxySettings::clearShellEnvironmentCommand.data(),
                           static_cast<qsizetype>(kit::LocalProxySettings::clearShellEnvironmentCommand.size()));
}

QString PanelLogic::lanGuide(const QVariantMap& settings, const QString& currentLANIP) const {
  return QString::fromStdString(panel_settings(settings).lanConfigurationGuide(currentLANIP.toStdString()));
}

// Adds one entry per input element, even when an element is not a map and gives empty strings, so
// the returned index also fits the caller's own list.
int PanelLogic::primaryGroupIndex(const QVariantList& groups) const {
  QList<PanelGroup> list;
  for (const QVariant& group : groups) {
    const QVariantMap map = group.toMap();
    list.append({map.value(QStringLiteral("name")).toString(), map.value(QStringLiteral("type")).toString()});
  }
  return panel_primary_group_index(list);
}

QStringList PanelLogic::uniqueMembers(const QStringList& members) const { return panel_unique_members(members); }

QStringList PanelLogic::filterMembers(const QStringList& members, const QString& query) const {
  return panel_filter_members(members, query);
}

int PanelLogic::nodeListHeight(int rows) const { return panel_node_list_height(rows); }

bool PanelLogic::nodeListHasSearch(int members) const { return panel_node_list_has_search(members); }

// Sorts a loosely typed reading into a kind: known words first, then anything that converts to an
// integer. A reading of 120 gives kind responded, the text for 120 ms and tone "green". An invalid
// or null reading, or another word such as "untested", stays untested.
QVariantMap PanelLogic::latency(const QVariant& reading) const {
  PanelLatencyKind kind = PanelLatencyKind::untested;
  int milliseconds = 0;
  const QString word = reading.toString();
  if (word == QLatin1String("testing")) {
    kind = PanelLatencyKind::testing;
  } else if (word == QLatin1String("timeout")) {
    kind = PanelLatencyKind::timedOut;
  } else if (word == QLatin1String("refused")) {
    // The comma expression stores the conversion and then tests ok, so a failed conversion does
    // not count as a response of 0 ms.
    kind = PanelLatencyKind::refused;
  } else if (bool ok = false; reading.isValid() && !reading.isNull() && (milliseconds = reading.toInt(&ok), ok)) {
    kind = PanelLatencyKind::responded;
  }
  return {{QStringLiteral("text"), panel_latency_text(kind, milliseconds)},
          {QStringLiteral("tone"), panel_latency_tone(kind, milliseconds)},
          {QStringLiteral("responded"), kind == PanelLatencyKind::responded}};
}

QVariantMap PanelLogic::selectorTitle(const QString& member, const QString& leaf) const {
  const PanelSelectorTitle title = panel_selector_title(member, leaf);
  return {{QStringLiteral("title"), title.title},
          {QStringLiteral("regionName"), title.regionName},
          {QStringLiteral("memberLine"), title.memberLine}};
}

QString PanelLogic::rateText(double bytesPerSecond) const {
  // Negative rates and NaN both fail the comparison and show as 0, which keeps them out of the
  // cast to an unsigned type.
  return MenuBarTrafficFormatter::rateText(bytesPerSecond > 0 ? static_cast<std::uint64_t>(bytesPerSecond) : 0);
}

QString PanelLogic::countText(double count) const {
  // The cast drops any fraction, so 7.9 counts as 7.
  const qint64 whole = std::isfinite(count) && count > 0 ? static_cast<qint64>(count) : 0;
  return AppLanguageController::lookupLocale().toString(whole);
}

QString PanelLogic::connectedDurationText(double sinceMs, double nowMs) const {
  return AppLanguageController::localizedFormat(QStringLiteral("Connected for %@"),
                                                AppLanguageController::connectedElapsedText(sinceMs, nowMs));
}

void PanelLogic::copyText(const QString& text) const {
  // Without a clipboard object the call does nothing, and the caller gets no sign of it.
  if (auto* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(text);
  }
}

}  // namespace app::ui
