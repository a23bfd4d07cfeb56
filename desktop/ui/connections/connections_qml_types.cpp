/*
 * Converts between what QML can pass (doubles, strings, lists of maps) and the types the model
 * works with: each method adapts its arguments, calls a formatting, rule or column function, and
 * wraps the result for QML. Nothing is kept between calls. Byte figures go through
 * connection_bytes first, and revealInFileManager builds on containingFolder.
 */
#include "desktop/ui/connections/connections_qml_types.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>

#include <cmath>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/statistics/connection_column_fit.h"
#include "kit/rules/connection_destination_rule_planner.h"

namespace app::ui {
namespace {

// Casting a double that is NaN, negative or too large to an unsigned integer is undefined, so
// those cases are settled before the cast. The negated comparison sends NaN to 0 together with
// zero and negatives; 1536.7 becomes 1536.
std::uint64_t connection_bytes(double value) {
  if (!(value > 0)) return 0;
  // As a double this literal rounds to 2^64, the first value that no longer fits, so infinity and
  // everything from there up becomes the largest 64-bit value.
  if (value >= 18446744073709551615.0) return ~0ULL;
  return static_cast<std::uint64_t>(value);
}

constexpr int kOfferedRuleGroups = 8;

}  // namespace

QString ConnectionTexts::rateText(bool connected, double bytesPerSecond) const {
  return QString::fromStdString(session_rate_text(connected, connection_bytes(bytesPerSecond)));
}

QString ConnectionTexts::byteCount(double bytes) const {
  return QString::fromStdString(format_byte_count(connection_bytes(bytes)));
}

QString ConnectionTexts::sessionElapsed(bool connected, double connectedSinceMs, double nowMs) const {
  // Written negated so that a NaN start counts as unknown, like zero.
  if (!(connectedSinceMs > 0)) return {};
  // Without a positive nowMs the system clock is read; passing one makes the result depend on the
  // arguments alone.
  const auto now = nowMs > 0 ? static_cast<std::int64_t>(nowMs) : QDateTime::currentMSecsSinceEpoch();
  const auto text = session_elapsed_text(connected, kit::date_from_unix_ms(static_cast<std::int64_t>(connectedSinceMs)),
                                         kit::date_from_unix_ms(now));
  return text ? QString::fromStdString(*text) : QString();
}

QVariantList ConnectionTexts::ruleCandidates(const QString& destination) const {
  QVariantList out;
  for (const auto& c : kit::ConnectionDestinationRulePlanner::candidates(destination.toStdString())) {
    // The length is passed along because data() alone does not promise a closing null character.
    out.append(QVariantMap{{QStringLiteral("kind"), QString::fromUtf8(kit::custom_rule_kind_text(c.kind).data(),
                                                                      static_cast<qsizetype>(
                                                                          kit::custom_rule_kind_text(c.kind).size()))},
                           {QStringLiteral("value"), QString::fromStdString(c.value)},
                           {QStringLiteral("noResolve"), c.noResolve}});
  }
  return out;
}

QVariantList ConnectionTexts::ruleTargets(const QVariantList& groupNames) const {
  QVariantList out;
  out.append(QVariantMap{{QStringLiteral("target"), QString::fromStdString(kit::CustomRuleTarget::direct().rawString())},
                         {QStringLiteral("title"), AppLanguageController::localized(QStringLiteral("Always connect directly"))}});
  // With ten names, indexes 0 to 7 are offered, so the list ends up with ten entries, direct and
  // reject included.
  for (int i = 0; i < groupNames.size() && i < kOfferedRuleGroups; ++i) {
    const QString name = groupNames.at(i).toString();
    out.append(QVariantMap{{QStringLiteral("target"), QString::fromStdString(kit::CustomRuleTarget::named(name.toStdString()).rawString())},
                           {QStringLiteral("title"),
                            AppLanguageController::localizedFormat(QStringLiteral("Always use %@"), name)}});
  }
  out.append(QVariantMap{{QStringLiteral("target"), QString::fromStdString(kit::CustomRuleTarget::reject().rawString())},
                         {QStringLiteral("title"), AppLanguageController::localized(QStringLiteral("Always block"))}});
  return out;
}

QUrl ConnectionTexts::containingFolder(const QString& path) const {
  // absolutePath() would resolve a relative path against the process's working directory and name
  // an unrelated folder.
  if (!QFileInfo(path).isAbsolute()) return {};
  return QUrl::fromLocalFile(QFileInfo(path).absolutePath());
}

bool ConnectionTexts::revealInFileManager(const QString& path) const {
  const QUrl folder = containingFolder(path);
  return folder.isValid() && QDesktopServices::openUrl(folder);
}

QVariantList ConnectionTexts::fitColumns(double width, const QVariantList& demands) const {
  std::vector<ColumnDemand> columns;
  columns.reserve(static_cast<std::size_t>(demands.size()));
  for (const QVariant& d : demands) {
    const QVariantMap m = d.toMap();
    // The values are matched by position, so their order must follow ColumnDemand. A key the map
    // lacks reads as 0.
    columns.push_back({m.value(QStringLiteral("minimum")).toDouble(), m.value(QStringLiteral("need")).toDouble(),
                       m.value(QStringLiteral("maximum")).toDouble(), m.value(QStringLiteral("rank")).toInt()});
  }
  QVariantList out;
  for (double w : fit_columns(width, columns)) out.append(w);
  return out;
}

}  // namespace app::ui
