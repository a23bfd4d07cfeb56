#pragma once

#include <QJSValue>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/model/profiles/custom_rules.h"
#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/profiles/routing_resources.h"
#include "desktop/model/profiles/source_app_directory.h"
#include "desktop/model/runtime/run_detached.h"

namespace app {

class ProfileCloudSync;

// What the profiles and rules pages read of the profile library, the custom
// rules, the overrides and the routing resources, under the names the views
// use: lists and records as plain maps, dates as ISO texts in UTC, texts
// localized. Operations start unawaited main-thread tasks; those that take a
// callback call it once with whether they succeeded, and every outcome also
// comes back as published state (profileMessage and its kin).
//
// Files are chosen by the application (a dialog); the model takes paths.
class ProfileLibraryModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList profiles READ profiles NOTIFY changed)
  Q_PROPERTY(QString activeProfileID READ activeProfileID NOTIFY changed)
  Q_PROPERTY(QString profileMessage READ profileMessage WRITE setProfileMessage NOTIFY changed)
  Q_PROPERTY(bool profileMessageIsError READ profileMessageIsError WRITE setProfileMessageIsError NOTIFY changed)
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString routingMode READ routingMode NOTIFY changed)
  Q_PROPERTY(bool hasAcceptedPrivacyDisclosure READ hasAcceptedPrivacyDisclosure NOTIFY changed)
  Q_PROPERTY(bool canStartProfileOperation READ canStartProfileOperation NOTIFY changed)
  Q_PROPERTY(bool canModifyProfiles READ canModifyProfiles NOTIFY changed)
  Q_PROPERTY(bool canChangeWhileIdle READ canChangeWhileIdle NOTIFY changed)
  // Whether each profile (by id) may be renamed, edited or removed now: a
  // property, so the rows' menus follow the library and the gates.
  Q_PROPERTY(QVariantMap profileModifiability READ profileModifiability NOTIFY changed)
  Q_PROPERTY(QString changeBlockedReason READ changeBlockedReason NOTIFY changed)
  Q_PROPERTY(bool isRefreshingSubscription READ isRefreshingSubscription NOTIFY changed)
  Q_PROPERTY(bool isImportingProfile READ isImportingProfile NOTIFY changed)
  Q_PROPERTY(bool isTransferringProfiles READ isTransferringProfiles NOTIFY changed)
  Q_PROPERTY(bool isUpdatingProfiles READ isUpdatingProfiles NOTIFY changed)
  Q_PROPERTY(QVariant pendingExternalSubscription READ pendingExternalSubscription WRITE
                 setPendingExternalSubscription NOTIFY changed)
  Q_PROPERTY(QString externalSubscriptionLinkError READ externalSubscriptionLinkError WRITE
                 setExternalSubscriptionLinkError NOTIFY changed)
  Q_PROPERTY(QVariant activeProfile READ activeProfile NOTIFY changed)
  Q_PROPERTY(QVariant activeProfileSummary READ activeProfileSummary NOTIFY changed)
  Q_PROPERTY(QVariantMap activeProfileOverrides READ activeProfileOverrides NOTIFY changed)
  Q_PROPERTY(QVariantList noticeKeywords READ noticeKeywords NOTIFY changed)
  Q_PROPERTY(QVariantList customRules READ customRules NOTIFY changed)
  Q_PROPERTY(QString customRuleMessage READ customRuleMessage NOTIFY changed)
  Q_PROPERTY(bool customRuleMessageIsError READ customRuleMessageIsError NOTIFY changed)
  Q_PROPERTY(bool canUndoCustomRuleDelete READ canUndoCustomRuleDelete NOTIFY changed)
  Q_PROPERTY(bool customRuleMessageConcernsApplication READ customRuleMessageConcernsApplication NOTIFY changed)
  // [{ id, title, detail, tooltip, icon, bundleIdentifier, bundlePath,
  // target, isEnabled }] in priority order.
  Q_PROPERTY(QVariantList applicationRules READ applicationRules NOTIFY changed)
  // What an application rule can send an app to: Direct, the profile's
  // first 8 groups, Block, as [{ value (the rule's target text), title }].
  Q_PROPERTY(QVariantList applicationRuleTargets READ applicationRuleTargets NOTIFY changed)
  Q_PROPERTY(QString networkEngineMode READ networkEngineMode NOTIFY changed)
  Q_PROPERTY(QVariantList bypassRules READ bypassRules NOTIFY changed)
  Q_PROPERTY(QVariantList requiredRoutingResourceKinds READ requiredRoutingResourceKinds NOTIFY changed)
  Q_PROPERTY(QVariantMap routingResourceStatuses READ routingResourceStatuses NOTIFY changed)
  Q_PROPERTY(QString routingResourceMessage READ routingResourceMessage NOTIFY changed)
  Q_PROPERTY(bool routingResourceMessageIsError READ routingResourceMessageIsError NOTIFY changed)
  Q_PROPERTY(bool isUpdatingRoutingResources READ isUpdatingRoutingResources NOTIFY changed)
  Q_PROPERTY(bool isRefreshingRoutingResources READ isRefreshingRoutingResources NOTIFY changed)
  Q_PROPERTY(bool isAutomaticRoutingResourceUpdateEnabled READ isAutomaticRoutingResourceUpdateEnabled NOTIFY changed)
  Q_PROPERTY(bool canDownloadRoutingResources READ canDownloadRoutingResources NOTIFY changed)
  Q_PROPERTY(QObject* cloudSync READ cloudSync CONSTANT)
  Q_PROPERTY(bool canScanScreen READ canScanScreen CONSTANT)

 public:
  // The files the pages ask for.
  enum class FileRequest : std::uint8_t {
    profile,              // a profile file to import
    archive,              // a portable archive to import
    archiveDestination,   // where an exported archive goes
    keyFile,              // an SSH private key of a node
    routingResource,      // a country database or GeoSite file
    qrImage,              // an image with share-link QR codes
  };
  // Asks the user for a file; the answer (none: cancelled) arrives later.
  using FileChooser = std::function<void(FileRequest, std::function<void(std::optional<std::filesystem::path>)>)>;
  // The texts of the QR codes of an image file, in reading order (runs on
  // the pool).
  using QRCodeReader = std::function<std::vector<std::string>(const std::filesystem::path&)>;
  // The same of an encoded image (pasted or dropped), on the pool too.
  using QRDataReader = std::function<std::vector<std::string>(kit::ByteView)>;
  // Takes a picture of every screen (on the main thread, where the
  // windowing system is asked) and hands back the reading of their QR
  // codes, which runs on the pool; an error when the session allows no
  // screen capture.
  using ScreenScanner = std::function<kit::Result<std::function<std::vector<std::string>()>>()>;

  struct Inputs {
    TunnelManager& model;
    ProfileLibrary& library;
    CustomRules& customRules;
    RoutingResources& routingResources;
    ProfileCloudSync* cloudSync = nullptr;
    FileChooser chooseFile = {};
    QRCodeReader readQRCodes = {};
    QRDataReader readQRCodesInData = {};
    ScreenScanner scanScreen = {};
    // Names and icons of the apps of connections (none: file names only).
    SourceAppDirectory* applications = nullptr;
  };

  explicit ProfileLibraryModel(Inputs inputs, QObject* parent = nullptr);
  // The names the library makes ("Imported links · 2 nodes") in the
  // language of the moment, counted texts in the form their count takes:
  // the library's `nameText`.
  static ProfileLibrary::TextLookup madeNamesInTheUsersLanguage();
  // How long a success stays on its status line (a custom rule's, a
  // profile operation's); tests shorten it.
  std::chrono::milliseconds customRuleMessageLifetime = CustomRules::kSuccessMessageLifetime;
  ~ProfileLibraryModel() override;

  QVariantList profiles() const;
  QString activeProfileID() const;
  QString profileMessage() const;
  void setProfileMessage(const QString& text);
  bool profileMessageIsError() const { return library_.profileMessageIsError(); }
  void setProfileMessageIsError(bool isError);
  QString state() const;
  QString routingMode() const;
  bool hasAcceptedPrivacyDisclosure() const { return model_.hasAcceptedPrivacyDisclosure(); }
  bool canStartProfileOperation() const { return model_.canStartProfileOperation(); }
  bool canModifyProfiles() const { return model_.canModifyProfiles(); }
  bool canChangeWhileIdle() const { return model_.canChangeSettings(); }
  QString changeBlockedReason() const;
  bool isRefreshingSubscription() const { return model_.operations().isRefreshingSubscription; }
  bool isImportingProfile() const { return model_.operations().isImportingProfile; }
  bool isTransferringProfiles() const { return model_.operations().isTransferringProfiles; }
  bool isUpdatingProfiles() const { return model_.operations().isUpdatingProfiles; }
  QVariant pendingExternalSubscription() const;
  // Any value but a request dismisses the pending one.
  void setPendingExternalSubscription(const QVariant& value);
  // Why the last incoming link was refused; "" when none. Writing ""
  // dismisses it.
  QString externalSubscriptionLinkError() const;
  void setExternalSubscriptionLinkError(const QString& text);
  Q_INVOKABLE void dismissExternalSubscriptionLinkError() { library_.dismissExternalSubscriptionLinkError(); }
  QVariant activeProfile() const;
  QVariant activeProfileSummary() const;
  QVariantMap activeProfileOverrides() const;
  QVariantList noticeKeywords() const;
  QVariantList customRules() const;
  QString customRuleMessage() const;
  bool customRuleMessageIsError() const { return customRules_.messageIsError(); }
  bool canUndoCustomRuleDelete() const { return customRules_.canUndoDelete(); }
  bool customRuleMessageConcernsApplication() const { return customRules_.messageConcernsApplication(); }
  QVariantList applicationRules() const;
  QVariantList applicationRuleTargets() const;
  QString networkEngineMode() const;
  QVariantList bypassRules() const;
  QVariantList requiredRoutingResourceKinds() const;
  QVariantMap routingResourceStatuses() const;
  QString routingResourceMessage() const;
  bool routingResourceMessageIsError() const { return model_.routingResourceMessageIsError(); }
  bool isUpdatingRoutingResources() const { return model_.isUpdatingRoutingResources(); }
  bool isRefreshingRoutingResources() const { return routingResources_.isRefreshing(); }
  bool isAutomaticRoutingResourceUpdateEnabled() const { return routingResources_.isAutomaticUpdateEnabled(); }
  bool canDownloadRoutingResources() const { return routingResources_.canUpdateRoutingResources(); }
  QObject* cloudSync() const;

  // ----- profiles -----
  Q_INVOKABLE bool canModifyProfile(const QString& id) const;
  QVariantMap profileModifiability() const;
  Q_INVOKABLE void activateProfile(const QString& id);
  Q_INVOKABLE void removeProfile(const QString& id);
  Q_INVOKABLE void renameProfile(const QString& id, const QString& name, const QJSValue& done = {});
  // A file: URL or a path.
  Q_INVOKABLE void importProfile(const QVariant& file);
  Q_INVOKABLE void cancelProfileImport();
  // Asks for a profile file (or, with `archive`, a portable archive, whose
  // password the page then asks for through `archiveChosen`).
  Q_INVOKABLE void chooseProfileFile(bool archive);
  Q_INVOKABLE void importShareLinks(const QString& text, const QJSValue& done = {});
  // Asks for an image and reads its QR codes; `read` gets the codes' texts
  // joined by line breaks and their number (0: none found). Nothing when
  // the dialog is cancelled.
  Q_INVOKABLE void chooseQRImage(const QJSValue& read);
  // The same for an image file dropped on the sheet (a file: URL or a
  // path) and for image bytes pasted or dropped; a file or bytes that are
  // no image read as no code.
  Q_INVOKABLE void readQRImageFile(const QVariant& file, const QJSValue& read);
  Q_INVOKABLE void readQRImageData(const QByteArray& data, const QJSValue& read);
  // Reads the QR codes shown on the screens: `read` as above, or `failed`
  // (no arguments) when the screen cannot be captured.
  Q_INVOKABLE void scanScreenForQRCodes(const QJSValue& read, const QJSValue& failed);
  bool canScanScreen() const { return static_cast<bool>(scanScreen_); }
  Q_INVOKABLE void exportProfileArchive(const QString& password, const QJSValue& done = {});
  Q_INVOKABLE void importProfileArchive(const QVariant& file, const QString& password, const QJSValue& done = {});
  // Asks for a node's SSH private key; `chosen` gets the file's URL (the
  // view reads the key itself and never shows it).
  Q_INVOKABLE void chooseKeyFile(const QJSValue& chosen);

  // ----- node links -----
  // { ok, node } with the node in the editor's form (fields as the node
  // has them, protocolID and transport.network by position), or { ok:
  // false, error } with the reason.
  Q_INVOKABLE QVariantMap parseNodeLink(const QString& text) const;
  // The share link of an editor's node; empty when it is not a node.
  Q_INVOKABLE QString nodeLink(const QVariantMap& node) const;
  // A node from the editor becomes a new native profile.
  Q_INVOKABLE void createManualNode(const QVariantMap& node, const QJSValue& done = {});

  // ----- native profiles -----
  // The whole nodes of a native profile in the editor's form (secrets
  // included, for the editor's hidden fields); empty for any other id.
  Q_INVOKABLE QVariantList nativeProfileNodes(const QString& id) const;
  // Why a node list cannot be saved, localised; empty when it can. Without
  // `checksDialers` only the compiler's own rules apply (the editor's add
  // and edit callbacks), with it the dialer check as well.
  Q_INVOKABLE QString nativeNodesProblem(const QVariantList& nodes, bool checksDialers) const;
  Q_INVOKABLE void updateNativeNodes(const QString& id, const QVariantList& nodes, const QJSValue& done = {});

  // ----- subscriptions and links -----
  Q_INVOKABLE void downloadSubscription(const QString& address, const QJSValue& done = {});
  Q_INVOKABLE void updateSubscription(bool automatic);
  // `interval` in seconds, or null for manual updates only.
  Q_INVOKABLE void setSubscriptionAutoUpdate(const QString& id, const QVariant& interval, bool followProvider);
  Q_INVOKABLE void acceptExternalSubscription(const QVariant& request, const QJSValue& done = {});

  // ----- overrides -----
  // A whole record of the active profile; null removes it.
  Q_INVOKABLE void saveProfileOverrides(const QVariant& record, const QJSValue& done = {});

  // ----- custom rules -----
  Q_INVOKABLE void addCustomRule(const QVariantMap& rule, const QJSValue& done = {});
  Q_INVOKABLE void updateCustomRule(const QVariantMap& rule, const QJSValue& done = {});
  Q_INVOKABLE void removeCustomRule(const QString& id);
  // Puts the rule just deleted back in its place.
  Q_INVOKABLE void undoCustomRuleDelete();
  // The warning for a GEOSITE rule value whose category the shipped GeoSite
  // database lacks; "" when it has it or none ships (no check then).
  Q_INVOKABLE QVariant geoSiteRejection(const QVariant& value);
  // Flips the stored rule's enabled state.
  Q_INVOKABLE void toggleCustomRule(const QString& id);
  // One place "up" or "down" among the custom rules.
  Q_INVOKABLE void moveCustomRule(const QString& id, const QString& direction);

  // ----- application rules -----
  // The apps of the current connections that have no rule yet, the first
  // connection of each app deciding, at most 12, by name: [{ key,
  // displayName, icon, bundleIdentifier, bundlePath }].
  Q_INVOKABLE QVariantList connectedApplications();
  // The apps the desktop lists (their entries), by name: [{ name, icon,
  // path }].
  Q_INVOKABLE QVariantList installedApplications();
  // Creates the app's rule or updates the one it has (enabled again); an
  // empty identifier or path is none.
  Q_INVOKABLE void setApplicationRule(const QString& bundleIdentifier, const QString& bundlePath,
                                      const QString& displayName, const QString& target);
  Q_INVOKABLE void importCustomRules(const QVariantList& rules, const QJSValue& done = {});

  // ----- routing resources -----
  Q_INVOKABLE void rebuildRoutingRules();
  Q_INVOKABLE void downloadRoutingResources();
  Q_INVOKABLE void setAutomaticRoutingResourceUpdateEnabled(bool enabled);
  // "countryMMDB" or "geoSite".
  Q_INVOKABLE void chooseRoutingResourceFile(const QString& kind);

  // Re-reads everything (the language changed).
  void refresh() { emit changed(); }

 signals:
  void changed();
  // A portable archive was chosen to import; the page asks its password.
  void archiveChosen(const QUrl& file);

 private:
  void choose(FileRequest request, std::function<void(std::filesystem::path)> chosen);
  void complete(Task<bool> task, QJSValue done);
  void readQRImageAt(std::filesystem::path file, const QJSValue& read);
  Task<void> readQRCodes(std::function<std::vector<std::string>()> reading, QJSValue read);
  Task<void> saveArchive(std::filesystem::path file, std::shared_ptr<const kit::Bytes> archive);

  TunnelManager& model_;
  ProfileLibrary& library_;
  CustomRules& customRules_;
  RoutingResources& routingResources_;
  ProfileCloudSync* cloudSync_;
  FileChooser chooseFile_;
  QRCodeReader readQRCodes_;
  QRDataReader readQRCodesInData_;
  ScreenScanner scanScreen_;
  SourceAppDirectory* applications_;
  Signal<>::Token libraryToken_{};
  Signal<>::Token rulesToken_{};
  std::uint64_t timedMessageGeneration_ = 0;
  // The profile status line last seen, and how many were seen: a timer
  // ends only the line it was started for.
  std::optional<std::string> timedProfileMessage_;
  std::uint64_t profileMessageSerial_ = 0;
  Signal<>::Token resourcesToken_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app
