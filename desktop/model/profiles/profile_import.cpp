// Profiles from outside: a configuration file (picked, or opened with the
// app) and pasted share links. Whether an imported profile becomes active
// is decided before the work starts: a running tunnel keeps its profile.
#include <algorithm>

#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/profiles/profile_messages.h"
#include "kit/profiles/vesk_node_profile_compiler.h"
#include "kit/profiles/vesk_node_document.h"
#include "kit/subscriptions/profile_file_importer.h"
#include "kit/subscriptions/subscription_payload_normalizer.h"

namespace app {
namespace {

// Turns configuration files, pasted links and hand-made nodes into stored profiles. Each entry
// point checks consent and whether the model is free, sets an operation flag, does its storing
// away from the main thread and applies the resulting catalog. The flag is cleared before the
// closing message, which publishes the state. After a wait the coroutines test a shared alive flag
// before they touch the library again. A file opened with the app is stored without a request to
// activate it, and its id waits for confirmOpenedProfile().
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

// Connecting and recovering count as running just like connected. With no active profile the
// answer is true even then, as there is no choice to protect.
bool ProfileLibrary::makesImportActive() const {
  const auto& state = model_.state();
  const bool running = state.is(TunnelState::Kind::connecting) || state.is(TunnelState::Kind::connected) ||
                       state.is(TunnelState::Kind::recovering);
  return !(running && activeProfileID_);
}

void ProfileLibrary::importProfile(std::filesystem::path file) { startProfileImport(std::move(file), false); }

// Unlike a picked file, an opened one never asks to become active; after the import its id is kept
// as pending for the user to decide.
void ProfileLibrary::importOpenedProfile(std::filesystem::path file) { startProfileImport(std::move(file), true); }

void ProfileLibrary::startProfileImport(std::filesystem::path file, bool opened) {
  if (!model_.refreshPrivacyConsent()) {
    profileMessage_ = "Review and accept the privacy disclosure before continuing.";
    publish();
    return;
  }
  if (!model_.hasAcceptedPrivacyDisclosure() || !model_.canStartProfileOperation()) {
    setMessage("Wait for current profile operations to finish before importing.", true);
    return;
  }
  // Set before the work starts so that a second import is refused meanwhile. runProfileImport()
  // clears it through its done step.
  model_.setOperation(&OperationFlags::isImportingProfile, true);
  setMessage("Importing profile\u2026", false);
  profileImport_.emplace();
  // Fixed here, before the detached work begins, so a tunnel that starts during the import does
  // not change the answer.
  const bool makeActive = !opened && makesImportActive();
  runProfileImport(std::move(file), profileImport_->token(), makeActive, opened).detach();
}

void ProfileLibrary::cancelProfileImport() {
  // Only signals the running work. The flag, the cancel source and the message are dealt with in
  // runProfileImport() once the importer returns.
  if (profileImport_) profileImport_->cancel();
}

Task<void> ProfileLibrary::runProfileImport(std::filesystem::path file, CancellationToken cancel, bool makeActive,
                                            bool opened) {
  // A copy of the shared flag outlives the library. The destructor sets it to false, so it must be
  // tested after each wait, before a member is used.
  auto alive = alive_;
  const auto now = model_.scheduler().wall_now();
  auto work = [this, file, cancel, makeActive, now]() -> kit::Result<kit::ProfileFileImportOutcome> {
    auto store = openStore_();
    if (!store.ok()) return std::move(store).error();
    // The importer gets a callable to ask whether it was cancelled, since the token is set from
    // outside while it works.
    return kit::ProfileFileImporter::importProfile(file, *store, makeActive, now,
                                                   [cancel] { return cancel.cancelled(); });
  };
  auto importing = offMain(std::move(work));
  auto outcome = co_await importing;
  if (!*alive) co_return;
  // Does not publish by itself; each path follows it with a message or an error report, which
  // does.
  const auto done = [this] {
    model_.setOperation(&OperationFlags::isImportingProfile, false);
    profileImport_.reset();
  };
  // Cancelling counts only when the import failed. If the profile was stored before the signal was
  // noticed, it is kept and reported as imported.
  if (!outcome.ok() && (cancel.cancelled() || outcome.error().code == "importCancelled")) {
    done();
    setMessage("Profile import cancelled.", false);
    co_return;
  }
  if (!outcome.ok()) {
    done();
    reportProfileError(outcome.error());
    co_return;
  }
  // Copied before the new catalog replaces profiles_. It shows below which entries are new and
  // whether the library was empty.
  const auto before = profiles_;
  auto applying = applyProfileCatalog(outcome->catalog);
  co_await applying;
  if (!*alive) co_return;
  model_.recordDiagnosticEvent(kit::DiagnosticEventCode::profileImported);
  done();
  if (opened) {
    // The new entry waits for the user's word unless it became active
    // because the library had none.
    for (const auto& entry : profiles_) {
      const bool isNew = std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.id == entry.id; });
      // With a in the library and active, importing b leaves b pending. In an empty library b
      // becomes active itself, so nothing waits.
      if (isNew && entry.id != activeProfileID_) pendingOpenedProfileID_ = entry.id;
    }
  }
  // The profile is stored even so, but this warning takes the place of the success message because
  // some of its nodes will not connect.
  if (!outcome->unreadableCAFiles.empty()) {
    setMessage(keyed_text("Profile imported, but Corvane could not read the CA file %@. Nodes that use it will not "
                           "connect; paste the certificate into ca-str instead.",
                           {joined(outcome->unreadableCAFiles)}),
               true);
  } else {
    // A library without profiles makes its first one active whatever was asked.
    const bool active = makeActive || before.empty();
    setMessage(active ? "Profile imported and activated." : "Profile imported into library.", false);
  }
}

Task<void> ProfileLibrary::confirmOpenedProfile(bool activate) {
  // Taken and cleared before the wait, so a second call finds nothing to confirm. A refusal leaves
  // the profile in the library, just not active.
  auto id = pendingOpenedProfileID_;
  pendingOpenedProfileID_.reset();
  publish();
  if (!activate || !id) co_return;
  auto activating = activateProfile(*id);
  co_await activating;
}

std::string ProfileLibrary::generatedName(std::string_view key, std::initializer_list<std::string> arguments) const {
  // Saved as data: the name is fixed in the language of the moment, like
  // a name the user typed.
  if (nameText_) return nameText_(key, std::vector<std::string>(arguments));
  return format_text(key, arguments);
}

Task<bool> ProfileLibrary::importShareLinks(std::string text) {
  auto alive = alive_;
  // From here the update flag is set, so each return must go through endProfileUpdate() unless the
  // library itself is gone.
  if (!beginProfileUpdate("Wait for current profile operations to finish before importing.")) co_return false;
  auto parsing = offMain([text] { return kit::SubscriptionPayloadNormalizer::nodes(text); });
  auto parsed = co_await parsing;
  if (!*alive) co_return false;
  if (parsed.nodes.empty()) {
    endProfileUpdate("No valid node link was found. Paste links such as vless://, ss:// or hy2://, one per line.", true);
    co_return false;
  }
  // Done before naming, counting and compiling, so all three work on the nodes that will be
  // stored. The number removed is told to the user at the end.
  auto [nodes, removed] = kit::VeskNodeProfileCompiler::removingUnresolvedDialerProxies(std::move(parsed.nodes));
  // A single node lends its own name; three nodes give a name with the count 3 instead.
  const std::string name = nodes.size() == 1 ? generatedName("%@ \u00b7 Manual", {nodes.front().name})
                                             : generatedName("Imported links \u00b7 %lld nodes",
                                                             {std::to_string(nodes.size())});
  auto compiled = kit::VeskNodeProfileCompiler::compile(nodes);
  if (!compiled.ok()) {
    endProfileUpdate(profile_operation_message(compiled.error()), true);
    co_return false;
  }
  // Asked after the parse rather than at the start, because the tunnel may have come up while the
  // text was being read.
  const bool makeActive = makesImportActive();
  const auto now = model_.scheduler().wall_now();
  auto storing = performCatalogOperation(
      [document = kit::VeskNodeDocument::encode(nodes), yaml = std::move(*compiled), name, now, makeActive](
          kit::ProfileCatalogStore& store) { return store.addNative(document, yaml, name, now, makeActive); });
  auto stored = co_await storing;
  // Must come before the look at stored, which reads as success when the library went away during
  // the wait.
  if (!*alive) co_return false;
  if (!stored.ok()) {
    endProfileUpdate(profile_operation_message(stored.error()), true);
    co_return false;
  }
  model_.recordDiagnosticEvent(kit::DiagnosticEventCode::profileImported);
  const auto count = std::to_string(nodes.size());
  // One count a sentence, so each takes the plural form of its own count.
  std::string message = keyed_sentences(
      {keyed_text("Imported %lld nodes.", {count}),
       parsed.skippedCount > 0 ? keyed_text("%lld lines were not valid links and were skipped.",
                                            {std::to_string(parsed.skippedCount)})
                               : std::string(),
       removed > 0 ? keyed_text("%lld dialer proxies named nodes outside this import and were removed.",
                                {std::to_string(removed)})
                   : std::string()});
  endProfileUpdate(std::move(message), false);
  co_return true;
}

Task<bool> ProfileLibrary::createManualNode(kit::VeskNode node) {
  auto alive = alive_;
  if (!beginProfileUpdate("Wait for current profile operations to finish before adding node.")) co_return false;
  // The compiler and the document encoder both take a list, so one node is handled as a list of
  // one.
  const std::vector<kit::VeskNode> nodes{std::move(node)};
  auto compiled = kit::VeskNodeProfileCompiler::compile(nodes);
  if (!compiled.ok()) {
    model_.recordDiagnosticEvent(kit::DiagnosticEventCode::profileOperationFailed);
    endProfileUpdate(profile_operation_message(compiled.error()), true);
    co_return false;
  }
  const bool makeActive = makesImportActive();
  const auto now = model_.scheduler().wall_now();
  // The name is made while the lambda is being built, so generatedName() runs here and not in the
  // work away from the main thread.
  auto storing = performCatalogOperation(
      [document = kit::VeskNodeDocument::encode(nodes), yaml = std::move(*compiled), name = generatedName("%@ \u00b7 Manual", {nodes.front().name}),
       now, makeActive](kit::ProfileCatalogStore& store) { return store.addNative(document, yaml, name, now, makeActive); });
  auto stored = co_await storing;
  if (!*alive) co_return false;
  co_return endNativeProfileStore(stored,
                                  makeActive ? "Manual node created and activated." : "Manual node created in library.");
}

Task<bool> ProfileLibrary::updateNativeNodes(std::string id, std::vector<kit::VeskNode> nodes) {
  auto alive = alive_;
  // One refusal covers a missing consent, a busy model and the active
  // profile of a running tunnel.
  if (!model_.refreshPrivacyConsent() || !canChangeProfile(id)) {
    setMessage("Stop the secure connection before changing profiles.", true);
    co_return false;
  }
  model_.setOperation(&OperationFlags::isUpdatingProfiles, true);
  publish();
  // The text as it was before the update, kept because the settings migration compares old with
  // new. It stays empty when the id is not in the published list.
  std::optional<std::string> previousYAML;
  for (const auto& profile : profiles_) {
    if (profile.id == id) {
      previousYAML = profile.profile.yaml;
      break;
    }
  }
  const auto now = model_.scheduler().wall_now();
  auto storing = performCatalogOperation(
      [id, nodes, previousYAML, now, migrate = settingsMigration_](
          kit::ProfileCatalogStore& store) -> kit::Result<kit::ProfileCatalog> {
        // Compiled before the store is touched, so nodes that do not compile leave the stored
        // profile as it was.
        KIT_TRY(auto yaml, kit::VeskNodeProfileCompiler::compile(nodes));
        KIT_TRY(auto catalog, store.updateNative(id, kit::VeskNodeDocument::encode(nodes), std::move(yaml), now));
        // Runs only after the store accepted the update, and needs the old text, a migration
        // function and the updated entry; without one of them the update still succeeds.
        if (const auto* entry = catalog.find(id); previousYAML && migrate && entry)
          migrate(*previousYAML, entry->profile.yaml, entry->profile.overrides);
        return catalog;
      });
  auto stored = co_await storing;
  if (!*alive) co_return false;
  co_return endNativeProfileStore(stored, "Native nodes updated.");
}

// Shared ending for creating and updating nodes: it records the event, clears the update flag and
// returns what the caller reports.
bool ProfileLibrary::endNativeProfileStore(const kit::Result<void>& stored, std::string success) {
  if (!stored.ok()) {
    model_.recordDiagnosticEvent(kit::DiagnosticEventCode::profileOperationFailed);
    endProfileUpdate(profile_operation_message(stored.error()), true);
    return false;
  }
  model_.recordDiagnosticEvent(kit::DiagnosticEventCode::profileImported);
  endProfileUpdate(std::move(success), false);
  return true;
}

}  // namespace app
