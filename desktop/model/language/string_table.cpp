#include "desktop/model/language/string_table.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <mutex>

// Outside any namespace, as the resource initialiser's name requires.
static void register_language_tables() { Q_INIT_RESOURCE(language_tables); }

namespace app {
namespace {

// The tables are compiled in as resources, one JSON object per language.
QString string_table_path(const QString& folder) { return QStringLiteral(":/corvane/strings/%1.json").arg(folder); }

std::shared_ptr<const StringTable> read_string_table(const QString& folder) {
  QFile file(string_table_path(folder));
  if (!file.open(QIODevice::ReadOnly)) return nullptr;
  auto document = QJsonDocument::fromJson(file.readAll());
  if (!document.isObject()) return nullptr;
  QHash<QString, QString> entries;
  QHash<QString, StringTable::PluralForms> plurals;
  const auto object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.value().isString()) {
      entries.insert(it.key(), it.value().toString());
    } else if (it.value().isObject()) {
      StringTable::PluralForms forms;
      const auto categories = it.value().toObject();
      for (auto form = categories.begin(); form != categories.end(); ++form)
        if (form.value().isString()) forms.insert(form.key(), form.value().toString());
      // "other" is every language's catch-all: without it there is no entry.
      if (!forms.contains(QStringLiteral("other"))) continue;
      entries.insert(it.key(), forms.value(QStringLiteral("other")));
      plurals.insert(it.key(), std::move(forms));
    }
  }
  return std::make_shared<const StringTable>(folder, std::move(entries), std::move(plurals));
}

}  // namespace

std::shared_ptr<const StringTable> StringTable::open(const QString& folder) {
  // Resources of a static library register at load; make sure they are.
  static const bool registered = [] {
    register_language_tables();
    return true;
  }();
  (void)registered;
  static std::mutex lock;
  static std::map<QString, std::shared_ptr<const StringTable>> opened;
  std::lock_guard guard(lock);
  auto it = opened.find(folder);
  if (it != opened.end()) return it->second;
  auto table = read_string_table(folder);
  // A missing folder is remembered too, so it is not looked for again.
  opened.emplace(folder, table);
  return table;
}

std::shared_ptr<const StringTable> StringTable::application() {
  static const auto table = std::make_shared<const StringTable>();
  return table;
}

}  // namespace app
