// Every symbol a view names is one the design system draws: the names
// written in the views' QML (symbol and name properties, the values of
// their conditions, the symbol functions' results), the tray icon choices
// in both states, and the status lines the settings compute. A missing one
// draws nothing and logs "no symbol named ..." at run time.
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "desktop/ui/design/symbol.h"
#include "desktop/ui/settings/settings_rules.h"
#include "desktop/ui/tray/menu_bar_icon_option.h"

namespace app::ui {
namespace {

QString text_of(std::string_view view) { return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size())); }

// The expression of a property up to the end of its value: the first
// comma, semicolon or closing brace outside brackets and quotes.
QString value_expression(const QString& rest) {
  int depth = 0;
  bool quoted = false;
  for (qsizetype i = 0; i < rest.size(); ++i) {
    const QChar c = rest[i];
    if (c == QLatin1Char('"')) quoted = !quoted;
    if (quoted) continue;
    if (c == QLatin1Char('(') || c == QLatin1Char('[')) ++depth;
    if (c == QLatin1Char(')') || c == QLatin1Char(']')) --depth;
    if (depth <= 0 && (c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char('}'))) return rest.left(i);
  }
  return rest;
}

struct NamedSymbol {
  QString name;
  QString where;
};

// The literals a QML expression can evaluate to: the one it starts with
// and those after "?" or ":" (not the operands of a comparison or the
// arguments of a call).
void collect_results(const QString& expression, const QString& where, QList<NamedSymbol>* out) {
  static const QRegularExpression result(QStringLiteral("(?:^|[?:]|\\breturn)\\s*\"([^\"]*)\""));
  static const QRegularExpression shape(QStringLiteral("^[a-z][a-z0-9]*(\\.[a-z0-9]+)*$"));
  for (auto it = result.globalMatch(expression); it.hasNext();) {
    const QString literal = it.next().captured(1);
    if (shape.match(literal).hasMatch()) out->append({literal, where});
  }
}

QList<NamedSymbol> symbols_named_in_qml(const QString& root) {
  static const QRegularExpression property(
      QStringLiteral("(?<![\\w.])(?:[sS]ymbol\\w*|systemImage|name)\\s*:\\s*(.*)$"));
  static const QRegularExpression symbol_function(QStringLiteral("^(\\s*)function \\w*[sS]ymbol\\w*\\s*\\("));
  QList<NamedSymbol> found;
  for (QDirIterator it(root, {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
    const QString path = it.next();
    // Test views and fixtures name what they like.
    if (QFileInfo(path).fileName().startsWith(QStringLiteral("tst_")) || path.contains(QStringLiteral("/fixtures/")) ||
        path.contains(QStringLiteral("/tests/"))) {
      continue;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    QString function_indent;  // set while inside a function that answers a symbol
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const QString& line = lines[i];
      const QString where = QStringLiteral("%1:%2").arg(path).arg(i + 1);
      if (!function_indent.isNull()) {
        if (line == function_indent + QLatin1Char('}')) {
          function_indent = QString();
        } else {
          collect_results(line.trimmed(), where, &found);
        }
        continue;
      }
      if (const auto f = symbol_function.match(line); f.hasMatch()) {
        function_indent = f.captured(1);
        continue;
      }
      for (auto m = property.globalMatch(line); m.hasNext();) {
        const auto match = m.next();
        // A State's or a font's name is no symbol; those read like words
        // the design system lacks, and are told apart by their object.
        if (line.contains(QStringLiteral("State {")) || line.contains(QStringLiteral("family"))) continue;
        collect_results(value_expression(match.captured(1)).trimmed(), where, &found);
      }
    }
  }
  return found;
}

TEST(SymbolNamesTest, EverySymbolTheViewsNameIsInTheDesignSystem) {
  const QStringList catalog = symbol_names();
  ASSERT_GT(catalog.size(), 50);
  const QSet<QString> known(catalog.begin(), catalog.end());

  QList<NamedSymbol> named = symbols_named_in_qml(QStringLiteral(CORVANE_UI_SOURCES));
  ASSERT_GT(named.size(), 100);
  for (const MenuBarIconOption& option : all_menu_bar_icon_options()) {
    const QString where = QStringLiteral("icon option ") + text_of(option.rawValue);
    named.append({text_of(option.symbolName), where});
    named.append({text_of(option.connectedSymbolName), where});
  }
  for (const char* state : {"active", "conflict", "off"}) {
    named.append({settings_shortcut_status(QLatin1String(state), QStringLiteral("⌃⌥P")).symbol,
                  QStringLiteral("shortcut status ") + QLatin1String(state)});
  }
  for (const char* permission : {"authorized", "denied", "unavailable", "notDetermined"}) {
    for (const bool on : {false, true}) {
      named.append({settings_notification_permission(QLatin1String(permission), on).symbol,
                    QStringLiteral("notification permission ") + QLatin1String(permission)});
    }
  }
  for (const NamedSymbol& symbol : named) {
    EXPECT_TRUE(known.contains(symbol.name)) << "no symbol named \"" << symbol.name.toStdString() << "\" ("
                                             << symbol.where.toStdString() << ")";
  }
}

// Each symbol draws in the colour it is given, so a view's theme colour
// reaches it: no fixed fill or stroke is left in a file.
TEST(SymbolNamesTest, EverySymbolTakesItsTint) {
  for (const QString& name : symbol_names()) {
    const QByteArray tinted = tinted_symbol(name, QColor(0x12, 0x34, 0x56));
    ASSERT_FALSE(tinted.isEmpty()) << name.toStdString();
    EXPECT_TRUE(tinted.contains("#123456")) << name.toStdString();
    static const QRegularExpression fixed(QStringLiteral("(?:fill|stroke)=\"#(?!123456)[0-9a-fA-F]{3,6}\""));
    EXPECT_FALSE(fixed.match(QString::fromUtf8(tinted)).hasMatch()) << name.toStdString();
  }
}

}  // namespace
}  // namespace app::ui
