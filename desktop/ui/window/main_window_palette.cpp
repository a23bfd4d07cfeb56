/*
 * Supplies the command palette with one proxy group and acts on it. The latency test and the node
 * choice both call paletteGroup again and work on the group it returns at that moment, identified
 * by name. An empty name means there is no group, and both then do nothing.
 */
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "desktop/ui/window/command_palette_group.h"
#include "desktop/ui/window/main_window_model.h"

namespace app {

QVariantMap MainWindowModel::paletteGroup() const {
  return command_palette_group(
      tunnel_.activeProfileSummary(), tunnel_.selection().proxySelections(),
      [this](const std::string& group) { return tunnel_.proxySelectionMode(group); },
      tunnel_.latency().proxyLatencyRequests());
}

void MainWindowModel::testPaletteGroupLatency() {
  const QString group = paletteGroup().value(QStringLiteral("name")).toString();
  if (group.isEmpty()) return;
  tunnel_.latency().testLatency(group.toStdString()).detach();
}

void MainWindowModel::choosePaletteNode(const QString& member) {
  const QVariantMap palette = paletteGroup();
  const std::string group = palette.value(QStringLiteral("name")).toString().toStdString();
  if (group.empty() || member.isEmpty()) return;
  // The group's mode decides what a choice means: manual requests the member, failover returns to
  // it as the preferred one, and fastest ignores it.
  switch (tunnel_.proxySelectionMode(group)) {
    case kit::ProxySelectionMode::manual:
      tunnel_.proxySelection().requestProxySelection(group, member.toStdString()).detach();
      break;
    case kit::ProxySelectionMode::failover:
      tunnel_.returnToPreferredMember(group, member.toStdString()).detach();
      break;
    case kit::ProxySelectionMode::fastest:
      break;
  }
}

}  // namespace app
