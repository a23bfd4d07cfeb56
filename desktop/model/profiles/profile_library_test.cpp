/*
 * Exercises the profile library through a test fixture: importing files, pasting share links,
 * renaming and removing, activating, saving overrides and editing native node lists. Each test
 * drives the library's coroutines to completion with the fixture's run helper, then checks the
 * returned value, the message shown to the user, the stored profiles and the operation flags.
 * Tests that need a tunnel connect first and script a fake provider, whose start and stop counts
 * tell a live reload from a reconnect. The message table and the native node helpers near the end
 * serve the same checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/profiles/profile_messages.h"
#include "desktop/model/profiles/profile_test_fixture.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/codecs/reload_payload.h"
#include "kit/profiles/vesk_node_document.h"

namespace app {
namespace {

using testing::LibraryFixture;
using Kind = TunnelState::Kind;

// A refusal for size keeps the refused size as the framework's format has
// it and names the limit it was measured against, both filled in after
// the lookup.
TEST(ProfileMessages, ARefusalForSizeNamesItsLimit) {
  struct Case {
    const char* code;
    std::int64_t size;
    const char* english;
  };
  // The first size is 20 * 1024 * 1024 and the second is 16 * 1024 * 1024 + 1, one byte over the
  // limit. The byte count stays exact in the text, while the limit is written in MB.
  const Case cases[] = {
      {"subscriptionTooLarge", 20971520, "The subscription response is too large (20971520 bytes). The limit is 16 MB."},
      {"profileTooLarge", 16777217, "The profile is too large (16777217 bytes). The limit is 16 MB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The error's own text is "built", which must not reach the message: the sentence is chosen by
    // the code and filled from the size value.
    const std::string message = profile_operation_message(kit::make_error(c.code, "built", {c.size}));
    const auto sentences = split_keyed_text(message);
    // Has to be an ASSERT, since the lines below index both sentences. A message with values is
    // held as keys plus arguments, so the limit sentence still shows its %@ here and is filled
    // when english_text renders it.
    ASSERT_EQ(sentences.size(), 2u);
    EXPECT_EQ(sentences[0].arguments, std::vector<std::string>{std::to_string(c.size)});
    EXPECT_EQ(sentences[1].key, "The limit is %@.");
    EXPECT_EQ(english_text(message), c.english);
  }
}

TEST(ProfileLibraryImport, ActivatesUnlessATunnelRunsWithAnActiveProfile) {
  LibraryFixture f;
  // No tunnel is running yet, so this import also activates. The profile name is the file name
  // without its extension.
  f.importFile("Work.yaml", testing::kProfileA);
  EXPECT_EQ(f.lib().profileMessage(), "Profile imported and activated.");
  EXPECT_FALSE(f.lib().profileMessageIsError());
  ASSERT_EQ(f.lib().profiles().size(), 1u);
  EXPECT_EQ(f.lib().profiles()[0].profile.name, "Work");
  EXPECT_EQ(f.lib().activeProfileID(), f.lib().profiles()[0].id);
  ASSERT_TRUE(f.model->activeProfile());
  EXPECT_EQ(f.model->activeProfile()->yaml, testing::kProfileA);
  EXPECT_FALSE(f.model->operations().isImportingProfile);

  // While connected the import only adds to the library.
  f.connect();
  f.importFile("Home.yaml", testing::kProfileB);
  EXPECT_EQ(f.lib().profileMessage(), "Profile imported into library.");
  ASSERT_EQ(f.lib().profiles().size(), 2u);
  // The new profile goes in after the existing one, so index 0 is still "Work", and it must still
  // be the active one because the tunnel is running on it.
  EXPECT_EQ(f.lib().activeProfileID(), f.lib().profiles()[0].id);
  EXPECT_EQ(f.model->diagnosticEvents().events().back().code, kit::DiagnosticEventCode::profileImported);
}

TEST(ProfileLibraryImport, RefusalsRejectionsAndUnreadableCAFiles) {
  LibraryFixture f;
  // A rejected file shows its error and changes nothing.
  f.importFile("Empty.yaml", "mode: rule\n");
  EXPECT_EQ(f.lib().profileMessage(), "No proxies or proxy providers were found in the profile.");
  EXPECT_TRUE(f.lib().profileMessageIsError());
  EXPECT_TRUE(f.lib().profiles().empty());
  EXPECT_EQ(f.model->diagnosticEvents().events().back().code, kit::DiagnosticEventCode::profileOperationFailed);

  // A CA file that cannot be read does not stop the import.
  std::string withCA(testing::kProfileA);
  // Both insertions search for text that kProfileA has to contain; if a marker were missing, find
  // would return npos and insert would throw. This one gives the first node an unquoted path plus
  // a ca-str, and the next adds a second node with a quoted path. The message must list the two
  // names in file order, without the quotes.
  withCA.insert(withCA.find("    cipher"), "    ca: missing-ca.pem\n    ca-str: x\n");
  withCA.insert(withCA.find("rules:"), "  - name: other\n    type: trojan\n    server: 192.0.2.2\n    port: 443\n"
                                       "    password: pw\n    ca: \"also-missing.pem\"\n");
  f.importFile("CA.yaml", withCA);
  EXPECT_EQ(english_text(f.lib().profileMessage().value_or("")),
            "Profile imported, but Corvane could not read the CA file missing-ca.pem, also-missing.pem. Nodes that use "
            "it will not connect; paste the certificate into ca-str instead.");
  // The profile is stored, as the count below shows, yet the message is flagged as an error so
  // that the unreadable files are noticed. The error flag therefore does not mean that the import
  // failed.
  EXPECT_TRUE(f.lib().profileMessageIsError());
  EXPECT_EQ(f.lib().profiles().size(), 1u);

  // A running operation refuses a second one.
  f.model->setOperation(&OperationFlags::isRefreshingSubscription, true);
  // The flag set above belongs to a subscription refresh, not to an import, and still blocks the
  // import. The library keeps the one profile from before.
  f.importFile("Other.yaml", testing::kProfileB);
  EXPECT_EQ(f.lib().profileMessage(), "Wait for current profile operations to finish before importing.");
  EXPECT_EQ(f.lib().profiles().size(), 1u);
}

TEST(ProfileLibraryCatalog, RemoveAndRenameFollowTheChangeTest) {
  LibraryFixture f;
  f.importFile("Work.yaml", testing::kProfileA);
  f.importFile("Home.yaml", testing::kProfileB);
  // The second import was made without a tunnel and so took over activation. The active id is read
  // from the library and the other id found by comparison, which keeps the test independent of
  // list order.
  const auto active = *f.lib().activeProfileID();
  const auto other = f.lib().profiles()[0].id == active ? f.lib().profiles()[1].id : f.lib().profiles()[0].id;
  f.connect();
  // The active profile of a running tunnel cannot change; another can.
  std::optional<bool> renamed;
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this statement. This works because run finishes the task before returning; storing the
  // task and running it later would leave it with a dead lambda.
  f.run([&]() -> Task<void> { renamed = co_await f.lib().renameProfile(active, "Nope"); }());
  EXPECT_EQ(renamed, false);
  // The refused rename leaves the message alone, so the text of the last import is still there. A
  // refused node update, by contrast, sets its own message.
  EXPECT_EQ(f.lib().profileMessage(), "Profile imported and activated.");
  f.run([&]() -> Task<void> { renamed = co_await f.lib().renameProfile(other, "Spare"); }());
  EXPECT_EQ(renamed, true);
  EXPECT_EQ(f.lib().profileMessage(), "Profile renamed.");
  // The store's refusal shows its text.
  f.run([&]() -> Task<void> { renamed = co_await f.lib().renameProfile(other, ""); }());
  EXPECT_EQ(renamed, false);
  EXPECT_EQ(f.lib().profileMessage(), "A profile needs a name.");
  // The flag has to drop after a failed change as well. If it stayed set, later library changes
  // would be refused, as the removal below would show.
  EXPECT_FALSE(f.model->operations().isUpdatingProfiles);
  f.run(f.lib().removeProfile(other));
  EXPECT_EQ(f.lib().profileMessage(), "Profile removed.");
  EXPECT_EQ(f.lib().profiles().size(), 1u);
}

TEST(ProfileLibraryCatalog, ProfileErrorTexts) {
  LibraryFixture f;
  struct Case {
    kit::Error error;
    std::string text;
  };
  // The table covers the ways a text is chosen. Some codes have a fixed sentence that replaces the
  // error's text, some have a sentence filled from the error's value, such as 403, and some let
  // the error's own text through. An unknown code gives the general sentence and hides its "x".
  const std::vector<Case> cases = {
      {kit::make_error("insecureSubscriptionURL", "x"),
       "Enter a valid HTTPS subscription address without embedded credentials or a fragment."},
      {kit::make_error("applicationRulesNotAllowed", "x"),
       "The profile uses the rule type \u2018VESK-APP\u2019, which is reserved for Corvane\u2019s application rules."},
      {kit::make_error("subscriptionHTTPStatus", "HTTP 403", {std::int64_t{403}}),
       "The subscription provider returned HTTP 403. Check that the link is active and permitted for this computer."},
      // Without its value the error keeps its own sentence, not a format with a hole.
      {kit::make_error("tooManySubscriptionNodes", "The subscription contains more than 256 nodes."),
       "The subscription contains more than 256 nodes."},
      {kit::make_error("executableProfileKey", "x", {std::string("exec")}),
       "The executable profile key \u2018exec\u2019 is not allowed."},
      {kit::make_error("emptyNodeList", "Add at least one node."),
       "Add at least one node."},
      {kit::make_error("keyStoreUnavailable", "The Secret Service refused the request: No such object."),
       "Corvane could not keep the profile encryption key in the keyring. Unlock the keyring (or create a default "
       "one) in your desktop's password manager, then try again."},
      // The engine's own reader refused the profile: its text, as `skarn check` prints it.
      {kit::make_error("invalidProfile", "The profile cannot be read: invalid config: proxy group Exit: 'Gone' not found"),
       "The profile cannot be read: invalid config: proxy group Exit: 'Gone' not found"},
      {kit::make_error("somethingElse", "x"), "The profile operation could not be completed."},
  };
  for (const auto& c : cases) {
    f.lib().reportProfileError(c.error);
    // english_text renders the stored keys and arguments into a plain sentence. Tests whose
    // message carries no values compare profileMessage directly.
    EXPECT_EQ(english_text(f.lib().profileMessage().value_or("")), c.text) << c.error.code;
    EXPECT_TRUE(f.lib().profileMessageIsError());
  }
  // The node names itself as its dialer, which counts as unresolved because a node has to dial
  // through a different one.
  EXPECT_EQ(english_text(node_validation_message({kit::VeskNodeProfileCompilerError::Kind::unresolvedDialerProxy, 0, "A", "A"})),
            "A dials through A, which is not another node of this profile.");
}

// Two profiles in the library, the first active.
struct Activation : LibraryFixture {
  // Here first means the active profile, not the one imported first: the import of Home.yaml took
  // over activation, since no tunnel was running.
  std::string first, second;
  Activation() {
    importFile("Work.yaml", testing::kProfileA);
    importFile("Home.yaml", testing::kProfileB);
    first = *lib().activeProfileID();
    second = lib().profiles()[0].id == first ? lib().profiles()[1].id : lib().profiles()[0].id;
  }
  void activate(const std::string& id) { run(lib().activateProfile(id)); }
  std::string activeText() const { return model->activeProfile() ? model->activeProfile()->yaml : ""; }
  // Looks the text up by id and gives an empty string for an unknown id, so tests can compare
  // stored and active texts without knowing the list order.
  std::string textOf(const std::string& id) const {
    for (const auto& p : library->profiles())
      if (p.id == id) return p.profile.yaml;
    return "";
  }
};

TEST(ProfileActivation, DisconnectedOnlySwitchesTheLibrary) {
  Activation f;
  // Activating the active profile ends early; the log line checked next is the evidence that this
  // path was taken.
  f.activate(f.first);  // already active: nothing
  EXPECT_TRUE(f.log.contains("stage=activateProfile alreadyActive id=" + f.first));
  f.activate(f.second);
  EXPECT_EQ(f.lib().profileMessage(), "Profile activated.");
  EXPECT_EQ(f.lib().activeProfileID(), f.second);
  EXPECT_EQ(f.activeText(), f.textOf(f.second));
  // Without a connection the switch changes the library and the active text, and must not start a
  // tunnel as a side effect.
  EXPECT_EQ(f.provider().starts, 0);
  EXPECT_FALSE(f.model->operations().isUpdatingProfiles);
}

TEST(ProfileActivation, ConnectedReloadsLiveAndFallsBackToAReconnect) {
  Activation f;
  f.connect();
  std::vector<kit::ReloadProfilePayload> reloads;
  bool accept = true;
  // Plays the provider's side of a reload. Requests of another kind get no answer from here, while
  // a reload has its payload decoded and recorded before the reply. The accept variable is
  // captured by reference, so changing it later in the test turns the same responder from
  // accepting to refusing.
  f.provider().responder = [&](const kit::Bytes& bytes) -> std::optional<kit::Bytes> {
    auto request = kit::ProxySelectionProviderMessageCodec::decodeRequest(bytes);
    auto* reload = std::get_if<kit::ProxySelectionProviderRequest::ReloadProfile>(&request->kind);
    if (!reload) return std::nullopt;
    reloads.push_back(*kit::ReloadProfilePayloadCodec::decode(reload->payload));
    using Resp = kit::ProxySelectionProviderResponse;
    return *kit::ProxySelectionProviderMessageCodec::encode(
        accept ? Resp{Resp::ProfileReloaded{}} : Resp::failure(kit::ProxySelectionProviderFailure::rejected));
  };
  // Taken after connect, so the checks below measure just the starts caused by activation: none
  // for a live reload, one more for a reconnect.
  const int startsBefore = f.provider().starts;
  f.activate(f.second);
  EXPECT_EQ(f.lib().profileMessage(), "Profile switched without manual disconnection.");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0].profileText, f.textOf(f.second));
  EXPECT_EQ(f.provider().starts, startsBefore);
  EXPECT_EQ(f.provider().stops, 0);
  EXPECT_EQ(f.model->state(), TunnelState::of(Kind::connected));

  // A refused reload restarts the tunnel with the new profile.
  accept = false;
  f.activate(f.first);
  // The provider's "rejected" reply surfaces as providerRejected in the log. The user sees the
  // same success message as for a live reload, so the log and the counters are what tell the two
  // paths apart.
  EXPECT_TRUE(f.log.contains("stage=activateProfile liveReloadFailed error=providerRejected, falling back to reconnect"));
  EXPECT_EQ(f.lib().profileMessage(), "Profile switched without manual disconnection.");
  EXPECT_EQ(f.provider().stops, 1);
  EXPECT_EQ(f.provider().starts, startsBefore + 1);
  EXPECT_EQ(f.activeText(), f.textOf(f.first));
  EXPECT_EQ(f.model->state(), TunnelState::of(Kind::connected));
  EXPECT_FALSE(f.model->operations().isUpdatingProfiles);
}

TEST(ProfileActivation, AFailedReconnectRollsBackToThePreviousProfile) {
  Activation f;
  f.connect();
  // No reply to the reload, and the next start fails: the rollback's start
  // succeeds again.
  f.provider().refuseNextSend = kit::make_error("providerUnavailable", "gone");
  f.provider().refuseStart = kit::make_error("startFailed", "The provider did not start.");
  // Clears the refusal as soon as the model reports the failed state, which comes between the
  // failed start and the rollback's start. Without this handler the rollback would meet the same
  // refusal and both profiles would fail.
  QObject::connect(f.model.get(), &TunnelManager::stateChanged, [&] {
    if (f.model->state().is(Kind::failed)) f.provider().refuseStart.reset();
  });
  f.activate(f.second);
  EXPECT_EQ(f.lib().profileMessage(), "The selected profile failed. The previous profile was restored.");
  // Why it failed comes with it.
  ASSERT_TRUE(f.lib().profileMessageReason());
  // The reason comes from the failed start, not from the earlier "gone" of the reload, which
  // merely led to the reconnect.
  EXPECT_EQ(*f.lib().profileMessageReason(), "The provider did not start.");
  EXPECT_TRUE(f.lib().profileMessageIsError());
  EXPECT_EQ(f.lib().activeProfileID(), f.first);
  EXPECT_EQ(f.model->state(), TunnelState::of(Kind::connected));

  // When the previous profile fails too, both failed.
  f.provider().refuseNextSend = kit::make_error("providerUnavailable", "gone");
  // The handler above has already cleared refuseStart, so this round needs another cause of
  // failure. Emptying connectAfter applies to both starts, and the rollback fails like the
  // selected profile.
  f.provider().connectAfter.reset();
  f.activate(f.second);
  EXPECT_EQ(f.lib().profileMessage(), "The selected profile and automatic rollback both failed.");
  EXPECT_FALSE(f.model->operations().isUpdatingProfiles);
}

TEST(ProfileActivation, RefusedWhileTheModelIsBusy) {
  Activation f;
  // A transfer blocks activation just as a profile update does. The refusal comes before
  // activation takes its own flag, so isUpdatingProfiles must still be false afterwards.
  f.model->setOperation(&OperationFlags::isTransferringProfiles, true);
  f.activate(f.second);
  EXPECT_EQ(f.lib().profileMessage(), "Wait for the current network operation to finish before changing profiles.");
  EXPECT_TRUE(f.lib().profileMessageIsError());
  EXPECT_FALSE(f.model->operations().isUpdatingProfiles);
  EXPECT_EQ(f.lib().activeProfileID(), f.first);
}

TEST(ProfileOverrides, SavedValidatedAndReloadedWhileConnected) {
  Activation f;
  f.connect();
  // Counts each message that reaches the responder and answers it as a successful reload without
  // decoding it. The expected run is 0 after the refused save, 1 after the valid one, still 1
  // after the mode change and 2 after the overrides are removed.
  int reloads = 0;
  f.provider().responder = [&](const kit::Bytes&) -> std::optional<kit::Bytes> {
    ++reloads;
    return *kit::ProxySelectionProviderMessageCodec::encode(
        kit::ProxySelectionProviderResponse{kit::ProxySelectionProviderResponse::ProfileReloaded{}});
  };
  kit::ProfileOverride overrides;
  overrides.customGroups.push_back(kit::CustomProxyGroup{"g1", "Asia"});
  std::optional<bool> saved;
  auto save = [&](std::optional<kit::ProfileOverride> o) {
    f.run([&]() -> Task<void> { saved = co_await f.lib().saveProfileOverrides(o); }());
  };
  // The group has a name but nothing that selects nodes, so validation fails before anything is
  // stored or sent to the provider.
  save(overrides);
  EXPECT_EQ(saved, false);
  EXPECT_EQ(f.lib().profileMessage(), "Choose regions, keywords or nodes for the group.");
  EXPECT_EQ(reloads, 0);

  // One region is enough to make the same group valid.
  overrides.customGroups[0].regions = {"JP"};
  save(overrides);
  EXPECT_EQ(saved, true);
  EXPECT_EQ(f.lib().activeProfileOverrides().customGroups.size(), 1u);
  EXPECT_TRUE(f.lib().customProxyGroup("Asia"));
  EXPECT_TRUE(f.log.contains("stage=profileOverrides saved groups=1 hidden=0"));
  EXPECT_EQ(reloads, 1);
  // The custom group's mode lives in the overrides: changing it saves them
  // without a reload and the published modes follow; a name that is no
  // custom group is refused.
  std::optional<bool> changed;
  f.run([&]() -> Task<void> { changed = co_await f.lib().setCustomGroupMode(kit::ProxySelectionMode::failover, "Asia"); }());
  EXPECT_EQ(changed, true);
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(f.model->proxySelectionMode("Asia"), kit::ProxySelectionMode::failover);
  f.run([&]() -> Task<void> { changed = co_await f.lib().setCustomGroupMode(kit::ProxySelectionMode::fastest, "Europe"); }());
  EXPECT_EQ(changed, false);
  // Passing no overrides removes them from the profile instead of storing an empty set. The
  // running tunnel has to drop the group too, hence the second reload.
  save(std::nullopt);
  EXPECT_EQ(saved, true);
  EXPECT_FALSE(f.model->activeProfile()->overrides);
  EXPECT_EQ(reloads, 2);
  // The former custom group loses its mode with its definition.
  EXPECT_EQ(f.model->proxySelectionMode("Asia"), kit::ProxySelectionMode::manual);
}

TEST(ProfileShareLinks, ImportsNodesAsANativeProfile) {
  LibraryFixture f;
  std::optional<bool> stored;
  f.run([&]() -> Task<void> {
    // One valid link and one bad line give the counts 1 and 1; the newline at the end does not
    // count as a skipped line. The profile name is built from the text after the # in the link.
    stored = co_await f.lib().importShareLinks(
        "ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.1:8388#Tokyo\nnot a link\n");
  }());
  EXPECT_EQ(stored, true);
  EXPECT_EQ(english_text(f.lib().profileMessage().value_or("")), "Imported 1 nodes. 1 lines were not valid links and were skipped.");
  ASSERT_EQ(f.lib().profiles().size(), 1u);
  EXPECT_EQ(f.lib().profiles()[0].profile.name, "Tokyo \u00b7 Manual");
  EXPECT_TRUE(f.lib().profiles()[0].profile.nativeNodes);

  f.run([&]() -> Task<void> { stored = co_await f.lib().importShareLinks("nothing here"); }());
  EXPECT_EQ(stored, false);
  EXPECT_EQ(f.lib().profileMessage(),
            "No valid node link was found. Paste links such as vless://, ss:// or hy2://, one per line.");
}

TEST(ProfileShareLinks, MadeProfilesAreNamedInTheLanguageOfTheMomentAndKeepTheirNames) {
  LibraryFixture f;
  // A stand-in language: each key has its own text, filled like the
  // lookup fills it.
  std::string language = "zh-Hans";
  // Captures language by reference, so each import looks names up in the language set just before
  // it. A key absent from the table serves as its own text, which is how the empty "en" table
  // yields English.
  f.nameText = [&](std::string_view key, const std::vector<std::string>& arguments) {
    const std::map<std::string, std::map<std::string_view, std::string>> tables = {
        {"zh-Hans", {{"%@ \u00b7 Manual", "%@ \u00b7 \u624b\u52a8"},
                     {"Imported links \u00b7 %lld nodes", "\u5bfc\u5165\u7684\u94fe\u63a5 \u00b7 %lld"}}},
        {"en", {}}};
    const auto& table = tables.at(language);
    const auto it = table.find(key);
    std::string text = it == table.end() ? std::string(key) : it->second;
    // Replaces one placeholder per argument, from the % up to and including the next @ or d. For
    // "%lld" and the argument "2" that is four characters, so the Chinese text ends in 2. A text
    // with fewer placeholders than arguments would make replace throw.
    for (const auto& argument : arguments) {
      const auto at = text.find('%');
      const auto end = text.find_first_of("@d", at);
      text.replace(at, end + 1 - at, argument);
    }
    return text;
  };
  struct Case {
    const char* language;
    std::string links;
    std::string name;
  };
  // A single link names the profile after its node, while two links name it after their count. The
  // last case switches to English after two Chinese names are already saved.
  const Case cases[] = {
      {"zh-Hans", "ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.1:8388#Tokyo\n", "Tokyo \u00b7 \u624b\u52a8"},
      {"zh-Hans",
       "ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.1:8388#A\nss://YWVzLTEyOC1nY206cGFzcw@192.0.2.2:8388#B\n",
       "\u5bfc\u5165\u7684\u94fe\u63a5 \u00b7 2"},
      {"en", "ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.3:8388#Osaka\n", "Osaka \u00b7 Manual"},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    language = c.language;
    std::optional<bool> stored;
    f.run([&]() -> Task<void> { stored = co_await f.lib().importShareLinks(c.links); }());
    ASSERT_EQ(stored, true) << c.name;
    names.push_back(c.name);
  }
  // Names already saved stay in the language they were made in.
  std::vector<std::string> saved;
  for (const auto& managed : f.lib().profiles()) saved.push_back(managed.profile.name);
  // Both lists are sorted because the check is about which names exist, not about the order in
  // which the library keeps them.
  std::sort(saved.begin(), saved.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(saved, names);
}

// A SOCKS5 node of the native profile tests.
kit::VeskNode socks_node(std::string name, std::string server) {
  kit::VeskNode node;
  // Pads the name with zeros on the left to twelve characters, so "Tokyo" ends the id as
  // 0000000Tokyo. The same name gives the same id on each call, and names that share their first
  // twelve characters would collide. This must run before the next line moves the name away.
  node.id = "00000000-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, name.size()), '0') + name.substr(0, 12);
  node.name = std::move(name);
  node.protocolID = kit::VeskNodeProtocol::socks5;
  node.server = std::move(server);
  node.port = 1080;
  return node;
}

// Saves `nodes` as the node list of profile `id`.
std::optional<bool> update_native_nodes(LibraryFixture& f, const std::string& id, std::vector<kit::VeskNode> nodes) {
  std::optional<bool> stored;
  // The lambda has a name here, so it outlives the task that run completes below. It moves the
  // node list out of the parameter, so it can be run just once.
  auto body = [&]() -> Task<void> {
    auto updating = f.lib().updateNativeNodes(id, std::move(nodes));
    stored = co_await updating;
  };
  f.run(body());
  return stored;
}

std::optional<bool> create_manual_node(LibraryFixture& f, kit::VeskNode node) {
  std::optional<bool> stored;
  auto body = [&]() -> Task<void> {
    auto creating = f.lib().createManualNode(std::move(node));
    stored = co_await creating;
  };
  f.run(body());
  return stored;
}

TEST(ProfileNativeNodes, SavedListReplacesTheProfileTextAndMigratesItsSettings) {
  LibraryFixture f;
  std::optional<bool> stored;
  stored = create_manual_node(f, socks_node("Tokyo", "192.0.2.1"));
  ASSERT_EQ(stored, true);
  const std::string id = f.lib().profiles().at(0).id;
  // A copy, because the update replaces the stored text and the migration check below needs the
  // old one.
  const std::string before = f.lib().profiles().at(0).profile.yaml;

  stored = update_native_nodes(f, id, {socks_node("Osaka", "192.0.2.7"), socks_node("Tokyo", "192.0.2.1")});
  EXPECT_EQ(stored, true);
  EXPECT_EQ(f.lib().profileMessage(), "Native nodes updated.");
  EXPECT_FALSE(f.lib().profileMessageIsError());
  EXPECT_FALSE(f.model->operations().isUpdatingProfiles);
  const auto& after = f.lib().profiles().at(0).profile;
  // The engine's text names the nodes in the saved order.
  ASSERT_NE(after.yaml.find("Osaka"), std::string::npos);
  // Osaka was put ahead of Tokyo in the saved list, so its first mention in the text must come
  // earlier too.
  EXPECT_LT(after.yaml.find("Osaka"), after.yaml.find("Tokyo"));
  auto nodes = kit::VeskNodeDocument::decode(*after.nativeNodes);
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].name, "Osaka");
  // Creating the profile recorded no migration. The update records one, as a pair of old text and
  // new text, so that settings tied to the old text can be carried over.
  ASSERT_EQ(f.migrations.size(), 1u);
  EXPECT_EQ(f.migrations[0].first, before);
  EXPECT_EQ(f.migrations[0].second, after.yaml);
  // A saved node list is recorded under the same event code as a file import; no separate code is
  // expected for it.
  EXPECT_EQ(f.model->diagnosticEvents().events().back().code, kit::DiagnosticEventCode::profileImported);

  // A list the compiler refuses stores nothing and says why.
  stored = update_native_nodes(f, id, {});
  EXPECT_EQ(stored, false);
  EXPECT_TRUE(f.lib().profileMessageIsError());
  EXPECT_EQ(f.lib().profileMessage(), "Add at least one node.");
  EXPECT_FALSE(f.model->operations().isUpdatingProfiles);
  EXPECT_EQ(f.lib().profiles().at(0).profile.yaml, after.yaml);
  EXPECT_EQ(f.model->diagnosticEvents().events().back().code, kit::DiagnosticEventCode::profileOperationFailed);

  // A profile that is not native is refused by the store.
  f.importFile("Work.yaml", testing::kProfileA);
  // New profiles are added at the end, so the last entry is the file just imported. It has YAML
  // text but no native node list to replace.
  const std::string imported = f.lib().profiles().back().id;
  stored = update_native_nodes(f, imported, {socks_node("Kyoto", "192.0.2.8")});
  EXPECT_EQ(stored, false);
  EXPECT_TRUE(f.lib().profileMessageIsError());
}

TEST(ProfileNativeNodes, TheActiveProfileOfARunningTunnelIsRefusedAnotherOneIsSaved) {
  LibraryFixture f;
  std::optional<bool> stored;
  stored = create_manual_node(f, socks_node("Tokyo", "192.0.2.1"));
  // The first node was created without a tunnel, so its profile became active. The next one is
  // created while connected and goes to the library without being activated.
  const std::string active = *f.lib().activeProfileID();
  f.connect();
  stored = create_manual_node(f, socks_node("Osaka", "192.0.2.7"));
  ASSERT_EQ(stored, true);
  EXPECT_EQ(f.lib().profileMessage(), "Manual node created in library.");
  std::string other;
  for (const auto& p : f.lib().profiles())
    if (p.id != active) other = p.id;

  const auto textBefore = f.model->activeProfile()->yaml;
  stored = update_native_nodes(f, active, {socks_node("Nagoya", "192.0.2.9")});
  EXPECT_EQ(stored, false);
  EXPECT_EQ(f.lib().profileMessage(), "Stop the secure connection before changing profiles.");
  EXPECT_TRUE(f.lib().profileMessageIsError());
  EXPECT_FALSE(f.model->operations().isUpdatingProfiles);
  // The refusal has to leave the text the tunnel is running on exactly as it was.
  EXPECT_EQ(f.model->activeProfile()->yaml, textBefore);

  stored = update_native_nodes(f, other, {socks_node("Nagoya", "192.0.2.9")});
  EXPECT_EQ(stored, true);
  EXPECT_EQ(f.lib().profileMessage(), "Native nodes updated.");

  // While another library change holds the flag the update is refused and
  // the flag stays with that change.
  f.model->setOperation(&OperationFlags::isUpdatingProfiles, true);
  stored = update_native_nodes(f, other, {socks_node("Kobe", "192.0.2.10")});
  EXPECT_EQ(stored, false);
  // The wording is the same as for the active profile, though here the cause is the flag: this
  // very profile accepted an update a moment earlier with the tunnel running.
  EXPECT_EQ(f.lib().profileMessage(), "Stop the secure connection before changing profiles.");
  EXPECT_TRUE(f.model->operations().isUpdatingProfiles);
}

}  // namespace
}  // namespace app
