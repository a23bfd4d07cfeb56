/*
 * Translates between QML values and the shared rule code, and adds one check: a GEOSITE rule is
 * also put to the model passed in as categories. validate, parseLine and parseBatch all do this
 * through geo_site_rejection, where a warning means refusal. Rules accepted from a line and from a
 * batch go through one map builder, so they share their keys. assess stands apart: it rebuilds
 * rule summaries from QML maps, lets the match engine decide and flattens its answer into one map.
 */
#include "desktop/ui/rules/rule_editor_bridge.h"

#include <optional>
#include <string>
#include <vector>

#include "kit/rules/custom_rule_validator.h"
#include "kit/rules/route_match_engine.h"

namespace app::ui {
namespace {

std::string rule_bridge_utf8(const QString& text) { return text.toStdString(); }
// The size is passed along because a string_view need not end in a null character.
QString rule_bridge_text(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QVariantMap rule_bridge_map(const kit::CustomRule& rule) {
  return {{QStringLiteral("kind"), rule_bridge_text(kit::custom_rule_kind_text(rule.kind))},
          {QStringLiteral("value"), rule_bridge_text(rule.value)},
          {QStringLiteral("target"), rule_bridge_text(rule.target.rawString())},
          {QStringLiteral("noResolve"), rule.noResolve},
          {QStringLiteral("line"), rule_bridge_text(rule.toSkarnString())}};
}

// The model's warning for a GEOSITE rule; none for any other kind, without
// a model, or for a category the shipped database has.
std::optional<std::string> geo_site_rejection(QObject* categories, const kit::CustomRule& rule) {
  if (!categories || rule.kind != kit::CustomRuleKind::geoSite) return std::nullopt;
  QVariant warning;
  // Called by name through the meta-object system, so the bridge needs no knowledge of the model's
  // type. Argument and result both travel as QVariant, and the invoked method has to be declared
  // that way. A call that cannot be made counts as no warning.
  if (!QMetaObject::invokeMethod(categories, "geoSiteRejection", Q_RETURN_ARG(QVariant, warning),
                                 Q_ARG(QVariant, rule_bridge_text(rule.value)))) {
    return std::nullopt;
  }
  const QString text = warning.toString();
  if (text.isEmpty()) return std::nullopt;
  return rule_bridge_utf8(text);
}

}  // namespace

QVariantList RuleEditorBridge::kinds() const {
  QVariantList out;
  for (const kit::CustomRuleKind kind : kit::editable_custom_rule_kinds()) {
    const QString text = rule_bridge_text(kit::custom_rule_kind_text(kind));
    // Title and value are the same text; the value is what validate takes back as its kind.
    out.append(QVariantMap{{QStringLiteral("value"), text}, {QStringLiteral("title"), text}});
  }
  return out;
}

QVariantMap RuleEditorBridge::validate(const QString& kind, const QString& value, const QString& target,
                                       bool noResolve, QObject* categories) const {
  // An unknown kind ends the check before a rule is built, and that answer carries no line key.
  const auto parsed_kind = kit::custom_rule_kind_from_text(rule_bridge_utf8(kind));
  if (!parsed_kind) {
    return {{QStringLiteral("valid"), false}, {QStringLiteral("message"), QStringLiteral("Choose a rule type.")}};
  }
  kit::CustomRule rule;
  rule.kind = *parsed_kind;
  // As typed: a value with blanks around it is not what the engine reads.
  rule.value = rule_bridge_utf8(value);
  // Unlike the value, the target is trimmed, so " DIRECT " is read as "DIRECT".
  rule.target = kit::CustomRuleTarget::from_raw(rule_bridge_utf8(target.trimmed()));
  rule.noResolve = noResolve;
  const kit::RuleValidationResult result = kit::CustomRuleValidator::validate(rule);
  // The model is asked only about a rule that already holds, so the validator's own message takes
  // precedence over a category warning.
  if (result.valid) {
    if (auto warning = geo_site_rejection(categories, rule)) {
      return {{QStringLiteral("valid"), false}, {QStringLiteral("message"), rule_bridge_text(*warning)}};
    }
  }
  // The line is filled in only for a valid rule, so a caller cannot pick up the text of a refused
  // one.
  return {{QStringLiteral("valid"), result.valid},
          {QStringLiteral("message"), rule_bridge_text(result.message)},
          {QStringLiteral("line"), result.valid ? rule_bridge_text(rule.toSkarnString()) : QString()}};
}

QVariantMap RuleEditorBridge::parseLine(const QString& line, QObject* categories) const {
  // Blanks or a line break picked up while copying are dropped before parsing.
  auto parsed = kit::parse_custom_rule(rule_bridge_utf8(line.trimmed()), std::string());
  if (!parsed) {
    return {{QStringLiteral("ok"), false},
            {QStringLiteral("message"), rule_bridge_text(parsed.error().description)}};
  }
  if (auto warning = geo_site_rejection(categories, *parsed)) {
    return {{QStringLiteral("ok"), false}, {QStringLiteral("message"), rule_bridge_text(*warning)}};
  }
  QVariantMap out = rule_bridge_map(*parsed);
  // The shared rule map has no ok key, so it is added here; the entries of a batch go without it.
  out.insert(QStringLiteral("ok"), true);
  return out;
}

QVariantMap RuleEditorBridge::parseBatch(const QString& text, const QString& defaultTarget, QObject* categories) const {
  // The batch parser receives the category check as a callback, which lets a warning be reported
  // against the one line that caused it.
  const kit::CustomRuleBatchReport report = kit::parse_custom_rule_batch(
      rule_bridge_utf8(text), kit::CustomRuleTarget::from_raw(rule_bridge_utf8(defaultTarget.trimmed())),
      [categories](const kit::CustomRule& rule) { return geo_site_rejection(categories, rule); });
  QVariantList accepted;
  for (const kit::CustomRule& rule : report.accepted) accepted.append(rule_bridge_map(rule));
  QVariantList rejected;
  for (const auto& line : report.rejected) {
    rejected.append(QVariantMap{{QStringLiteral("lineNumber"), qint64(line.lineNumber)},
                                {QStringLiteral("text"), rule_bridge_text(line.text)},
                                {QStringLiteral("reason"), rule_bridge_text(line.reason)}});
  }
  // noRulesMessage is sent whatever the text held; the caller has to look at the lists to know
  // whether it applies.
  return {{QStringLiteral("accepted"), accepted},
          {QStringLiteral("rejected"), rejected},
          {QStringLiteral("exceededLimit"), report.exceededLimit},
          {QStringLiteral("noRulesMessage"), rule_bridge_text(kit::custom_rule_batch_without_rules().description)}};
}

QVariantMap RuleEditorBridge::assess(const QString& destination, const QVariantList& rules, int totalRuleCount) const {
  std::vector<kit::RuleConfigurationSummary> summaries;
  summaries.reserve(std::size_t(rules.size()));
  for (qsizetype i = 0; i < rules.size(); ++i) {
    const QVariantMap rule = rules.at(i).toMap();
    kit::RuleConfigurationSummary summary;
    // A rule's own id and number when it has them (the model's summary),
    // else its position.
    summary.id = rule.contains(QStringLiteral("id")) ? rule.value(QStringLiteral("id")).toLongLong() : i;
    // Ids default from 0 but numbers from 1: the third rule in the list, having neither, gets id 2
    // and number 3.
    summary.number = rule.contains(QStringLiteral("number")) ? rule.value(QStringLiteral("number")).toLongLong() : i + 1;
    summary.kind = rule_bridge_utf8(rule.value(QStringLiteral("kind")).toString());
    const QVariant payload = rule.value(QStringLiteral("payload"));
    // A missing or null payload leaves the field unset, which is not the same as an empty text.
    // The difference is reported back as hasPayload.
    if (payload.isValid() && !payload.isNull()) summary.payload = rule_bridge_utf8(payload.toString());
    summary.target = rule_bridge_utf8(rule.value(QStringLiteral("target")).toString());
    summary.isCustom = rule.value(QStringLiteral("isCustom")).toBool();
    for (const QVariant& option : rule.value(QStringLiteral("options")).toList()) {
      summary.options.push_back(rule_bridge_utf8(option.toString()));
    }
    summaries.push_back(std::move(summary));
  }
  const std::string typed = rule_bridge_utf8(destination);
  const kit::RouteMatchAssessment assessment = kit::RouteMatchEngine::assess(typed, summaries, totalRuleCount);
  QVariantMap out;
  // These names are the ones QML compares against, as listed in the header. A new Outcome value
  // needs a case here, or the map goes out without an outcome key.
  switch (assessment.outcome) {
    case kit::RouteMatchAssessment::Outcome::match: out.insert(QStringLiteral("outcome"), QStringLiteral("match")); break;
    case kit::RouteMatchAssessment::Outcome::undecidable:
      out.insert(QStringLiteral("outcome"), QStringLiteral("undecidable"));
      break;
    case kit::RouteMatchAssessment::Outcome::noMatch: out.insert(QStringLiteral("outcome"), QStringLiteral("noMatch")); break;
    case kit::RouteMatchAssessment::Outcome::invalidDestination:
      out.insert(QStringLiteral("outcome"), QStringLiteral("invalidDestination"));
      break;
    case kit::RouteMatchAssessment::Outcome::needsPort:
      out.insert(QStringLiteral("outcome"), QStringLiteral("needsPort"));
      break;
  }
  // These keys are present only when the engine found a rule; without one, QML reads them as
  // undefined.
  if (assessment.result) {
    const kit::RuleConfigurationSummary& rule = assessment.result->rule;
    out.insert(QStringLiteral("ruleNumber"), qint64(assessment.result->ruleNumber));
    out.insert(QStringLiteral("ruleId"), qint64(rule.id));
    out.insert(QStringLiteral("hasPayload"), rule.payload.has_value());
    out.insert(QStringLiteral("kind"), rule_bridge_text(rule.kind));
    out.insert(QStringLiteral("payload"), rule.payload ? rule_bridge_text(*rule.payload) : QString());
    out.insert(QStringLiteral("target"), rule_bridge_text(rule.target));
    out.insert(QStringLiteral("isCustom"), rule.isCustom);
  }
  // Uses the same ruleNumber key as a match, so the number must be read together with the outcome:
  // 5 can mean that rule 5 matched or that rule 5 could not be decided.
  if (assessment.undecidableRuleNumber) {
    out.insert(QStringLiteral("ruleNumber"), qint64(*assessment.undecidableRuleNumber));
  }
  return out;
}

}  // namespace app::ui
