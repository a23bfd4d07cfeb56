#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "desktop/model/runtime/cancellation.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/runtime/signal.h"
#include "desktop/model/runtime/task.h"
#include "desktop/model/runtime/task_scope.h"
#include "desktop/model/tunnel/runtime_resources.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/core/crypto.h"
#include "kit/profiles/vesk_node.h"
#include "kit/stores/profile_catalog_store.h"
#include "kit/subscriptions/external_subscription_link.h"
#include "kit/subscriptions/profile_subscription_client.h"

namespace app {

// One state of the library as the model publishes it: the catalog, the
// summary of the active profile's text with its overrides applied
// (inspected without custom rules), and the active profile's TUN-mode DNS
// overrides: the saved ones, else its default; the inherited policy with
// the error's description when they could not be read.
struct ProfileCatalogProjection {
  kit::ProfileCatalog catalog;
  std::optional<kit::ProfileConfigurationSummary> summary;
  kit::DNSRuntimePolicy dnsPolicy = kit::DNSRuntimePolicy::inherited();
  std::optional<std::string> dnsErrorDescription;
};

// What a link asks of the rest of the application. Each is optional; a
// missing one makes its action do nothing.
struct AppLinkActions {
  // Shows the privacy page (a link never records consent itself).
  std::function<void()> showPrivacyDisclosure;
  // Asks the user once whether links may act; the answer arrives through
  // ProfileLibrary::confirmLinkActions.
  std::function<void()> askLinkConfirmation;
  std::function<Task<void>(kit::RoutingMode)> setRoutingMode;
  std::function<void(const std::string& section)> navigate;
  std::function<void()> checkForUpdates;
};

// The profile library on the model: the published profiles and the active
// one, every operation that changes them and the one status line they
// report on. Store work runs on the pool (or inline for tests) on values
// captured first; results are published on the main thread. The operation
// flags live in the model's `operations`, where every change gate reads
// them.
class ProfileLibrary {
 public:
  using StoreFactory = std::function<kit::Result<kit::ProfileCatalogStore>()>;
  using SettingsMigration = std::function<void(const std::string& fromYAML, const std::string& toYAML,
                                               const std::optional<kit::ProfileOverride>& overrides)>;

  // Looks up a text of the user's language and fills its values.
  using TextLookup = std::function<std::string(std::string_view key, const std::vector<std::string>& arguments)>;

  struct Inputs {
    TunnelManager& model;
    StoreFactory openStore;
    std::shared_ptr<ProfileTextCompiler> compiler;
    std::shared_ptr<RuntimeResourceServices> resources;
    kit::ProfileSubscriptionClient subscriptionClient;
    AppLinkActions links = {};
    // Carries a profile's saved settings from its old text to its new one
    // (runs away from the main thread; absent: nothing to carry).
    SettingsMigration migrateSettings = {};
    // The key derivation costs of archives this app seals.
    kit::PasswordKdfParameters archiveParameters = {};
    // Store and network work runs on the calling thread (tests).
    bool runsInline = false;
    // Names the profiles the library makes itself ("%@ · Manual") in the
    // user's language when they are made; a saved name stays as it was.
    // Absent: the English text.
    TextLookup nameText = {};
  };

  // Time limits of an activation.
  static constexpr Duration kStopLimit = 20s;
  static constexpr Duration kConnectLimit = 60s;
  static constexpr Duration kReloadLimit = 90s;
  // The period of the subscription update loop.
  static constexpr Duration kSubscriptionCheckPeriod = 900s;
  static constexpr std::uintmax_t kMaximumArchiveBytes = 75497472;
  // Set once the user allowed links to act.
  static constexpr std::string_view kLinkActionsConfirmedKey = "Corvane.AppLinkActionsConfirmed";

  explicit ProfileLibrary(Inputs inputs);
  ~ProfileLibrary();

  // ----- published state -----
  const std::vector<kit::ManagedProfile>& profiles() const { return profiles_; }
  const std::optional<std::string>& activeProfileID() const { return activeProfileID_; }
  // The status line as a keyed text (see keyed_text).
  const std::optional<std::string>& profileMessage() const { return profileMessage_; }
  // Why the operation behind the message failed, when the message itself
  // does not say (a profile that did not connect before its rollback).
  const std::optional<std::string>& profileMessageReason() const { return profileMessageReason_; }
  bool profileMessageIsError() const { return profileMessageIsError_; }
  const std::optional<kit::ExternalSubscriptionImportRequest>& pendingExternalSubscription() const {
    return pendingExternalSubscription_;
  }
  void dismissExternalSubscription();
  const std::optional<std::string>& externalSubscriptionLinkError() const { return externalSubscriptionLinkError_; }
  // The refusal was shown: it is not shown again.
  void dismissExternalSubscriptionLinkError();
  // A link action waiting for the first confirmation.
  const std::optional<std::string>& pendingLinkAction() const { return pendingLinkActionURL_; }
  // Fires after every change of the published state.
  Signal<>& changed() { return changed_; }

  // ----- catalog (store mutations, projection, change test) -----
  Task<kit::Result<void>> performCatalogOperation(std::function<kit::Result<kit::ProfileCatalog>(kit::ProfileCatalogStore&)> mutation);
  Task<void> applyProfileCatalog(kit::ProfileCatalog catalog);
  void applyCatalogProjection(ProfileCatalogProjection projection);
  // Loads the stored library and publishes it (start of the model).
  Task<kit::Result<void>> load();
  // After a cloud sync stored the library: publishes it anew, and when the
  // active profile changed (another one, or its text or overrides) a
  // connected engine takes it live. A library that cannot be read is
  // logged and the published one stays.
  Task<void> reloadProfilesAfterCloudSync();
  bool canChangeProfile(const std::string& id) const;
  // The active profile's summary of the text the engine runs: overrides
  // applied, then the custom rules placed by the optimiser when there are
  // any (or the domestic optimisation is on). Unchanged without a profile.
  void refreshActiveProfileSummary();
  Task<void> removeProfile(std::string id);
  Task<bool> renameProfile(std::string id, std::string name);
  void reportProfileError(const kit::Error& error);
  // A subscription download or update that failed: a download failure
  // (the address does not answer) with its reason, any other error as
  // reportProfileError words it.
  void reportSubscriptionError(const kit::Error& error);
  // The pages clear the status line before they start an operation.
  void clearProfileMessage() { setMessage(std::nullopt, false); }
  void noteProfileArchiveSaved();

  // ----- activation -----
  Task<void> activateProfile(std::string id);
  // The body of a live reload of the active profile.
  Task<kit::Result<kit::Bytes>> makeReloadProfilePayload(kit::RoutingMode routingMode);
  // Sends the active profile to a connected engine; failures are logged only.
  Task<void> liveReloadActiveProfile(std::string_view stage);

  // ----- import -----
  // Starts the import of a profile file; the running import can be
  // cancelled with cancelProfileImport.
  void importProfile(std::filesystem::path file);
  // The import of a file opened with the app: added, never made active.
  void importOpenedProfile(std::filesystem::path file);
  void cancelProfileImport();
  bool isImportRunning() const { return profileImport_.has_value(); }
  Task<bool> importShareLinks(std::string text);
  // One node made in the node editor becomes a new native profile ("<name>
  // · Manual"), active unless a running tunnel has one.
  Task<bool> createManualNode(kit::VeskNode node);
  // Replaces the node list of a native profile (the native profile editor
  // saves through it); the profile's settings follow its new text. The
  // active profile is refused while a tunnel runs it.
  Task<bool> updateNativeNodes(std::string id, std::vector<kit::VeskNode> nodes);

  // ----- subscriptions -----
  Task<bool> downloadSubscription(std::string address);
  Task<void> updateSubscription(bool automatic);
  Task<void> updateActiveSubscriptionIfDue();
  // A preparation ended disconnected: the check runs now, or once the
  // stored library has loaded when that is still under way (at launch).
  Task<void> updateSubscriptionAfterPreparation();
  Task<void> setSubscriptionAutoUpdate(std::string id, std::optional<std::int64_t> interval, bool followProvider);
  // Checks every 15 minutes while disconnected; ends when cancelled.
  Task<void> runSubscriptionAutoUpdateLoop(CancellationToken cancel);
  // Runs that loop for as long as the library lives.
  void startSubscriptionAutoUpdates() { loops_.start(runSubscriptionAutoUpdateLoop({})); }

  // ----- links -----
  void handleExternalURL(const std::string& url);
  Task<bool> acceptExternalSubscription(kit::ExternalSubscriptionImportRequest request);
  // The user's answer to the first link action.
  void confirmLinkActions(bool allowed);
  // A profile file opened with the app enters the library inactive; this
  // is the profile waiting for the user's word before it becomes active.
  const std::optional<std::string>& pendingOpenedProfileID() const { return pendingOpenedProfileID_; }
  Task<void> confirmOpenedProfile(bool activate);

  // ----- overrides -----
  // The active profile's overrides, the empty record without any.
  kit::ProfileOverride activeProfileOverrides() const;
  std::optional<kit::CustomProxyGroup> customProxyGroup(const std::string& name) const;
  // Stores a custom group's mode and saves the overrides without a live
  // reload; false when the group is no custom group or saving failed.
  Task<bool> setCustomGroupMode(kit::ProxySelectionMode mode, std::string group);
  // After a live reload of the overrides: manual (or single-member) custom
  // groups read their member again, fastest and failover ones are selected
  // by latency anew; a failed group is skipped.
  Task<void> reapplyCustomGroupSelections();
  // Validates and stores the overrides of a profile (the active one when no
  // id is given; none removes them). For the active profile the summary
  // follows and, with `reload`, a connected engine takes them live.
  Task<bool> saveProfileOverrides(std::optional<kit::ProfileOverride> overrides,
                                  std::optional<std::string> id = std::nullopt, bool reload = true);

  // ----- archives -----
  Task<std::optional<kit::Bytes>> makeProfileArchive(std::string password);
  Task<bool> importProfileArchive(std::filesystem::path file, std::string password);

  static const kit::Logger& log();

 private:
  // Runs blocking work away from the main thread and resumes there.
  template <typename Fn, typename R = std::invoke_result_t<Fn>>
  Task<R> offMain(Fn fn) {
    if (runsInline_) co_return fn();
    auto detached = runDetached(model_.scheduler(), std::move(fn));
    co_return co_await detached;
  }
  // Reads stores: runs away from the main thread.
  ProfileCatalogProjection makeProfileCatalogProjection(const kit::ProfileCatalog& catalog) const;
  // The summary of the profile with its override and, when there are
  // custom rules (or `alwaysOptimized`), the optimiser's rules laid over it
  // as the engine would run them (domestic routing as the user's switch
  // says); none when the tooling or the text fails.
  std::optional<kit::ProfileConfigurationSummary> summaryOfRunningText(const kit::ActiveProfile& profile,
                                                                       bool alwaysOptimized) const;
  void setMessage(std::optional<std::string> text, bool isError);
  // The name of a profile the library makes, in the user's language now.
  std::string generatedName(std::string_view key, std::initializer_list<std::string> arguments) const;
  // An operation that changes the library: refused (with `refusal` on the
  // status line) without the privacy consent or while another one runs;
  // otherwise it holds the updating flag until endProfileUpdate puts its
  // outcome on the status line.
  bool beginProfileUpdate(std::string_view refusal);
  void endProfileUpdate(std::string message, bool isError);
  // The outcome of storing a native profile's nodes: the event and the
  // status line; true when stored.
  bool endNativeProfileStore(const kit::Result<void>& stored, std::string success);
  void publish() { changed_.fire(); }
  bool makesImportActive() const;
  void startProfileImport(std::filesystem::path file, bool opened);
  Task<void> runProfileImport(std::filesystem::path file, CancellationToken cancel, bool makeActive, bool opened);
  // `reason`: why the selected profile failed, shown after the outcome.
  Task<void> rollBack(std::optional<std::string> previous, std::optional<std::string> reason = std::nullopt);
  Task<bool> startAndWaitUntilConnected();
  void runLinkAction(const std::string& action, const std::string& url);

  TunnelManager& model_;
  StoreFactory openStore_;
  std::shared_ptr<ProfileTextCompiler> compiler_;
  std::shared_ptr<RuntimeResourceServices> resources_;
  kit::ProfileSubscriptionClient subscriptionClient_;
  AppLinkActions links_;
  SettingsMigration settingsMigration_;
  kit::PasswordKdfParameters archiveParameters_;
  TextLookup nameText_;
  bool runsInline_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::vector<kit::ManagedProfile> profiles_;
  std::optional<std::string> activeProfileID_;
  std::optional<std::string> profileMessage_;
  std::optional<std::string> profileMessageReason_;
  bool profileMessageIsError_ = false;
  std::optional<kit::ExternalSubscriptionImportRequest> pendingExternalSubscription_;
  std::optional<std::string> externalSubscriptionLinkError_;
  std::optional<std::string> pendingLinkActionURL_;
  std::optional<std::string> pendingOpenedProfileID_;
  std::optional<CancellationSource> profileImport_;
  bool isLoading_ = false;
  bool checksSubscriptionAfterLoad_ = false;
  Signal<> changed_;
  // The subscription loop; last, so it unwinds while the members it uses
  // are still here.
  TaskScope loops_;
};

}  // namespace app
