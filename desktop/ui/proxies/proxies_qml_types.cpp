/*
 * Sorts proxy members and words their latencies and times for the Proxies page. Sorting and
 * latency text both put the raw figure through latency_status first, so a member's label and its
 * place in the list follow from the same reading of the number. Nothing is stored; the latencies
 * come in with each call.
 */
#include "desktop/ui/proxies/proxies_qml_types.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QRegularExpression>

#include <limits>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/selection/proxy_view_values.h"

namespace app::ui {
namespace {

constexpr int kTimedOutLatency = -1;
constexpr int kTestingLatency = -2;
constexpr int kRefusedLatency = -3;

ProxyLatencyStatus latency_status(const QVariant& latency) {
  // A member missing from the latency map arrives as an invalid QVariant and gets the default
  // status. A negative figure other than the three codes, such as -7, ends up with the same one
  // below.
  if (!latency.isValid() || latency.isNull()) return {};
  const qint64 ms = latency.toLongLong();
  if (ms == kTimedOutLatency) return {ProxyLatencyStatus::Kind::timedOut, 0};
  if (ms == kTestingLatency) return {ProxyLatencyStatus::Kind::testing, 0};
  if (ms == kRefusedLatency) return {ProxyLatencyStatus::Kind::refused, 0};
  if (ms < 0) return {};
  return ProxyLatencyStatus::responded(static_cast<std::uint32_t>(ms));
}

// Answering members by their figure, then refused or timed out, testing,
// untested.
std::int64_t latency_sort_key(const ProxyLatencyStatus& status) {
  // The top three values are set aside for members without a figure, so these sort after the
  // answering ones: 120 ms stays 120, a timeout gets kMax - 2, a running test kMax - 1. Figures
  // are built from 32-bit values and cannot reach that range.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  switch (status.kind) {
    case ProxyLatencyStatus::Kind::responded: return status.milliseconds;
    case ProxyLatencyStatus::Kind::timedOut:
    case ProxyLatencyStatus::Kind::refused: return kMax - 2;
    case ProxyLatencyStatus::Kind::testing: return kMax - 1;
    case ProxyLatencyStatus::Kind::untested: return kMax;
  }
  return kMax;
}

}  // namespace

QStringList ProxyPageTexts::sortedMembers(const QStringList& members, const QString& sort,
                                          const QVariantMap& latencies) const {
  // An unknown sort text falls back to the default order instead of failing.
  const auto order = proxy_node_sort_from(sort.toStdString()).value_or(ProxyNodeSort::byDefault);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(members.size()));
  for (const QString& m : members) names.push_back(m.toStdString());
  const auto sorted = apply(order, std::move(names), [&](const std::string& name) {
    return latency_sort_key(latency_status(latencies.value(QString::fromStdString(name))));
  });
  QStringList out;
  for (const auto& name : sorted) out.append(QString::fromStdString(name));
  return out;
}

QString ProxyPageTexts::latencyText(const QVariant& latency) const {
  return QString::fromStdString(latency_status(latency).displayText());
}

QString ProxyPageTexts::sortTitle(const QString& sort) const {
  return QString::fromStdString(title(proxy_node_sort_from(sort.toStdString()).value_or(ProxyNodeSort::byDefault)));
}

QString ProxyPageTexts::timeText(double unixMs, bool withSeconds) const {
  const QLocale locale = AppLanguageController::lookupLocale();
  // The locale's own order and separators, without the zone, with or
  // without the seconds.
  QString format = locale.timeFormat(QLocale::LongFormat);
  // Removing the zone letter can leave a double blank inside the format or a single one at its
  // end, hence the collapse here and the trim on return: "HH:mm:ss t" ends as "HH:mm:ss".
  format.remove(QLatin1Char('t')).replace(QStringLiteral("  "), QStringLiteral(" "));
  // The separator goes together with the seconds, so none is left hanging: "h:mm:ss AP" becomes
  // "h:mm AP".
  if (!withSeconds) format.remove(QRegularExpression(QStringLiteral("[:.]ss")));
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(unixMs)).toLocalTime();
  return locale.toString(at.time(), format.trimmed());
}

void ProxyPageTexts::copyText(const QString& text) const {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

}  // namespace app::ui
