#pragma once

#include <QHash>
#include <QString>

#include <memory>

namespace app {

// One language's texts, keyed by the English text exactly as the
// application writes it (placeholders included). Immutable once loaded,
// so readers share it without a lock.
class StringTable {
 public:
  StringTable() = default;
  explicit StringTable(QString folder, QHash<QString, QString> entries)
      : folder_(std::move(folder)), entries_(std::move(entries)) {}

  // The folder the table was loaded from ("en", "zh-Hans"); empty for the
  // application's own table, which holds no entries (every key shows as
  // its English text).
  const QString& folder() const { return folder_; }
  // The translation, or the key itself when the table lacks it.
  QString lookup(const QString& key) const { return entries_.value(key, key); }
  bool contains(const QString& key) const { return entries_.contains(key); }
  qsizetype size() const { return entries_.size(); }

  // The table of a language folder, opened once per process and shared
  // afterwards; none when the folder is missing or unreadable.
  static std::shared_ptr<const StringTable> open(const QString& folder);
  // The application's own table: no entries, every key answers itself.
  static std::shared_ptr<const StringTable> application();

 private:
  QString folder_;
  QHash<QString, QString> entries_;
};

}  // namespace app
