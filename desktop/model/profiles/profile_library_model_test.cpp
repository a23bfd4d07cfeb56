#include <gtest/gtest.h>

#include <QJSEngine>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/profiles/profile_cloud_sync.h"
#include "desktop/model/profiles/profile_library_model.h"
#include "desktop/model/profiles/profile_messages.h"
#include "desktop/model/profiles/profile_test_fixture.h"
#include "desktop/model/runtime/qt_test_support.h"
#include "kit/codecs/portable_archive.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/codecs/reload_payload.h"
#include "kit/net/testing/https_test_server.h"
#include "kit/profiles/vesk_node_profile_compiler.h"
#include "desktop/model/telemetry/telemetry_model.h"

namespace app {
namespace {

using testing::LibraryFixture;

// The library, its rules and resources behind the pages' model object; the
// file dialog answers with `nextFile`.
struct PagesModel : LibraryFixture {
  std::unique_ptr<CustomRules> rules;
  std::unique_ptr<RoutingResources> routing;
  std::unique_ptr<ProfileCloudSync> cloud;
  std::unique_ptr<ProfileLibraryModel> pages;
  std::optional<std::filesystem::path> nextFile;
  std::vector<ProfileLibraryModel::FileRequest> asked;
  std::string syncKey = "the sync key";
  std::thread::id syncThread;
  int changes = 0;
  QJSEngine js;

  // With `keysInSecretStore` the sync key lives in this data root's own
  // secret store (the 0600 key files), as on a computer without a keyring.
  // `subscriptions`: the getter subscription downloads go through.
  explicit PagesModel(bool keysInSecretStore = false, std::shared_ptr<kit::HttpsGetter> subscriptions = nullptr) {
    getter = std::move(subscriptions);
    // Made names in the language of the moment, as the application makes them.
    nameText = ProfileLibraryModel::madeNamesInTheUsersLanguage();
    lib();
    rules = std::make_unique<CustomRules>(*model, lib(), [root = group.root] {
      return kit::Result<kit::CustomRuleStore>(kit::CustomRuleStore(root));
    });
    RoutingResources::Inputs resourceInputs{*model, [root = group.root] {
                                              return kit::Result<kit::RoutingResourceStore>(kit::RoutingResourceStore(root));
                                            }};
    resourceInputs.runsInline = true;
    routing = std::make_unique<RoutingResources>(std::move(resourceInputs));
    ProfileCloudSync::SyncKeyStore key;
    key.read = [this] {
      syncThread = std::this_thread::get_id();
      return kit::Result<std::string>(syncKey);
    };
    if (keysInSecretStore)
      key = ProfileCloudSync::secretStoreKey(std::make_shared<kit::FileSecretBackend>(group.root, "com.corvane.test"),
                                             "cloud-sync");
    cloud = std::make_unique<ProfileCloudSync>(
        ProfileCloudSync::Inputs{*model, lib(), storeFactory(), std::move(key), kit::PasswordKdfParameters{1, 8192}});
    ProfileLibraryModel::Inputs inputs{*model, lib(), *rules, *routing, cloud.get()};
    inputs.chooseFile = [this](ProfileLibraryModel::FileRequest request,
                               std::function<void(std::optional<std::filesystem::path>)> answer) {
      asked.push_back(request);
      answer(nextFile);
    };
    pages = std::make_unique<ProfileLibraryModel>(std::move(inputs));
    QObject::connect(pages.get(), &ProfileLibraryModel::changed, [this] { ++changes; });
  }
  ProfileFolderSync::StoreFactory storeFactory() {
    auto root = group.root;
    auto keys = std::make_shared<kit::DataProtectionProfileKeyStore>(kit::DataProtectionProfileKeyStore::open(root, nullptr));
    return [root, keys] { return kit::ProfileCatalogStore::applicationGroup(root, *keys); };
  }
  // What a view reads: the property by its name.
  QVariant read(const char* name) const { return pages->property(name); }
  QVariantList profileList() const { return read("profiles").toList(); }
  // A view's completion callback; `outcome` reads what it was called with.
  QJSValue callback() {
    js.globalObject().setProperty("outcome", QJSValue());
    return js.evaluate("(function (ok) { outcome = ok })");
  }
  QJSValue outcome() { return js.globalObject().property("outcome"); }
  // Lets the sync's work on the pool (and what follows it) finish and the
  // main thread take the results.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      scheduler.wait_for_posted(std::chrono::milliseconds(25));
      scheduler.run_until_idle();
    } while ((pool_work_in_flight() > 0 || cloud->isSyncing() || cloud->isChangingSyncKey()) &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_FALSE(cloud->isSyncing());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& p : library->profiles()) out.push_back(p.profile.name);
    return out;
  }
  void syncThrough(const std::filesystem::path& folder) {
    cloud->setFolder(folder);
    cloud->setEnabled(true);
    settle();
  }
};

std::string sealed_file_text(const std::filesystem::path& folder) {
  std::ifstream in(folder / std::string(ProfileFolderSync::kFileName), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ProfileLibraryModelTest, PublishesLibraryChangesAndTheErrorTextOfAnImport) {
  PagesModel f;
  EXPECT_TRUE(f.profileList().isEmpty());
  EXPECT_EQ(f.read("state").toString(), "disconnected");

  // A chosen file is imported and becomes the active profile.
  f.nextFile = f.write("Work.yaml", testing::kProfileA);
  QMetaObject::invokeMethod(f.pages.get(), "chooseProfileFile", Q_ARG(bool, false));
  f.scheduler.run_until_idle();
  ASSERT_EQ(f.asked, std::vector{ProfileLibraryModel::FileRequest::profile});
  ASSERT_EQ(f.profileList().size(), 1);
  const auto profile = f.profileList().front().toMap();
  EXPECT_EQ(profile.value("name").toString(), "Work");
  EXPECT_TRUE(profile.value("importedAt").toString().endsWith("Z"));
  EXPECT_EQ(f.read("activeProfileID").toString(), profile.value("id").toString());
  EXPECT_FALSE(f.read("profileMessageIsError").toBool());
  EXPECT_GT(f.changes, 0);
  // The rows' menus read whether each profile may change now.
  EXPECT_EQ(f.read("profileModifiability").toMap(), (QVariantMap{{profile.value("id").toString(), true}}));

  // A rename calls the view's callback once it is stored.
  QMetaObject::invokeMethod(f.pages.get(), "renameProfile", Q_ARG(QString, profile.value("id").toString()),
                            Q_ARG(QString, "Home"), Q_ARG(QJSValue, f.callback()));
  f.scheduler.run_until_idle();
  EXPECT_TRUE(f.outcome().toBool());
  EXPECT_EQ(f.profileList().front().toMap().value("name").toString(), "Home");

  // A file that is no profile: its text on the status line, the library kept.
  f.nextFile = f.write("broken.yaml", "proxies: [unclosed\n");
  f.pages->chooseProfileFile(false);
  f.scheduler.run_until_idle();
  EXPECT_TRUE(f.read("profileMessageIsError").toBool());
  // The engine's reader says what is wrong and where.
  const auto refusal = f.read("profileMessage").toString();
  EXPECT_TRUE(refusal.startsWith("The profile cannot be read: ")) << refusal.toStdString();
  EXPECT_TRUE(refusal.contains("line 2")) << refusal.toStdString();
  EXPECT_EQ(f.profileList().size(), 1);
  // The page clears the line before its next operation.
  f.pages->setProperty("profileMessage", QString());
  EXPECT_TRUE(f.read("profileMessage").toString().isEmpty());
  EXPECT_FALSE(f.read("profileMessageIsError").toBool());

  // An incoming link: the confirmation waits for the user; a refused
  // link's reason shows until the alert closes.
  f.lib().handleExternalURL("corvane://install-config?url=https%3A%2F%2Fsub.example%2Fx");
  EXPECT_EQ(f.read("pendingExternalSubscription").toMap().value("host").toString(), "sub.example");
  f.pages->setProperty("pendingExternalSubscription", QVariant());
  EXPECT_FALSE(f.read("pendingExternalSubscription").isValid());
  f.lib().handleExternalURL("corvane://install-config?url=http%3A%2F%2Fsub.example%2Fx");
  EXPECT_FALSE(f.read("externalSubscriptionLinkError").toString().isEmpty());
  f.pages->dismissExternalSubscriptionLinkError();
  EXPECT_TRUE(f.read("externalSubscriptionLinkError").toString().isEmpty());

  // A cancelled dialog does nothing; overrides of the wrong shape are refused.
  f.nextFile.reset();
  const int before = f.changes;
  f.pages->chooseProfileFile(false);
  EXPECT_EQ(f.changes, before);
  f.pages->saveProfileOverrides(QVariantMap{{"customGroups", 3}}, f.callback());
  f.scheduler.run_until_idle();
  EXPECT_FALSE(f.outcome().toBool());
  EXPECT_TRUE(f.read("profileMessageIsError").toBool());
}

// A subscription refused for what it holds: the status line names the
// value the refusal carries, in the format of the user's language filled
// after the lookup.
TEST(ProfileLibraryModelTest, ARefusedSubscriptionNamesItsSizeNodeSchemeOrKeyInTheUsersLanguage) {
  kit::testing::HttpsTestServer server;
  if (!server.start()) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  std::string many;
  for (int i = 0; i <= kit::VeskNodeProfileCompiler::kNodeLimit; ++i)
    many += "ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#N" + std::to_string(i) + "\n";
  server.write("big", std::string((16u << 20) + 5, 'a'));
  server.write("many", many);
  server.write("broken", "# nodes\nvless://@@@\n");
  server.write("gopher", "gopher://node.test:70#G\n");
  server.write("hooks.yaml", std::string(testing::kProfileA) + "hooks:\n  on-connect: {exec: /usr/bin/true}\n");
  PagesModel f(false, std::make_shared<kit::CurlHttpsGetter>(server.caFile()));
  struct Case {
    std::string path;
    std::vector<std::string> arguments;
    QString english;
    QString chinese;
  };
  const std::vector<Case> cases = {
      {"missing", {"404"},
       "The subscription provider returned HTTP 404. Check that the link is active and permitted for this computer.",
       "订阅提供方返回了 HTTP 404。请检查该链接是否仍然有效，并且允许在这台电脑上使用。"},
      // The size alone: and the limit, written as the app writes sizes.
      {"big", {"16777221"}, "The subscription response is too large (16777221 bytes). The limit is 16 MB.",
       "订阅响应过大（16777221 字节）。 上限为 16 MB。"},
      {"many", {"256"}, "The subscription contains more than 256 nodes.", "订阅包含的节点超过 256 个。"},
      {"broken", {"1"}, "Subscription node 1 is invalid.", "订阅中的第 1 个节点无效。"},
      {"gopher", {"gopher"}, "The subscription uses the unsupported \u2018gopher\u2019 share-link scheme.",
       "订阅使用了不受支持的分享链接协议“gopher”。"},
      {"hooks.yaml", {"exec"}, "The executable profile key \u2018exec\u2019 is not allowed.",
       "不允许使用可执行的配置键“exec”。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    AppLanguageController::apply(kit::AppLanguagePreference::english);
    f.pages->downloadSubscription(QString::fromStdString(server.url(c.path)), f.callback());
    f.settle();
    EXPECT_FALSE(f.outcome().toBool());
    EXPECT_TRUE(f.read("profileMessageIsError").toBool());
    // The status line keeps the format and its values until it is shown.
    const auto sentences = split_keyed_text(f.lib().profileMessage().value_or(""));
    ASSERT_EQ(sentences.size(), c.path == "big" ? 2u : 1u) << f.lib().profileMessage().value_or("none");
    EXPECT_EQ(sentences[0].arguments, c.arguments);
    EXPECT_EQ(f.read("profileMessage").toString().toStdString(), c.english.toStdString());
    EXPECT_EQ(english_text(f.lib().profileMessage().value_or("")), c.english.toStdString());
    AppLanguageController::apply(kit::AppLanguagePreference::simplifiedChinese);
    EXPECT_EQ(f.read("profileMessage").toString().toStdString(), c.chinese.toStdString());
  }
  AppLanguageController::apply(kit::AppLanguagePreference::english);
  EXPECT_TRUE(f.profileList().isEmpty());
}

// Pasted links, two good and one bad: the made name and the status line
// count the nodes that were imported, each count in its own form, in the
// user's language.
TEST(ProfileLibraryModelTest, AShareLinkImportCountsWhatItImportedAndWhatItSkipped) {
  PagesModel f;
  struct Case {
    kit::AppLanguagePreference language;
    std::string links;
    const char* name;
    const char* message;
  };
  const std::string good = "ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.1:8388#A\nss://YWVzLTEyOC1nY206cGFzcw@192.0.2.2:8388#B\n";
  const Case cases[] = {
      {kit::AppLanguagePreference::english, good + "not a link\n", "Imported links \u00b7 2 nodes",
       "Imported 2 nodes. 1 line was not a valid link and was skipped."},
      {kit::AppLanguagePreference::english, good + "ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.4:8388#D\none\ntwo\n",
       "Imported links \u00b7 3 nodes", "Imported 3 nodes. 2 lines were not valid links and were skipped."},
      {kit::AppLanguagePreference::english, "ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.3:8388#C\n", "C \u00b7 Manual",
       "Imported 1 node."},
      {kit::AppLanguagePreference::simplifiedChinese, good + "not a link\n", "\u5bfc\u5165\u7684\u94fe\u63a5 \u00b7 2 \u4e2a\u8282\u70b9",
       "\u5df2\u5bfc\u5165 2 \u4e2a\u8282\u70b9\u3002 1 \u884c\u4e0d\u662f\u6709\u6548\u94fe\u63a5\uff0c\u5df2\u8df3\u8fc7\u3002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.links);
    AppLanguageController::apply(c.language);
    const auto before = f.names();
    f.pages->importShareLinks(QString::fromStdString(c.links), f.callback());
    f.settle();
    EXPECT_TRUE(f.outcome().toBool());
    auto after = f.names();
    ASSERT_EQ(after.size(), before.size() + 1);
    for (const auto& name : before) after.erase(std::find(after.begin(), after.end(), name));
    EXPECT_EQ(after.front(), c.name);
    EXPECT_EQ(f.read("profileMessage").toString().toStdString(), c.message);
  }
  AppLanguageController::apply(kit::AppLanguagePreference::english);
  // The success ends after its time, as a custom rule's does; an error
  // stays until the next operation.
  f.pages->customRuleMessageLifetime = std::chrono::milliseconds(200);
  f.pages->importShareLinks("ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.5:8388#E\n", f.callback());
  f.settle();
  EXPECT_TRUE(testing::wait_until([&] { return f.read("profileMessage").toString().isEmpty(); }));
  f.pages->importShareLinks("nothing here", f.callback());
  f.settle();
  EXPECT_TRUE(f.read("profileMessageIsError").toBool());
  EXPECT_FALSE(f.read("profileMessage").toString().isEmpty());
}

// The rules page's controls by the names it calls: a rule switched off and
// on, moves that count only the custom rules (an application rule between
// two does not), and the summary's rules with the ids Locate finds rows
// by.
TEST(ProfileLibraryModelTest, TheRulesPageSwitchesAndMovesCustomRules) {
  PagesModel f;
  kit::RuleConfigurationSummary fallback;
  fallback.kind = "MATCH";
  fallback.target = "node-a";
  fallback.number = 1;
  f.resources->summary.rules = {fallback};
  f.nextFile = f.write("Work.yaml", testing::kProfileA);
  f.pages->chooseProfileFile(false);
  f.scheduler.run_until_idle();
  auto add = [&](const char* kind, const char* value) {
    f.pages->addCustomRule(QVariantMap{{"kind", kind}, {"value", value}, {"target", "REJECT"}}, f.callback());
    f.scheduler.run_until_idle();
    EXPECT_TRUE(f.outcome().toBool()) << value;
  };
  add("DOMAIN-SUFFIX", "b.example");
  f.rules->setApplicationRule(std::string("org.example.app"), std::nullopt, "App", kit::CustomRuleTarget::direct()).detach();
  f.scheduler.run_until_idle();
  add("DOMAIN-SUFFIX", "a.example");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& rule : f.read("customRules").toList()) out.push_back(rule.toMap().value("value").toString().toStdString());
    return out;
  };
  ASSERT_EQ(ids(), (std::vector<std::string>{"a.example", "b.example"}));
  const QString first = f.read("customRules").toList().front().toMap().value("id").toString();

  QMetaObject::invokeMethod(f.pages.get(), "moveCustomRule", Q_ARG(QString, first), Q_ARG(QString, "down"));
  f.scheduler.run_until_idle();
  EXPECT_EQ(ids(), (std::vector<std::string>{"b.example", "a.example"}));
  f.pages->moveCustomRule(first, "sideways");  // not a direction: nothing
  f.scheduler.run_until_idle();
  EXPECT_EQ(ids(), (std::vector<std::string>{"b.example", "a.example"}));

  QMetaObject::invokeMethod(f.pages.get(), "toggleCustomRule", Q_ARG(QString, first));
  f.scheduler.run_until_idle();
  EXPECT_FALSE(f.read("customRules").toList().back().toMap().value("isEnabled").toBool());
  f.pages->toggleCustomRule(first);
  f.scheduler.run_until_idle();
  EXPECT_TRUE(f.read("customRules").toList().back().toMap().value("isEnabled").toBool());

  // Each summary rule with the id Locate looks rows up by.
  const auto summaryRules = f.read("activeProfileSummary").toMap().value("rules").toList();
  ASSERT_FALSE(summaryRules.isEmpty());
  for (const auto& rule : summaryRules)
    EXPECT_EQ(rule.toMap().value("id").toLongLong() + 1, rule.toMap().value("number").toLongLong());

  // A rule that is gone: the store's reason on the status line.
  f.pages->toggleCustomRule("no-such-rule");
  f.scheduler.run_until_idle();
  EXPECT_TRUE(f.read("customRuleMessageIsError").toBool());
}

// The custom-rule status line: in the section of the rule it concerns,
// a success for a moment only, and a deletion that can be undone in place
// while it is reported. An application rule's summary row names the app.
TEST(ProfileLibraryModelTest, TheCustomRuleStatusLineSitsWithItsRulesEndsInTimeAndADeleteCanBeUndone) {
  testing::qt_app();
  PagesModel f;
  f.nextFile = f.write("Work.yaml", testing::kProfileA);
  f.pages->chooseProfileFile(false);
  f.scheduler.run_until_idle();
  // Long enough that no step below outlives it by accident.
  f.pages->customRuleMessageLifetime = std::chrono::hours(1);
  for (const char* value : {"c.example", "b.example", "a.example"}) {
    f.pages->addCustomRule(QVariantMap{{"kind", "DOMAIN-SUFFIX"}, {"value", value}, {"target", "DIRECT"}}, f.callback());
    f.scheduler.run_until_idle();
  }
  EXPECT_FALSE(f.read("customRuleMessageConcernsApplication").toBool());
  auto values = [&] {
    std::vector<std::string> out;
    for (const auto& rule : f.read("customRules").toList()) out.push_back(rule.toMap().value("value").toString().toStdString());
    return out;
  };
  ASSERT_EQ(values(), (std::vector<std::string>{"a.example", "b.example", "c.example"}));

  // The middle rule deleted, then put back where it was.
  const QString middle = f.read("customRules").toList()[1].toMap().value("id").toString();
  f.pages->removeCustomRule(middle);
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.read("customRuleMessage").toString(), "Custom rule deleted");
  EXPECT_TRUE(f.read("canUndoCustomRuleDelete").toBool());
  f.pages->undoCustomRuleDelete();
  f.scheduler.run_until_idle();
  EXPECT_EQ(values(), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  EXPECT_EQ(f.read("customRules").toList()[1].toMap().value("id").toString(), middle);
  EXPECT_EQ(f.read("customRuleMessage").toString(), "Custom rule restored");
  EXPECT_FALSE(f.read("canUndoCustomRuleDelete").toBool());
  // Any later operation ends the offer.
  f.pages->removeCustomRule(middle);
  f.scheduler.run_until_idle();
  f.pages->toggleCustomRule(f.read("customRules").toList()[0].toMap().value("id").toString());
  f.scheduler.run_until_idle();
  EXPECT_FALSE(f.read("canUndoCustomRuleDelete").toBool());

  // An application rule's line belongs to the application rules section.
  const auto app = std::string("/usr/bin/curl");
  f.pages->setApplicationRule("", QString::fromStdString(app), "curl", "DIRECT");
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.read("customRuleMessage").toString(), "Custom rule added and active at top priority");
  EXPECT_TRUE(f.read("customRuleMessageConcernsApplication").toBool());
  EXPECT_EQ(values().size(), 2u);  // not one of the custom rules' list

  // Its row among the profile's rules shows the app, not the payload.
  kit::RuleConfigurationSummary appRule;
  appRule.kind = "VESK-APP";
  appRule.payload = f.rules->rules().front().value;
  appRule.target = "DIRECT";
  appRule.isCustom = true;
  appRule.number = 1;
  f.resources->summary.rules = {appRule};
  f.lib().refreshActiveProfileSummary();
  const auto row = f.read("activeProfileSummary").toMap().value("rules").toList().front().toMap();
  EXPECT_EQ(row.value("title").toString(), "curl");
  EXPECT_EQ(row.value("payload").toString().toStdString(), *appRule.payload);
  // One the profile itself carries is named from its payload: the app's file.
  appRule.isCustom = false;
  appRule.payload = ";/usr/bin/wget";
  f.resources->summary.rules = {appRule};
  f.lib().refreshActiveProfileSummary();
  EXPECT_EQ(f.read("activeProfileSummary").toMap().value("rules").toList().front().toMap().value("title").toString(),
            "wget");

  // A success ends after its time; an error stays.
  f.pages->customRuleMessageLifetime = std::chrono::milliseconds(20);
  f.pages->addCustomRule(QVariantMap{{"kind", "DOMAIN-SUFFIX"}, {"value", "d.example"}, {"target", "DIRECT"}}, f.callback());
  f.scheduler.run_until_idle();
  EXPECT_FALSE(f.read("customRuleMessage").toString().isEmpty());
  EXPECT_TRUE(testing::wait_until([&] { return f.read("customRuleMessage").toString().isEmpty(); }));
  f.pages->toggleCustomRule("no-such-rule");
  f.scheduler.run_until_idle();
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.read("customRuleMessageIsError").toBool());
  EXPECT_FALSE(f.read("customRuleMessage").toString().isEmpty());
}

// The application rules section's lists: the apps of the current
// connections without a rule (one entry per app, the first 12 in
// connection order, by name), the targets (Direct, the first 8 groups,
// Block), and a rule's row with the name the desktop entry gives.
TEST(ProfileLibraryModelTest, ApplicationRulesOfferTheConnectedAppsAndTheProfilesFirstGroups) {
  kit::testing::TempDir desktop;
  std::filesystem::create_directories(desktop.path() / "applications");
  std::ofstream(desktop.path() / "app05") << "#!/bin/sh\n";
  std::ofstream(desktop.path() / "applications" / "five.desktop")
      << "[Desktop Entry]\nType=Application\nName=Five\nIcon=five-icon\nExec=" << (desktop.path() / "app05").string() << "\n";
  SourceAppDirectory apps({desktop.path()});
  PagesModel f;
  for (int i = 0; i < 10; ++i) {
    kit::ProxyGroupConfigurationSummary group;
    group.name = "G" + std::to_string(i);
    f.resources->summary.proxyGroups.push_back(group);
  }
  f.nextFile = f.write("Work.yaml", testing::kProfileA);
  f.pages->chooseProfileFile(false);
  f.scheduler.run_until_idle();
  ProfileLibraryModel::Inputs inputs{*f.model, f.lib(), *f.rules, *f.routing, nullptr};
  inputs.applications = &apps;
  ProfileLibraryModel pages(std::move(inputs));

  QStringList targets;
  for (const auto& t : pages.applicationRuleTargets()) targets << t.toMap().value("value").toString();
  EXPECT_EQ(targets, (QStringList{"DIRECT", "G0", "G1", "G2", "G3", "G4", "G5", "G6", "G7", "REJECT"}));

  // 20 apps (app00 twice), 3 of them with rules, and one without a source.
  kit::NetworkTelemetrySnapshot snapshot;
  auto connection = [](const std::string& path) {
    kit::ConnectionTelemetry c;
    c.sourceExecutablePath = path;
    return c;
  };
  for (int i = 19; i >= 0; --i) {
    const std::string name = "app" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    snapshot.connections.push_back(connection((desktop.path() / name).string()));
    if (i == 19) snapshot.connections.push_back(connection(""));
  }
  snapshot.connections.push_back(connection((desktop.path() / "app00").string()));
  f.model->telemetry().applyTelemetrySnapshot(snapshot);
  for (const char* ruled : {"app19", "app18", "app10"}) {
    pages.setApplicationRule("", QString::fromStdString((desktop.path() / ruled).string()), ruled, "DIRECT");
    f.scheduler.run_until_idle();
  }
  QStringList names;
  for (const auto& app : pages.connectedApplications()) names << app.toMap().value("displayName").toString();
  // Connection order keeps app17 ... app06 (app05 is named by its entry),
  // shown by name.
  EXPECT_EQ(names, (QStringList{"app06", "app07", "app08", "app09", "app11", "app12", "app13", "app14", "app15", "app16",
                                "app17", "Five"}));

  // Its row: the note as the title, the path, the entry's icon; a target
  // picked on a disabled rule switches it on.
  pages.setApplicationRule("", QString::fromStdString((desktop.path() / "app05").string()), "Five", "G2");
  f.scheduler.run_until_idle();
  const auto rows = pages.applicationRules();
  ASSERT_EQ(rows.size(), 4);
  const auto five = rows.front().toMap();
  EXPECT_EQ(five.value("title").toString(), "Five");
  EXPECT_EQ(five.value("detail").toString().toStdString(), (desktop.path() / "app05").string());
  EXPECT_EQ(five.value("icon").toString(), "five-icon");
  EXPECT_EQ(five.value("target").toString(), "G2");
  pages.toggleCustomRule(five.value("id").toString());
  f.scheduler.run_until_idle();
  EXPECT_FALSE(pages.applicationRules().front().toMap().value("isEnabled").toBool());
  pages.setApplicationRule("", five.value("bundlePath").toString(), "Five", "REJECT");
  f.scheduler.run_until_idle();
  EXPECT_TRUE(pages.applicationRules().front().toMap().value("isEnabled").toBool());
  EXPECT_EQ(pages.applicationRules().front().toMap().value("target").toString(), "REJECT");
  // The application rules are not custom rules of the page's list.
  EXPECT_TRUE(pages.customRules().isEmpty());
  // Neither an identifier nor a path: the model says so.
  pages.setApplicationRule("", "", "Nothing", "DIRECT");
  f.scheduler.run_until_idle();
  EXPECT_EQ(pages.customRuleMessage(), "This app cannot be used in a rule.");
}

// The rule editor's GEOSITE check against the GeoSite database the
// application ships: a category it lacks is named in the warning; the
// index is read once and kept; without a shipped database nothing is
// refused.
TEST(ProfileLibraryModelTest, AGeoSiteCategoryTheShippedDatabaseLacksIsNamed) {
  PagesModel f;
  ProfileLibraryModel& pages = *f.pages;
  EXPECT_EQ(pages.geoSiteRejection(QStringLiteral("anything")).toString(), QString());

  PagesModel shipped;
  const auto folder = shipped.dir.path() / "shipped";
  std::filesystem::create_directories(folder);
  // One category, {country_code "CN", domain {...}}.
  const kit::Bytes data = {0x0A, 0x0A, 0x0A, 0x02, 'C', 'N', 0x12, 0x04, 0x12, 0x02, 'c', 'n'};
  std::ofstream(folder / "GeoSite.dat", std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                                  static_cast<std::streamsize>(data.size()));
  shipped.resources->bundledDirectory = folder;
  EXPECT_EQ(shipped.pages->geoSiteRejection(QStringLiteral("cn")).toString(), QString());
  EXPECT_EQ(shipped.pages->geoSiteRejection(QStringLiteral("Google@ads")).toString(),
            QStringLiteral("GEOSITE category google is not in the routing database. Check the spelling, for example cn, "
                           "apple or openai."));
  // Kept: the file is not read again.
  std::filesystem::remove(folder / "GeoSite.dat");
  EXPECT_FALSE(shipped.pages->geoSiteRejection(QStringLiteral("google")).toString().isEmpty());
  ASSERT_TRUE(shipped.model->bundledGeoSiteCategories());
  EXPECT_EQ(shipped.model->bundledGeoSiteCategories()->size(), 1u);

  // A file that is no GeoSite list turns the check off.
  PagesModel broken;
  const auto other = broken.dir.path() / "broken";
  std::filesystem::create_directories(other);
  std::ofstream(other / "GeoSite.dat") << "not a list";
  broken.resources->bundledDirectory = other;
  EXPECT_EQ(broken.pages->geoSiteRejection(QStringLiteral("google")).toString(), QString());
}

// The rules page's resource card reads from each status whether its file
// nears the age at which it no longer serves a connection: a downloaded or
// bundled file unconfirmed for 25 days does (a check confirms it as an
// update does); a file the user provided never does. The refresh schedule
// reads the statuses again, so a file that ages while the application
// stays open changes the card without any other change.
TEST(ProfileLibraryModelTest, RoutingResourceStatusesSayWhichFilesNearTheirExpiry) {
  PagesModel f;
  f.resources->summary.requiredRoutingResources = {kit::RoutingResourceKind::countryMMDB};
  f.importFile("Work.yaml", testing::kProfileA);
  kit::RoutingResourceStore store(f.group.root);
  const std::string database = std::string("data\xAB\xCD\xEFMaxMind.com", 17) + "metadata";
  const kit::ByteView bytes(reinterpret_cast<const std::uint8_t*>(database.data()), database.size());
  using Origin = kit::RoutingResourceRecord::Origin;
  constexpr auto kDay = std::chrono::hours(24);
  auto install = [&](Origin origin, int ageDays, std::optional<int> checkedDaysAgo) {
    const auto now = f.scheduler.wall_now();
    ASSERT_TRUE(store.install(bytes, kit::RoutingResourceKind::countryMMDB, origin, now - ageDays * kDay).ok());
    if (checkedDaysAgo)
      ASSERT_TRUE(store.markChecked(kit::RoutingResourceKind::countryMMDB, now - *checkedDaysAgo * kDay).ok());
    f.routing->refreshRoutingResourceStatuses();
    f.scheduler.run_pending();
  };
  auto entry = [&] { return f.read("routingResourceStatuses").toMap().value("countryMMDB").toMap(); };

  struct Case {
    const char* name;
    Origin origin;
    int ageDays;
    std::optional<int> checkedDaysAgo;
    bool nearing;
    const char* status;
  };
  for (const Case& c : {Case{"downloaded a day short of it", Origin::downloaded, 24, std::nullopt, false, "updateDue"},
                        Case{"downloaded 25 days ago", Origin::downloaded, 25, std::nullopt, true, "updateDue"},
                        Case{"bundled 29 days ago", Origin::bundled, 29, std::nullopt, true, "updateDue"},
                        Case{"downloaded long ago, checked since", Origin::downloaded, 40, 2, false, "current"},
                        Case{"checked 26 days ago", Origin::downloaded, 40, 26, true, "updateDue"},
                        Case{"provided by the user long ago", Origin::userProvided, 99, std::nullopt, false, "current"},
                        Case{"downloaded today", Origin::downloaded, 0, std::nullopt, false, "current"}}) {
    install(c.origin, c.ageDays, c.checkedDaysAgo);
    EXPECT_EQ(entry().value("status").toString(), c.status) << c.name;
    EXPECT_EQ(entry().value("nearingExpiry").toBool(), c.nearing) << c.name;
    EXPECT_EQ(entry().value("origin").toInt(), static_cast<int>(c.origin)) << c.name;
  }

  install(Origin::downloaded, 24, std::nullopt);
  ASSERT_FALSE(entry().value("nearingExpiry").toBool());
  // The schedule's readings are what tells the page to read again.
  int readings = 0;
  const auto token = f.routing->changed().observe([&] { ++readings; });
  f.routing->startRoutingResourceRefreshSchedule();
  f.scheduler.advance(kDay + std::chrono::hours(7));
  f.routing->changed().remove(token);
  EXPECT_GE(readings, 4);
  EXPECT_TRUE(entry().value("nearingExpiry").toBool());
}

// Copy Node Link formats the editor's node, Paste Node Link reads a link
// into it; both cross into the view's script values and back, as a page's
// calls do.
TEST(ProfileLibraryModelTest, NodeLinksRoundTripThroughTheEditorsFormAndCreateAProfile) {
  PagesModel f;
  const char* links[] = {
      "vless://7d1b8c52-3a4e-4f0b-9c2d-1e5f6a7b8c9d@vl.test:443?encryption=none&security=reality&sni=www.example.com"
      "&fp=chrome&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=0123abcd&flow=xtls-rprx-vision#vl",
      "hysteria2://pw@hy.test:443?sni=hy.test&obfs=salamander&obfs-password=ob&up=50&down=200#hy",
      "wireguard://YNXtAzepDqRv9H52osJVDQnznT5AM11eCK3ESpwSt04%3D@wg.test:51820"
      "?publickey=Z1XXLsKYkYxuiYjJIkRvtIKFepCYHTgON%2BGwPq7SOV4%3D&address=10.0.0.2%2F32"
      "&allowedips=0.0.0.0%2F0%2C%3A%3A%2F0&mtu=1420#wg",
      "ssh://deploy@ssh.test:22?private-key=KEY&passphrase=#key",
  };
  for (const char* link : links) {
    SCOPED_TRACE(link);
    const auto parsed = f.pages->parseNodeLink(QString::fromUtf8(link));
    ASSERT_TRUE(parsed.value("ok").toBool()) << parsed.value("error").toString().toStdString();
    const QVariant inView = f.js.toScriptValue(parsed.value("node")).toVariant();
    EXPECT_EQ(f.pages->nodeLink(inView.toMap()).toStdString(), link);
  }
  const auto refused = f.pages->parseNodeLink("vless://u@host.test:70000");
  EXPECT_FALSE(refused.value("ok").toBool());
  EXPECT_EQ(refused.value("error").toString(), "The share link's port is missing or not a number from 1 to 65535.");
  EXPECT_TRUE(f.pages->nodeLink(QVariantMap{{"protocolID", 40}}).isEmpty());

  // Create Profile: a native profile named after the node, made active.
  auto node = f.pages->parseNodeLink(QString::fromUtf8(links[0])).value("node").toMap();
  f.pages->createManualNode(node, f.callback());
  f.scheduler.run_until_idle();
  EXPECT_TRUE(f.outcome().toBool());
  ASSERT_EQ(f.profileList().size(), 1);
  const auto profile = f.profileList().front().toMap();
  EXPECT_EQ(profile.value("name").toString(), QString::fromUtf8("vl \u00b7 Manual"));
  EXPECT_EQ(profile.value("nodeCount").toInt(), 1);
  EXPECT_EQ(profile.value("nativeNodes").toList().front().toMap().value("protocol").toString(), "vless");
  EXPECT_EQ(f.read("profileMessage").toString(), "Manual node created and activated.");

  // The native profile editor reads the whole nodes, checks a list and
  // saves it in the given order.
  const QString id = profile.value("id").toString();
  QVariantList nodes = f.pages->nativeProfileNodes(id);
  ASSERT_EQ(nodes.size(), 1);
  EXPECT_EQ(nodes.front().toMap().value("name").toString(), "vl");
  EXPECT_TRUE(f.pages->nativeProfileNodes("no-such-profile").isEmpty());
  EXPECT_EQ(f.pages->nativeNodesProblem({}, true), "Add at least one node.");
  EXPECT_EQ(f.pages->nativeNodesProblem({nodes.front(), nodes.front()}, true), "Node names must be unique.");
  QVariantMap second = nodes.front().toMap();
  second["id"] = "5D6E7F80-1A2B-4C3D-8E9F-A0B1C2D3E4F5";
  second["name"] = "hop";
  QVariantMap dialing = nodes.front().toMap();
  dialing["dialerProxy"] = "hop";
  EXPECT_EQ(f.pages->nativeNodesProblem({dialing, second}, true), "");
  EXPECT_EQ(f.pages->nativeNodesProblem({second}, true), "");
  f.pages->updateNativeNodes(id, {second, dialing}, f.callback());
  f.scheduler.run_until_idle();
  EXPECT_TRUE(f.outcome().toBool());
  EXPECT_EQ(f.read("profileMessage").toString(), "Native nodes updated.");
  nodes = f.pages->nativeProfileNodes(id);
  ASSERT_EQ(nodes.size(), 2);
  EXPECT_EQ(nodes[0].toMap().value("name").toString(), "hop");
  EXPECT_EQ(nodes[1].toMap().value("dialerProxy").toString(), "hop");
  // A dialer whose node is gone is named with both names.
  EXPECT_EQ(f.pages->nativeNodesProblem({dialing}, true).toStdString(),
            "vl dials through hop, which is not another node of this profile.");
}

TEST(ProfileLibraryModelTest, CloudSyncRunsOffTheMainThreadAndPublishesOnIt) {
  PagesModel f;
  f.importFile("Work.yaml", testing::kProfileA);
  auto* cloud = qobject_cast<ProfileCloudSync*>(f.read("cloudSync").value<QObject*>());
  ASSERT_NE(cloud, nullptr);
  kit::testing::TempDir folder;
  cloud->setFolder(folder.path());
  EXPECT_FALSE(cloud->isSyncing());  // off: choosing a folder does not sync

  // Turning it on starts a sync: "syncing" at once, the outcome once the
  // pool's result is back on the main thread.
  cloud->setEnabled(true);
  EXPECT_TRUE(cloud->property("isSyncing").toBool());
  EXPECT_EQ(cloud->property("status").toMap().value("kind").toString(), "syncing");
  cloud->sync();  // refused while one runs
  ASSERT_TRUE(f.scheduler.wait_for_posted(std::chrono::seconds(20)));
  f.scheduler.run_until_idle();
  EXPECT_FALSE(cloud->property("isSyncing").toBool());
  EXPECT_NE(f.syncThread, std::thread::id());
  EXPECT_NE(f.syncThread, std::this_thread::get_id());
  const auto status = cloud->property("status").toMap();
  EXPECT_EQ(status.value("kind").toString(), "uploaded");
  EXPECT_EQ(status.value("count").toInt(), 1);
  EXPECT_TRUE(cloud->property("lastSyncedAt").toString().endsWith("Z"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / std::string(ProfileFolderSync::kFileName)));

  // Another key cannot read the folder: the sheet's warning, nothing lost.
  f.syncKey = "another key";
  cloud->forcePull();
  ASSERT_TRUE(f.scheduler.wait_for_posted(std::chrono::seconds(20)));
  f.scheduler.run_until_idle();
  EXPECT_EQ(cloud->property("status").toMap().value("kind").toString(), "decryptionFailed");
  EXPECT_EQ(f.profileList().size(), 1);
}

// The sealed archive goes where the user chose, written on the pool; a
// place that cannot be written shows the failure on the status line.
TEST(ProfileLibraryModelTest, AnExportedArchiveIsWrittenWhereTheUserChoseAndOpensWithItsPassword) {
  PagesModel f;
  f.importFile("Work.yaml", testing::kProfileA);
  f.nextFile = f.dir.path() / "Export.corvanearchive";
  f.pages->exportProfileArchive("archive password", f.callback());
  f.settle();
  EXPECT_TRUE(f.outcome().toBool());
  EXPECT_EQ(f.asked.back(), ProfileLibraryModel::FileRequest::archiveDestination);
  EXPECT_EQ(f.read("profileMessage").toString(), "Portable archive saved securely.");
  std::ifstream in(*f.nextFile, std::ios::binary);
  const kit::Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  auto opened = kit::PortableProfileArchiveCodec::open(bytes, "archive password");
  ASSERT_TRUE(opened.ok()) << opened.error().description;
  EXPECT_EQ(opened->profiles, f.lib().profiles());

  f.nextFile = f.dir.path() / "missing" / "Export.corvanearchive";
  f.pages->exportProfileArchive("archive password", f.callback());
  f.settle();
  EXPECT_TRUE(f.read("profileMessageIsError").toBool());
  EXPECT_FALSE(std::filesystem::exists(*f.nextFile));
}

// Two computers, each with its own data root and secret store, and one
// folder a cloud client keeps in step. The second computer cannot read the
// folder until the user copies the first one's sync key into its sheet;
// then the library goes both ways and rests sealed in the folder.
TEST(ProfileLibraryModelTest, CloudSyncRoundTripsTheLibraryBetweenTwoDataRootsWithTheKeyTheUserCarries) {
  kit::testing::TempDir folder;
  PagesModel home(true), laptop(true);
  kit::testing::CapturedLog log;
  home.importFile("Home.yaml", testing::kProfileA);
  home.syncThrough(folder.path());
  EXPECT_EQ(home.cloud->status().value("kind").toString(), "uploaded");
  const std::string sealed = sealed_file_text(folder.path());
  ASSERT_FALSE(sealed.empty());
  for (const char* plain : {"Home", "node-a", "192.0.2.1", "secret-a", "proxies"})
    EXPECT_EQ(sealed.find(plain), std::string::npos) << plain;

  // The sheet shows the key only when asked; it was made on first use.
  EXPECT_TRUE(home.cloud->syncKeyText().isEmpty());
  home.cloud->loadSyncKey();
  home.settle();
  const QString key = home.cloud->syncKeyText();
  ASSERT_EQ(key.size(), 64);

  // The laptop's own key cannot open the folder: nothing changes there.
  laptop.syncThrough(folder.path());
  EXPECT_EQ(laptop.cloud->status().value("kind").toString(), "decryptionFailed");
  EXPECT_TRUE(laptop.names().empty());

  // What is no key is refused; the key as copied out of a message (upper
  // case, broken over two lines) is taken, and a sync follows.
  laptop.cloud->setSyncKey("correct horse battery staple");
  EXPECT_TRUE(laptop.cloud->syncKeyMessageIsError());
  EXPECT_EQ(laptop.cloud->syncKeyMessage(), "The sync key must be 64 hexadecimal digits (0-9 and a-f).");
  laptop.cloud->setSyncKey(" " + key.left(32).toUpper() + "\n" + key.mid(32) + "\n");
  EXPECT_TRUE(laptop.cloud->isChangingSyncKey());
  laptop.settle();
  EXPECT_FALSE(laptop.cloud->syncKeyMessageIsError());
  EXPECT_EQ(laptop.cloud->syncKeyMessage(), "Sync key saved. This computer now syncs with it.");
  EXPECT_EQ(laptop.cloud->syncKeyText(), key);
  EXPECT_EQ(laptop.cloud->status().value("kind").toString(), "pulledLatest");
  EXPECT_EQ(laptop.names(), std::vector<std::string>{"Home"});

  // The laptop's own profile reaches the first computer.
  laptop.importFile("Travel.yaml", testing::kProfileB);
  laptop.cloud->sync();
  laptop.settle();
  EXPECT_EQ(laptop.cloud->status().value("kind").toString(), "merged");
  home.cloud->sync();
  home.settle();
  EXPECT_EQ(home.names(), (std::vector<std::string>{"Home", "Travel"}));
  EXPECT_EQ(home.lib().profiles(), laptop.lib().profiles());
  for (const char* plain : {"Travel", "node-b", "secret-b"})
    EXPECT_EQ(sealed_file_text(folder.path()).find(plain), std::string::npos) << plain;

  // The key stays in the secret stores: never in a log line.
  for (const auto& record : log.records) EXPECT_EQ(record.message.find(key.toStdString()), std::string::npos) << record.message;
  home.cloud->forgetSyncKey();
  EXPECT_TRUE(home.cloud->syncKeyText().isEmpty());
}

// The library that a sync stored is published; when the active profile
// changed with it, a connected engine takes the new text live, and a sync
// that leaves the active profile alone sends nothing.
TEST(ProfileLibraryModelTest, ACloudSyncThatChangesTheActiveProfileReloadsTheConnectedEngine) {
  kit::testing::TempDir folder;
  PagesModel home, laptop;
  kit::testing::CapturedLog log;
  home.importFile("Home.yaml", testing::kProfileA);
  home.syncThrough(folder.path());
  laptop.syncThrough(folder.path());
  ASSERT_EQ(laptop.names(), std::vector<std::string>{"Home"});
  home.connect();
  std::vector<kit::ReloadProfilePayload> reloads;
  home.provider().responder = [&](const kit::Bytes& bytes) -> std::optional<kit::Bytes> {
    auto request = kit::ProxySelectionProviderMessageCodec::decodeRequest(bytes);
    auto* reload = request.ok() ? std::get_if<kit::ProxySelectionProviderRequest::ReloadProfile>(&request->kind) : nullptr;
    if (!reload) return std::nullopt;
    reloads.push_back(*kit::ReloadProfilePayloadCodec::decode(reload->payload));
    return *kit::ProxySelectionProviderMessageCodec::encode(
        kit::ProxySelectionProviderResponse{kit::ProxySelectionProviderResponse::ProfileReloaded{}});
  };

  // Another profile arrives: the active one is unchanged, no reload.
  laptop.importFile("Travel.yaml", testing::kProfileB);
  laptop.cloud->sync();
  laptop.settle();
  home.cloud->sync();
  home.settle();
  EXPECT_EQ(home.names(), (std::vector<std::string>{"Home", "Travel"}));
  EXPECT_TRUE(reloads.empty());

  // The laptop changed the active profile's text later (its subscription
  // was updated there): the engine here runs the new text.
  const std::string id = *home.lib().activeProfileID();
  std::string changed(testing::kProfileA);
  changed.replace(changed.find("192.0.2.1"), 9, "192.0.2.77");
  {
    auto store = laptop.storeFactory()();
    ASSERT_TRUE(store.ok());
    auto profile = store->load()->find(id)->profile;
    profile.yaml = changed;
    profile.importedAt = kit::date_from_unix_ms(kit::unix_ms(profile.importedAt) + 60'000);
    ASSERT_TRUE(store->replace(id, profile).ok());
  }
  laptop.cloud->sync();
  laptop.settle();
  home.cloud->sync();
  home.settle();
  EXPECT_EQ(home.cloud->status().value("kind").toString(), "pulledLatest");
  ASSERT_TRUE(home.model->activeProfile());
  EXPECT_EQ(home.model->activeProfile()->yaml, changed);
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0].profileText, changed);
  EXPECT_TRUE(log.contains("stage=cloudSyncReload liveReload succeeded"));
  EXPECT_EQ(home.model->state(), TunnelState::of(TunnelState::Kind::connected));
}

}  // namespace
}  // namespace app
