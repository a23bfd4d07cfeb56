#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// The rules views' way to the shared rule checks: a custom rule validated
// as it is typed, a raw rule line or a pasted batch read, and a destination
// matched against the profile's rules as the engine's router would.
class RuleEditorBridge : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // The kinds the editor offers: [{ value: "DOMAIN-SUFFIX", title }, ...].
  Q_INVOKABLE QVariantList kinds() const;
  // `categories` (optional) is the model, whose geoSiteRejection(value)
  // answers the warning for a GEOSITE category the shipped database lacks
  // ("" for none): such a rule is refused with that warning.
  //
  // { valid, message, line }: whether a rule of `kind` ("DOMAIN-SUFFIX"
  // ...) with `value` as typed and `target` ("DIRECT", "REJECT" or a
  // group) holds, and the rule line it becomes.
  Q_INVOKABLE QVariantMap validate(const QString& kind, const QString& value, const QString& target,
                                   bool noResolve, QObject* categories = nullptr) const;
  // { ok, kind, value, target, noResolve } or { ok: false, message }.
  Q_INVOKABLE QVariantMap parseLine(const QString& line, QObject* categories = nullptr) const;
  // { accepted: [{ kind, value, target, noResolve }], rejected: [{ lineNumber,
  // text, reason }], exceededLimit, noRulesMessage }; a GEOSITE line of an
  // unknown category is a rejected line with the warning as its reason;
  // noRulesMessage is what a text without a single rule line is told.
  Q_INVOKABLE QVariantMap parseBatch(const QString& text, const QString& defaultTarget,
                                     QObject* categories = nullptr) const;
  // The first of `rules` ([{ id, number, kind, payload, target, options,
  // isCustom }], in matching order; id and number default to the position)
  // that `destination` matches: { outcome: "match" | "undecidable" |
  // "needsPort" | "noMatch" | "invalidDestination", ruleNumber, ruleId,
  // kind, hasPayload, payload, target }.
  Q_INVOKABLE QVariantMap assess(const QString& destination, const QVariantList& rules, int totalRuleCount) const;
};

}  // namespace app::ui
