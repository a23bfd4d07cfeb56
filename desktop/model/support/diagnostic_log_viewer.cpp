/*
 * Gathers the recent log of the app and of the connected tunnel, and prepares it for a viewer. A
 * fetch replaces the stored lines as a whole; search, process and error filters are applied only
 * when the lines are read, so changing one needs no new fetch. Rows and copied text go through the
 * same filter and then the same cap, so both cover the same entries.
 */
#include "desktop/model/support/diagnostic_log_viewer.h"

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {

std::vector<kit::DiagnosticLogLine> merge_recent_log(std::string_view appText,
                                                     const std::optional<std::string>& providerText,
                                                     std::string_view providerTag) {
  // A provider text that is absent returns the app's lines alone; one that is present but empty
  // still goes through the merge.
  auto app = kit::RecentLogReader::lines(appText, "app");
  if (!providerText) return app;
  return kit::RecentLogReader::merged(std::move(app), kit::RecentLogReader::lines(*providerText, providerTag));
}

// The tunnel is held by reference across the awaits, so it must outlive the task.
Task<std::vector<kit::DiagnosticLogLine>> fetch_recent_log(TunnelManager& tunnel) {
  constexpr std::size_t kAppLogBytes = 256 * 1024;
  // Captures nothing, so it can run detached without touching the tunnel. With no log center, or a
  // failed read, it gives an empty string and the provider's lines can still be shown.
  auto readOwn = [] {
    const auto center = kit::DiagnosticLogCenter::current();
    if (!center) return std::string();
    auto data = center->recentLogData(kAppLogBytes);
    return data.ok() ? std::string(data->begin(), data->end()) : std::string();
  };
  const std::string own = co_await runDetached(tunnel.scheduler(), readOwn);
  std::optional<std::string> provider;
  // The state is read after the app's log has arrived, so a tunnel that dropped meanwhile is not
  // asked. A failed answer leaves the provider text absent instead of failing the fetch.
  if (tunnel.state().kind == TunnelState::Kind::connected) {
    auto client = ProviderMessageClient::guarded(tunnel);
    auto text = co_await client.recentLog(256);
    if (text.ok()) provider = std::move(*text);
  }
  // The tag becomes each provider line's process, which the filter and the source label compare by
  // exact text: "tunnel" shows as TUN, "transparent-proxy" as Proxy.
  const std::string tag = tunnel.networkEngineMode() == kit::NetworkEngineMode::transparent ? "transparent-proxy" : "tunnel";
  co_return merge_recent_log(own, provider, tag);
}

DiagnosticLogViewerModel::DiagnosticLogViewerModel(Inputs inputs, QObject* parent)
    : QObject(parent), in_(std::move(inputs)) {}

Task<void> DiagnosticLogViewerModel::loadLevelAndRefresh() {
  // A missing callback and a missing stored value both mean off. The level is announced before the
  // fetch, so it shows without waiting for the log.
  level_ = (in_.storedLevel ? in_.storedLevel() : std::nullopt).value_or(kit::DiagnosticLogLevel::off);
  emit changed();
  co_await refresh();
}

Task<void> DiagnosticLogViewerModel::refresh() {
  // A call during a load returns at once and does not wait for the running one. The old lines stay
  // until the new ones replace them.
  if (loading_) co_return;
  loading_ = true;
  emit changed();
  auto fetched = co_await in_.fetch();
  lines_ = std::move(fetched);
  loading_ = false;
  emit changed();
}

void DiagnosticLogViewerModel::chooseLevel(int level) {
  // The level arrives as a plain number, so this check must come before the cast: 3 or -1 is
  // dropped with no signal and nothing stored.
  if (level < 0 || level > 2) return;
  level_ = static_cast<kit::DiagnosticLogLevel>(level);
  emit changed();
  if (in_.setLevel) in_.setLevel(level_);
}

void DiagnosticLogViewerModel::open() {
  // Filters left from an earlier visit are cleared without a signal of their own; loading the
  // level sends it.
  searchText_.clear();
  process_ = ProcessFilter::all;
  errorsOnly_ = false;
  loadLevelAndRefresh().detach();
}

void DiagnosticLogViewerModel::reload() { refresh().detach(); }

QVariantList DiagnosticLogViewerModel::rows() const {
  QVariantList out;
  for (const auto& line : visibleLines(filteredLines())) {
    const QString message = QString::fromStdString(line.message);
    // Both values go into one arg call, so a "%1" inside a category or message is left as it is
    // and not filled in.
    out << QVariantMap{{QStringLiteral("id"), QString::fromStdString(line.id)},
                       {QStringLiteral("time"), timeText(line)},
                       {QStringLiteral("source"), sourceLabel(line)},
                       {QStringLiteral("text"), line.category.empty()
                                                    ? message
                                                    : QStringLiteral("[%1] %2").arg(QString::fromStdString(line.category), message)},
                       {QStringLiteral("isError"), line.severity == 0}};
  }
  return out;
}

void DiagnosticLogViewerModel::setSearchText(const QString& text) {
  searchText_ = text;
  emit changed();
}
void DiagnosticLogViewerModel::setProcess(ProcessFilter filter) {
  process_ = filter;
  emit changed();
}
void DiagnosticLogViewerModel::setShowsErrorsOnly(bool on) {
  errorsOnly_ = on;
  emit changed();
}

std::vector<kit::DiagnosticLogLine> DiagnosticLogViewerModel::filteredLines() const {
  // A search of only spaces counts as no search.
  const QString query = searchText_.trimmed();
  const QLocale locale = AppLanguageController::lookupLocale();
  std::vector<kit::DiagnosticLogLine> out;
  for (const auto& line : lines_) {
    if (process_ == ProcessFilter::app && line.process != "app") continue;
    // Anything not tagged "app" belongs to the extension, so both provider tags pass here.
    if (process_ == ProcessFilter::networkExtension && line.process == "app") continue;
    if (errorsOnly_ && line.severity != 0) continue;
    if (!query.isEmpty()) {
      // Query and text are lowered by the same locale, and a match in either message or category
      // is enough.
      const QString q = locale.toLower(query);
      if (!locale.toLower(QString::fromStdString(line.message)).contains(q) &&
          !locale.toLower(QString::fromStdString(line.category)).contains(q))
        continue;
    }
    out.push_back(line);
  }
  return out;
}

std::vector<kit::DiagnosticLogLine> DiagnosticLogViewerModel::visibleLines(std::vector<kit::DiagnosticLogLine> filtered) {
  // Entries are dropped from the front, so the end of the list survives: three over the limit
  // loses the first three. The size check also keeps the subtraction from reaching before the
  // beginning.
  if (filtered.size() > kVisibleLimit) filtered.erase(filtered.begin(), filtered.end() - kVisibleLimit);
  return filtered;
}

// Expects the count before the cap; given the capped count, it would never reach the second
// wording.
QString DiagnosticLogViewerModel::countText(std::size_t n) {
  if (n <= kVisibleLimit) return AppLanguageController::localizedFormat(QStringLiteral("%lld entries"), qint64(n));
  // Counted by all the entries, the second number.
  return AppLanguageController::localizedCount(QStringLiteral("Showing the newest %lld of %lld entries"), qint64(n),
                                               {qint64(kVisibleLimit), qint64(n)});
}

QString DiagnosticLogViewerModel::copyText() const {
  QStringList rows;
  // Copies the raw line behind its untranslated process tag, not the text shown in the row.
  for (const auto& line : visibleLines(filteredLines()))
    rows << QString::fromStdString(line.process + ": " + line.rawText);
  return rows.join('\n');
}

void DiagnosticLogViewerModel::copyVisibleLines() {
  if (in_.copy) in_.copy(copyText());
}

QString DiagnosticLogViewerModel::emptyStateDescription() const {
  // Chosen by the level alone; search and filters play no part in the wording.
  return AppLanguageController::localized(
      level_ == kit::DiagnosticLogLevel::off
          ? QStringLiteral("Recording is off. Choose Standard, use Corvane for a while, then refresh.")
          : QStringLiteral("Nothing has been recorded yet. Use Corvane for a while, then refresh."));
}

QString DiagnosticLogViewerModel::timeText(const kit::DiagnosticLogLine& line) {
  const QString stamp = QString::fromStdString(line.timestamp);
  // In a stamp shaped YYYY-MM-DDThh:mm:ss.mmm the time starts at index 11 and takes 12 characters,
  // hence the minimum of 23. A shorter stamp is shown whole.
  return stamp.size() >= 23 ? stamp.mid(11, 12) : stamp;
}

QString DiagnosticLogViewerModel::sourceLabel(const kit::DiagnosticLogLine& line) {
  if (line.process == "app") return AppLanguageController::localized(QStringLiteral("App"));
  if (line.process == "tunnel") return QStringLiteral("TUN");
  // Every remaining tag ends up here, "transparent-proxy" included.
  return AppLanguageController::localized(QStringLiteral("Proxy"));
}

}  // namespace app
