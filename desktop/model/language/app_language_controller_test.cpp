/*
 * Checks the language controller against the real string tables, then checks the tables and the
 * desktop sources themselves. The controller tests install a language with apply() or through a
 * controller and compare the texts, counts, durations, dates and region names that come back.
 * Since the installed language is shared by the whole process, the fixture returns it to English
 * after each test, and tests that depend on a language install it themselves. The last two tests
 * read the table resources as JSON to compare keys and placeholders and to search for unwanted
 * words, the second also scanning string literals in the source tree.
 */
#include "desktop/model/language/app_language_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "desktop/model/runtime/qt_test_support.h"
#include "kit/core/defaults.h"

namespace app {
namespace {

using kit::AppLanguagePreference;

// Counts writes, so a test can tell that nothing was saved.
class CountingDefaults final : public kit::Defaults {
 public:
  std::optional<kit::DefaultsValue> object(std::string_view key) const override { return inner.object(key); }
  kit::Result<void> set(std::string_view key, kit::DefaultsValue value) override {
    // Counted before the inner store answers, so a failed write would count too. Removals are not
    // counted.
    ++writes;
    return inner.set(key, std::move(value));
  }
  kit::Result<void> remove(std::string_view key) override { return inner.remove(key); }
  kit::InMemoryDefaults inner;
  int writes = 0;
};

// Every text an entry can show: itself, or each of a counted text's forms.
QStringList entry_texts(const QJsonValue& value) {
  // A plain entry is a JSON string and a counted one an object of category to text. A value of
  // another kind gives an empty list, so loops over it check nothing.
  if (value.isString()) return {value.toString()};
  QStringList forms;
  const auto object = value.toObject();
  for (auto it = object.begin(); it != object.end(); ++it) forms << it.value().toString();
  return forms;
}

class LanguageTest : public ::testing::Test {
 protected:
  // An application object has to exist before apply() runs, because apply() installs the
  // translator bridge only when there is one.
  void SetUp() override { (void)testing::qt_app(); }
  // The installed language outlives the controller objects; without this reset a test would start
  // in whatever language the one before it left.
  void TearDown() override { AppLanguageController::apply(AppLanguagePreference::english); }
};

TEST_F(LanguageTest, SwitchingChangesTextsAtOnceAndSurvivesARelaunch) {
  CountingDefaults defaults;
  // Installed by hand because the controller's constructor only loads the preference. With an
  // empty store that preference is `system`, which matches what is installed here.
  AppLanguageController::apply(AppLanguagePreference::system, {"zh-Hans-CN"});
  AppLanguageController controller(defaults);
  EXPECT_EQ(controller.preference(), AppLanguagePreference::system);
  EXPECT_EQ(AppLanguageController::localized(QStringLiteral("Connect")), QStringLiteral("连接"));

  // Observers are told after the lookup has switched.
  QString seenInSignal;
  // Looks the text up inside the handler, so the test fails if the signal is ever emitted before
  // the new table is in place.
  QObject::connect(&controller, &AppLanguageController::preferenceChanged,
                   [&] { seenInSignal = AppLanguageController::localized(QStringLiteral("Connect")); });
  controller.setPreference(AppLanguagePreference::english);
  EXPECT_EQ(seenInSignal, QStringLiteral("Connect"));
  EXPECT_EQ(AppLanguageController::installedIdentifier(), QStringLiteral("en"));
  // QLocale fills in the default territory, so the bare identifier "en" is reported as "en_US".
  EXPECT_EQ(controller.locale().name(), QStringLiteral("en_US"));
  EXPECT_EQ(defaults.writes, 1);

  // The same language again: no save, no notification.
  int notified = 0;
  // Connected after the first switch, so the counter sees only what the repeated choice causes.
  QObject::connect(&controller, &AppLanguageController::preferenceChanged, [&] { ++notified; });
  controller.setPreference(AppLanguagePreference::english);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(defaults.writes, 1);

  // A second controller over the same store stands in for a new start of the program: it can know
  // the choice only from what was saved.
  AppLanguageController relaunched(defaults);
  EXPECT_EQ(relaunched.preference(), AppLanguagePreference::english);

  controller.setPreferenceIndex(1);
  // Takes the std::string_view overload, which converts through UTF-8 both ways.
  EXPECT_EQ(AppLanguageController::localized(std::string_view("Disconnected")), "未连接");
  EXPECT_EQ(controller.text(QStringLiteral("Quit")), QStringLiteral("退出"));
  controller.setPreferenceIndex(7);  // not a choice: ignored
  EXPECT_EQ(controller.preference(), AppLanguagePreference::simplifiedChinese);
}

TEST_F(LanguageTest, TheSystemCasePicksTheFirstLanguageATableServes) {
  struct Case {
    QStringList preferred;
    const char* folder;
  };
  // Covers no match, an empty list, a match in first place, an English entry ahead of a Chinese
  // one, and a Chinese tag other than zh-Hans, which the "zh" prefix still accepts.
  const Case cases[] = {{{"fr-FR"}, "en"},
                        {{}, "en"},
                        {{"zh-Hans-CN", "en-US"}, "zh-Hans"},
                        {{"fr-FR", "en-GB", "zh-CN"}, "en"},
                        {{"de", "zh-TW"}, "zh-Hans"}};
  for (const auto& c : cases) {
    EXPECT_EQ(AppLanguageController::folderFor(AppLanguagePreference::system, c.preferred), QString(c.folder))
        << c.preferred.join(",").toStdString();
  }
  // An explicit choice ignores the list of preferred languages.
  EXPECT_EQ(AppLanguageController::folderFor(AppLanguagePreference::english, {"zh-Hans"}), QStringLiteral("en"));
  // Following the system installs no identifier: dates follow the system.
  AppLanguageController::apply(AppLanguagePreference::system, {"fr-FR"});
  EXPECT_FALSE(AppLanguageController::installedIdentifier().has_value());
  // Table and locale part ways here: French has no table, so texts come from "en", while dates and
  // numbers keep the system's locale.
  EXPECT_EQ(AppLanguageController::bundleFor(AppLanguagePreference::system, {"fr-FR"})->folder(), QStringLiteral("en"));
  EXPECT_EQ(AppLanguageController::lookupLocale(), QLocale::system());
}

TEST_F(LanguageTest, FormatFillsTextAndNumberPlaceholders) {
  AppLanguageController::apply(AppLanguagePreference::english);
  EXPECT_EQ(AppLanguageController::localizedFormat(QStringLiteral("Connected for %@"), QStringLiteral("5m")),
            QStringLiteral("Connected for 5m"));
  // The text placeholder comes first, so the count is the second argument; finding it means
  // stepping over "%@" correctly.
  EXPECT_EQ(AppLanguageController::localizedFormat(QStringLiteral("Expires %@ (%lld days)"), QStringLiteral("Friday"),
                                                   qint64{3}),
            QStringLiteral("Expires Friday (3 days)"));
  AppLanguageController::apply(AppLanguagePreference::simplifiedChinese);
  // A negative count takes a form like any other number and keeps its sign in the text.
  EXPECT_EQ(AppLanguageController::localizedFormat(QStringLiteral("Expires %@ (%lld days)"), QStringLiteral("周五"),
                                                   qint64{-2}),
            QStringLiteral("周五 到期（剩余 -2 天）"));
  // A key missing from the Chinese table comes back as English with its
  // placeholder, ready for the caller's formatting.
  EXPECT_EQ(AppLanguageController::localized(QStringLiteral("Reloaded %@ rules")), QStringLiteral("Reloaded %@ rules"));
  struct Case {
    const char* format;
    QVariantList arguments;
    const char* expected;
  };
  // These formats are expected back in their own wording, so the cases exercise the filling alone:
  // positions out of order, "%%", a value beyond 32 bits, the largest unsigned 64-bit value,
  // missing arguments, and '%' signs that begin no placeholder.
  const Case cases[] = {
      {"%2$@ then %1$@", {QStringLiteral("a"), QStringLiteral("b")}, "b then a"},
      {"%d%% of %ld", {50, qint64{1} << 40}, "50% of 1099511627776"},
      {"%llu left", {QVariant::fromValue<qulonglong>(18446744073709551615ull)}, "18446744073709551615 left"},
      {"missing %@ and %lld", {}, "missing  and "},
      {"kept %x and a trailing %", {1}, "kept %x and a trailing %"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppLanguageController::localizedFormat(QString::fromUtf8(c.format), c.arguments), QString(c.expected))
        << c.format;
}

TEST_F(LanguageTest, CountedTextsTakeTheFormOfTheirLanguagesPluralCategory) {
  struct Case {
    AppLanguagePreference language;
    qint64 count;
    const char* category;
    const char* rules;
    const char* shown;
  };
  // 21 guards the English rule that only 1 itself is singular, not each number ending in 1. 1200
  // shows that counts get the locale's group separator. Chinese has a single category, so its 1 is
  // "other" as well.
  const Case cases[] = {
      {AppLanguagePreference::english, 0, "other", "0 rules", "Showing 0 of 0 items"},
      {AppLanguagePreference::english, 1, "one", "1 rule", "Showing 1 of 1 item"},
      {AppLanguagePreference::english, 2, "other", "2 rules", "Showing 2 of 2 items"},
      {AppLanguagePreference::english, 21, "other", "21 rules", "Showing 21 of 21 items"},
      {AppLanguagePreference::english, 1200, "other", "1,200 rules", "Showing 1,200 of 1,200 items"},
      {AppLanguagePreference::simplifiedChinese, 0, "other", "0 条规则", "显示 0 项，共 0 项"},
      {AppLanguagePreference::simplifiedChinese, 1, "other", "1 条规则", "显示 1 项，共 1 项"},
      {AppLanguagePreference::simplifiedChinese, 2, "other", "2 条规则", "显示 2 项，共 2 项"},
      {AppLanguagePreference::simplifiedChinese, 21, "other", "21 条规则", "显示 21 项，共 21 项"},
  };
  for (const auto& c : cases) {
    // Installed anew for each row because the rows change language halfway through.
    AppLanguageController::apply(c.language);
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.language) << " " << c.count);
    // Checked apart from the texts, so a failure shows whether the category or the table's form is
    // wrong.
    EXPECT_EQ(AppLanguageController::pluralCategory(c.count), QString(c.category));
    EXPECT_EQ(AppLanguageController::localizedCount(QStringLiteral("%lld rules"), c.count), QString(c.rules));
    // The format call picks the form by the text's first whole number.
    EXPECT_EQ(AppLanguageController::localizedFormat(QStringLiteral("%lld rules"), c.count), QString(c.rules));
    // Counted by a number other than the first.
    EXPECT_EQ(AppLanguageController::localizedCount(QStringLiteral("Showing %lld of %lld items"), c.count,
                                                    {c.count, c.count}),
              QString::fromUtf8(c.shown));
  }
  AppLanguageController::apply(AppLanguagePreference::english);
  // Model messages carry their values as texts.
  EXPECT_EQ(AppLanguageController::localizedFormat(QStringLiteral("Imported %lld nodes."), QStringLiteral("1")),
            QStringLiteral("Imported 1 node."));
  // A made name and a two-count sentence: each count takes its own form.
  EXPECT_EQ(AppLanguageController::localizedFormat(QString::fromUtf8("Imported links \u00b7 %lld nodes"),
                                                   QStringLiteral("2")),
            QString::fromUtf8("Imported links \u00b7 2 nodes"));
  // A list of values that is not const is the list, not one value.
  QVariantList values{QStringLiteral("2")};
  // A non-const lvalue would match the variadic template better than the const reference overload.
  // The template's requires clause removes it for a single list, so this call reaches the list
  // overload.
  EXPECT_EQ(AppLanguageController::localizedFormat(QString::fromUtf8("Imported links \u00b7 %lld nodes"), values),
            QString::fromUtf8("Imported links \u00b7 2 nodes"));
  // Sizes are one figure: the decimal sign, no group separators.
  EXPECT_EQ(AppLanguageController::localizedNumber(1536.75, 1), QStringLiteral("1536.8"));
  EXPECT_EQ(AppLanguageController::localizedNumber(1.25, 1), QStringLiteral("1.2"));
  EXPECT_EQ(AppLanguageController::localizedNumber(1023, 0), QStringLiteral("1023"));
  // Ordinary texts keep their numbers as digits (ports, identifiers).
  EXPECT_EQ(AppLanguageController::localizedFormat(QStringLiteral("Rule %lld matches: %@ → %@"), qint64{1200},
                                                   QStringLiteral("a"), QStringLiteral("b")),
            QStringLiteral("Rule 1200 matches: a → b"));
  // The count is 1 although it is the second argument, so the singular "day" is expected.
  EXPECT_EQ(AppLanguageController::localizedFormat(QStringLiteral("Expires %@ (%lld days)"), QStringLiteral("Friday"),
                                                   qint64{1}),
            QStringLiteral("Expires Friday (1 day)"));
}

TEST_F(LanguageTest, DurationsKeepTwoUnitsAndClampTheirFloor) {
  AppLanguageController::apply(AppLanguagePreference::english);
  struct Case {
    double seconds;
    bool includesSeconds;
    const char* english;
    const char* chinese;
  };
  // Each row is checked in both languages. 59 s without seconds rises to the one-minute floor, and
  // 59.9 s is cut to 59, not rounded to a minute. 3 h 5 min 7 s loses its third unit. A day and 30
  // s shows the day alone, since the empty hour takes the second place.
  const Case cases[] = {
      {59, false, "1m", "1分钟"},          {-5, true, "0s", "0秒"},
      {90061, true, "1d 1h", "1天1小时"},  {59.9, true, "59s", "59秒"},
      {3600 + 59, false, "1h", "1小时"},   {3 * 3600 + 5 * 60 + 7, true, "3h 5m", "3小时5分钟"},
      {86400 + 30, true, "1d", "1天"},     {0, false, "1m", "1分钟"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppLanguageController::formattedDuration(c.seconds, c.includesSeconds), QString(c.english)) << c.seconds;
  AppLanguageController::apply(AppLanguagePreference::simplifiedChinese);
  for (const auto& c : cases)
    EXPECT_EQ(AppLanguageController::formattedDuration(c.seconds, c.includesSeconds), QString::fromUtf8(c.chinese))
        << c.seconds;
  // Not a number has no duration, so the text is empty instead of "0s".
  EXPECT_EQ(AppLanguageController::formattedDuration(std::nan(""), true), QString());
}

TEST_F(LanguageTest, RegionNamesFollowTheLanguageAndUnknownCodesComeBackAsGiven) {
  AppLanguageController::apply(AppLanguagePreference::english);
  // Compares the two codes with each other, so the test does not depend on how Qt spells the
  // country's English name.
  EXPECT_EQ(AppLanguageController::localizedRegionName(QStringLiteral("uk")),
            AppLanguageController::localizedRegionName(QStringLiteral("GB")));
  EXPECT_EQ(AppLanguageController::localizedRegionName(QStringLiteral("jp")), QStringLiteral("Japan"));
  // Lower case in, lower case out: the code is raised to upper case only for the search, and the
  // original is returned when no territory is found.
  EXPECT_EQ(AppLanguageController::localizedRegionName(QStringLiteral("xq")), QStringLiteral("xq"));
  EXPECT_EQ(AppLanguageController::localizedRegionName(QStringLiteral("Atlantis")), QStringLiteral("Atlantis"));
  AppLanguageController::apply(AppLanguagePreference::simplifiedChinese);
  EXPECT_EQ(AppLanguageController::localizedRegionName(QStringLiteral("uk")), QStringLiteral("英国"));
  EXPECT_EQ(AppLanguageController::localizedRegionName(QStringLiteral("HK")), QStringLiteral("香港"));
}

TEST_F(LanguageTest, DatesUseTheLookupLanguage) {
  // Built without a time zone, so it is local time already and the conversion inside formattedDate
  // leaves the hour at 15.
  const QDateTime date(QDate(2026, 3, 4), QTime(15, 6, 7));
  AppLanguageController::apply(AppLanguagePreference::english);
  EXPECT_EQ(AppLanguageController::formattedDate(date, DateTextStyle::mediumStyle, DateTextStyle::none),
            QStringLiteral("Mar 4, 2026"));
  // Only the start is compared, because the space and day-period marker after the minutes depend
  // on the locale data Qt carries.
  EXPECT_TRUE(AppLanguageController::formattedDate(date, DateTextStyle::none, DateTextStyle::shortStyle)
                  .startsWith(QStringLiteral("3:06")));
  AppLanguageController::apply(AppLanguagePreference::simplifiedChinese);
  EXPECT_EQ(AppLanguageController::formattedDate(date, DateTextStyle::mediumStyle, DateTextStyle::none),
            QStringLiteral("2026年3月4日"));
}

TEST_F(LanguageTest, MarkedTextsAnswerFromTheInstalledTable) {
  AppLanguageController::apply(AppLanguagePreference::simplifiedChinese);
  // The same answer as localized() gives, but reached through Qt's translation call, as qsTr in a
  // view would.
  EXPECT_EQ(QCoreApplication::translate("MenuBar", "Connect"), QStringLiteral("连接"));
  EXPECT_EQ(QCoreApplication::translate("MenuBar", "Not in any table"), QStringLiteral("Not in any table"));
  // Switching back shows that the translator reads the installed table at each call instead of
  // keeping the one it first saw.
  AppLanguageController::apply(AppLanguagePreference::english);
  EXPECT_EQ(QCoreApplication::translate("MenuBar", "Connect"), QStringLiteral("Connect"));
}

// Every text has both languages, and each translation keeps its key's
// placeholders, so a format never loses or gains an argument.
TEST_F(LanguageTest, TablesCoverTheSameKeysWithTheSamePlaceholders) {
  auto english = StringTable::open(QStringLiteral("en"));
  auto chinese = StringTable::open(QStringLiteral("zh-Hans"));
  ASSERT_TRUE(english && chinese);
  EXPECT_GT(english->size(), 100);
  // Equal sizes, together with the loop below finding each Chinese key in the English table, make
  // the two key sets identical.
  EXPECT_EQ(english->size(), chinese->size());
  EXPECT_FALSE(StringTable::open(QStringLiteral("fr")));
  // Read as raw JSON because the loop needs to walk the entries and see whether each is a string
  // or an object.
  QFile file(QStringLiteral(":/corvane/strings/zh-Hans.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto table = QJsonDocument::fromJson(file.readAll()).object();
  // Accepts the same forms as the controller's parser: an optional position, then '@' or up to two
  // 'l's with d, u or i. Extend both together, or a new placeholder goes unchecked here.
  const QRegularExpression placeholder(QStringLiteral("%(?:\\d+\\$)?(?:@|l{0,2}[dui])"));
  auto placeholders = [&](const QString& text) {
    QStringList found;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) found << it.next().captured();
    // Sorted because a translation may put its placeholders in another order. They are compared as
    // written, so "%1$@" does not equal "%@".
    found.sort();
    return found;
  };
  for (auto it = table.begin(); it != table.end(); ++it) {
    EXPECT_TRUE(english->contains(it.key())) << it.key().toStdString();
    // An entry counted in one language must be counted in the other, even where Chinese needs just
    // one form.
    EXPECT_EQ(english->hasPluralForms(it.key()), it.value().isObject()) << it.key().toStdString();
    for (const auto& text : entry_texts(it.value()))
      EXPECT_EQ(placeholders(it.key()), placeholders(text)) << it.key().toStdString();
  }
}

// The app runs on a Linux desktop: no text it shows names the Mac, its
// Dock, menu bar, Keychain, System Settings, Applications folder, Safari
// and WebKit, network extensions or permissions. Checked in both tables' texts
// and in every text literal of the views and the model (a key without an
// English entry is shown as written, so it must be clean itself).
TEST_F(LanguageTest, ShownTextsUseTheWordsOfALinuxDesktop) {
  // The word boundaries keep longer words that merely contain a short name from matching.
  const QRegularExpression english_words(QStringLiteral(
      "\\bMac\\b|\\bmacOS\\b|\\bDock\\b|[Mm]enu [Bb]ar|Accessibility access|Apple services|Apple CDN|AppKit|"
      "AppleEvent|Keychain|Login Items|[Nn]etwork [Ee]xtension|System Settings|Applications folder|\\bSafari\\b|"
      "WebKit|\\bApple\\b|\\bFinder\\b"));
  const QRegularExpression chinese_words(QStringLiteral(
      "Mac|macOS|程序坞|菜单栏|辅助功能|钥匙串|Apple|苹果|网络扩展|系统设置|应用程序文件夹|Safari|WebKit|访达"));
  QJsonObject english;
  for (const char* name : {"en", "zh-Hans"}) {
    QFile file(QStringLiteral(":/corvane/strings/%1.json").arg(QLatin1String(name)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    const auto table = QJsonDocument::fromJson(file.readAll()).object();
    // Kept for the source scan below, which needs to know what text a literal used as a key really
    // shows.
    if (QLatin1String(name) == QLatin1String("en")) english = table;
    const QRegularExpression& words =
        QLatin1String(name) == QLatin1String("en") ? english_words : chinese_words;
    for (auto it = table.begin(); it != table.end(); ++it) {
      for (const auto& text : entry_texts(it.value()))
        EXPECT_FALSE(words.match(text).hasMatch()) << name << ": " << text.toStdString();
    }
  }
  ASSERT_FALSE(english.isEmpty());
  // A literal made of C++ pieces on several lines counts as one text.
  const QRegularExpression joined(QStringLiteral("\"\\s*\\n\\s*\""));
  // Accepts escaped characters, so \" does not end the literal early, and stops at a line break.
  const QRegularExpression literal(QStringLiteral("\"((?:[^\"\\\\\\n]|\\\\.)*)\""));
  int files = 0;
  for (QDirIterator it(QStringLiteral(CORVANE_DESKTOP_SOURCES), {QStringLiteral("*.qml"), QStringLiteral("*.cpp"),
                                                                 QStringLiteral("*.h")},
                       QDir::Files, QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString path = it.next();
    const QString base = QFileInfo(path).fileName();
    // Test sources are left out; this one alone holds the searched words in its patterns.
    if (base.contains(QStringLiteral("_test")) || base.startsWith(QStringLiteral("tst_"))) continue;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    ++files;
    QString source = QString::fromUtf8(file.readAll());
    // Only C++ joins adjacent literals, so QML sources are scanned as they stand.
    if (!path.endsWith(QStringLiteral(".qml"))) source.replace(joined, QString());
    for (auto match = literal.globalMatch(source); match.hasNext();) {
      const QString text = match.next().captured(1);
      if (!english_words.match(text).hasMatch()) continue;
      // A literal that is a key is judged by the texts its English entry shows, so an old key may
      // keep such a word. One without an entry is shown as written and has already matched, so it
      // fails.
      for (const auto& shown : english.contains(text) ? entry_texts(english.value(text)) : QStringList{text})
        EXPECT_FALSE(english_words.match(shown).hasMatch()) << path.toStdString() << ": " << text.toStdString();
    }
  }
  // A wrong source directory would yield no files and let the loop pass with nothing checked; this
  // minimum makes that a failure.
  EXPECT_GT(files, 100);
}

}  // namespace
}  // namespace app
