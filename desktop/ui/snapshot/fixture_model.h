#pragma once

#include <memory>

#include <QQmlPropertyMap>
#include <QString>

namespace app::ui {

// A stand-in for the application model in views rendered on their own:
// every key of a JSON object becomes a property of the same name (objects
// as maps, arrays as lists), readable and writable from QML like the
// model's published properties.
class FixtureModel : public QQmlPropertyMap {
  Q_OBJECT

 public:
  explicit FixtureModel(QObject* parent = nullptr) : QQmlPropertyMap(this, parent) {}

  // The fixture of the JSON file at `path`; null with `error` set when the
  // file is missing or is not one JSON object.
  static std::unique_ptr<FixtureModel> fromFile(const QString& path, QString* error);
  static std::unique_ptr<FixtureModel> fromJson(const QByteArray& json, QString* error);
};

}  // namespace app::ui
