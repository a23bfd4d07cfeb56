/*
 * Turns a JSON object into a property map for QML. fromFile only reads the bytes; fromJson does
 * the checking and filling for both entry points. On failure the message is written through
 * `error` without a null check, so callers must pass a valid pointer; on success it is left
 * untouched.
 */
#include "desktop/ui/snapshot/fixture_model.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace app::ui {

std::unique_ptr<FixtureModel> FixtureModel::fromJson(const QByteArray& json, QString* error) {
  QJsonParseError parse_error;
  const QJsonDocument document = QJsonDocument::fromJson(json, &parse_error);
  if (parse_error.error != QJsonParseError::NoError) {
    *error = QStringLiteral("the fixture is not valid JSON: %1 at offset %2")
                 .arg(parse_error.errorString())
                 .arg(parse_error.offset);
    return nullptr;
  }
  // A top-level array also parses without error, hence this separate check. An empty object passes
  // and gives a model without properties.
  if (!document.isObject()) {
    *error = QStringLiteral("the fixture must be one JSON object");
    return nullptr;
  }
  auto model = std::make_unique<FixtureModel>();
  const QVariantMap values = document.object().toVariantMap();
  for (auto it = values.cbegin(); it != values.cend(); ++it) model->insert(it.key(), it.value());
  return model;
}

std::unique_ptr<FixtureModel> FixtureModel::fromFile(const QString& path, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("cannot read the fixture %1: %2").arg(path, file.errorString());
    return nullptr;
  }
  return fromJson(file.readAll(), error);
}

}  // namespace app::ui
