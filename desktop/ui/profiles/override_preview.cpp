/*
 * Answers QML's questions about overrides from the shared override code, converting between Qt and
 * standard strings at the border. preview runs in a fixed order: parse the record, validate it,
 * apply it to the profile text, then collect the result. The first stage to fail ends the call
 * with an error map. Nothing is kept between calls, so each answer depends on the arguments alone.
 */
#include "desktop/ui/profiles/override_preview.h"

#include <set>
#include <string>

#include "kit/profiles/profile_override_compiler.h"
#include "kit/stores/value_json.h"

namespace app::ui {
namespace {

QStringList override_preview_list(const std::vector<std::string>& items) {
  QStringList out;
  for (const std::string& item : items) out.append(QString::fromStdString(item));
  return out;
}

QVariantMap override_preview_failure(const std::string& message) {
  return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QString::fromStdString(message)}};
}

}  // namespace

QStringList OverridePreview::keywords(const QString& text) const {
  return override_preview_list(kit::override_keywords(text.toStdString()));
}

QStringList OverridePreview::nodeNames(const QString& yaml) const {
  return override_preview_list(kit::ProfileOverrideCompiler::nodeNames(yaml.toStdString()));
}

QVariantList OverridePreview::regions(const QString& yaml, int minimumNodes) const {
  QVariantList out;
  // Regions are worked out from node names, not from the profile text itself, so the names are
  // extracted first.
  const auto names = kit::ProfileOverrideCompiler::nodeNames(yaml.toStdString());
  for (const auto& region : kit::ProfileOverrideSuggestions::regions(names, minimumNodes)) {
    out.append(QVariantMap{{QStringLiteral("code"), QString::fromStdString(region.code)},
                           {QStringLiteral("flag"), QString::fromStdString(region.flag)},
                           {QStringLiteral("name"), QString::fromStdString(region.name)},
                           {QStringLiteral("nodeCount"), qint64(region.nodeCount)}});
  }
  return out;
}

QVariantMap OverridePreview::preview(const QString& recordJson, const QString& yaml, const QString& group) const {
  kit::ProfileOverride record;
  // Malformed JSON and a record the conversion throws on end in the same message, so neither
  // exception reaches QML.
  try {
    record = kit::profile_override_from_json(nlohmann::json::parse(recordJson.toStdString()));
  } catch (const std::exception&) {
    return override_preview_failure("The override record could not be read.");
  }
  auto validated = kit::validated_profile_override(record);
  if (!validated.ok()) return override_preview_failure(validated.error().description);
  const std::string text = yaml.toStdString();
  // From here on the validated record is used, not the parsed one; it also supplies the hidden
  // keywords below.
  auto compiled = kit::ProfileOverrideCompiler::apply(*validated, text);
  if (!compiled.ok()) return override_preview_failure(compiled.error().description);
  // Trimmed, so " Work " looks up the group "Work". A name that is blank after this never reports
  // a conflict.
  const std::string name = group.trimmed().toStdString();
  // Nodes the hidden keywords take out of every group: those named in the
  // profile that no longer appear in any group.
  QStringList hidden;
  if (!validated->hiddenKeywords.empty()) {
    for (const std::string& node : kit::ProfileOverrideCompiler::nodeNames(text)) {
      // Node and keyword get the same folding before the substring test, so a keyword may match
      // anywhere in the name.
      const std::string folded = kit::fold_lower(node);
      for (const std::string& keyword : validated->hiddenKeywords) {
        if (folded.find(kit::fold_lower(keyword)) != std::string::npos) {
          hidden.append(QString::fromStdString(node));
          // One matching keyword is enough; without the break a node matching two keywords would
          // be listed twice.
          break;
        }
      }
    }
  }
  return {{QStringLiteral("ok"), true},
          {QStringLiteral("members"), override_preview_list(compiled->membersOf(name))},
          {QStringLiteral("nameConflict"), !name.empty() && compiled->hasNameConflict(name)},
          {QStringLiteral("hiddenNodes"), hidden}};
}

}  // namespace app::ui
