#pragma once

#include <QHash>
#include <QString>

#include <memory>

namespace app {

// One language's texts, keyed by the English text exactly as the
// application writes it (placeholders included). Immutable once loaded,
// so readers share it without a lock.
//
// A counted text ("%lld rules") may carry one form per plural category of
// the language instead of one text: {"one": "%lld rule", "other": "%lld
// rules"}. Its "other" form is its plain text.
class StringTable {
 public:
  using PluralForms = QHash<QString, QString>;

  StringTable() = default;
  explicit StringTable(QString folder, QHash<QString, QString> entries, QHash<QString, PluralForms> plurals = {})
      : folder_(std::move(folder)), entries_(std::move(entries)), plurals_(std::move(plurals)) {}

  // The folder the table was loaded from ("en", "zh-Hans"); empty for the
  // application's own table, which holds no entries (every key shows as
  // its English text).
  const QString& folder() const { return folder_; }
  // The translation, or the key itself when the table lacks it.
  QString lookup(const QString& key) const { return entries_.value(key, key); }
  bool contains(const QString& key) const { return entries_.contains(key); }
  // The form of a counted text for a plural category ("one", "few",
  // "other" ...): the category's own, else the "other" one, else the
  // plain lookup.
  QString lookup(const QString& key, const QString& category) const {
    auto it = plurals_.constFind(key);
    if (it == plurals_.constEnd()) return lookup(key);
    return it->value(category, entries_.value(key, key));
  }
  bool hasPluralForms(const QString& key) const { return plurals_.contains(key); }
  qsizetype size() const { return entries_.size(); }

  // The table of a language folder, opened once per process and shared
  // afterwards; none when the folder is missing or unreadable.
  static std::shared_ptr<const StringTable> open(const QString& folder);
  // The application's own table: no entries, every key answers itself.
  static std::shared_ptr<const StringTable> application();

 private:
  QString folder_;
  QHash<QString, QString> entries_;
  QHash<QString, PluralForms> plurals_;
};

}  // namespace app
